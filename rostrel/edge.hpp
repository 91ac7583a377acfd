// rostrel/edge.hpp: the update engine's Python edge, shared by the module's
// files (one per concern: store, verification, activation, check, install,
// relaunch, the info record, construction and the minimal update interface).
//
// `Updater` keeps its state as ordinary instance attributes (the update
// controller and the shell read and write them); the C++ part of the object
// (`Updater` below) holds the lock that lets one install run at a time and the
// boot lock of the version this start runs. Every byte from the network
// and every file of the data directory is hostile until verified: the
// signature record, the archive digest, the tree comparison and the manifest
// all have to agree before a version folder is started.
#pragma once

#include "boot_probe.hpp"
#include "bundle_io.hpp"
#include "logic.hpp"
#include "store_fs.hpp"

#include "core/pyutil.hpp"
#include "core/typed.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace rostrel::edge {
namespace nb = nanobind;
namespace fs = std::filesystem;

inline constexpr const char* kEngineVersion = "1.2.0";
/// Seconds for opening a connection and for each read.
inline constexpr double kTimeout = 10.0;
/// Seconds for the whole update check: a server that trickles its answer
/// meets the time-out of each read for ever.
inline constexpr double kCheckDeadline = 30.0;
/// A download fails when fewer than this many bytes arrive in
/// kLowSpeedSeconds (curl's low-speed limit), however long it runs otherwise.
inline constexpr std::int64_t kLowSpeedBytes = 1024;
inline constexpr double kLowSpeedSeconds = 30.0;

// User texts of the install path.
inline constexpr const char* kNotReady = "Pembaruan belum tersedia. Coba lagi nanti.";
inline constexpr const char* kUnsafeUrl = "Alamat pembaruan tidak aman.";
inline constexpr const char* kBadSize = "Ukuran pembaruan tidak valid.";
inline constexpr const char* kTooBig = "Berkas pembaruan terlalu besar.";
inline constexpr const char* kMismatch = "Berkas pembaruan tidak cocok.";
inline constexpr const char* kBadSignature = "Tanda tangan pembaruan tidak valid.";
inline constexpr const char* kDamaged = "Berkas pembaruan rusak.";
inline constexpr const char* kUnsafeFile = "Berkas pembaruan tidak aman.";
inline constexpr const char* kBadContent = "Isi pembaruan tidak valid.";
inline constexpr const char* kNotOurs = "Pembaruan bukan untuk aplikasi ini.";
inline constexpr const char* kNetwork = "Pembaruan tidak dapat diunduh. Periksa koneksi internet.";
inline constexpr const char* kStoreUnusable =
    "Folder pembaruan tidak dapat dipakai; pembaruan tidak dipasang.";
inline constexpr const char* kHttpsOnly = "api_base harus memakai HTTPS.";
inline constexpr const char* kBadKey = "Kunci publik pembaruan tidak valid.";

/// Python objects the engine uses, looked up once at import (`init_imported`),
/// and the types it makes (`init_types`).
struct Imported {
    nb::handle builtins_int, json_loads, json_dumps, zipfile_cls, bad_zip, bytes_io, io_open, os,
        os_environ, shutil, tempfile, sys, path_cls, request_cls, http_error, url_error, ed25519,
        binascii_error, platform_system, subprocess, zlib_error, struct_error, incomplete_read;
    nb::handle update_info, update_error;
};
extern Imported imported;

/// The C++ part of an Updater: the lock that lets one install run at a time,
/// and the boot lock of the version this start runs (held shared from
/// `activate()` until `mark_healthy()` or the end of the process).
struct Updater {
    std::mutex install;
    core::FileLock boot_lock;
    std::string boot_lock_key;
    Updater() = default;
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;
    ~Updater();
};

// ---- module set-up (edge.cpp, info.cpp) --------------------------------------

void init_imported();
/// Makes `UpdateError` and `UpdateInfo` into `imported`.
void init_types();

// ---- values (edge.cpp) -------------------------------------------------------

/// The UTF-8 form of a text; no value when the value is not text or holds
/// lone surrogates (core/pyutil.hpp).
using core::text_of;
/// `str(h)` (core/pyutil.hpp).
using core::str_of;
/// `str(h)` as UTF-8, lone surrogates passed through.
std::string str_utf8(nb::handle h);
bool is_bool(nb::handle v);
bool is_number(nb::handle v);
/// Equality of two JSON values: a text never equals a number, a flag never
/// equals a number, numbers compare by value.
bool json_equal(nb::handle a, nb::handle b);
/// `mapping.get(key)` (core/pyutil.hpp).
using core::get;
[[noreturn]] void raise_update(std::string_view msg);
[[noreturn]] void raise_update_from(std::string_view msg, const nb::python_error& cause);
bool matches_any(const nb::python_error& e, std::initializer_list<nb::handle> kinds);
fs::path attr_path(nb::handle self, const char* name);

// ---- the store's files (store.cpp) -------------------------------------------

