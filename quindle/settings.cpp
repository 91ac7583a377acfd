// quindle/settings.cpp: the notification settings dialog and its button.
//
// flet is imported only here, when a dialog or button is made, so the rest
// of the module works without it.
//
// The state of one opened dialog is a Python dict, and every handler is bound
// to it with core::bind: the cycles between controls, handlers and state stay
// visible to the garbage collector and go away with the dialog.
#include "edge.hpp"

#include "core/coro.hpp"
#include "core/errors.hpp"

namespace quindle::edge {
namespace {

// Every message is short enough for the one notice line of the dialog, and each names the user's
// next step when something did not work.
constexpr const char* saved_text = "Pengaturan tersimpan.";
constexpr const char* save_failed_text =
    "Pengaturan belum tersimpan. Periksa ruang penyimpanan dan coba lagi.";
constexpr const char* time_hint_text = "Gunakan jam seperti 22:00 atau 07:00.";
constexpr const char* test_refused_text =
    "Notifikasi uji mengikuti pengaturan Anda. Aktifkan notifikasi dan periksa jam tenang.";
constexpr const char* permission_text =
    "Izinkan notifikasi aplikasi ini di Pengaturan Sistem \u2192 Notifikasi.";
constexpr const char* test_sent_text = "Notifikasi uji dikirim.";
constexpr const char* test_failed_text =
    "Notifikasi belum terkirim. Periksa pengaturan notifikasi perangkat.";

// The handler functions, made once at import (process lifetime).
nb::handle g_change;
nb::handle g_set_hours;
nb::handle g_test;
nb::handle g_close;

// Changes only the value of the Text control. The new message reaches the screen when the handler
// calls update() on the page, which each handler that gets here does as its last step.
void set_notice(nb::handle state, const char* message) {
    state["notice"].attr("value") = message;
}

/// Saves the whole draft; false when the file could not be written.
bool persist(nb::handle state) {
    // A failed save does not undo the edit: the draft keeps it, so the next save from this dialog
    // passes it along as well.
    try {
        state["notifier"].attr("save")(state["draft"]);
    } catch (nb::python_error& e) {
        // Only OSError and its subclasses, such as PermissionError, become a message. Other Python
        // errors go on to the caller, and its page update is then skipped.
        if (!e.matches(PyExc_OSError)) throw;
        set_notice(state, save_failed_text);
        return false;
    }
    set_notice(state, saved_text);
    return true;
}

/// A switch changed: store its value in the draft (or in the draft's object
/// `group`) and save everything.
void change(nb::dict state, nb::object key, nb::object group, nb::object e) {
    nb::bool_ on(truthy(e.attr("control").attr("value")));
    nb::object draft = state["draft"];
    // Without a group the key belongs to the top level: "enabled" with None sets draft["enabled"],
    // while "enabled" with "quiet" sets draft["quiet"]["enabled"].
    nb::object target = group.is_none() ? draft : nb::object(draft[group]);
    target[key] = on;
    persist(state);
    state["page"].attr("update")();
}

/// Either time field changed: save both times when both are valid.
void set_hours(nb::dict state, nb::object) {
    // Both fields are read whichever one changed, so one unusable text also keeps the other
    // field's edit out of the draft. The last valid pair stays there until both pass.
    nb::object start = state["start"].attr("value"), end = state["end"].attr("value");
    if (!is_time_text(start) || !is_time_text(end)) {
        set_notice(state, time_hint_text);
    } else {
        // This is the same object as draft["quiet"], so the two assignments change the draft that
        // persist() saves. Replacing the object in only one of the two places would break that
        // link.
        nb::object quiet = state["quiet"];
        quiet["start"] = start;
        quiet["end"] = end;
        persist(state);
    }
    state["page"].attr("update")();
}

/// The test button: save, judge as a "background" notice without history,
/// then deliver straight away (not through notify and its history).
core::Coro test(nb::dict state, nb::object) {
    // The state comes in by value, so the coroutine frame owns a reference to it and to these two
    // objects while it is suspended at co_await.
    nb::object notifier = state["notifier"], page = state["page"];
    // persist() has already set the failure text, so only the page update is left before the test
    // ends without a delivery.
    if (!persist(state)) {
        page.attr("update")();
        co_return nb::none();
    }
    // Read after the save and from the notifier, not from the draft, so the verdict and the sound
    // follow the preferences the notifier holds now.
    nb::object prefs = notifier.attr("prefs");
    Decision d =
        decide(decision_input(prefs, nb::str("background")), local_time_of_day(), monotonic());
    if (d != Decision::send) {
        set_notice(state, test_refused_text);
    } else {
        nb::object delivered = co_await notifier.attr("_deliver")(
            "Notifikasi uji", "Pengaturan notifikasi Anda sudah siap.", prefs["sound"]);
        // Checked after the await, so a value set during delivery counts, and before the result,
        // so the permission hint wins whatever the delivery returned.
        if (truthy(notifier.attr("permission_denied")))
            set_notice(state, permission_text);
        else if (truthy(delivered))
            set_notice(state, test_sent_text);
        else
            set_notice(state, test_failed_text);
    }
    page.attr("update")();
    co_return nb::none();
}

// Nothing is saved on closing: accepted edits were saved by their own handlers, and time texts
// that failed the check go away with the dialog.
void close_dialog(nb::dict state, nb::object) {
    state["page"].attr("pop_dialog")();
}

nb::object switch_control(nb::handle ft, nb::handle label, nb::handle value, nb::object on_change) {
    return ft.attr("Switch")(nb::arg("label") = label, nb::arg("value") = value,
                             nb::arg("on_change") = on_change);
}

} // namespace

nb::object open_settings(nb::handle notifier) {
    nb::module_ ft = core::flet();
    nb::object page = notifier.attr("page");
    nb::object categories = notifier.attr("categories");

    nb::dict draft = normalize_record(notifier.attr("prefs"), categories);
    nb::object notice =
        ft.attr("Text")("", nb::arg("color") = ft.attr("Colors").attr("ON_SURFACE_VARIANT"));
    nb::object quiet = draft["quiet"];
    nb::object start =
        ft.attr("TextField")(nb::arg("label") = "Mulai (jam:menit)",
                             nb::arg("value") = quiet["start"], nb::arg("width") = 150);
    nb::object end = ft.attr("TextField")(nb::arg("label") = "Selesai (jam:menit)",
                                          nb::arg("value") = quiet["end"], nb::arg("width") = 150);

    nb::dict state;
    state["notifier"] = notifier;
    state["page"] = page;
    state["draft"] = draft;
    state["notice"] = notice;
    state["quiet"] = quiet;
    state["start"] = start;
    state["end"] = end;

    auto toggle = [&](nb::handle key, nb::handle group) {
        return core::bind(g_change, state, key, group);
    };
    nb::object hours = core::bind(g_set_hours, state);
    start.attr("on_change") = hours;
    end.attr("on_change") = hours;

    nb::list controls;
    controls.append(switch_control(ft, nb::str("Aktifkan notifikasi"), draft["enabled"],
                                   toggle(nb::str("enabled"), nb::none())));
    nb::object cats = draft["categories"];
    for (nb::handle item : categories.attr("items")()) {
        nb::handle key = item[0];
        nb::object label = nb::borrow(item[1])[0];
        controls.append(switch_control(ft, label, cats[key], toggle(key, nb::str("categories"))));
    }
    controls.append(ft.attr("Divider")());
    controls.append(
        switch_control(ft, nb::str("Suara"), draft["sound"], toggle(nb::str("sound"), nb::none())));
    controls.append(switch_control(ft, nb::str("Jam tenang"), quiet["enabled"],
                                   toggle(nb::str("enabled"), nb::str("quiet"))));
    nb::list times;
    times.append(start);
    times.append(end);
    controls.append(ft.attr("Row")(times, nb::arg("wrap") = true));
    controls.append(ft.attr("Text")(
        "Jika belum muncul, izinkan notifikasi aplikasi ini di pengaturan notifikasi perangkat."));
    controls.append(ft.attr("FilledButton")("Kirim notifikasi uji",
                                            nb::arg("on_click") = core::bind(g_test, state)));
    controls.append(notice);

    nb::list actions;
    actions.append(
        ft.attr("TextButton")("Tutup", nb::arg("on_click") = core::bind(g_close, state)));
    // The dialog scrolls, not its column: flet's client makes a scrolling
    // column at least as tall as the window.
    nb::object dialog =
        ft.attr("AlertDialog")(nb::arg("title") = ft.attr("Text")("Pengaturan notifikasi"),
                               nb::arg("content") = ft.attr("Column")(
                                   controls, nb::arg("tight") = true, nb::arg("width") = 430),
                               nb::arg("actions") = actions, nb::arg("scrollable") = true);
    page.attr("show_dialog")(dialog);
    return nb::none();
}

core::Control settings_button(core::Page page) {
    nb::module_ ft = core::flet();
    nb::object notifier = nb::getattr(page, "_flet_notifier", nb::none());
    if (truthy(notifier))
        return ft.attr("TextButton")("Pengaturan notifikasi",
                                     nb::arg("on_click") = notifier.attr("open_settings"));
    return ft.attr("Container")(nb::arg("visible") = false);
}

// Must run before a dialog is opened, since the global handles are null until then. release()
// gives up ownership, so no destructor touches a Python object at process exit.
void init_settings() {
    nb::object change_fn =
        nb::cpp_function(&change, nb::arg("state"), nb::arg("key"), arg("group"), arg("e"));
    g_change = core::plain_function(change_fn, "change").release();
    // The event may default to None because set_hours never reads it; change has no such default,
    // as it takes the new value from e.control.value.
    nb::object hours_fn = nb::cpp_function(&set_hours, nb::arg("state"), arg("_") = nb::none());
    g_set_hours = core::plain_function(hours_fn, "set_hours").release();
    nb::object test_fn = nb::cpp_function(&test, nb::arg("state"), arg("_"));
    g_test = core::coroutine_function(test_fn, "test").release();
    nb::object close_fn = nb::cpp_function(&close_dialog, nb::arg("state"), arg("_") = nb::none());
    g_close = core::plain_function(close_fn, "close").release();
}

} // namespace quindle::edge
