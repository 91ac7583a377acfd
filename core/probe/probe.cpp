// _coreprobe: exercises the shared runtime from Python (tests and benchmarks).
#include "core/asyncio.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/progress.hpp"
#include "core/pyutil.hpp"

#include <nanobind/stl/string.h>

#include <chrono>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace nb = nanobind;
using core::Coro;

namespace {

/// Counts the C++ frames alive, to prove that frames are freed.
int g_live_frames = 0;
// Declared first in a coroutine body, a token lives in that coroutine's frame: it counts from the
// moment the body starts until the body ends or the suspended frame is destroyed. Two echo_await
// calls suspended at once add 2 to live_frames, and the count must be back at its earlier value
// once both are gone. Copying is deleted because a copy would be subtracted without having been
// added.
struct FrameToken {
    FrameToken() { ++g_live_frames; }
    FrameToken(const FrameToken&) = delete;
    ~FrameToken() { --g_live_frames; }
};

// The awaitable is taken by value so that the frame owns a reference across the suspension;
// coroutines here take their Python arguments this way.
Coro echo_await(nb::object aw) {
    FrameToken token;
    nb::object r = co_await aw;
    co_return r;
}

// Awaits strictly one after another, so results stand in the order of the items and an empty list
// gives an empty list. The first failure leaves the loop and drops the results gathered so far.
Coro await_each(nb::list items) {
    FrameToken token;
    nb::list out;
    for (nb::handle item : items)
        out.append(co_await item);
    co_return out;
}

/// Awaits `factory()` `n` times (the benchmark's loop).
Coro await_many(nb::object factory, long n) {
    for (long i = 0; i < n; ++i)
        co_await factory();
    // Returns the n it was given, also when n is zero or negative and factory was never called.
    co_return n;
}

/// Handles only Exception kinds; a cancellation passes through.
Coro catch_exception(nb::object aw) {
    FrameToken token;
    try {
        co_await aw;
    } catch (nb::python_error& e) {
        // asyncio.CancelledError and GeneratorExit derive from BaseException, not Exception, so
        // they do not match here and are thrown on.
        if (!e.matches(PyExc_Exception)) throw;
        co_return nb::make_tuple("handled", core::exception_value(e));
    }
    co_return nb::str("completed");
}

/// Handles the cancellation deliberately and finishes normally.
Coro absorb_cancel(nb::object aw) {
    try {
        co_await aw;
    } catch (nb::python_error& e) {
        // Anything but the cancellation goes on to the caller. A cancellation ends here, so
        // whoever awaits this coroutine sees an ordinary result, "absorbed".
        if (!e.matches(nb::module_::import_("asyncio").attr("CancelledError"))) throw;
        co_return nb::str("absorbed");
    }
    co_return nb::str("completed");
}

/// Swallows GeneratorExit and awaits again: close() must refuse this.
Coro stubborn(nb::object aw1, nb::object aw2) {
    try {
        co_await aw1;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_GeneratorExit)) throw;
    }
    // C++ allows no co_await inside a catch handler, so the second await stands after it; it is
    // also reached when aw1 simply completes.
    co_await aw2;
    co_return nb::none();
}

// Each kind leaves the body as a different C++ exception, to show what Python receives for it. A
// kind not listed throws nothing and gives None.
Coro raise_cpp(std::string kind) {
    if (kind == "invalid_argument") throw std::invalid_argument("bad value");
    if (kind == "out_of_range") throw std::out_of_range("too far");
    if (kind == "runtime") throw std::runtime_error("plain failure");
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "system_error")
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    // filesystem_error derives from system_error, and that from runtime_error, so a handler for a
    // base type also catches it; this kind carries a path besides the error code.
    if (kind == "filesystem")
        throw std::filesystem::filesystem_error("cannot open", std::filesystem::path("/nowhere/x"),
                                                std::make_error_code(std::errc::permission_denied));
    if (kind == "value_error") core::raise(PyExc_ValueError, "from python kind");
    // An int has no std::exception base, so only a catch-all handler can take it.
    if (kind == "unknown") throw 42;
    co_return nb::none();
}

Coro raise_with_cause(std::string message, nb::object cause) {
    core::raise_from(PyExc_RuntimeError, message, cause);
    // A co_return is what makes this function a coroutine; without one it would be a plain
    // function and raise at the call itself.
    co_return nb::none();
}

