// core/src/relaunch.cpp: starting a relaunched executable detached.
#include "core/relaunch.hpp"

#include "core/pyutil.hpp"
#include "init.hpp"

#include <string>

namespace core {
namespace {

// Looked up by init_relaunch. The environment is read from the kept `os`
// module at each call, so a replaced `os.environ` counts.
nb::handle g_os;
nb::handle g_subprocess;

} // namespace

void detail::init_relaunch() {
    g_os = import_attr("os");
    g_subprocess = import_attr("subprocess");
}

nb::dict relaunch_kwargs(nb::handle exe) {
    nb::handle subprocess = detail::initialised(g_subprocess);
    nb::dict env;
    nb::object items = g_os.attr("environ").attr("items")();
    for (nb::handle item : items) {
        nb::object key = item[0], value = item[1];
        if (!withheld_from_relaunch(utf8(str_of(key)))) env[key] = value;
    }
    nb::object devnull = subprocess.attr("DEVNULL");
    nb::dict kw;
    kw["cwd"] = str_of(as_path(exe).attr("parent"));
    kw["env"] = env;
    kw["close_fds"] = true;
    kw["stdin"] = devnull;
    kw["stdout"] = devnull;
    kw["stderr"] = devnull;
    nb::object flags = nb::getattr(subprocess, "DETACHED_PROCESS", nb::int_(0));
    flags = flags | nb::getattr(subprocess, "CREATE_NEW_PROCESS_GROUP", nb::int_(0));
    kw["creationflags"] = flags;
    return kw;
}

void relaunch_detached(nb::handle exe) {
    nb::dict kw = relaunch_kwargs(exe);
#ifndef _WIN32
    kw["start_new_session"] = true; // the POSIX form of a new process group
#endif
    g_subprocess.attr("Popen")(list_of({exe}), **kw);
    g_os.attr("_exit")(0);
}

} // namespace core
