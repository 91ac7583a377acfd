// rostrel/simple_ui.cpp: the update engine's own minimal update interface.
//
// flet is imported only when `attach` is called, so the engine works without
// it. The state of one `attach` call is a Python dict, and every handler and
// task is bound to it with core::bind (visible to the garbage collector).
// Progress from the engine's worker thread is handed to the page's event
// loop by core::ProgressDrawing and drawn there at most once a frame; the
// page is never touched from another thread.
#include "edge.hpp"

#include "core/asyncio.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/progress.hpp"
#include "core/pyutil.hpp"
#include "core/text.hpp"

#include <optional>
#include <string>

namespace rostrel::edge {
namespace {

using core::flet;
using core::list_of;

constexpr const char* downloading_text = "Mengunduh pembaruan\u2026";
constexpr const char* ready_text = "Pembaruan siap digunakan.";
constexpr const char* no_installer_title = "Pembaruan belum dapat diunduh";
constexpr const char* no_installer_text = "Silakan coba lagi nanti.";

// Handler functions, made once at import (process lifetime).
nb::handle g_ready;
nb::handle g_install;
nb::handle g_offer_action;
nb::handle g_retry;
nb::handle g_restart;
nb::handle g_open_installer;
nb::handle g_close_dialog;

/// How far above the window's bottom edge the offer and the failure notice
/// float: the bottom strip holds an application's navigation bar or its
/// sign-out, which a snack bar there would cover (and take the clicks of).
constexpr int clear_of_bottom = 88;

/// A floating snack bar of `text` that a person can close, clear of the
/// window's bottom strip; `extra` adds to its settings (an action).
nb::object notice(nb::module_& ft, nb::handle text, nb::dict extra = nb::dict()) {
    extra["content"] = ft.attr("Text")(text);
    extra["behavior"] = ft.attr("SnackBarBehavior").attr("FLOATING");
    extra["margin"] = ft.attr("Margin")(16, 0, 16, clear_of_bottom);
    extra["show_close_icon"] = true;
    extra["open"] = true;
    return ft.attr("SnackBar")(**extra);
}

/// A full-window container of a centred column.
nb::object full_window(nb::module_& ft, nb::handle column) {
    return ft.attr("Container")(nb::arg("content") = column, nb::arg("expand") = true,
                                nb::arg("alignment") = ft.attr("Alignment").attr("CENTER"));
}

nb::object centred_column(nb::module_& ft, nb::handle items) {
    return ft.attr("Column")(items, nb::arg("horizontal_alignment") =
                                        ft.attr("CrossAxisAlignment").attr("CENTER"));
}

void replace_page(nb::handle page, nb::handle view) {
    page.attr("controls").attr("clear")();
    page.attr("add")(view);
    page.attr("update")();
}

/// Marks an installation as running for its scope; the mark goes on every
/// exit, cancellation and a destroyed coroutine included.
class Running {
  public:
    explicit Running(nb::dict state) : m_state(std::move(state)) { m_state["installing"] = true; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
        PyObject* pending = PyErr_GetRaisedException();
        if (PyDict_SetItemString(m_state.ptr(), "installing", Py_False) != 0)
            PyErr_WriteUnraisable(m_state.ptr());
        PyErr_SetRaisedException(pending);
    }

