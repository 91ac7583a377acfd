// core/src/progress.cpp: drawing a download's progress at most once a frame.
//
// The state of one drawing is a Python dict, bound to the three functions
// below with core::bind, so the loop's handles and the page see it as the
// collector does:
//   loop, page, bar, bar_shown   what to draw on, and how
//   latest                       (done, total) of the latest report
//   pending                      a drawing is handed to the loop and not made yet
//   drawn_at                     the loop's time of the last drawing
//   timer                        the loop's handle of a trailing drawing, or None
//   finished                     no drawing any more
#include "core/progress.hpp"

#include "core/asyncio.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/pyutil.hpp"
#include "init.hpp"

#include <limits>
#include <optional>

namespace core {
namespace {

// Made by init_runtime (detail::init_progress); process lifetime.
nb::handle g_report;
nb::handle g_schedule;
nb::handle g_draw;

/// `done / total` capped at 1, the share of a progress report; no value when
/// `total` is None or zero (the size is not known).
std::optional<nb::object> progress_share(nb::handle done, nb::handle total) {
    if (total.is_none() || !truthy(total)) return std::nullopt;
    nb::object share = steal_or_raise(PyNumber_TrueDivide(done.ptr(), total.ptr()));
    nb::object one = nb::int_(1);
    const int over = PyObject_RichCompareBool(share.ptr(), one.ptr(), Py_GT);
    if (over < 0) throw nb::python_error();
    return over ? one : share;
}

/// On the loop: draws the latest report.
void draw(nb::dict state) {
    state["timer"] = nb::none();
    if (truthy(state["finished"])) return;
    // Cleared before the report is read: a report that comes meanwhile
    // either is read here or hands the loop a drawing of its own.
    state["pending"] = false;
    state["drawn_at"] = state["loop"].attr("time")();
    nb::object latest = state["latest"];
    nb::object bar = state["bar"];
    if (std::optional<nb::object> share = progress_share(latest[0], latest[1]))
        bar.attr("value") = *share;
    if (truthy(state["bar_shown"]))
        bar.attr("update")();
    else
        state["page"].attr("update")();
}

/// On the loop: draws now when the last drawing is a frame old, else when
/// it will be.
void schedule(nb::dict state) {
    if (truthy(state["finished"])) return;
    nb::object loop = state["loop"];
    const double due = nb::cast<double>(state["drawn_at"]) + ProgressDrawing::frame_seconds;
    const double wait = due - nb::cast<double>(loop.attr("time")());
    if (wait <= 0)
        draw(state);
    else
        state["timer"] = loop.attr("call_later")(wait, g_draw, state);
}

/// On the worker thread: keeps the report and hands the loop a drawing
/// unless one is waiting there. Touches nothing of the page.
void report(nb::dict state, nb::object done, nb::object total) {
    state["latest"] = nb::make_tuple(done, total);
    if (truthy(state["pending"]) || truthy(state["finished"])) return;
    state["pending"] = true;
    nb::object loop = state["loop"];
    try {
        loop.attr("call_soon_threadsafe")(g_schedule, state);
    } catch (nb::python_error& e) {
        // The loop closed while the download went on: nothing left to draw.
        if (e.matches(PyExc_RuntimeError) && truthy(loop.attr("is_closed")())) return;
        throw;
    }
}

void cancel_timer(nb::dict state) {
    nb::object timer = state["timer"];
    if (!timer.is_none()) timer.attr("cancel")();
    state["timer"] = nb::none();
}

} // namespace

void detail::init_progress() {
    auto any = [](const char* name) { return nb::arg(name).none(); };
    g_report = plain_function(nb::cpp_function(&report, any("state"), any("done"), any("total")),
                              "report_progress")
                   .release();
    g_schedule =
        plain_function(nb::cpp_function(&schedule, any("state")), "schedule_progress").release();
    g_draw = plain_function(nb::cpp_function(&draw, any("state")), "draw_progress").release();
}

ProgressDrawing::ProgressDrawing(nb::handle page, nb::handle bar, bool bar_shown) {
    detail::initialised(g_report);
    m_state["loop"] = running_loop();
    m_state["page"] = page;
    m_state["bar"] = bar;
    m_state["bar_shown"] = bar_shown;
    m_state["latest"] = nb::make_tuple(0, nb::none());
    m_state["pending"] = false;
    m_state["drawn_at"] = -std::numeric_limits<double>::infinity(); // the first is drawn at once
    m_state["timer"] = nb::none();
    m_state["finished"] = false;
}

ProgressDrawing::~ProgressDrawing() {
    // Keep the exception that may be unwinding this scope intact.
    PyObject* pending = PyErr_GetRaisedException();
    try {
        if (!truthy(m_state["finished"])) {
            m_state["finished"] = true;
            cancel_timer(m_state);
        }
    } catch (nb::python_error& e) {
        e.discard_as_unraisable(m_state);
    }
    PyErr_SetRaisedException(pending);
}

nb::object ProgressDrawing::report() const {
    return bind(g_report, m_state);
}

void ProgressDrawing::finish() {
    if (truthy(m_state["finished"])) return;
    cancel_timer(m_state);
    if (truthy(m_state["pending"])) draw(m_state);
    m_state["finished"] = true;
}

} // namespace core
