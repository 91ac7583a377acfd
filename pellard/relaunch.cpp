// pellard/relaunch.cpp: starting the application again after an update.
#include "edge.hpp"

#include "core/relaunch.hpp"

namespace pellard::edge {
namespace {

nb::dict clean_relaunch_kwargs(nb::object exe) {
    return core::relaunch_kwargs(exe);
}

nb::object restart_app(nb::object updater) {
    nb::handle os = imported.os;
    nb::object exe = os.attr("path").attr("realpath")(nb::handle(imported.sys).attr("executable"));
    nb::object platform = attr_or(updater, "platform", nb::str(""));
    std::string name = core::utf8(os.attr("path").attr("basename")(exe));
    std::string word = core::text_of(platform, core::Surrogates::pass).value_or("");
    if (!direct_relaunch(word, name)) return updater.attr("restart")();

    // The packaged executable: a fresh detached copy, then leave at once.
    core::relaunch_detached(exe);
    return nb::bool_(false); // not reached unless os._exit returns
}

} // namespace

void init_relaunch(nb::module_& m) {
    m.def("_clean_relaunch_kwargs", &clean_relaunch_kwargs, nb::arg("exe"),
          "Process options of the relaunched executable exe (same as the update engine's).");
    m.def("restart_app", &restart_app, nb::arg("updater"),
          nb::sig("def restart_app(updater: rostrel.Updater) -> bool"),
          "Relaunches the application: the packaged executable directly on windows and linux, "
          "else through updater.restart() (whose result is returned).");
}

} // namespace pellard::edge
