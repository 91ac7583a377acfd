// fennick/module.cpp: the encrypted secret store.
//
// One file holds one Fernet token whose plaintext is the JSON text of the
// store's mapping; the Fernet key lives in the OS credential store (keyring)
// under the creator's service name and the user name "vault-key". All work is
// blocking and runs on the caller's thread under one process-wide re-entrant
// lock (a threading.RLock, which releases the GIL while it waits) and, across
// processes, an operating-system lock on a lock file beside the secrets file.
#include "logic.hpp"

#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/file_lock.hpp"
#include "core/pyutil.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace nb = nanobind;
namespace fs = std::filesystem;
using namespace nb::literals;

namespace {

using core::truthy;

constexpr std::string_view kNoVault =
    "Brankas OS tidak tersedia. Aktifkan Keychain/Credential Manager/Secret Service/KWallet.";
constexpr std::string_view kVaultFailed =
    "Rahasia tidak dapat dibuka/disimpan di brankas OS. Periksa izin brankas.";
constexpr std::string_view kKeyMissing = "Kunci brankas hilang; berkas rahasia dipertahankan.";
constexpr std::string_view kKeyNotKept = "Kunci brankas tidak tersimpan di brankas OS.";
constexpr std::string_view kUnreadable = "Berkas rahasia tidak dapat dibaca; tidak ditimpa.";
constexpr std::string_view kNotObject = "vault bukan objek JSON";
constexpr std::string_view kLegacyNoKey = "Kunci Fernet lama tidak ditemukan; migrasi dibatalkan.";
constexpr std::string_view kLegacyNotObject =
    "Data rahasia lama harus berupa objek JSON atau token teks.";

// Objects of other modules, looked up once. They are kept (never released) for
// the life of the process, as module-level names would be.
struct Refs {
    nb::handle module;
    nb::handle fernet;
    nb::handle json_loads;
    nb::handle json_dumps;
    nb::handle json_decode_error;
    nb::handle path_cls;
    nb::handle os_unlink;
    nb::handle import_module;
    nb::handle sys;
    nb::handle lock;
    nb::handle lock_acquire;
    nb::handle lock_release;
};

Refs g_refs; // filled at import (see core/pyutil.hpp)

Refs& refs() {
    return g_refs;
}

// --- small helpers ----------------------------------------------------------

nb::object as_path(nb::handle path_like) {
    return refs().path_cls(path_like);
}

nb::object py_path(const fs::path& p) {
    return as_path(core::path_str(p));
}

// Something (of any kind) is at `p`. A failing look-up that is not "no such
// entry" counts as present, so the caller goes on to read and gets the real
// error instead of treating the path as free.
bool exists_any(const fs::path& p) {
    nb::gil_scoped_release unlocked;
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

bool regular_file_at(const fs::path& p) {
    nb::gil_scoped_release unlocked;
    std::error_code ec;
    return fs::status(p, ec).type() == fs::file_type::regular;
}

std::string_view bytes_view(nb::handle b) {
    nb::bytes raw = nb::borrow<nb::bytes>(b);
    return {raw.c_str(), raw.size()};
}

// The process-wide lock, held for one whole operation.
class ProcessLocked {
  public:
    ProcessLocked() { refs().lock_acquire(); }
    ~ProcessLocked() {
        try {
            refs().lock_release();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("fennick: releasing the store lock");
        }
    }
    ProcessLocked(const ProcessLocked&) = delete;
    ProcessLocked& operator=(const ProcessLocked&) = delete;
};

core::AtomicWriteOptions write_options();

// The lock files this process holds, with how often each is held (an
// operation may run inside another one on the same thread, e.g. from a legacy
// reader). Only the holder of the process-wide lock touches the table.
struct HeldFile {
    core::FileId id;
    core::FileLock lock;
    int depth = 0;
};

std::vector<HeldFile>& held_files() {
    static std::vector<HeldFile> held;
    return held;
}

// The secrets file's folder, made as a write makes it (0o700, the folders
// above it with the default mode, each new entry flushed), and its lock file.
std::error_code open_lock_file(const fs::path& secrets, core::FileLock& lock, fs::path& failed) {
    const fs::path folder = secrets.parent_path();
    std::error_code ec;
    if (!folder.empty() && fs::status(folder, ec).type() == fs::file_type::not_found) {
        if (auto made = core::make_folders(folder, write_options()); !made) {
            failed = made.path;
            return made.error;
        }
    }
    failed = fennick::lock_file(secrets);
    return lock.open(failed);
}

// The store lock: the process-wide lock, then the lock file beside the
// secrets file, which every process takes for each whole operation on the
// store (key lookup or creation, reading, legacy import, writing). The
// operating system drops the file's lock when its process dies.
class Locked {
  public:
    explicit Locked(nb::handle self) {
        const fs::path secrets = core::to_path(self.attr("path"));
        core::FileLock lock;
        fs::path failed;
        std::error_code ec;
        {
            nb::gil_scoped_release unlocked;
            ec = open_lock_file(secrets, lock, failed);
            if (!ec) ec = lock.identity(id_);
        }
        if (ec) core::raise_os_error(ec, core::path_str(failed));
        auto& held = held_files();
        for (auto& entry : held) {
            if (entry.id == id_) {
                ++entry.depth;
                return;
            }
        }
        for (;;) {
            {
                nb::gil_scoped_release unlocked;
                ec = lock.lock();
            }
            if (ec != std::errc::interrupted) break;
            // A signal ended the wait: its handler may raise (KeyboardInterrupt).
            if (PyErr_CheckSignals() != 0) throw nb::python_error();
        }
        if (ec) core::raise_os_error(ec, core::path_str(failed));
        held.push_back({id_, std::move(lock), 1});
    }
    ~Locked() {
        auto& held = held_files();
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (it->id == id_) {
                if (--it->depth == 0) held.erase(it);
                break;
            }
        }
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    ProcessLocked process_;
    core::FileId id_;
};

// --- keeping plaintext out of errors -----------------------------------------
//
// The JSON decoder's and the UTF-8 decoder's errors keep the whole text they
// failed on (`doc`, `object`), and their tracebacks keep frames whose locals
// hold it. What leaves this module is a fresh error of the same kind with the
// same position and reason but no text; any other error loses its traceback.

nb::object scrubbed(const nb::python_error& e) {
    nb::object v = nb::borrow(e.value());
    if (e.matches(refs().json_decode_error)) {
        nb::object clean = refs().json_decode_error(v.attr("msg"), nb::str(""), 0);
        clean.attr("args") = v.attr("args");
        clean.attr("pos") = v.attr("pos");
        clean.attr("lineno") = v.attr("lineno");
        clean.attr("colno") = v.attr("colno");
        return clean;
    }
    if (e.matches(PyExc_UnicodeDecodeError)) {
        return nb::borrow(PyExc_UnicodeDecodeError)(
            v.attr("encoding"), nb::bytes("", 0), v.attr("start"), v.attr("end"), v.attr("reason"));
    }
    PyException_SetTraceback(v.ptr(), Py_None);
    PyException_SetContext(v.ptr(), nullptr);
    return v;
}

nb::object parse_json(nb::handle plaintext) {
    try {
        return refs().json_loads(plaintext);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        core::raise_object(scrubbed(e));
    }
}

nb::object decode_utf8(nb::handle plaintext) {
    try {
        return plaintext.attr("decode")("utf-8");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        core::raise_object(scrubbed(e));
    }
}

nb::object dump_json(nb::handle entries) {
    try {
        return refs().json_dumps(entries);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        core::raise_object(scrubbed(e));
    }
}

void check_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) {
        nb::str type_name = nb::borrow<nb::str>(nb::handle(name.type()).attr("__name__"));
        core::raise(PyExc_TypeError,
                    std::string("secret name must be str, not ") + type_name.c_str());
    }
}

