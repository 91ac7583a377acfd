// core/progress.hpp: a download's progress, handed from the worker thread
// that downloads to the page's event loop and drawn there at most once a
// display frame.
//
//     core::ProgressDrawing drawing(page, bar, /*bar_shown=*/true);
//     nb::object report = drawing.report();   // progress_cb(done, total)
//     auto work = [updater, report]() -> nb::object {
//         return updater.attr("download_and_install")(report);
//     };
//     nb::object version = co_await core::to_thread(work);
//     drawing.finish();                        // also when the download fails
//
// The worker thread only keeps the latest report and, unless a drawing is
// already waiting, hands one to the loop (the page is never touched from
// another thread, and the download is never held up by drawing). The loop
// draws the latest report at once when the last drawing is a frame old, or
// else when it will be (a trailing drawing), so no two drawings come within
// one frame and every report is on the screen within one frame of its
// arrival, also when the download stalls after it.
#pragma once

#include <nanobind/nanobind.h>

namespace core {
namespace nb = nanobind;

/// The drawing of one download's progress on a flet page. Made on the
/// page's event loop, inside a running coroutine; everything it does runs
/// there, except the report callback, which runs on the worker thread.
class ProgressDrawing {
  public:
    /// One frame of a display: no two drawings come closer than this.
    static constexpr double frame_seconds = 1.0 / 60;

    /// Draws on `bar` (a `ProgressBar`): its value becomes `done / total`
    /// (at most 1; unchanged while the size is not known), then the bar
    /// alone is sent when `bar_shown`, else the whole page (nothing of the
    /// bar is on it).
    ProgressDrawing(nb::handle page, nb::handle bar, bool bar_shown);
    /// Drops a drawing that is still waiting (a cancelled run).
    ~ProgressDrawing();
    ProgressDrawing(const ProgressDrawing&) = delete;
    ProgressDrawing& operator=(const ProgressDrawing&) = delete;

    /// The progress callback `report(done, total)` for the worker thread. A
    /// report after the loop closed is dropped.
    nb::object report() const;

    /// Ends the drawing once the download has ended: a report not drawn yet
    /// is drawn now; nothing is drawn after.
    void finish();

  private:
    nb::dict m_state;
};

} // namespace core
