// pellard/install.cpp: installing an update with progress (forced,
// interactive or in the background).
//
// The engine reports progress on its worker thread; the report only hands
// the drawing to the page's event loop (flet pages are not thread-safe),
// where the latest report is drawn.
#include "edge.hpp"

#include "core/asyncio.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <chrono>
#include <optional>

namespace pellard::edge {
namespace {

constexpr const char* downloading_text = "Mengunduh pembaruan\u2026";
constexpr const char* failed_text =
    "Pembaruan belum dapat diunduh. Periksa koneksi internet, lalu coba lagi.";

nb::handle g_installer_click;
nb::handle g_retry_click;
nb::handle g_render_progress;
nb::handle g_report;

/// On the loop: shows the latest report. The bar alone is sent when it is
/// on display (a whole-page diff per chunk would cost more than the
/// download); a run without display still updates the page.
void render_progress(nb::dict state) {
    state["pending"] = false;
    nb::object latest = state["latest"];
    nb::object done = latest[0], total = latest[1];
    if (std::optional<nb::object> share = core::progress_share(done, total))
        state["bar"].attr("value") = *share;
    if (core::truthy(state["shown"]))
        state["bar"].attr("update")();
    else
        state["page"].attr("update")();
}

/// Progress is drawn at most this often (a display's frame), and always
/// when the download is complete.
constexpr double frame_seconds = 1.0 / 60;

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

/// On the engine's worker thread: keeps the latest report and hands the
/// drawing to the loop once a frame, unless a drawing is already waiting
/// there; the loop never falls behind the download and the download is
/// never held up by drawing. The dict operations here run without releasing
/// the GIL, so they cannot interleave with render_progress.
void report(nb::object loop, nb::dict state, nb::object render, nb::object done, nb::object total) {
    state["latest"] = nb::make_tuple(done, total);
    if (core::truthy(state["pending"])) return;
    const double now = steady_seconds();
    bool complete = false;
    if (!total.is_none() && core::truthy(total)) {
        int r = PyObject_RichCompareBool(done.ptr(), total.ptr(), Py_GE);
        if (r < 0) throw nb::python_error();
        complete = r != 0;
    }
    if (!complete && now - nb::cast<double>(state["drawn_at"]) < frame_seconds) return;
    state["pending"] = true;
    state["drawn_at"] = now;
    try {
        loop.attr("call_soon_threadsafe")(render);
    } catch (nb::python_error& e) {
        // The loop closed while the download went on: nothing left to draw.
        if (e.matches(PyExc_RuntimeError) && core::truthy(loop.attr("is_closed")())) return;
        throw;
    }
}

void installer_click(nb::object self, nb::object info, nb::object) {
    self.attr("page").attr("run_task")(self.attr("open_installer"), info);
}

void retry_click(nb::object self, nb::object info, nb::object forced, nb::object) {
    nb::object page = self.attr("page");
    if (core::truthy(forced))
        page.attr("run_task")(self.attr("install"), info, true);
    else
        page.attr("run_task")(self.attr("install"), info);
}

void show_failure(nb::handle self, nb::handle info, bool forced) {
    nb::module_ ft = flet();
    nb::object message = ft.attr("Text")(failed_text);
    nb::object retry = ft.attr("FilledButton")(
        "Coba lagi",
        nb::arg("on_click") = core::bind(g_retry_click, self, info, nb::bool_(forced)));
    if (forced) {
        self.attr("block")(info, core::list_of({message, retry}));
        return;
    }
    nb::object later = ft.attr("TextButton")("Nanti", nb::arg("on_click") = self.attr("close"));
    self.attr("show")("Pembaruan belum selesai", core::list_of({message}),
                      core::list_of({retry, later}));
}

core::Coro install(nb::object self, nb::object info, nb::object forced_flag,
                   nb::object background_flag) {
    const bool forced = core::truthy(forced_flag);
    const bool background = !forced && core::truthy(background_flag);
    core::LockGuard held = co_await core::acquire(self.attr("lock"));
    nb::object installed = self.attr("installed_version");
    if (!installed.is_none() && installed.equal(info.attr("latest_version"))) {
        self.attr("ready_dialog")(nb::bool_(forced));
        co_return nb::none();
    }
    nb::module_ ft = flet();
    if (!(core::truthy(info.attr("hot_update")) && core::truthy(info.attr("bundle_url")))) {
        if (forced) {
            nb::object note = ft.attr("Text")("Silakan unduh versi terbaru untuk melanjutkan.");
            nb::object get = ft.attr("FilledButton")("Unduh versi terbaru",
                                                     nb::arg("on_click") =
                                                         core::bind(g_installer_click, self, info));
            self.attr("block")(info, core::list_of({note, get}));
        } else {
            co_await self.attr("open_installer")(info);
        }
        co_return nb::none();
    }

    nb::object page = self.attr("page");
    nb::object bar = ft.attr("ProgressBar")(nb::arg("value") = 0);
    nb::object label = ft.attr("Text")(downloading_text);
    if (forced) {
        self.attr("block")(info, core::list_of({label, bar}));
    } else if (!background) {
        nb::object rows = self.attr("comparison")(info);
        rows.attr("append")(label);
        rows.attr("append")(bar);
        self.attr("show")("Memperbarui aplikasi", rows, nb::list());
        self.attr("dialog").attr("actions") = nb::list();
        page.attr("update")();
    }

    nb::dict state;
    state["page"] = page;
    state["bar"] = bar;
    state["shown"] = !background;
    state["latest"] = nb::make_tuple(0, nb::none());
    state["pending"] = false;
    state["drawn_at"] = -1.0;
    nb::object render = core::bind(g_render_progress, state);
    nb::object progress = core::bind(g_report, core::running_loop(), state, render);
    nb::object updater = self.attr("updater");
    try {
        updater.attr("_last_info") = info;
        auto work = [updater, progress]() -> nb::object {
            return updater.attr("download_and_install")(progress);
        };
        nb::object version = co_await core::to_thread(work);
        self.attr("installed_version") = version;
    } catch (nb::python_error& e) {
        // Every failure of the engine (UpdateError or any other error) gets
        // the same display; cancellations and exits go on.
        if (!e.matches(PyExc_Exception)) throw;
        show_failure(self, info, forced);
        co_return nb::none();
    }

    self.attr("prefs") = nb::dict();
    nb::object data_dir = updater.attr("data_dir");
    auto clear = [data_dir]() -> nb::object {
        return nb::handle(imported.module).attr("save_prefs")(data_dir, nb::dict());
    };
    try {
        co_await core::to_thread(clear);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw; // the record is cleared in memory all the same
    }

    if (forced) {
        nb::object done = ft.attr("Text")("Pembaruan siap digunakan");
        nb::object restart =
            ft.attr("FilledButton")("Mulai ulang", nb::arg("on_click") = self.attr("restart"));
        self.attr("block")(info, core::list_of({done, restart}));
    } else {
        self.attr("ready_dialog")();
    }
    co_return nb::none();
}

} // namespace

void init_install(ControllerClass& cls) {
    nb::object installer =
        nb::cpp_function(&installer_click, arg("self"), arg("info"), arg("_") = nb::none());
    g_installer_click = core::plain_function(installer, "download_installer").release();
    nb::object retry = nb::cpp_function(&retry_click, arg("self"), arg("info"), arg("forced"),
                                        arg("_") = nb::none());
    g_retry_click = core::plain_function(retry, "retry_install").release();
    nb::object render = nb::cpp_function(&render_progress, arg("state"));
    g_render_progress = core::plain_function(render, "render_progress").release();
    nb::object rep = nb::cpp_function(&report, arg("loop"), arg("state"), arg("render"),
                                      arg("done"), arg("total"));
    g_report = core::plain_function(rep, "report").release();

    core::def_async(cls, "install", &install, nb::is_method(), arg("info"), arg("forced") = false,
                    arg("background") = false);
}

} // namespace pellard::edge
