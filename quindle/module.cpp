// quindle/module.cpp: the notifications module's bindings.
#include "edge.hpp"

#include "core/coro.hpp"
#include "core/pyutil.hpp"
#include "core/typed.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
namespace edge = quindle::edge;
using edge::arg;

// Binds the module's functions to Python and sets the Notifier class on top of them. Part of that
// surface is used again from C++: Notifier's constructor and `save` look up COMMON_CATEGORIES,
// data_directory, read_json and write_json by name on the imported module, so a rename here must
// be made there too. Order matters as well: a default argument reads `edge::imported` while the
// functions are being bound, and init_notifier takes fallback_notify from the module, so it has to
// follow that binding.
NB_MODULE(quindle, m) {
    core::init_runtime(m);
    m.doc() = "Desktop notifications under user preferences: switches per category, quiet hours, "
              "duplicate "
              "suppression, delivery and a settings dialog.";
    edge::init_imported();
    edge::init_settings();

    // The second member of each pair is the state of the switch while nothing is stored. A new
    // Notifier copies these entries into its own table first, so a creator's entry for "update"
    // replaces the pair but keeps its place.
    nb::dict common;
    common["update"] = nb::make_tuple("Pembaruan tersedia", true);
    common["background"] = nb::make_tuple("Tetap berjalan di menu bar", true);
    m.attr("COMMON_CATEGORIES") = common;

    m.def("data_directory", &edge::py_data_directory, nb::arg("app_slug"),
          "The folder of notify_prefs.json when the notifier's creator names none.");
    m.def("defaults", &edge::py_defaults, nb::arg("categories"),
          "A new preferences record with every default.");
    m.def(
        "valid_time", [](core::typed<"object"> value) { return edge::is_time_text(value); },
        arg("value"), "Whether value is a time text HH:MM (hour 00-23, minute 00-59).");
    m.def(
        "normalize",
        [](core::typed<"object"> value, edge::Categories categories) -> core::Record {
            return edge::normalize_record(value, categories);
        },
        arg("value"), nb::arg("categories"),
        "A new, complete preferences record built from value.");
    m.def("in_quiet_hours", &edge::py_in_quiet_hours, nb::arg("prefs"), arg("now"),
          "Whether quiet hours are in force at now.");
    // Records nothing, unlike Notifier.notify: `history` maps (category, title, body) to a
    // monotonic reading, and adding accepted notifications to it is left to the caller.
    m.def("notification_decision", &edge::py_notification_decision, nb::arg("prefs"),
          nb::arg("category"), nb::arg("title"), nb::arg("body"), arg("now"), nb::arg("monotonic"),
          nb::arg("history"), "One of 'disabled', 'quiet', 'duplicate', 'send'.");
    m.def("read_json", &edge::py_read_json, nb::arg("path"),
          "The parsed JSON value of a file, or an empty dict when it cannot be read or parsed.");
    m.def("write_json", &edge::py_write_json, nb::arg("path"), arg("value"),
          "Replaces the file atomically by value as one line of JSON; raises OSError on failure.");
    // The default runner is fixed when the module is imported, whereas a `platform` of None is
    // resolved to sys.platform on each call.
    m.def("fallback_notify", &edge::py_fallback_notify, nb::arg("title"), nb::arg("body"),
          nb::arg("sound") = true, nb::arg("runner") = nb::borrow(edge::imported.subprocess_run),
          arg("platform") = nb::none(),
          "Shows a notification with the operating system's command; true when it exited with "
          "status 0.");

    // Page deliveries run the `fallback_notify` bound above.
    edge::init_notifier(m);
    // The native object holds the duplicate history; the constructor stores prefs, lock, page and
    // the rest as Python attributes, and without dynamic_attr those assignments would fail.
    nb::class_<edge::Notifier> cls(
        m, "Notifier", nb::dynamic_attr(),
        "The notification gate of one page: decides, records and delivers notifications.");
    cls.def("__init__", &edge::construct, nb::arg("app_slug"), arg("categories") = nb::none(),
            nb::kw_only(), arg("data_dir") = nb::none(), arg("menubar") = nb::none(),
            arg("page") = nb::none(), arg("runner") = nb::none());
    // Kept: `save` and `notify` take any value, None included (save normalizes
    // it, notify turns title and body into texts and refuses a category that
    // is none), and a parameter that takes None is always rendered `| None`.
    cls.def("save", &edge::save, arg("prefs"),
            nb::sig("def save(self, prefs: collections.abc.Mapping[str, typing.Any]) -> None"),
            "Normalizes prefs, writes notify_prefs.json and makes it the preferences in force.");
    cls.def(
        "notify", &edge::notify, arg("category"), arg("title"), arg("body"),
        nb::sig("def notify(self, category: str, title: str, body: str) -> bool"),
        "Asks for a notification; true when it was accepted (with a page) or shown (without one).");
    // `notify` fetches this method by name from the instance, and it in turn awaits `_deliver` the
    // same way, so a subclass can override either one and both names must match their callers.
    core::def_async(cls, "_deliver_if_enabled", &edge::deliver_if_enabled, nb::is_method(),
                    arg("category"), arg("title"), arg("body"));
    core::def_async(cls, "_deliver", &edge::deliver, nb::is_method(), arg("title"), arg("body"),
                    arg("sound"));
    cls.def(
        "open_settings", [](nb::object self, core::typed<"object">) { edge::open_settings(self); },
        arg("_") = nb::none(), "Shows the notification settings dialog on the notifier's page.");
    // Each read builds a new dict, so changing the result does not touch the history that `notify`
    // consults.
    cls.def_prop_ro(
        "history", &edge::history_of,
        "The notifications accepted within the last 30 seconds: (category, title, body) to the "
        "monotonic reading.");

    core::declare_attributes(cls, {{"app_slug", "str"},
                                   {"categories", "dict[str, tuple[str, bool]]"},
                                   {"data_dir", "pathlib.Path"},
                                   {"path", "pathlib.Path"},
                                   {"prefs", "dict[str, typing.Any]"},
                                   {"menubar", "typing.Any"},
                                   {"page", "flet.Page | None"}});

    // The first call settles the notifier: on a page that already has one, app_slug, categories
    // and data_dir are ignored.
    m.def("attach_notifications", &edge::attach_notifications, nb::arg("page"), nb::arg("app_slug"),
          arg("categories") = nb::none(), nb::kw_only(), arg("data_dir") = nb::none(),
          "The page's notifier, created and stored in page._flet_notifier on first use.");
    m.def("settings_button", &edge::settings_button, arg("page"),
          "A button that opens the page notifier's settings, or an invisible placeholder.");
}
