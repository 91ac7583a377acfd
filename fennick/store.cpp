// fennick/store.cpp: the secrets file (read, written whole) and the store's
// four operations, each under the store lock.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <string_view>

namespace fennick::edge {
namespace {

constexpr std::string_view kUnreadable = "Berkas rahasia tidak dapat dibaca; tidak ditimpa.";
constexpr std::string_view kNotObject = "vault bukan objek JSON";

} // namespace

void atomic_write(core::PathLike path, core::typed<"bytes"> content) {
    const fs::path target = core::to_path(path);
    const core::BufferView view(content);

    core::write_atomic(target, view.bytes(), write_options());
}

nb::dict read_entries(nb::handle self, const Grant& grant) {
    nb::object cipher = fernet_of(self, grant);
    nb::dict entries;
    try {
        nb::object path = self.attr("path");
        if (exists_any(core::to_path(path))) {
            nb::object plaintext = cipher.attr("decrypt")(core::read_file(core::to_path(path)));
            nb::object data = parse_json(plaintext);
            if (!PyDict_Check(data.ptr())) core::raise(PyExc_ValueError, kNotObject);
            entries = nb::borrow<nb::dict>(data);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        core::raise_from(PyExc_OSError, kUnreadable, e.value());
    }
    return import_legacy(self, std::move(entries), grant);
}

void write_entries(nb::handle self, nb::handle entries, const Grant& grant) {
    // A store that may only be read (its lock file cannot be written) is
    // not written.
    require_write(grant);
    nb::object cipher = fernet_of(self, grant);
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
    nb::dict entries = read_entries(self, locked.grant());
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
    nb::dict entries = read_entries(self, locked.grant());
    if (PyDict_SetItem(entries.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
    write_entries(self, entries, locked.grant());
}

void store_delete(Self self, nb::handle name) {
    check_name(name);
    Locked locked(self);
    nb::dict entries = read_entries(self, locked.grant());
    const int present = PyDict_Contains(entries.ptr(), name.ptr());
    if (present < 0) throw nb::python_error();
    if (present && PyDict_DelItem(entries.ptr(), name.ptr()) != 0) throw nb::python_error();
    write_entries(self, entries, locked.grant());
}

void store_clear(Self self) {
    Locked locked(self);
    read_entries(self, locked.grant());
    write_entries(self, nb::dict(), locked.grant());
}

void store_init(nb::pointer_and_handle<SecretStore> v, core::typed<"str"> service,
                core::PathLike path, LegacyPaths legacy_paths, LegacyReader legacy_reader,
                core::typed<"bool"> allow_file_key) {
    nb::object file = as_path(path);
    nb::list legacy;
    for (nb::handle p : nb::iter(legacy_paths))
        legacy.append(as_path(p));
    nb::object reader =
        core::truthy(legacy_reader) ? legacy_reader : imported.module.attr("read_legacy");
    new (v.p) SecretStore();
    v.h.attr("service") = service;
    v.h.attr("path") = file;
    v.h.attr("legacy_paths") = nb::tuple(legacy);
    v.h.attr("legacy_reader") = reader;
    v.h.attr("allow_file_key") = allow_file_key;
    v.h.attr("_cipher") = nb::none();
}

} // namespace fennick::edge