/// Creates `p` with its missing parents (rostrel::folder_options: no group
/// or other write, whatever the umask); failures raise OSError naming the
/// folder that could not be made.
void make_dirs(const fs::path& p);
/// Whether anything (a dangling link included) stands at `p`.
bool entry_exists(const fs::path& p);
/// `rostrel::remove_tree_quietly` without the GIL.
void remove_tree(const fs::path& p);
/// Renames `from` to `to` without the GIL; a failure raises OSError naming
/// `reported`.
void rename_entry(const fs::path& from, const fs::path& to, const fs::path& reported);
/// The real folders directly in `dir`, in listing order.
std::vector<fs::path> store_folders(const fs::path& dir);
void write_bytes(const fs::path& p, nb::handle data);
/// Replaces the file `p` by one holding `data` (core's atomic write): a
/// failure leaves the old file whole, and a link at `p` is replaced, not
/// followed.
void replace_file(const fs::path& p, std::string_view data);
/// Writes the marker `p` holding `text` and the platform's line end (as text
/// mode writes it), replacing whatever stands there.
void write_marker(const fs::path& p, std::string_view text);
/// Removes the marker `p` whatever it is (a folder whole, a link itself);
/// none there is not an error.
void remove_marker(const fs::path& p);
/// The JSON value of a UTF-8 file, read by core::read_file (anything but a
/// regular file there, a named pipe or a folder, raises OSError at once).
nb::object json_from_file(const fs::path& p);
/// `json.loads(text)`; a text nested too deep to parse raises ValueError,
/// as every other text that cannot be parsed does.
nb::object parse_json_text(nb::handle text);
/// Keeps the two highest versions of the store. With `trash`, each folder
/// to remove is first moved there (a folder on the store's file system).
void trim_versions(nb::handle self, const fs::path* trash = nullptr);

// ---- versions and the info record (info.cpp) ----------------------------------

nb::tuple version_tuple(nb::handle value);
bool newer_py(nb::handle left, nb::handle right);
nb::object info_from(nb::handle self, nb::handle body);

// ---- verification and extraction (verify.cpp) ---------------------------------

/// An archive file read whole once, and the SHA-256 of exactly those bytes.
struct ArchiveFile {
    rostrel::FileBytes bytes;
    /// 64 lower-case hexadecimal digits.
    std::string digest;
};
/// Reads the archive file `path` whole, without the GIL: a regular file of
/// at most the download limit (`Worker::read_whole`); failures raise OSError.
ArchiveFile read_archive(const fs::path& path);

bool verified(nb::handle self, nb::handle folder);
/// The tree comparison of `folder` with the archive bytes `archive`, read by
/// zipfile (they are no bytes whose digest the engine checked).
bool intact(nb::handle folder, nb::handle archive);
/// Extracts the open zipfile archive `archive` into `target`, through
/// zipfile reading the object given.
void safe_extract(nb::handle archive, nb::handle target);
/// Extracts the archive bytes `archive` into `target`: without Python when
/// plain, else through zipfile reading the same bytes.
void extract_archive(std::string_view archive, const fs::path& target);

// ---- activation and boot health (activate.cpp) ---------------------------------

/// The boot lock file of a version folder (store_fs.hpp).
using rostrel::boot_lock_file;
core::typed<"str"> activate(nb::handle self);
void mark_healthy(nb::handle self);

// ---- the update check (check.cpp) ------------------------------------------------

nb::object make_request(nb::handle self, nb::handle url, nb::handle accept);
/// A failure of the network or the file system.
bool is_network_or_os_error(const nb::python_error& e);
nb::str error_text(nb::handle exc);
nb::object cache_path(nb::handle self);
core::UpdateInfo check(nb::handle self);

// ---- download and install (install.cpp) --------------------------------------------

/// The progress callback's type: bytes received and the whole size, when known.
using ProgressCallback = core::typed<"collections.abc.Callable[[int, int | None], object]">;
core::typed<"str"> download_and_install(nb::handle self, ProgressCallback progress_cb);

// ---- relaunch (relaunch.cpp) ----------------------------------------------------------

core::typed<"bool"> restart(nb::handle self);

// ---- the minimal update interface (simple_ui.cpp) ---------------------------------------

/// Makes the handlers of the engine's own update interface.
void init_simple_ui();
/// `attach`: the engine's own update interface (flet is imported only when it
/// is called).
void attach(core::Page page, core::Updater updater, core::Callback on_ready);

// ---- construction (updater.cpp) --------------------------------------------------------

nb::object detect_platform();
nb::object default_data_dir(nb::handle self);
void init_updater(Updater* native, core::typed<"str"> app_slug, core::typed<"str"> bundled_version,
                  core::typed<"int"> runtime, core::typed<"str"> public_key_b64,
                  core::typed<"str"> platform, core::typed<"str"> api_base,
                  core::PathLike data_dir);

} // namespace rostrel::edge
