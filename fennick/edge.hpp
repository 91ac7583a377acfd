// fennick/edge.hpp: the secret store's Python edge, shared by the module's
// files (one per concern: the store lock, the credential store, keeping
// plaintext out of errors, legacy files, the store's operations).
//
// One file holds one Fernet token whose plaintext is the JSON text of the
// store's mapping; the Fernet key lives in the OS credential store (keyring)
// under the creator's service name and the user name "vault-key". A
// `SecretStore` keeps its state as ordinary instance attributes (`service`,
// `path`, `legacy_paths`, `legacy_reader`, `allow_file_key`, `_cipher`); its
// C++ part holds nothing. All work is blocking and runs on the caller's thread
// under the store lock: one process-wide re-entrant lock (a threading.RLock,
// which releases the GIL while it waits) and, across processes, an
// operating-system lock on a lock file beside the secrets file.
#pragma once

#include "logic.hpp"
#include "store_lock.hpp"

#include "core/pyutil.hpp"
#include "core/typed.hpp"

#include <nanobind/nanobind.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace fennick::edge {
namespace nb = nanobind;
namespace fs = std::filesystem;

/// Objects of other modules (and this module itself), looked up once at
/// import by `init_imported` and kept for the life of the process, as
/// module-level names would be.
struct Imported {
    nb::handle module;
    nb::handle fernet;
    nb::handle json_loads;
    nb::handle json_dumps;
    nb::handle json_decode_error;
    nb::handle os_unlink;
    nb::handle import_module;
    nb::handle sys;
    /// The process-wide lock (`_LOCK`) and its two methods.
    nb::handle lock;
    nb::handle lock_acquire;
    nb::handle lock_release;
};
extern Imported imported;

/// The C++ part of a SecretStore: nothing (see above).
struct SecretStore {};

// ---- set-up and values (edge.cpp) --------------------------------------------

void init_imported(nb::module_& m);
/// `pathlib.Path(path_like)` (core/pyutil.hpp).
using core::as_path;
/// Something (of any kind) is at `p`. A failing look-up that is not "no such
/// entry" counts as present, so the caller goes on to read and gets the real
/// error instead of treating the path as free.
bool exists_any(const fs::path& p);
bool regular_file_at(const fs::path& p);
/// TypeError unless `name` is text.
void check_name(nb::handle name);

// ---- the store lock (lock.cpp) -------------------------------------------------

/// The store lock, held for one whole operation: the process-wide lock, then
/// the lock file beside the secrets file, which every process takes for each
/// whole operation on the store (key lookup or creation, reading, legacy
/// import, writing). The operating system drops the file's lock when its
/// process dies. A holder that keeps it longer than `lock_patience` makes the
/// operation fail with an OSError (errno ETIMEDOUT) before it reads or writes.
class Locked {
  public:
    explicit Locked(nb::handle self);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    const Grant& grant() const noexcept { return grant_; }

  private:
    struct ProcessLock {
        ProcessLock();
        ~ProcessLock();
    };
    ProcessLock process_;
    std::optional<core::FileId> held_;
    Grant grant_;
};

/// Raises the OSError that keeps the operation from writing, unless it may.
void require_write(const Grant& grant);

// ---- keeping plaintext out of errors (scrub.cpp) ----------------------------------

nb::object parse_json(nb::handle plaintext);
nb::object decode_utf8(nb::handle plaintext);
nb::object dump_json(nb::handle entries);

// ---- the credential store and the cipher (vault.cpp) ------------------------------

core::typed<"keyring.backend.KeyringBackend"> os_vault();
/// The store's cipher, from the credential-store key (made when missing and
/// the grant lets the operation write); None when there is no key and no file
/// that would need one.
nb::object fernet_of(nb::handle self, const Grant& grant);

// ---- legacy files (legacy.cpp) ----------------------------------------------------

/// What `read_legacy` gives: the mapping read, and the files to delete after
/// the import.
using LegacyContent = core::typed<"tuple[dict[str, typing.Any], list[pathlib.Path]]">;
/// The legacy files of a store, and what reads one (`read_legacy` by default).
using LegacyPaths = core::typed<"collections.abc.Iterable[str | os.PathLike[str]]">;
using LegacyReader = core::typed<"collections.abc.Callable[[pathlib.Path], "
                                 "tuple[dict[str, typing.Any], list[pathlib.Path]]]">;

LegacyContent read_legacy(core::PathLike path_arg);
/// Merges the store's legacy files into `entries` and, when there were any,
/// writes the result and removes them.
nb::dict import_legacy(nb::handle self, nb::dict entries, const Grant& grant);

// ---- the store's file and operations (store.cpp) --------------------------------------

void atomic_write(core::PathLike path, core::typed<"bytes"> content);
nb::dict read_entries(nb::handle self, const Grant& grant);
void write_entries(nb::handle self, nb::handle entries, const Grant& grant);

using Self = nb::handle_t<SecretStore>;
nb::object store_get(Self self, nb::handle name);
void store_set(Self self, nb::handle name, nb::handle value);
void store_delete(Self self, nb::handle name);
void store_clear(Self self);
void store_init(nb::pointer_and_handle<SecretStore> v, core::typed<"str"> service,
                core::PathLike path, LegacyPaths legacy_paths, LegacyReader legacy_reader,
                core::typed<"bool"> allow_file_key);

} // namespace fennick::edge