  private:
    nb::dict m_state;
};

core::Coro install(nb::dict state, nb::object info, nb::object forced_flag) {
    // A second request while one runs ("Perbarui" or "Coba lagi" twice).
    if (core::truthy(state["installing"])) co_return nb::none();
    Running running(state);
    const bool forced = core::truthy(forced_flag);
    nb::object page = state["page"];
    nb::module_ ft = flet();

    nb::object bar = ft.attr("ProgressBar")(nb::arg("value") = 0);
    nb::object text = ft.attr("Text")(downloading_text);
    nb::object title = ft.attr("Text")(forced ? "Pembaruan wajib" : "Memperbarui aplikasi");
    nb::object column = centred_column(ft, list_of({title, text, bar}));
    nb::object view = full_window(ft, column);
    if (forced) replace_page(page, view);

    // The bar is on the page only when forced; otherwise the page is updated.
    core::ProgressDrawing drawing(page, bar, forced);
    nb::object progress = drawing.report();
    nb::object updater = state["updater"];
    auto work = [updater, progress]() -> nb::object {
        return updater.attr("download_and_install")(progress);
    };
    try {
        co_await core::to_thread(work);
        drawing.finish();
    } catch (nb::python_error& e) {
        // Any failure, not only UpdateError, shows its text and the way on.
        if (!e.matches(PyExc_Exception)) throw;
        drawing.finish();
        nb::str message(core::exception_value(e));
        text.attr("value") = message;
        if (forced) {
            column.attr("controls")
                .attr("append")(ft.attr("FilledButton")(
                    "Coba lagi", nb::arg("on_click") = core::bind(g_retry, state, info)));
        } else {
            // It stays until closed: a person reads why at their own pace.
            nb::dict persist;
            persist["persist"] = true;
            page.attr("show_dialog")(notice(ft, message, persist));
        }
        page.attr("update")();
        co_return nb::none();
    }
    text.attr("value") = ready_text;
    nb::object button =
        ft.attr("FilledButton")("Mulai ulang", nb::arg("on_click") = core::bind(g_restart, state));
    if (forced)
        column.attr("controls").attr("append")(button);
    else
        page.attr("show_dialog")(
            ft.attr("AlertDialog")(nb::arg("content") = ft.attr("Text")(ready_text),
                                   nb::arg("actions") = list_of({button})));
    page.attr("update")();
    co_return nb::none();
}

core::Coro ready(nb::dict state) {
    nb::object updater = state["updater"];
    nb::object page = state["page"];
    auto work = [updater]() -> nb::object { return updater.attr("check")(); };
    nb::object info = nb::none();
    try {
        info = co_await core::to_thread(work);
    } catch (nb::python_error& e) {
        // A check that raises starts the application like one that found nothing.
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!info.is_none() && core::truthy(info.attr("force"))) {
        if (core::truthy(info.attr("hot_update")) && core::truthy(info.attr("bundle_url"))) {
            co_await install(state, info, nb::bool_(true)).object();
            co_return nb::none();
        }
        nb::module_ ft = flet();
        nb::object get = ft.attr("FilledButton")(
            "Unduh versi terbaru", nb::arg("on_click") = core::bind(g_open_installer, state, info));
        nb::object column = centred_column(
            ft, list_of({ft.attr("Text")("Pembaruan wajib"),
                         ft.attr("Text")("Silakan unduh versi terbaru untuk melanjutkan."), get}));
        replace_page(page, full_window(ft, column));
        co_return nb::none();
    }
    state["on_ready"]();
    if (!info.is_none() && core::truthy(info.attr("update_available"))) {
        nb::module_ ft = flet();
        nb::object version = info.attr("latest_version");
        nb::object line = nb::str("Pembaruan tersedia");
        if (!version.is_none()) line = nb::str("Versi {} tersedia").attr("format")(version);
        nb::dict action;
        action["action"] = "Perbarui";
        action["on_action"] = core::bind(g_offer_action, state, info);
        page.attr("show_dialog")(notice(ft, line, action));
    }
    co_return nb::none();
}

void offer_action(nb::dict state, nb::object info, nb::object) {
    state["page"].attr("run_task")(g_install, state, info, false);
}

void retry(nb::dict state, nb::object info, nb::object) {
    state["page"].attr("run_task")(g_install, state, info, true);
}

void restart_or_hint(nb::dict state, nb::object) {
    bool relaunched = false;
    try {
        relaunched = core::truthy(state["updater"].attr("restart")());
    } catch (nb::python_error& e) {
        // A relaunch that cannot start leaves the manual way (SystemExit,
        // the macOS relaunch, goes on).
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (relaunched) return;
    nb::module_ ft = flet();
    state["page"].attr("show_dialog")(ft.attr("AlertDialog")(
        nb::arg("content") = ft.attr("Text")("Tutup lalu buka lagi aplikasi.")));
}

/// "Tutup" of the dialog of a refused installer address.
void close_dialog(nb::dict state, nb::object) {
    state["page"].attr("pop_dialog")();
}

core::Coro open_installer(nb::dict state, nb::object info, nb::object) {
    nb::object url = info.attr("installer_url");
    if (!core::truthy(url)) co_return nb::none(); // no installer: the button does nothing
    // The address comes from the unsigned check answer: only https. One that
    // is refused is told, never passed over in silence.
    std::optional<std::string> address = core::text_of(url);
    if (address && core::is_https_address(*address)) {
        nb::object launcher = flet().attr("UrlLauncher")();
        co_await launcher.attr("launch_url")(url);
        co_return nb::none();
    }
    nb::module_ ft = flet();
    nb::object close =
        ft.attr("TextButton")("Tutup", nb::arg("on_click") = core::bind(g_close_dialog, state));
    state["page"].attr("show_dialog")(
        ft.attr("AlertDialog")(nb::arg("title") = ft.attr("Text")(no_installer_title),
                               nb::arg("content") = ft.attr("Text")(no_installer_text),
                               nb::arg("actions") = list_of({close})));
    co_return nb::none();
}

nb::handle coroutine(nb::object fn, const char* name) {
    return core::coroutine_function(fn, name).release();
}

nb::handle plain(nb::object fn, const char* name) {
    return core::plain_function(fn, name).release();
}

} // namespace

void init_simple_ui() {
    auto any = [](const char* name) { return nb::arg(name).none(); };
    g_ready = coroutine(nb::cpp_function(&ready, any("state")), "ready");
    g_install = coroutine(
        nb::cpp_function(&install, any("state"), any("info"), any("forced") = false), "install");
    g_open_installer = coroutine(
        nb::cpp_function(&open_installer, any("state"), any("info"), any("_") = nb::none()),
        "open_installer");
    g_offer_action =
        plain(nb::cpp_function(&offer_action, any("state"), any("info"), any("_") = nb::none()),
              "update_now");
    g_retry =
        plain(nb::cpp_function(&retry, any("state"), any("info"), any("_") = nb::none()), "retry");
    g_restart = plain(nb::cpp_function(&restart_or_hint, any("state"), any("_") = nb::none()),
                      "restart_or_hint");
    g_close_dialog =
        plain(nb::cpp_function(&close_dialog, any("state"), any("_") = nb::none()), "close_dialog");
}

void attach(core::Page page, core::Updater updater, core::Callback on_ready) {
    flet(); // the framework is needed from here on
    nb::dict state;
    state["page"] = page;
    state["updater"] = updater;
    state["on_ready"] = on_ready;
    state["installing"] = false;
    page.attr("run_task")(core::bind(g_ready, state));
}

} // namespace rostrel::edge
