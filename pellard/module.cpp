// pellard/module.cpp: the update controller's bindings.
#include "edge.hpp"

#include "core/coro.hpp"

namespace nb = nanobind;
namespace edge = pellard::edge;
using edge::arg;

// Assembles the Python module in three stages: the runtime and the imported Python objects, then
// the handlers each `init_*` function makes, and last the functions and the `_Controller` class
// that Python sees. The class methods are free C++ functions that receive the instance as `self`
// and call one another through its Python attributes. Some exports are also read back by the C++
// code: `now()` fetches `_now` and `render_block` fetches `CHROME` as module attributes, so
// renaming either here breaks those lookups at run time.
NB_MODULE(pellard, m) {
    core::init_runtime(m);
    m.doc() = "The update controller of each page: deferral policy, offer, progress, ready and "
              "forced-update screens, the check loop and the relaunch.";
    edge::init_imported(m);
    edge::init_controller();
    edge::init_dialogs();
    edge::init_screen();
    edge::init_install();
    edge::init_loop();

    // Works through `now.replace`, so the time zone object of `now` is kept. For 19:30 it gives
    // 20:00 of the same day.
    m.def("tonight", &edge::tonight, nb::arg("now"),
          "20:00 of now's day (now's offset) while that is still ahead, else None.");
    // The choice is matched exactly: "Tonight" gives {}. "remind" at 22:30 stores 02:30 of the
    // next day, written as ISO text with the offset of `now`.
    m.def("postpone", &edge::postpone, arg("version"), arg("choice"), nb::arg("now"),
          "A new deferral record {version, choice, until}, or {} when the choice cannot be "
          "honoured.");
    // The rules run in a fixed order: force, availability, manual, same version, then the
    // deferral's end. With a "tonight" record that ended at 20:00 and a clock at 21:00, the answer
    // is "install" when `running` is true and "offer" otherwise.
    m.def("decision", &edge::decision, arg("info"), arg("prefs"), arg("now"), nb::kw_only(),
          nb::arg("manual") = false, nb::arg("running") = false,
          // Kept: `info` and `prefs` take None, which the rules read as they read
          // any value (AttributeError where a rule reads a field), and `now`
          // any value (rule 4 ends in "offer"); a parameter that takes None is
          // always rendered `| None`, and None is no value to pass here.
          nb::sig("def decision(info: rostrel.UpdateInfo, "
                  "prefs: collections.abc.Mapping[str, typing.Any], "
                  "now: datetime.datetime, *, manual: bool = False, running: bool = False) "
                  "-> str"),
          "What to do about a check result: 'force', 'none', 'offer', 'wait' or 'install'.");
    // A missing file, bytes that are not UTF-8 JSON and a JSON value other than an object all give
    // {}. Errors other than OSError and ValueError from the read still propagate.
    m.def("load_prefs", &edge::load_prefs, nb::arg("data_dir"),
          "The deferral record of update_prefs.json in data_dir, or {}.");
    // The record is serialised before the disk is touched, so a value JSON cannot hold raises and
    // leaves the stored file as it was. Missing folders are created.
    m.def("save_prefs", &edge::save_prefs, nb::arg("data_dir"), nb::arg("prefs"),
          "Replaces update_prefs.json in data_dir by prefs (atomic; raises on failure).");
    // `now()` looks this attribute up at each call, so replacing it on the module changes the
    // clock for its C++ callers too.
    m.def("_now", &edge::now_local, "The current local date-time with its UTC offset.");
    // Six hours: 6 * 3600.
    m.attr("CHECK_SECONDS") = 21600;
    m.attr("POLL_SECONDS") = 60;
    // `render_block` rebuilds the view when one of these attributes is truthy on it. A name added
    // here is checked there without further change.
    m.attr("CHROME") = nb::make_tuple("appbar", "bottom_appbar", "navigation_bar", "drawer",
                                      "end_drawer", "floating_action_button");
    m.def("_clean_relaunch_kwargs", &edge::clean_relaunch_kwargs, nb::arg("exe"),
          "Process options of the relaunched executable exe (same as the update engine's).");
    // The platform must match exactly: "Windows" goes through `updater.restart()`, and so does an
    // interpreter such as python3.12 on linux.
    m.def("restart_app", &edge::restart_app, nb::arg("updater"),
          "Relaunches the application: the packaged executable directly on windows and linux, "
          "else through updater.restart() (whose result is returned).");

    m.def("_controller", &edge::controller, arg("page"), arg("updater"),
          "The page's controller, made anew when the page has none for this very updater.");
    m.def("blocked", &edge::blocked, arg("page"),
          "Whether the page shows the forced-update screen.");
    m.def("attach", &edge::attach, nb::arg("page"), nb::arg("updater"), arg("on_ready"),
          "Starts the page's update check, hand-over to on_ready and poll loop (once per "
          "controller).");
    m.def("version_panel", &edge::version_panel, nb::arg("page"), arg("updater"),
          "The version row: running version, \"Cek update\", update badge and notification "
          "settings.");
    m.def("check_now", &edge::check_now, nb::arg("page"), nb::arg("updater"),
          "Starts the user's update check as a page task.");

    // `dynamic_attr` gives instances a `__dict__`. The methods store `screen`, `view` and
    // `guarded` there, and assigning them would raise AttributeError without it.
    nb::class_<edge::Controller> cls(
        m, "_Controller", nb::dynamic_attr(),
        "The update flow of one page: checks, deferral, dialogs, forced-update "
        "screen, installation and the poll loop.");
    // nanobind hands a method bound as `__init__` uninitialised storage, so `construct` has to
    // build the C++ object in place.
    cls.def("__init__", &edge::construct, arg("page"), arg("updater"));
    cls.def("refresh_panels", &edge::refresh_panels,
            "Brings every live version row up to date and redraws the page.");
    // The optional argument lets an event be passed in, while `block` calls `close()` with none.
    cls.def("close", &edge::close, arg("_") = nb::none(),
            "Closes the controller's dialog, if any.");
    cls.def("show", &edge::show, arg("title"), arg("controls"), arg("actions") = nb::none(),
            "Closes the current dialog and opens a modal one (default action \"Tutup\").");
    cls.def_static(
        "_text", [](nb::object value) { return edge::text(value); }, arg("value"),
        "A plain Text of value.");
    cls.def("comparison", &edge::comparison, arg("info"),
            "The rows comparing the installed and the offered version.");
    cls.def("offer", &edge::offer, arg("info"), "Offers the update, unless a dialog is open.");
    cls.def("ready_dialog", &edge::ready_dialog, arg("forced") = false,
            "Announces an installed update, with \"Mulai ulang\" (and \"Nanti\" unless forced).");
    // `cls.def` adds `nb::is_method` by itself; here it is passed explicitly so that the function
    // binds to the instance.
    core::def_async(cls, "restart", &edge::restart, nb::is_method(), arg("_") = nb::none());
    core::def_async(cls, "defer", &edge::defer, nb::is_method(), arg("choice"),
                    arg("version") = nb::none());
    core::def_async(cls, "open_installer", &edge::open_installer, nb::is_method(), arg("info"));
    cls.def("block", &edge::block, arg("info"), arg("extra") = nb::none(),
            "Builds the forced-update screen and makes it the page's only content.");
    // Cheap to repeat: when the screen is still in place it returns without a page update.
    cls.def("render_block", &edge::render_block,
            "Puts the forced-update screen back as the page's only content when anything "
            "replaced it.");
    cls.def("guard_navigation", &edge::guard_navigation,
            "Makes route changes and view pops restore the forced-update screen (once).");
    core::def_async(cls, "install", &edge::install, nb::is_method(), arg("info"),
                    arg("forced") = false, arg("background") = false);
    core::def_async(cls, "fetch", &edge::fetch, nb::is_method());
    core::def_async(cls, "act", &edge::act, nb::is_method(), nb::kw_only(),
                    nb::arg("manual") = false, nb::arg("running") = false);
    core::def_async(cls, "manual", &edge::manual, nb::is_method());
    core::def_async(cls, "tick", &edge::tick, nb::is_method());
    cls.def("watch_lifecycle", &edge::watch_lifecycle,
            "Follows the page's close, disconnect and connect events (wrapping their handlers).");
    core::def_async(cls, "ready", &edge::ready, nb::is_method(), arg("on_ready"));
}
