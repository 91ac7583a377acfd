// pellard/relaunch.cpp: starting the application again after an update.
#include "edge.hpp"

#include "core/relaunch.hpp"

namespace pellard::edge {
namespace {} // namespace

nb::dict clean_relaunch_kwargs(nb::object exe) {
    return core::relaunch_kwargs(exe);
}

core::typed<"bool"> restart_app(core::Updater updater) {
    nb::handle os = imported.os;
    nb::object exe = os.attr("path").attr("realpath")(nb::handle(imported.sys).attr("executable"));
    nb::object platform = nb::getattr(updater, "platform", nb::str(""));
    std::string name = core::utf8(os.attr("path").attr("basename")(exe));
    std::string word = core::text_of(platform, core::Surrogates::pass).value_or("");
    if (!direct_relaunch(word, name)) return updater.attr("restart")();

    // The packaged executable: a fresh detached copy, then leave at once.
    core::relaunch_detached(exe);
    return nb::bool_(false); // not reached unless os._exit returns
}

} // namespace pellard::edge
