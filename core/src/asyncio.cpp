// core/src/asyncio.cpp: asyncio helpers.
#include "core/asyncio.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"
#include "init.hpp"

namespace core {
namespace {

// Reaches Python's asyncio module through one handle that init_asyncio sets and the loop, sleep
// and thread helpers read, while a separate guard releases its lock at scope exit.
nb::handle g_asyncio; // looked up by init_runtime

nb::handle asyncio_module() {
    return detail::initialised(g_asyncio);
}

} // namespace

void detail::init_asyncio() {
    g_asyncio = import_attr("asyncio");
}

nb::object running_loop() {
    return asyncio_module().attr("get_running_loop")();
}

nb::object sleep(double seconds) {
    return asyncio_module().attr("sleep")(seconds);
}

nb::object detail::submit_to_thread(std::function<nb::object()>&& fn) {
    // The callable takes ownership of fn, so it stays alive until the executor has run it. A C++
    // exception becomes a Python one here, on the worker thread.
    nb::object call = nb::cpp_function([fn = std::move(fn)]() -> nb::object {
        try {
            return fn();
        } catch (...) {
            rethrow_as_python();
        }
    });
    return running_loop().attr("run_in_executor")(nb::none(), call);
}

void LockGuard::release() noexcept {
    if (!m_lock.is_valid()) return;
    // Moving the handle out first turns a second release into a no-op.
    nb::object lock = std::move(m_lock);
    // Keep a pending exception (the one unwinding this scope) intact.
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(lock.ptr());
    PyErr_SetRaisedException(pending);
}

} // namespace core
