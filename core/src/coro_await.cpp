// core/src/coro_await.cpp: the iterator a coroutine's `__await__` gives, as
// CPython's coroutine wrapper: every call goes to the coroutine.
#include "coro_types.hpp"

#include <string>

namespace core::detail {

// Forwards sends, throws, closes and iteration to the coroutine that each iterator holds, and
// keeps no progress of its own. coro_await makes the iterator; the Python methods then go through
// coro_send, coro_throw and coro_close, while the C-level send and next slots call coro_step
// directly. Two iterators over one coroutine therefore share its state, and advancing one advances
// the other.
PyTypeObject* g_await_type = nullptr;

namespace {

struct AwaitObject {
    PyObject ob_base;
    PyObject* coro;
};

AwaitObject* as_await(PyObject* o) {
    return reinterpret_cast<AwaitObject*>(o);
}

PyObject* await_send(PyObject* self, PyObject* value) {
    return coro_send(as_await(self)->coro, value);
}

PyObject* await_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_throw(as_await(self)->coro, args, nargs);
}

PyObject* await_close(PyObject* self, PyObject*) {
    return coro_close(as_await(self)->coro, nullptr);
}

// Hands a return value back through `out` with PYGEN_RETURN, so no StopIteration has to be built
// to carry it.
PySendResult await_am_send(PyObject* self, PyObject* value, PyObject** out) {
    return coro_step(as_coro(as_await(self)->coro), value, nullptr, out);
}

PyObject* await_iternext(PyObject* self) {
    PyObject* res = nullptr;
    PySendResult r = coro_step(as_coro(as_await(self)->coro), Py_None, nullptr, &res);
    // A null result with no exception set already means exhaustion to the iterator protocol. A
    // coroutine returning 7 takes the path below instead, where step_result raises
    // StopIteration(7).
    if (r == PYGEN_RETURN && res == Py_None) {
        Py_DECREF(res);
        return nullptr; // plain exhaustion: StopIteration(None)
    }
    return step_result(r, res);
}

PyObject* await_iter(PyObject* self) {
    return Py_NewRef(self);
}

int await_traverse(PyObject* obj, visitproc visit, void* arg) {
    // Instances of a heap type own a reference to their type, so the collector has to see it too.
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(as_await(obj)->coro);
    return 0;
}

void await_dealloc(PyObject* obj) {
    PyTypeObject* tp = Py_TYPE(obj);
    // Untracked first, so that a collection set off by the release below cannot traverse a
    // half-dismantled object.
    PyObject_GC_UnTrack(obj);
    Py_CLEAR(as_await(obj)->coro);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(obj);
    // Released last, since freeing the object still relies on its type.
    Py_DECREF(tp);
}

PyMethodDef await_methods[] = {
    {"send", await_send, METH_O, "send(arg) -> send 'arg' into coroutine"},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(await_throw)),
     METH_FASTCALL, "throw(value) -> raise exception in coroutine"},
    {"close", await_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PyObject* coro_await(PyObject* self) {
    PyObject* it = alloc_object(g_await_type);
    if (!it) return nullptr;
    // This strong reference keeps the coroutine alive while only the iterator is held;
    // await_dealloc gives it up.
    as_await(it)->coro = Py_NewRef(self);
    return it;
}

PyTypeObject* make_await_type(const std::string& module) {
    static PyType_Slot slots[] = {
        {Py_am_send, reinterpret_cast<void*>(await_am_send)},
        {Py_tp_iter, reinterpret_cast<void*>(await_iter)},
        {Py_tp_iternext, reinterpret_cast<void*>(await_iternext)},
        {Py_tp_traverse, reinterpret_cast<void*>(await_traverse)},
        // No tp_clear: the coroutine's own breaks any cycle through it, and
        // the iterator never has to work without its coroutine.
        {Py_tp_dealloc, reinterpret_cast<void*>(await_dealloc)},
        {Py_tp_methods, await_methods},
        {0, nullptr},
    };
    return make_type(module, "cpp_coroutine_wrapper", sizeof(AwaitObject),
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                     slots);
}

} // namespace core::detail
