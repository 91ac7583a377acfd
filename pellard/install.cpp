// pellard/install.cpp: installing an update with progress (forced,
// interactive or in the background).
//
// The engine reports progress on its worker thread; core::ProgressDrawing
// hands it to the page's event loop (flet pages are not thread-safe), where
// the latest report is drawn at most once a frame.
#include "edge.hpp"

#include "core/asyncio.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/progress.hpp"
#include "core/pyutil.hpp"

namespace pellard::edge {
namespace {

constexpr const char* downloading_text = "Mengunduh pembaruan\u2026";
constexpr const char* failed_text =
    "Pembaruan belum dapat diunduh. Periksa koneksi internet, lalu coba lagi.";

// Set by `init_install`, which must run before `install` or `show_failure` binds either handle to
// a button.
nb::handle g_installer_click;
nb::handle g_retry_click;

// The unnamed last parameter receives the click event. The handler is an ordinary function, so it
// hands the coroutine to the page's `run_task` instead of awaiting it.
void installer_click(nb::object self, nb::object info, nb::object) {
    self.attr("page").attr("run_task")(self.attr("open_installer"), info);
}

// Only the forced flag travels with the button. A retry after a background run does not pass the
// background flag on.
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
    // A forced update puts the failure on the blocking screen with a retry button alone; the
    // "Nanti" way out exists only in the ordinary dialog.
    if (forced) {
        self.attr("block")(info, core::list_of({message, retry}));
        return;
    }
    nb::object later = ft.attr("TextButton")("Nanti", nb::arg("on_click") = self.attr("close"));
    self.attr("show")("Pembaruan belum selesai", core::list_of({message}),
                      core::list_of({retry, later}));
}

} // namespace

core::Coro install(nb::object self, nb::object info, nb::object forced_flag,
                   nb::object background_flag) {
    const bool forced = core::truthy(forced_flag);
    // Forced wins over background: with both flags set, the run draws on the blocking screen.
    const bool background = !forced && core::truthy(background_flag);
    // Held until the coroutine ends, download included, so `locked_fetch` cannot replace the check
    // result meanwhile. Callers must not hold the lock themselves, or this line would wait for its
    // own caller.
    core::LockGuard held = co_await core::acquire(self.attr("lock"));
    nb::object installed = self.attr("installed_version");
    // Tested after the lock is taken: a second request that waited while the first one installed
    // the same version ends here, without another download.
    if (!installed.is_none() && installed.equal(info.attr("latest_version"))) {
        self.attr("ready_dialog")(nb::bool_(forced));
        co_return nb::none();
    }
    nb::module_ ft = flet();
    // An in-place update needs both the flag and a bundle address. With either missing, the user
    // is sent to the installer: by a button on the blocking screen when forced, otherwise
    // directly.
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
        // Whatever `show` placed there, the dialog has no buttons while the download runs.
        self.attr("dialog").attr("actions") = nb::list();
        page.attr("update")();
    }

    // On display the bar alone is sent; a run without display still updates
    // the page.
    core::ProgressDrawing drawing(page, bar, !background);
    nb::object progress = drawing.report();
    nb::object updater = self.attr("updater");
    try {
        // `download_and_install` is passed just the progress callback, so the check result is set
        // on the updater before the worker starts.
        updater.attr("_last_info") = info;
        // Captured by value, so the closure holds its own references while it runs on the worker
        // thread.
        auto work = [updater, progress]() -> nb::object {
            return updater.attr("download_and_install")(progress);
        };
        nb::object version = co_await core::to_thread(work);
        // Called on the success and the failure path alike, before another screen or dialog takes
        // the place of the progress bar.
        drawing.finish();
        self.attr("installed_version") = version;
    } catch (nb::python_error& e) {
        // Every failure of the engine (UpdateError or any other error) gets
        // the same display; cancellations and exits go on.
        if (!e.matches(PyExc_Exception)) throw;
        drawing.finish();
        // Background runs come here too: nothing was shown during the download, but its failure
        // opens the dialog.
        show_failure(self, info, forced);
        co_return nb::none();
    }

    // An empty record ends any deferral: `tick` returns early on it between the periodic checks.
    self.attr("prefs") = nb::dict();
    nb::object data_dir = updater.attr("data_dir");
    auto clear = [data_dir]() -> nb::object {
        return nb::handle(imported.module).attr("save_prefs")(data_dir, nb::dict());
    };
    try {
        co_await core::to_thread(clear);
    } catch (nb::python_error& e) {
        // A failed write does not undo the installation, so the restart prompt below still
        // appears. Errors other than `OSError` go on to the caller.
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

// `release` gives up ownership without dropping the reference, so both functions live as long as
// the process. `core::bind` supplies the leading arguments, and the event fills `_`, which
// defaults to None.
void init_install() {
    nb::object installer =
        nb::cpp_function(&installer_click, arg("self"), arg("info"), arg("_") = nb::none());
    g_installer_click = core::plain_function(installer, "download_installer").release();
    nb::object retry = nb::cpp_function(&retry_click, arg("self"), arg("info"), arg("forced"),
                                        arg("_") = nb::none());
    g_retry_click = core::plain_function(retry, "retry_install").release();
}

} // namespace pellard::edge
