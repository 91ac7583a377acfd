// pellard/dialogs.cpp: the controller's single dialog and the dialogs built on
// it (offer, ready, restart hint, deferral, installer).
//
// Handlers are bound to the controller object with core::bind; the
// controller keeps its state in its instance dict, so every cycle between
// it, its dialogs and their buttons is visible to the garbage collector.
#include "edge.hpp"

#include "core/asyncio.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace pellard::edge {
namespace {

constexpr const char* offer_title = "Pembaruan tersedia";
constexpr const char* ready_title = "Pembaruan siap digunakan";
constexpr const char* ready_text = "Pembaruan akan digunakan saat aplikasi dibuka kembali.";
constexpr const char* restart_hint = "Tutup lalu buka lagi aplikasi.";
constexpr const char* not_stored_title = "Pengingat belum tersimpan";
constexpr const char* not_stored_text = "Silakan coba lagi. Periksa ruang penyimpanan perangkat.";
constexpr const char* no_installer_title = "Pembaruan belum dapat diunduh";
constexpr const char* no_installer_text = "Silakan coba lagi nanti.";

// Both handles are filled by init_dialogs, and offer binds them to the controller and the
// arguments of each button.
nb::handle g_install_click;
nb::handle g_defer_click;

/// Closes `dialog` alone: unlike the page's pop_dialog, which takes the
/// topmost dialog, this never touches a dialog or snack bar opened above it.
void dismiss(nb::handle dialog) {
    if (nb::getattr(dialog, "parent", nb::none()).is_none()) return; // already gone
    dialog.attr("update")();
}

/// The size row's text, or none when the size is not a usable number.
std::optional<std::string> size_text(nb::handle size) {
    // In Python a bool is a kind of int, so True would pass the integer check below and be shown
    // as a size of one byte.
    if (PyBool_Check(size.ptr())) return std::nullopt;
    double bytes;
    if (PyLong_Check(size.ptr())) {
        bytes = PyLong_AsDouble(size.ptr());
        // The result -1.0 is also what a genuine -1 gives, so the error flag has to be asked as
        // well. The error must then be cleared, or it would surface in a later, unrelated Python
        // call.
        if (bytes == -1.0 && PyErr_Occurred()) {
            PyErr_Clear(); // too large for any download: no size row
            return std::nullopt;
        }
    } else if (PyFloat_Check(size.ptr())) {
        bytes = PyFloat_AsDouble(size.ptr());
    } else {
        // None or a text such as "12" ends here, and comparison then leaves the size row out.
        return std::nullopt;
    }
    return megabytes(bytes);
}

// Passes no actions, so show supplies its default "Tutup" button.
void show_text(nb::handle self, const char* title, const char* body) {
    nb::list content;
    content.append(text(nb::str(body)));
    self.attr("show")(title, content);
}

// A click handler cannot await, so it hands the coroutine method to the page as a task and returns
// at once. The method is looked up at the click, not when the button is made.
void install_click(nb::object self, nb::object info, nb::object) {
    self.attr("page").attr("run_task")(self.attr("install"), info);
}

void defer_click(nb::object self, nb::object choice, nb::object version, nb::object) {
    self.attr("page").attr("run_task")(self.attr("defer"), choice, version);
}

} // namespace

nb::object text(nb::handle value) {
    return flet().attr("Text")(value);
}

// Also serves as a click handler, hence the unused second parameter. Calling it with no dialog
// open does nothing.
void close(nb::object self, nb::object) {
    nb::object dialog = self.attr("dialog");
    if (dialog.is_none()) return;
    // The flag must change before dismiss runs, because the update there is what sends it to the
    // client. The controller forgets the dialog first, so it is free for another even if that
    // update raises.
    dialog.attr("open") = false;
    self.attr("dialog") = nb::none();
    dismiss(dialog);
}

void show(nb::object self, nb::object title, nb::object controls, nb::object actions) {
    self.attr("close")();
    nb::module_ ft = flet();
    if (actions.is_none()) {
        nb::list buttons;
        buttons.append(ft.attr("TextButton")("Tutup", nb::arg("on_click") = self.attr("close")));
        actions = buttons;
    }
    // The dialog scrolls, not its column: flet's client lays a scrolling
    // column out at least as tall as the room it is given, which in a dialog
    // is the window. So the dialog is as tall as its lines and scrolls only
    // when they are longer than the window.
    nb::object content =
        ft.attr("Column")(controls, nb::arg("tight") = true, nb::arg("width") = 440);
    nb::object dialog = ft.attr("AlertDialog")(
        nb::arg("modal") = true, nb::arg("title") = ft.attr("Text")(title),
        nb::arg("content") = content, nb::arg("actions") = actions,
        nb::arg("actions_overflow_button_spacing") = 8, nb::arg("scrollable") = true);
    self.attr("dialog") = dialog;
    self.attr("page").attr("show_dialog")(dialog);
}

