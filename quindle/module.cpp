// quindle/module.cpp: the notifications module's bindings.
#include "edge.hpp"

#include "core/coro.hpp"
#include "core/pyutil.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
namespace edge = quindle::edge;
using edge::arg;

NB_MODULE(quindle, m) {
    core::init_runtime(m);
    m.doc() = "Desktop notifications under user preferences: switches per category, quiet hours, "
              "duplicate "
              "suppression, delivery and a settings dialog.";
    edge::init_imported();
    edge::init_settings();

    nb::dict common;
    common["update"] = nb::make_tuple("Pembaruan tersedia", true);
    common["background"] = nb::make_tuple("Tetap berjalan di menu bar", true);
    m.attr("COMMON_CATEGORIES") = common;

    m.def("data_directory", &edge::py_data_directory, arg("app_slug"),
          nb::sig("def data_directory(app_slug: str) -> pathlib.Path"),
          "The folder of notify_prefs.json when the notifier's creator names none.");
    m.def("defaults", &edge::py_defaults, arg("categories"),
          nb::sig("def defaults(categories: dict[str, tuple[str, bool]]) -> "
                  "dict[str, typing.Any]"),
          "A new preferences record with every default.");
    m.def(
        "valid_time", [](nb::object value) { return edge::is_time_text(value); }, arg("value"),
        nb::sig("def valid_time(value: object) -> bool"),
        "Whether value is a time text HH:MM (hour 00-23, minute 00-59).");
    m.def(
        "normalize",
        [](nb::object value, nb::object categories) {
            return edge::normalize_record(value, categories);
        },
        arg("value"), arg("categories"),
        nb::sig("def normalize(value: object, categories: dict[str, tuple[str, bool]]) -> "
                "dict[str, typing.Any]"),
        "A new, complete preferences record built from value.");
    m.def("in_quiet_hours", &edge::py_in_quiet_hours, arg("prefs"), arg("now"),
          nb::sig("def in_quiet_hours(prefs: dict[str, typing.Any], now: datetime.datetime | None) "
                  "-> bool"),
          "Whether quiet hours are in force at now.");
    m.def("notification_decision", &edge::py_notification_decision, arg("prefs"), arg("category"),
          arg("title"), arg("body"), arg("now"), nb::arg("monotonic"), arg("history"),
          nb::sig("def notification_decision(prefs: dict[str, typing.Any], category: str, "
                  "title: str, body: str, now: datetime.datetime | None, monotonic: float, "
                  "history: dict[tuple[str, str, str], float]) -> str"),
          "One of 'disabled', 'quiet', 'duplicate', 'send'.");
    m.def("read_json", &edge::py_read_json, arg("path"),
          nb::sig("def read_json(path: str | os.PathLike[str]) -> typing.Any"),
          "The parsed JSON value of a file, or an empty dict when it cannot be read or parsed.");
    m.def("write_json", &edge::py_write_json, arg("path"), arg("value"),
          nb::sig("def write_json(path: str | os.PathLike[str], value: typing.Any) -> None"),
          "Replaces the file atomically by value as one line of JSON; raises OSError on failure.");
    m.def("fallback_notify", &edge::py_fallback_notify, arg("title"), arg("body"),
          arg("sound") = true, arg("runner") = nb::borrow(edge::imported.subprocess_run),
          arg("platform") = nb::none(),
          nb::sig("def fallback_notify(title: str, body: str, sound: bool = True, "
                  "runner: collections.abc.Callable[..., typing.Any] = ..., "
                  "platform: str | None = None) -> bool"),
          "Shows a notification with the operating system's command; true when it exited with "
          "status 0.");

    // Page deliveries run the `fallback_notify` bound above.
    edge::init_notifier(m);
    nb::class_<edge::Notifier> cls(
        m, "Notifier", nb::dynamic_attr(),
        "The notification gate of one page: decides, records and delivers notifications.");
    cls.def("__init__", &edge::construct, arg("app_slug"), arg("categories") = nb::none(),
            nb::kw_only(), arg("data_dir") = nb::none(), arg("menubar") = nb::none(),
            arg("page") = nb::none(), arg("runner") = nb::none(),
            nb::sig("def __init__(self, app_slug: str, "
                    "categories: dict[str, tuple[str, bool]] | None = None, *, "
                    "data_dir: str | os.PathLike[str] | None = None, menubar: object = None, "
                    "page: flet.Page | None = None, "
                    "runner: collections.abc.Callable[..., typing.Any] | None = None) -> None"));
    cls.def("save", &edge::save, arg("prefs"),
            nb::sig("def save(self, prefs: collections.abc.Mapping[str, typing.Any]) -> None"),
            "Normalizes prefs, writes notify_prefs.json and makes it the preferences in force.");
    cls.def(
        "notify", &edge::notify, arg("category"), arg("title"), arg("body"),
        nb::sig("def notify(self, category: str, title: str, body: str) -> bool"),
        "Asks for a notification; true when it was accepted (with a page) or shown (without one).");
    core::def_async(cls, "_deliver_if_enabled", &edge::deliver_if_enabled, nb::is_method(),
                    arg("category"), arg("title"), arg("body"));
    core::def_async(cls, "_deliver", &edge::deliver, nb::is_method(), arg("title"), arg("body"),
                    arg("sound"));
    cls.def(
        "open_settings", [](nb::object self, nb::object) { edge::open_settings(self); },
        arg("_") = nb::none(), nb::sig("def open_settings(self, _: object = None) -> None"),
        "Shows the notification settings dialog on the notifier's page.");
    cls.def_prop_ro(
        "history", &edge::history_of,
        nb::for_getter(nb::sig("def history(self) -> dict[tuple[str, str, str], float]")),
        "The notifications accepted within the last 30 seconds: (category, title, body) to the "
        "monotonic reading.");

    core::declare_attributes(cls, {{"app_slug", "str"},
                                   {"categories", "dict[str, tuple[str, bool]]"},
                                   {"data_dir", "pathlib.Path"},
                                   {"path", "pathlib.Path"},
                                   {"prefs", "dict[str, typing.Any]"},
                                   {"menubar", "typing.Any"},
                                   {"page", "flet.Page | None"}});

    m.def("attach_notifications", &edge::attach_notifications, arg("page"), arg("app_slug"),
          arg("categories") = nb::none(), nb::kw_only(), arg("data_dir") = nb::none(),
          nb::sig("def attach_notifications(page: flet.Page, app_slug: str, "
                  "categories: dict[str, tuple[str, bool]] | None = None, *, "
                  "data_dir: str | os.PathLike[str] | None = None) -> Notifier"),
          "The page's notifier, created and stored in page._flet_notifier on first use.");
    m.def("settings_button", &edge::settings_button, arg("page"),
          nb::sig("def settings_button(page: flet.Page | None) -> flet.Control"),
          "A button that opens the page notifier's settings, or an invisible placeholder.");
}
