// rostrel/edge.cpp: the engine's standard-library cache and value helpers.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

namespace rostrel::edge {

Py py;

namespace {
nb::handle keep(nb::object o) {
    return o.release();
}
} // namespace

void init_cache() {
    nb::module_ urllib_request = nb::module_::import_("urllib.request");
    nb::module_ urllib_error = nb::module_::import_("urllib.error");
    nb::module_ json = nb::module_::import_("json");
    nb::module_ hashlib = nb::module_::import_("hashlib");
    nb::module_ zipfile = nb::module_::import_("zipfile");
    nb::module_ io = nb::module_::import_("io");
    nb::module_ builtins = nb::module_::import_("builtins");
    py.builtins_int = keep(builtins.attr("int"));
    py.builtins_getattr = keep(builtins.attr("getattr"));
    py.json_loads = keep(json.attr("loads"));
    py.json_dumps = keep(json.attr("dumps"));
    py.sha256 = keep(hashlib.attr("sha256"));
    py.file_digest = keep(hashlib.attr("file_digest"));
    py.zipfile_cls = keep(zipfile.attr("ZipFile"));
    py.bad_zip = keep(zipfile.attr("BadZipFile"));
    py.incomplete_read = keep(nb::module_::import_("http.client").attr("IncompleteRead"));
    py.bytes_io = keep(io.attr("BytesIO"));
    py.io_open = keep(io.attr("open"));
    py.os = keep(nb::module_::import_("os"));
    py.os_environ = keep(nb::handle(py.os).attr("environ"));
    py.shutil = keep(nb::module_::import_("shutil"));
    py.tempfile = keep(nb::module_::import_("tempfile"));
    py.sys = keep(nb::module_::import_("sys"));
    py.path_cls = keep(nb::module_::import_("pathlib").attr("Path"));
    py.request_cls = keep(urllib_request.attr("Request"));
    py.http_error = keep(urllib_error.attr("HTTPError"));
    py.url_error = keep(urllib_error.attr("URLError"));
    py.ed25519 = keep(nb::module_::import_("cryptography.hazmat.primitives.asymmetric.ed25519")
                          .attr("Ed25519PublicKey"));
    py.binascii_error = keep(nb::module_::import_("binascii").attr("Error"));
    py.platform_system = keep(nb::module_::import_("platform"));
    py.subprocess = keep(nb::module_::import_("subprocess"));
    py.zlib_error = keep(nb::module_::import_("zlib").attr("error"));
    py.struct_error = keep(nb::module_::import_("struct").attr("error"));
}

std::optional<std::string> text_of(nb::handle h) {
    if (!PyUnicode_Check(h.ptr())) return std::nullopt;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!s) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(s, static_cast<size_t>(n));
}

nb::object py_str(nb::handle h) {
    PyObject* s = PyObject_Str(h.ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

std::string str_utf8(nb::handle h) {
    nb::object s = py_str(h);
    nb::bytes b = nb::borrow<nb::bytes>(s.attr("encode")("utf-8", "surrogatepass"));
    return std::string(b.c_str(), b.size());
}

nb::str to_str(std::string_view s) {
    return nb::str(s.data(), s.size());
}

bool is_set(nb::handle v) {
    if (!v.is_valid() || v.is_none()) return false;
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool is_bool(nb::handle v) {
    return PyBool_Check(v.ptr());
}

bool is_number(nb::handle v) {
    return !is_bool(v) && (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()));
}

bool json_equal(nb::handle a, nb::handle b) {
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    if (is_bool(a) || is_bool(b)) return is_bool(a) && is_bool(b) && a.is(b);
    if (is_number(a) || is_number(b)) return is_number(a) && is_number(b) && a.equal(b);
    if (PyUnicode_Check(a.ptr()) || PyUnicode_Check(b.ptr()))
        return PyUnicode_Check(a.ptr()) && PyUnicode_Check(b.ptr()) && a.equal(b);
    return a.type().is(b.type()) && a.equal(b);
}

nb::object get(nb::handle mapping, const char* key) {
    return mapping.attr("get")(key);
}

void raise_update(std::string_view msg) {
    core::raise(py.update_error, msg);
}

void raise_update_from(std::string_view msg, const nb::python_error& cause) {
    core::raise_from(py.update_error, msg, core::exception_value(cause));
}

bool matches_any(const nb::python_error& e, std::initializer_list<nb::handle> kinds) {
    for (nb::handle k : kinds)
        if (e.matches(k)) return true;
    return false;
}

fs::path attr_path(nb::handle self, const char* name) {
    return core::to_path(self.attr(name));
}

} // namespace rostrel::edge
