// pellard/relaunch.cpp: starting the application again after an update.
#include "edge.hpp"

#include "core/relaunch.hpp"

namespace pellard::edge {
namespace {

nb::dict clean_relaunch_kwargs(nb::object exe) {
    return core::relaunch_kwargs(exe);
}

nb::object restart_app(nb::object updater) {
    nb::handle os = py.os;
    nb::object exe = os.attr("path").attr("realpath")(nb::handle(py.sys).attr("executable"));
    nb::object platform = attr_or(updater, "platform", nb::str(""));
    std::string name = utf8(os.attr("path").attr("basename")(exe));
    std::string word = nb::isinstance<nb::str>(platform) ? utf8(platform) : std::string();
    if (!direct_relaunch(word, name)) return updater.attr("restart")();

    // The packaged executable: a fresh detached copy, then leave at once.
    nb::dict kw = nb::borrow<nb::dict>(nb::handle(py.module).attr("_clean_relaunch_kwargs")(exe));
#ifndef _WIN32
    kw["start_new_session"] = true; // the POSIX form of a new process group
#endif
    nb::list argv;
    argv.append(exe);
    nb::handle(py.subprocess).attr("Popen")(argv, **kw);
    os.attr("_exit")(0);
    return nb::bool_(false); // not reached
}

} // namespace

void init_relaunch(nb::module_& m) {
    m.def("_clean_relaunch_kwargs", &clean_relaunch_kwargs, nb::arg("exe"),
          "Process options of the relaunched executable exe (same as the update engine's).");
    m.def("restart_app", &restart_app, nb::arg("updater"),
          "Relaunches the application: the packaged executable directly on windows and linux, "
          "else through updater.restart() (whose result is returned).");
}

} // namespace pellard::edge
