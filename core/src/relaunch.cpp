// core/src/relaunch.cpp: process options of a relaunched executable.
#include "core/relaunch.hpp"

#include <string>

namespace core {
namespace {

/// `str(h)`.
nb::object text_of(nb::handle h) {
    PyObject* s = PyObject_Str(h.ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

/// The UTF-8 form of a variable name, lone surrogates (names os.environ
/// decoded with surrogateescape) passed through.
std::string name_utf8(nb::handle name) {
    nb::object encoded = text_of(name).attr("encode")("utf-8", "surrogatepass");
    nb::bytes b = nb::borrow<nb::bytes>(encoded);
    return std::string(b.c_str(), b.size());
}

} // namespace

nb::dict relaunch_kwargs(nb::handle exe) {
    // Called on the thread that relaunches, never from a static initialiser:
    // the modules are already loaded and import_ only looks them up.
    nb::module_ os = nb::module_::import_("os");
    nb::module_ subprocess = nb::module_::import_("subprocess");
    nb::object path_cls = nb::module_::import_("pathlib").attr("Path");

    nb::dict env;
    nb::object items = os.attr("environ").attr("items")();
    for (nb::handle item : items) {
        nb::object key = item[0], value = item[1];
        if (!withheld_from_relaunch(name_utf8(key))) env[key] = value;
    }
    nb::object devnull = subprocess.attr("DEVNULL");
    nb::dict kw;
    kw["cwd"] = text_of(path_cls(exe).attr("parent"));
    kw["env"] = env;
    kw["close_fds"] = true;
    kw["stdin"] = devnull;
    kw["stdout"] = devnull;
    kw["stderr"] = devnull;
    nb::object getattr_ = nb::module_::import_("builtins").attr("getattr");
    nb::object flags = getattr_(subprocess, "DETACHED_PROCESS", 0);
    flags = flags | getattr_(subprocess, "CREATE_NEW_PROCESS_GROUP", 0);
    kw["creationflags"] = flags;
    return kw;
}

} // namespace core
