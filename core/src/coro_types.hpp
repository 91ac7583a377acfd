// core/src/coro_types.hpp: the three Python types of bridged coroutines, as
// their sources share them (private to core).
//
// Each extension module makes its own three heap types (the runtime is linked
// into each one) in `init_runtime` (coro.cpp): the coroutine object
// (coro_object.cpp), which drives a C++ coroutine frame the way CPython
// drives an `async def` frame; the iterator its `__await__` gives
// (coro_await.cpp); and the coroutine function (coro_function.cpp), a thin
// callable that `inspect.iscoroutinefunction()` recognises.
#pragma once

#include "core/coro.hpp"

#include <string>

namespace core::detail {

enum class State : unsigned char { created, suspended, running, finished };

struct CoroObject {
    PyObject ob_base; // PyObject_HEAD
    /// Address of the coroutine frame; null before a deferred call is made
    /// and once the frame is destroyed.
    void* frame;
    PromiseBase* promise;
    State state;
    /// The qualified name of the coroutine function that made it, or null.
    PyObject* qualname;
    /// The deferred call of a coroutine function, `target(*args, **kwargs)`,
    /// made at the first send; all null once made.
    PyObject* target;
    PyObject* args;
    PyObject* kwargs;
    /// The iterator of what a deferred target returned when that was not a
    /// C++ coroutine: every step goes to it (as `await` would).
    PyObject* delegate;
    PyObject* weakrefs;
};

inline CoroObject* as_coro(PyObject* o) {
    return reinterpret_cast<CoroObject*>(o);
}

/// The module's types, made by `init_runtime` (process lifetime).
extern PyTypeObject* g_coro_type;
extern PyTypeObject* g_await_type;
extern PyTypeObject* g_func_type;

/// A new instance of `type`, through its allocation slot.
PyObject* alloc_object(PyTypeObject* type);

/// A heap type `<module>.<name>` of `basicsize` bytes with `slots`.
PyTypeObject* make_type(const std::string& module, const char* name, int basicsize, unsigned flags,
                        PyType_Slot* slots);

// ---- the coroutine object (coro_object.cpp) ---------------------------------

PyTypeObject* make_coro_type(const std::string& module);
/// One step: a send of `value` (`exc` null) or a throw of `exc`.
PySendResult coro_step(CoroObject* self, PyObject* value, PyObject* exc, PyObject** out);
PyObject* coro_send(PyObject* self, PyObject* value);
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* coro_close(PyObject* self, PyObject*);
/// The result of a step as a call gives it: the yielded value, or null with
/// StopIteration(value) or the error set.
PyObject* step_result(PySendResult r, PyObject* res);

// ---- the iterator of `__await__` (coro_await.cpp) ---------------------------

PyTypeObject* make_await_type(const std::string& module);
/// `__await__` of a coroutine: a new iterator over it.
PyObject* coro_await(PyObject* self);

// ---- coroutine functions (coro_function.cpp) --------------------------------

PyTypeObject* make_func_type(const std::string& module);

} // namespace core::detail