Coro locked(nb::object lock, nb::object aw) {
    // The guard is a local of the frame, so it stays alive across the await of aw until the body
    // ends.
    auto guard = co_await core::acquire(lock);
    // Read while the guard is alive and before aw runs, so the result tells the lock's state
    // inside the guarded part, not afterwards.
    nb::object held = lock.attr("locked")();
    co_await aw;
    co_return held;
}

/// Runs a blocking C++ sleep on a worker thread with the GIL released.
Coro blocking_sleep(double seconds) {
    auto work = [seconds]() -> nb::object {
        {
            // The inner block ends the release before the import below, which needs the GIL again.
            // The closure must therefore be entered with the GIL held.
            nb::gil_scoped_release unlocked;
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        }
        // Evaluated inside the closure, so it names the thread that ran the work, and the caller
        // can compare it with its own.
        return nb::module_::import_("threading").attr("get_ident")();
    };
    nb::object tid = co_await core::to_thread(work);
    co_return tid;
}

/// A worker closure that captures Python objects, named before the co_await.
Coro thread_echo(nb::object value) {
    // The capture owns a second reference to value, so copying or destroying the closure changes a
    // reference count and needs the GIL.
    auto work = [value]() -> nb::object { return value; };
    nb::object r = co_await core::to_thread(work);
    co_return r;
}

Coro thread_failure() {
    auto work = []() -> nb::object { throw std::invalid_argument("worker refused"); };
    co_await core::to_thread(work);
    co_return nb::none();
}

Coro sleep_for(double seconds) {
    co_await core::sleep(seconds);
    co_return nb::str("slept");
}

Coro return_value(nb::object v) {
    co_return v;
}

// Event handlers for the UI tests: each records what it was called with.
// They are made once at import and bound to their record with core::bind.
nb::handle g_record_event;
// Bare handles have no destructor, so nothing touches a reference count when the process tears
// down its globals. The module's init fills them through release(), which leaves one reference
// held for good.
nb::handle g_record_called;
nb::handle g_append_event;

Coro record_event(nb::list record, nb::object e) {
    // The append follows an await, so an entry in the record shows that the coroutine was really
    // driven, not merely created.
    co_await core::sleep(0);
    record.append(e);
    co_return nb::none();
}

/// A plain function that returns a C++ coroutine (made at once, not deferred).
Coro record_called(nb::list record) {
    // There is no co_ keyword here, so this runs as an ordinary call; the record moves into the
    // frame of record_event, which keeps it alive.
    return record_event(std::move(record), nb::str("called"));
}

void append_event(nb::list record, nb::object e) {
    record.append(e);
}

struct Counter {
    int count = 0;
};

/// Runs `download(report)` on a worker thread while its reports are drawn on
/// `bar` (and `page`), as the update interfaces do.
Coro draw_progress(nb::object page, nb::object bar, bool bar_shown, nb::object download) {
    // The drawing lives in this frame, which stays suspended while the worker calls report.
    core::ProgressDrawing drawing(page, bar, bar_shown);
    nb::object report = drawing.report();
    auto work = [download, report]() -> nb::object { return download(report); };
    nb::object result = co_await core::to_thread(work);
    // Reached only when the download returned; if it throws, the exception leaves at the co_await
    // and only the destructor of drawing runs.
    drawing.finish();
    co_return result;
}

} // namespace

