// rostrel/edge.cpp: the engine's standard-library cache and value helpers.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

namespace rostrel::edge {

// The members are plain nanobind handles, null until set-up fills them and holding no reference of
// their own, so code that uses them must run after both init functions.
Imported imported;

void init_imported() {
    using core::import_attr;
    imported.builtins_int = import_attr("builtins", "int");
    imported.json_loads = import_attr("json", "loads");
    imported.json_dumps = import_attr("json", "dumps");
    imported.zipfile_cls = import_attr("zipfile", "ZipFile");
    imported.bad_zip = import_attr("zipfile", "BadZipFile");
    imported.incomplete_read = import_attr("http.client", "IncompleteRead");
    imported.bytes_io = import_attr("io", "BytesIO");
    imported.io_open = import_attr("io", "open");
    imported.os = import_attr("os");
    imported.os_environ = import_attr("os", "environ");
    imported.shutil = import_attr("shutil");
    imported.tempfile = import_attr("tempfile");
    imported.sys = import_attr("sys");
    imported.path_cls = import_attr("pathlib", "Path");
    imported.request_cls = import_attr("urllib.request", "Request");
    imported.http_error = import_attr("urllib.error", "HTTPError");
    imported.url_error = import_attr("urllib.error", "URLError");
    imported.ed25519 =
        import_attr("cryptography.hazmat.primitives.asymmetric.ed25519", "Ed25519PublicKey");
    imported.binascii_error = import_attr("binascii", "Error");
    imported.platform_system = import_attr("platform");
    imported.subprocess = import_attr("subprocess");
    imported.zlib_error = import_attr("zlib", "error");
    imported.struct_error = import_attr("struct", "error");
}

// Takes objects of other types too, where text_of gives no value: an HTTP error's integer code 404
// becomes "404".
std::string str_utf8(nb::handle h) {
    return core::utf8(str_of(h));
}

bool is_bool(nb::handle v) {
    return PyBool_Check(v.ptr());
}

// Python's bool is a subclass of int, so PyLong_Check alone would accept True and False.
bool is_number(nb::handle v) {
    return !is_bool(v) && (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()));
}

// Each test asks whether either side is of a kind and then returns, so a mixed pair such as 1 and
// "1" is settled as unequal there and never reaches a later test.
bool json_equal(nb::handle a, nb::handle b) {
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    // True and False are single objects, so identity is enough to compare them.
    if (is_bool(a) || is_bool(b)) return is_bool(a) && is_bool(b) && a.is(b);
    // Python's == compares across int and float, so 1 equals 1.0.
    if (is_number(a) || is_number(b)) return is_number(a) && is_number(b) && a.equal(b);
    if (PyUnicode_Check(a.ptr()) || PyUnicode_Check(b.ptr()))
        return PyUnicode_Check(a.ptr()) && PyUnicode_Check(b.ptr()) && a.equal(b);
    // Lists and dicts end up here; values of different types are unequal without Python's == being
    // called.
    return a.type().is(b.type()) && a.equal(b);
}

void raise_update(std::string_view msg) {
    core::raise(imported.update_error, msg);
}

void raise_update_from(std::string_view msg, const nb::python_error& cause) {
    core::raise_from(imported.update_error, msg, core::exception_value(cause));
}

// A subclass matches its base, so PyExc_OSError also covers FileNotFoundError; an empty list
// matches nothing.
bool matches_any(const nb::python_error& e, std::initializer_list<nb::handle> kinds) {
    for (nb::handle k : kinds)
        if (e.matches(k)) return true;
    return false;
}

// Looks the attribute up on each call, so a value reassigned from Python takes effect; a missing
// one raises AttributeError.
fs::path attr_path(nb::handle self, const char* name) {
    return core::to_path(self.attr(name));
}

} // namespace rostrel::edge
