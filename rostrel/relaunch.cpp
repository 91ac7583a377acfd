// rostrel/relaunch.cpp: starting the application again after an install.
#include "edge.hpp"

#include "core/pyutil.hpp"

#include "core/errors.hpp"
#include "core/relaunch.hpp"

namespace rostrel::edge {

// Success ends or replaces this process, so a caller that gets False back must ask for a manual
// restart, as restart_or_hint does.
core::typed<"bool"> restart(nb::handle self) {
    std::string platform = str_utf8(self.attr("platform"));
    if (platform == "android" || platform == "ios") return nb::bool_(false);
    nb::handle os = imported.os;
    nb::object executable = nb::handle(imported.sys).attr("executable");
    nb::object resolved = os.attr("path").attr("realpath")(executable);
    if (platform == "macos") {
        std::optional<std::string> bundle = rostrel::find_app_bundle(str_utf8(resolved));
        if (bundle) {
            nb::list argv;
            argv.append("/usr/bin/open");
            // Asks for a new instance; otherwise open would just bring the still running one to
            // the front.
            argv.append("-n");
            argv.append(core::to_str(*bundle));
            nb::handle(imported.subprocess).attr("Popen")(argv);
            core::raise_object(nb::handle(PyExc_SystemExit)(0));
        }
    }
    std::string file_name = str_utf8(os.attr("path").attr("basename")(resolved));
    if (rostrel::is_interpreter_name(file_name)) {
        nb::list argv;
        // The unresolved path is kept on purpose: following a virtual environment's link would
        // start the base interpreter without its packages. With sys.argv of main.py and -x, the
        // list becomes python, main.py, -x.
        argv.append(executable);
        for (nb::handle a : nb::handle(imported.sys).attr("argv"))
            argv.append(a);
        os.attr("execv")(executable, argv);
        return nb::bool_(false); // not reached: the process image is replaced
    }
    core::relaunch_detached(resolved);
    return nb::bool_(false); // not reached unless os._exit returns
}

} // namespace rostrel::edge
