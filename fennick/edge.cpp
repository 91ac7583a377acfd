// fennick/edge.cpp: the secret store's look-ups and small value and path
// helpers.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <string>
#include <system_error>

namespace fennick::edge {

// Handles own no reference, so each object put here must be kept alive by other means.
Imported imported;

void init_imported(nb::module_& m) {
    Imported& l = imported;
    l.module = m;
    // Without the Fernet implementation the module does not load (ImportError).
    l.fernet = core::import_attr("cryptography.fernet", "Fernet");
    l.json_loads = core::import_attr("json", "loads");
    l.json_dumps = core::import_attr("json", "dumps");
    l.json_decode_error = core::import_attr("json", "JSONDecodeError");
    l.os_unlink = core::import_attr("os", "unlink");
    l.import_module = core::import_attr("importlib", "import_module");
    l.sys = core::import_attr("sys");
    nb::object lock = nb::borrow(core::import_attr("threading", "RLock"))();
    // `release()` gives up ownership without dropping the reference, so the lock and its two bound
    // methods stay alive after the local objects are gone.
    l.lock_acquire = nb::object(lock.attr("acquire")).release();
    l.lock_release = nb::object(lock.attr("release")).release();
    l.lock = lock.release();
}

bool exists_any(const fs::path& p) {
    nb::gil_scoped_release unlocked;
    std::error_code ec;
    // Does not follow links, so a dangling link counts as present.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

bool regular_file_at(const fs::path& p) {
    nb::gil_scoped_release unlocked;
    std::error_code ec;
    // Follows links, so a link to a regular file counts. A failed look-up gives false, the
    // opposite of `exists_any`.
    return fs::status(p, ec).type() == fs::file_type::regular;
}

void check_name(nb::handle name) {
    // Subclasses of str pass as well.
    if (!PyUnicode_Check(name.ptr())) {
        // Held in a local so that the `c_str()` below points into a live string.
        nb::str type_name = nb::borrow<nb::str>(nb::handle(name.type()).attr("__name__"));
        core::raise(PyExc_TypeError,
                    std::string("secret name must be str, not ") + type_name.c_str());
    }
}

} // namespace fennick::edge
