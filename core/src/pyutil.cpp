// core/src/pyutil.cpp: Python-side helpers (the framework, lists, texts,
// buffers, JSON, Base64, paths, file reads and atomic writes).
#include "core/pyutil.hpp"

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/regular_file.hpp"
#include "init.hpp"

#ifdef _WIN32
#include <nanobind/stl/wstring.h>
#endif

namespace core {
namespace {

// Looked up by init_runtime (detail::init_pyutil).
nb::handle g_a2b_base64;
nb::handle g_fspath;
nb::handle g_fsencode;
nb::handle g_fsdecode;
nb::handle g_json_loads;
nb::handle g_path_cls;

} // namespace

nb::handle detail::initialised(nb::handle h) {
    if (!h.is_valid()) raise(PyExc_RuntimeError, "core::init_runtime() was not called");
    return h;
}

void detail::init_pyutil() {
    g_a2b_base64 = import_attr("binascii", "a2b_base64");
    g_fspath = import_attr("os", "fspath");
    g_fsencode = import_attr("os", "fsencode");
    g_fsdecode = import_attr("os", "fsdecode");
    g_json_loads = import_attr("json", "loads");
    g_path_cls = import_attr("pathlib", "Path");
}

nb::handle import_attr(const char* module, const char* attr) {
    nb::object o = nb::module_::import_(module);
    if (attr) o = o.attr(attr);
    return o.release();
}

nb::object import_from(const std::string& module, const char* name) {
    // Through `__import__`, as the import statement goes (a module already in
    // sys.modules is taken as it is).
    nb::module_ source = nb::module_::import_(module.c_str());
    PyObject* value = PyObject_GetAttrString(source.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    raise(PyExc_ImportError,
          std::string("cannot import name '") + name + "' from '" + module + "'");
}

nb::module_ flet() {
    return nb::module_::import_("flet");
}

nb::list list_of(std::initializer_list<nb::handle> items) {
    nb::list out;
    for (nb::handle item : items)
        out.append(item);
    return out;
}

bool truthy(nb::handle value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

void declare_attributes(nb::handle cls, std::initializer_list<Attribute> attributes) {
    nb::dict annotations;
    for (const Attribute& a : attributes)
        annotations[a.name] = a.type;
    nb::setattr(cls, "__annotations__", annotations);
}

nb::object protocol(nb::handle module, const char* name, const char* body) {
    nb::dict scope;
    scope["__name__"] = module.attr("__name__");
    nb::module_::import_("collections.abc");
    scope["collections"] = nb::module_::import_("collections");
    scope["typing"] = nb::module_::import_("typing");
    const std::string source = std::string("class ") + name + "(typing.Protocol):\n" + body;
    nb::module_::import_("builtins").attr("exec")(nb::str(source.c_str()), scope);
    nb::object cls = scope[name];
    nb::setattr(module, name, cls);
    return cls;
}

nb::str to_str(std::string_view utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), Py_ssize_t(utf8.size()), "surrogatepass");
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

namespace {

void require_str(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        raise(PyExc_TypeError,
              std::string("expected str, not ") + nb::type_name(text.type()).c_str());
}

} // namespace

std::string utf8(nb::handle text) {
    if (auto view = strict_utf8_view(text)) return std::string(*view);
    nb::object b = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!b.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AsString(b.ptr()), size_t(PyBytes_Size(b.ptr())));
}

std::string_view utf8_view(nb::handle text) {
    require_str(text);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string_view(data, static_cast<std::size_t>(size));
}

std::optional<std::string_view> strict_utf8_view(nb::handle text) {
    require_str(text);
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size))
        return std::string_view(data, static_cast<std::size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
}

std::optional<std::string> text_of(nb::handle value, Surrogates surrogates) {
    if (!PyUnicode_Check(value.ptr())) return std::nullopt;
    if (surrogates == Surrogates::pass) return utf8(value);
    std::optional<std::string_view> view = strict_utf8_view(value);
    if (!view) return std::nullopt;
    return std::string(*view);
}

nb::str str_of(nb::handle value) {
    return nb::str(value);
}

BufferView::BufferView(nb::handle object) {
    if (PyObject_GetBuffer(object.ptr(), &m_view, PyBUF_SIMPLE) != 0) throw nb::python_error();
}

BufferView::~BufferView() {
    PyBuffer_Release(&m_view);
}

std::optional<nb::object> parse_json(nb::handle document) {
    nb::handle loads = detail::initialised(g_json_loads);
    try {
        return loads(document);
    } catch (nb::python_error& e) {
        // JSONDecodeError and UnicodeDecodeError are ValueErrors; nesting too
        // deep to parse counts as unparsable as well.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        return std::nullopt;
    }
}

void raise_too_deep(const nb::python_error& e) {
    nb::object error = exception_value(e);
    raise_from(PyExc_ValueError, utf8(nb::str(error)), error);
}

std::optional<nb::object> parse_json_utf8(nb::handle data) {
    nb::object text;
    try {
        text = data.attr("decode")("utf-8");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        return std::nullopt;
    }
    return parse_json(text);
}

std::optional<nb::bytes> b64decode_strict(std::string_view text) {
    if (!is_strict_base64(text)) return std::nullopt;
    nb::handle a2b = detail::initialised(g_a2b_base64);
    nb::dict kwargs;
    kwargs["strict_mode"] = true;
    try {
        return nb::borrow<nb::bytes>(a2b(nb::bytes(text.data(), text.size()), **kwargs));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
}

std::filesystem::path to_path(nb::handle path_like) {
    nb::object p = detail::initialised(g_fspath)(path_like);
#ifdef _WIN32
    if (!nb::isinstance<nb::str>(p)) p = g_fsdecode(p);
    return std::filesystem::path(nb::cast<std::wstring>(p));
#else
    // Through os.fsencode, so undecodable names survive the round trip.
    nb::bytes raw = nb::borrow<nb::bytes>(g_fsencode(p));
    return std::filesystem::path(std::string(raw.c_str(), raw.size()));
#endif
}

nb::str path_str(const std::filesystem::path& path) {
#ifdef _WIN32
    return nb::cast<nb::str>(nb::cast(path.native()));
#else
    const std::string& s = path.native();
    return nb::borrow<nb::str>(detail::initialised(g_fsdecode)(nb::bytes(s.data(), s.size())));
#endif
}

nb::object as_path(nb::handle path_like) {
    return detail::initialised(g_path_cls)(path_like);
}

nb::object as_path(const std::filesystem::path& path) {
    return as_path(path_str(path));
}

nb::bytes read_file(const std::filesystem::path& path) {
    using Char = std::filesystem::path::value_type;
    if (path.native().find(Char()) != std::filesystem::path::string_type::npos)
        raise(PyExc_ValueError, "embedded null byte");
    std::string data;
    std::error_code ec;
    {
        nb::gil_scoped_release unlocked;
        ec = read_regular_file(path, data);
    }
    if (ec) raise_os_error(ec, path_str(path));
    return nb::bytes(data.data(), data.size());
}

void write_atomic(const std::filesystem::path& target, std::string_view data,
                  const AtomicWriteOptions& options) {
    AtomicWriteResult r;
    {
        nb::gil_scoped_release unlocked;
        r = atomic_write(target, data, options);
    }
    if (!r) raise_os_error(r.error, path_str(r.path));
}

} // namespace core