nb::list comparison(nb::object self, nb::object info) {
    nb::module_ ft = flet();
    nb::object installed = self.attr("updater").attr("active_version");
    nb::object latest = info.attr("latest_version");
    if (!core::truthy(latest)) latest = installed;
    nb::list rows;
    rows.append(ft.attr("Text")(concat("Versi terpasang: ", installed)));
    rows.append(ft.attr("Text")(concat("Versi terbaru: ", latest)));
    if (auto mb = size_text(info.attr("size")))
        rows.append(ft.attr("Text")(core::to_str("Ukuran unduhan: " + *mb + " MB")));
    nb::object notes = info.attr("notes");
    if (core::truthy(notes)) {
        rows.append(ft.attr("Text")("Catatan pembaruan",
                                    nb::arg("weight") = ft.attr("FontWeight").attr("BOLD")));
        rows.append(ft.attr("Text")(notes, nb::arg("selectable") = true));
    }
    return rows;
}

void offer(nb::object self, nb::object info) {
    if (!self.attr("dialog").is_none()) return;
    nb::module_ ft = flet();
    nb::object version = info.attr("latest_version");
    nb::list buttons;
    buttons.append(ft.attr("FilledButton")(
        "Perbarui sekarang", nb::arg("on_click") = core::bind(g_install_click, self, info)));
    if (!nb::handle(imported.module).attr("tonight")(now()).is_none())
        buttons.append(ft.attr("TextButton")(
            "Nanti malam",
            nb::arg("on_click") = core::bind(g_defer_click, self, nb::str("tonight"), version)));
    buttons.append(ft.attr("TextButton")(
        "Ingatkan nanti",
        nb::arg("on_click") = core::bind(g_defer_click, self, nb::str("remind"), version)));
    self.attr("show")(offer_title, self.attr("comparison")(info), buttons);
}

void ready_dialog(nb::object self, nb::object forced) {
    nb::module_ ft = flet();
    nb::list buttons;
    buttons.append(
        ft.attr("FilledButton")("Mulai ulang", nb::arg("on_click") = self.attr("restart")));
    if (!core::truthy(forced))
        buttons.append(ft.attr("TextButton")("Nanti", nb::arg("on_click") = self.attr("close")));
    nb::list content;
    content.append(text(nb::str(ready_text)));
    self.attr("show")(ready_title, content, buttons);
}

core::Coro restart(nb::object self, nb::object) {
    nb::object updater = self.attr("updater");
    auto work = [updater]() -> nb::object {
        return nb::handle(imported.module).attr("restart_app")(updater);
    };
    bool relaunched = false;
    try {
        nb::object result = co_await core::to_thread(work);
        relaunched = core::truthy(result);
    } catch (nb::python_error& e) {
        // A relaunch that failed to start leaves the user the manual way;
        // SystemExit (the macOS relaunch) and cancellations go on.
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!relaunched) show_text(self, ready_title, restart_hint);
    co_return nb::none();
}

core::Coro defer(nb::object self, nb::object choice, nb::object version) {
    core::LockGuard held = co_await core::acquire(self.attr("lock"));
    if (!core::truthy(version)) version = self.attr("info").attr("latest_version");
    nb::object record = nb::handle(imported.module).attr("postpone")(version, choice, now());
    if (!core::truthy(record)) {
        self.attr("close")();
        self.attr("offer")(self.attr("info"));
        co_return nb::none();
    }
    nb::object data_dir = self.attr("updater").attr("data_dir");
    auto work = [data_dir, record]() -> nb::object {
        return nb::handle(imported.module).attr("save_prefs")(data_dir, record);
    };
    try {
        co_await core::to_thread(work);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        show_text(self, not_stored_title, not_stored_text);
        co_return nb::none();
    }
    self.attr("prefs") = record;
    self.attr("handled_due") = nb::none();
    self.attr("close")();
    co_return nb::none();
}

core::Coro open_installer(nb::object self, nb::object info) {
    nb::object url = info.attr("installer_url");
    // The address comes from the unsigned check answer: only https. One that
    // is refused is told as a missing one is, never passed over in silence.
    std::optional<std::string> address = core::text_of(url);
    if (address && core::is_https_address(*address)) {
        nb::object launcher = flet().attr("UrlLauncher")();
        co_await launcher.attr("launch_url")(url);
        co_return nb::none();
    }
    show_text(self, no_installer_title, no_installer_text);
    co_return nb::none();
}

void init_dialogs() {
    nb::object install_fn =
        nb::cpp_function(&install_click, arg("self"), arg("info"), arg("_") = nb::none());
    g_install_click = core::plain_function(install_fn, "update_now").release();
    nb::object defer_fn = nb::cpp_function(&defer_click, arg("self"), arg("choice"), arg("version"),
                                           arg("_") = nb::none());
    g_defer_click = core::plain_function(defer_fn, "defer_update").release();
}

} // namespace pellard::edge