// --- module functions ---------------------------------------------------------

nb::object os_vault() {
    const auto platform = nb::cast<std::string>(refs().sys.attr("platform"));
    for (const auto& candidate : fennick::vault_candidates(platform)) {
        nb::object cls;
        try {
            cls = refs().import_module(candidate.module).attr(candidate.cls.c_str());
        } catch (nb::python_error& e) {
            // A backend that cannot be imported is not there on this machine.
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
            continue;
        }
        try {
            if (truthy(cls.attr("viable"))) return cls();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    core::raise(PyExc_OSError, kNoVault);
}

// Owner-only files, ".<name>.<random>" temporary files held locked while they
// are written (so a later write can tell a killed writer's file from a live one).
core::AtomicWriteOptions write_options() {
    core::AtomicWriteOptions options;
    options.private_file = true;
    options.create_dirs = true;
    options.dir_mode = 0700;
    options.ancestor_dir_mode = 0777; // less the umask
    options.temp_suffix = fs::path(); // nothing after the random part
    options.lock_temp = true;
    return options;
}

// Replaces the file owner-only. Missing folders are made, each new entry
// flushed: the file's own folder with 0o700, the ones above it with the
// default mode.
void atomic_write(nb::handle path, nb::handle content) {
    const fs::path target = core::to_path(path);
    const core::BufferView view(content);

    core::write_atomic(target, view.bytes(), write_options());
}

nb::object read_legacy(nb::handle path_arg) {
    nb::object path = as_path(path_arg);
    nb::object content = path.attr("read_bytes")();
    nb::list remove;
    remove.append(path);

    if (fennick::looks_like_fernet_token(bytes_view(content))) {
        nb::object key_file;
        for (const auto& candidate : fennick::legacy_key_candidates(core::to_path(path))) {
            if (regular_file_at(candidate)) {
                key_file = py_path(candidate);
                break;
            }
        }
        if (!key_file.is_valid()) core::raise(PyExc_OSError, kLegacyNoKey);
        nb::object cipher = refs().fernet(key_file.attr("read_bytes")().attr("strip")());
        content = cipher.attr("decrypt")(content);
        remove.append(key_file);
    }

    nb::object result;
    try {
        result = parse_json(content);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        nb::dict single;
        single["token"] = decode_utf8(content).attr("strip")();
        result = single;
    }
    if (!PyDict_Check(result.ptr())) core::raise(PyExc_ValueError, kLegacyNotObject);
    return nb::make_tuple(result, remove);
}

// --- the store ------------------------------------------------------------------

struct SecretStore {};
using Self = nb::handle_t<SecretStore>;

nb::object fernet_of(nb::handle self) {
    nb::object cached = self.attr("_cipher");
    if (!cached.is_none()) return cached;
    nb::object vault = refs().module.attr("os_vault")();
    try {
        nb::object service = self.attr("service");
        const nb::str account = core::to_str(fennick::key_account);
        nb::object key = vault.attr("get_password")(service, account);
        const fs::path secrets = core::to_path(self.attr("path"));
        const fs::path key_file = fennick::local_key_file(secrets);
        if (key.is_none()) {
            // A new key can never open an existing file: keep the file, make nothing.
            if (exists_any(secrets)) core::raise(PyExc_OSError, kKeyMissing);
            nb::object fresh = refs().fernet.attr("generate_key")().attr("decode")("ascii");
            vault.attr("set_password")(service, account, fresh);
            // Another process may have stored its own key meanwhile; whatever
            // the credential store kept is the key every process will use.
            key = vault.attr("get_password")(service, account);
            if (key.is_none()) core::raise(PyExc_OSError, kKeyNotKept);
        }
        nb::object cipher = refs().fernet(key.attr("encode")("utf-8"));
        self.attr("_cipher") = cipher;
        if (exists_any(key_file) && exists_any(secrets) && truthy(self.attr("allow_file_key"))) {
            // The credential-store key must open the file before the old key file goes.
            cipher.attr("decrypt")(self.attr("path").attr("read_bytes")());
            refs().os_unlink(core::path_str(key_file));
        }
        return cipher;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        core::raise_from(PyExc_OSError, kVaultFailed, e.value());
    }
}

nb::dict merge(nb::handle legacy, nb::handle current) {
    if (!PyDict_Check(legacy.ptr()) && !nb::hasattr(legacy, "keys")) {
        nb::str type_name = nb::borrow<nb::str>(nb::handle(legacy.type()).attr("__name__"));
        core::raise(PyExc_TypeError,
                    std::string("'") + type_name.c_str() + "' object is not a mapping");
    }
    nb::dict merged;
    if (PyDict_Update(merged.ptr(), legacy.ptr()) != 0) throw nb::python_error();
    for (auto item : merged)
        check_name(item.first);
    if (PyDict_Update(merged.ptr(), current.ptr()) != 0) throw nb::python_error();
    return merged;
}

void write_entries(nb::handle self, nb::handle entries);

nb::dict import_legacy(nb::handle self, nb::dict entries) {
    nb::list remove;
    nb::object reader = self.attr("legacy_reader");
    for (nb::handle path : nb::iter(self.attr("legacy_paths"))) {
        if (!exists_any(core::to_path(path))) continue;
        nb::object result = reader(path);
        nb::object legacy, paths;
        if (PyTuple_Check(result.ptr())) {
            const Py_ssize_t n = PyTuple_Size(result.ptr());
            if (n != 2)
                core::raise(PyExc_ValueError, fennick::unpack_error(static_cast<std::size_t>(n)));
            legacy = nb::borrow(PyTuple_GetItem(result.ptr(), 0));
            paths = nb::borrow(PyTuple_GetItem(result.ptr(), 1));
        } else {
            legacy = result;
            paths = nb::make_tuple(path);
        }
        entries = merge(legacy, entries);
        for (nb::handle item : nb::iter(paths))
            remove.append(item);
    }
    if (nb::len(remove) > 0) {
        // The write returns once the new file and its folder are on disk; only
        // then may the old copies go.
        write_entries(self, entries);
        nb::dict missing_ok;
        missing_ok["missing_ok"] = true;
        for (nb::handle item : remove)
            as_path(item).attr("unlink")(**missing_ok);
    }
    return entries;
}

nb::dict read_entries(nb::handle self) {
    nb::object cipher = fernet_of(self);
    nb::dict entries;
    try {
        nb::object path = self.attr("path");
        if (exists_any(core::to_path(path))) {
            nb::object plaintext = cipher.attr("decrypt")(path.attr("read_bytes")());
            nb::object data = parse_json(plaintext);
            if (!PyDict_Check(data.ptr())) core::raise(PyExc_ValueError, kNotObject);
            entries = nb::borrow<nb::dict>(data);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        core::raise_from(PyExc_OSError, kUnreadable, e.value());
    }
    return import_legacy(self, std::move(entries));
}

void write_entries(nb::handle self, nb::handle entries) {
    nb::object cipher = fernet_of(self);
    nb::object plaintext = dump_json(entries).attr("encode")("utf-8");
    nb::object token = cipher.attr("encrypt")(plaintext);
    nb::object path = self.attr("path");
    atomic_write(path, token);
    // Temporary files of writers killed before their rename hold names that
    // may have been deleted since; the store's next write removes them.
    const fs::path target = core::to_path(path);
    nb::gil_scoped_release unlocked;
    core::remove_abandoned_temps(target, write_options());
}

nb::object store_get(Self self, nb::handle name) {
    check_name(name);
    Locked locked(self);
    nb::dict entries = read_entries(self);
    PyObject* value = PyDict_GetItemWithError(entries.ptr(), name.ptr());
    if (!value) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::borrow(value);
}

void store_set(Self self, nb::handle name, nb::handle value) {
    check_name(name);
    Locked locked(self);
    nb::dict entries = read_entries(self);
    if (PyDict_SetItem(entries.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
    write_entries(self, entries);
}

void store_delete(Self self, nb::handle name) {
    check_name(name);
    Locked locked(self);
    nb::dict entries = read_entries(self);
    const int present = PyDict_Contains(entries.ptr(), name.ptr());
    if (present < 0) throw nb::python_error();
    if (present && PyDict_DelItem(entries.ptr(), name.ptr()) != 0) throw nb::python_error();
    write_entries(self, entries);
}

void store_clear(Self self) {
    Locked locked(self);
    read_entries(self);
    write_entries(self, nb::dict());
}

void store_init(nb::pointer_and_handle<SecretStore> v, nb::object service, nb::object path,
                nb::object legacy_paths, nb::object legacy_reader, nb::object allow_file_key) {
    nb::object file = as_path(path);
    nb::list legacy;
    for (nb::handle p : nb::iter(legacy_paths))
        legacy.append(as_path(p));
    nb::object reader = truthy(legacy_reader) ? legacy_reader : refs().module.attr("read_legacy");
    new (v.p) SecretStore();
    v.h.attr("service") = service;
    v.h.attr("path") = file;
    v.h.attr("legacy_paths") = nb::tuple(legacy);
    v.h.attr("legacy_reader") = reader;
    v.h.attr("allow_file_key") = allow_file_key;
    v.h.attr("_cipher") = nb::none();
}

} // namespace

NB_MODULE(fennick, m) {
    core::init_runtime(m);
    Refs& r = refs();
    r.module = m;
    // Without the Fernet implementation the module does not load (ImportError).
    r.fernet = core::import_attr("cryptography.fernet", "Fernet");
    r.json_loads = core::import_attr("json", "loads");
    r.json_dumps = core::import_attr("json", "dumps");
    r.json_decode_error = core::import_attr("json", "JSONDecodeError");
    r.path_cls = core::import_attr("pathlib", "Path");
    r.os_unlink = core::import_attr("os", "unlink");
    r.import_module = core::import_attr("importlib", "import_module");
    r.sys = core::import_attr("sys");
    nb::object lock = nb::borrow(core::import_attr("threading", "RLock"))();
    r.lock_acquire = nb::object(lock.attr("acquire")).release();
    r.lock_release = nb::object(lock.attr("release")).release();
    r.lock = lock.release();

    m.attr("KEY_ACCOUNT") = core::to_str(fennick::key_account);
    m.attr("_LOCK") = r.lock;

    m.def("os_vault", &os_vault,
          "The OS credential store (a keyring backend); OSError when none is usable.");
    m.def("atomic_write", &atomic_write, "path"_a.none(), "content"_a.none(),
          "Replaces the file at `path` by `content` (bytes) atomically, owner-only.");
    m.def("read_legacy", &read_legacy, "path"_a.none(),
          "Reads an older secrets file: (mapping, paths to delete after the import).");

    nb::class_<SecretStore>(m, "SecretStore", nb::dynamic_attr(),
                            "Named secrets in one Fernet-encrypted file; the key lives in the "
                            "OS credential store.")
        .def("__init__", &store_init, "service"_a.none(), "path"_a.none(),
             "legacy_paths"_a.none() = nb::tuple(), "legacy_reader"_a.none() = nb::none(),
             nb::kw_only(), "allow_file_key"_a.none() = false)
        .def("get", &store_get, "name"_a.none(), "The value stored under `name`, or None.")
        .def("set", &store_set, "name"_a.none(), "value"_a.none(), "Stores `value` under `name`.")
        .def("delete", &store_delete, "name"_a.none(),
             "Removes `name` (an absent name is no error).")
        .def("clear", &store_clear, "Removes every name; the file stays, holding an empty mapping.")
        .def("_fernet", [](Self self) { return fernet_of(self); })
        .def("_entries", [](Self self) { return read_entries(self); })
        .def(
            "_write", [](Self self, nb::handle entries) { write_entries(self, entries); },
            "entries"_a.none());
}