NB_MODULE(_coreprobe, m) {
    core::init_runtime(m);

    core::def_async(m, "echo_await", &echo_await, nb::arg("aw"));
    // Binds the same function as echo_await under a signature given as text; echo_await itself
    // still takes and returns any object.
    core::def_async(m, "typed_echo", {"int", {{"aw", "collections.abc.Awaitable[int]"}}},
                    &echo_await, nb::arg("aw"));
    core::def_async(m, "await_each", &await_each, nb::arg("items"));
    core::def_async(m, "await_many", &await_many, nb::arg("factory"), nb::arg("n"));
    core::def_async(m, "catch_exception", &catch_exception, nb::arg("aw"));
    core::def_async(m, "absorb_cancel", &absorb_cancel, nb::arg("aw"));
    core::def_async(m, "stubborn", &stubborn, nb::arg("aw1"), nb::arg("aw2"));
    core::def_async(m, "raise_cpp", &raise_cpp, nb::arg("kind"));
    core::def_async(m, "raise_with_cause", &raise_with_cause, nb::arg("message"),
                    nb::arg("cause").none());
    core::def_async(m, "locked", &locked, nb::arg("lock"), nb::arg("aw"));
    core::def_async(m, "blocking_sleep", &blocking_sleep, nb::arg("seconds"));
    core::def_async(m, "thread_failure", &thread_failure);
    core::def_async(m, "thread_echo", &thread_echo, nb::arg("value").none());
    core::def_async(m, "sleep_for", &sleep_for, nb::arg("seconds"));
    core::def_async(m, "return_value", &return_value, nb::arg("v").none());
    core::def_async(m, "draw_progress", &draw_progress, nb::arg("page"), nb::arg("bar"),
                    nb::arg("bar_shown"), nb::arg("download"));

    m.def("live_frames", [] { return g_live_frames; });

    nb::class_<Counter> counter(m, "Counter", nb::dynamic_attr());
    counter.def(nb::init<>()).def_prop_ro("count", [](Counter& c) { return c.count; });
    core::def_async(
        counter, "bump",
        [](nb::object self, nb::object aw) -> Coro {
            co_await aw;
            // The reference is taken after the await, from self, which the frame owns, so the
            // Counter cannot go away while suspended. Counting happens here too: two overlapping
            // bumps on a new Counter return 1 and 2 in the order their awaits finish, and a failed
            // await adds nothing.
            Counter& c = nb::cast<Counter&>(self);
            co_return ++c.count;
        },
        nb::is_method(), nb::arg("aw"));

    // The default for e lets the bound handler be called with or without an event; record_called
    // below has no such parameter.
    g_record_event = core::coroutine_function(nb::cpp_function(&record_event, nb::arg("record"),
                                                               nb::arg("e") = nb::none()),
                                              "record_event")
                         .release();
    g_record_called = core::coroutine_function(nb::cpp_function(&record_called, nb::arg("record")),
                                               "record_called")
                          .release();
    g_append_event = core::plain_function(nb::cpp_function(&append_event, nb::arg("record"),
                                                           nb::arg("e") = nb::none()),
                                          "append_event")
                         .release();
    m.def("async_handler", [](nb::list record) { return core::bind(g_record_event, record); });
    m.def("async_handler_no_event",
          [](nb::list record) { return core::bind(g_record_called, record); });
    m.def("plain_handler", [](nb::list record) { return core::bind(g_append_event, record); });
    m.def(
        "coroutine_function",
        [](nb::object target) { return core::coroutine_function(target, "wrapped"); },
        nb::arg("target"));

    // One function of each form of parameter list, as nanobind renders it.
    m.def("shape_positional_only", [](int, int) {});
    // c may lack a default although b before it has one, because it is keyword-only.
    m.def(
        "shape_defaults", [](nb::object, int, int, int) {}, nb::arg("a").none(), nb::arg("b") = 1,
        nb::kw_only(), nb::arg("c"), nb::arg("d") = 2);
    m.def(
        "shape_variadic", [](int, nb::args, nb::kwargs) {}, nb::arg("a"), nb::arg("rest"),
        nb::arg("options"));
    // The signature shows DEFAULT_SIZE, while the value used is 5.
    m.def(
        "shape_default_text", [](int) {}, nb::arg("size").sig("DEFAULT_SIZE") = 5);
    // Registering one name twice makes an overload set, tried in this order: an int takes the
    // first, a text falls through to the second.
    m.def("shape_overloaded", [](int) {});
    m.def("shape_overloaded", [](std::string) {});

    m.def("b64decode_strict", [](std::string text) -> nb::object {
        auto r = core::b64decode_strict(text);
        if (!r) return nb::none();
        return *r;
    });
    m.def(
        "write_atomic",
        [](nb::object path, nb::bytes data, bool private_file, bool create_dirs) {
            core::AtomicWriteOptions opts;
            opts.private_file = private_file;
            opts.create_dirs = create_dirs;
            // The view points into the buffer of data, which the argument keeps alive for the
            // whole call, so nothing is copied here.
            core::write_atomic(core::to_path(path), std::string_view(data.c_str(), data.size()),
                               opts);
        },
        nb::arg("path"), nb::arg("data"), nb::arg("private") = false,
        nb::arg("create_dirs") = false);
}
