// core/src/coro_object.cpp: the coroutine object, which drives a C++
// coroutine frame the way CPython drives an `async def` frame.
//
// A coroutine function (coro_function.cpp) makes one without a frame: it
// holds the target and the arguments (visible to the garbage collector) and
// calls the target at the first `send`. The C++ coroutine object the target
// returns hands its frame over and goes away.
#include "coro_types.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <exception>
#include <string>

namespace core::detail {

PyTypeObject* g_coro_type = nullptr;

namespace {

PyObject* g_native_coro_type = nullptr; // types.CoroutineType

void destroy_frame(CoroObject* self) noexcept {
    if (!self->frame) return;
    auto h = std::coroutine_handle<>::from_address(self->frame);
    self->frame = nullptr;
    self->promise = nullptr;
    // Destroying the frame runs the destructors of the body's locals, which
    // may run Python code; keep any pending exception out of their way.
    PyObject* pending = PyErr_GetRaisedException();
    h.destroy();
    PyErr_SetRaisedException(pending);
}

/// Ends the coroutine: frees the frame, the deferred call and the delegate.
void finish(CoroObject* self) noexcept {
    self->state = State::finished;
    destroy_frame(self);
    Py_CLEAR(self->target);
    Py_CLEAR(self->args);
    Py_CLEAR(self->kwargs);
    Py_CLEAR(self->delegate);
}

/// The iterator that awaiting `obj` drives, as `await` finds it; null with
/// an exception set when `obj` is not awaitable.
PyObject* await_iterator(PyObject* obj) {
    // A coroutine (native, or one of ours) is its own iterator, as `await`
    // treats it; its __await__ would only add a wrapper object per await.
    if (Py_TYPE(obj) == g_coro_type ||
        reinterpret_cast<PyObject*>(Py_TYPE(obj)) == g_native_coro_type)
        return Py_NewRef(obj);
    auto am_await = reinterpret_cast<unaryfunc>(PyType_GetSlot(Py_TYPE(obj), Py_am_await));
    if (!am_await) {
        PyErr_Format(PyExc_TypeError, "object %s can't be used in 'await' expression",
                     nb::type_name(nb::handle(obj).type()).c_str());
        return nullptr;
    }
    PyObject* it = am_await(obj);
    if (it && !PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%s'",
                     nb::type_name(nb::handle(it).type()).c_str());
        Py_CLEAR(it);
    }
    return it;
}

/// Resumes the body until it suspends on an await or finishes.
PySendResult run_body(CoroObject* self, PyObject** out) {
    auto h = std::coroutine_handle<>::from_address(self->frame);
    PromiseBase& p = *self->promise;
    self->state = State::running;
    h.resume();
    if (!h.done()) {
        self->state = State::suspended;
        *out = p.yielded.release().ptr();
        return PYGEN_NEXT;
    }
    self->state = State::finished;
    if (p.exception) {
        std::exception_ptr e = std::move(p.exception);
        destroy_frame(self);
        set_python_error(e);
        return PYGEN_ERROR;
    }
    PyObject* result = p.result.is_valid() ? p.result.release().ptr() : Py_NewRef(Py_None);
    destroy_frame(self);
    *out = result;
    return PYGEN_RETURN;
}

/// Takes the value of a pending StopIteration as a return value.
bool take_stop_iteration(PyObject** out) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* value = PyObject_GetAttrString(exc, "value");
    Py_DECREF(exc);
    if (!value) return false;
    *out = value;
    return true;
}

/// Delivers `exc` to the iterator the body is suspended on, as `yield from`
/// does: GeneratorExit closes it; other exceptions go to its `throw`, or
/// straight to the body when it has none.
PySendResult throw_into(PyObject* sub, PyObject* exc, PyObject** out) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        PyObject* close = PyObject_GetAttrString(sub, "close");
        if (!close) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
            PyErr_Clear();
        } else {
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) return PYGEN_ERROR;
            Py_DECREF(r);
        }
        PyErr_SetRaisedException(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject* meth = PyObject_GetAttrString(sub, "throw");
    if (!meth) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
        PyErr_Clear();
        PyErr_SetRaisedException(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallFunctionObjArgs(meth, exc, nullptr);
    Py_DECREF(meth);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    return take_stop_iteration(out) ? PYGEN_RETURN : PYGEN_ERROR;
}

/// Records the outcome of a step of the delegate.
PySendResult after_delegate(CoroObject* self, PySendResult r, PyObject* res, PyObject** out) {
    if (r == PYGEN_NEXT) {
        self->state = State::suspended;
    } else {
        finish(self);
    }
    *out = res;
    return r;
}

/// Makes the deferred call and runs the coroutine to its first suspension.
PySendResult start_call(CoroObject* self, PyObject** out) {
    if (!self->target) {
        finish(self);
        PyErr_SetString(PyExc_RuntimeError, "coroutine has nothing to run");
        return PYGEN_ERROR;
    }
    // From here on the frame (or the delegate) holds the arguments.
    PyObject* target = self->target;
    PyObject* args = self->args;
    PyObject* kwargs = self->kwargs;
    self->target = self->args = self->kwargs = nullptr;
    self->state = State::running;
    PyObject* made = PyObject_Call(target, args, kwargs);
    Py_DECREF(target);
    Py_DECREF(args);
    Py_XDECREF(kwargs);
    if (!made) {
        finish(self);
        return PYGEN_ERROR;
    }
    if (Py_TYPE(made) == g_coro_type && as_coro(made)->state == State::created) {
        CoroObject* inner = as_coro(made);
        if (inner->frame) { // a C++ coroutine: take over its frame
            self->frame = inner->frame;
            self->promise = inner->promise;
            inner->frame = nullptr;
            inner->promise = nullptr;
            inner->state = State::finished;
            Py_DECREF(made);
            return run_body(self, out);
        }
        // Another deferred call (a coroutine function around a coroutine function).
        self->target = inner->target;
        self->args = inner->args;
        self->kwargs = inner->kwargs;
        inner->target = inner->args = inner->kwargs = nullptr;
        inner->state = State::finished;
        Py_DECREF(made);
        return start_call(self, out);
    }
    PyObject* it = await_iterator(made);
    Py_DECREF(made);
    if (!it) {
        finish(self);
        return PYGEN_ERROR;
    }
    self->delegate = it;
    PyObject* res = nullptr;
    PySendResult r = PyIter_Send(it, Py_None, &res);
    return after_delegate(self, r, res, out);
}

/// Raises StopIteration(value), keeping tuples and exceptions intact.
PyObject* set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject* exc = PyObject_CallFunctionObjArgs(PyExc_StopIteration, value, nullptr);
    Py_DECREF(value);
    if (exc) PyErr_SetRaisedException(exc);
    return nullptr;
}

/// Normalises the arguments of `throw(typ[, val[, tb]])` to one exception.
PyObject* make_thrown(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (val != Py_None && PyObject_IsInstance(val, typ) == 1)
            exc = Py_NewRef(val);
        else
            exc = val == Py_None ? PyObject_CallNoArgs(typ)
                                 : PyObject_CallFunctionObjArgs(typ, val, nullptr);
        if (!exc) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ) == nullptr ? "?" : nb::type_name(nb::handle(typ).type()).c_str());
        return nullptr;
    }
    if (tb != Py_None && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

/// close(): GeneratorExit at the suspension point; a body that finishes or
/// lets GeneratorExit (or StopIteration) out is closed quietly.
int close_impl(CoroObject* self) {
    if (self->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return -1;
    }
    if (self->state != State::suspended) {
        finish(self);
        return 0;
    }
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return -1;
    PyObject* res = nullptr;
    PySendResult r = coro_step(self, Py_None, exc, &res);
    Py_DECREF(exc);
    if (r == PYGEN_NEXT) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return -1;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(res);
        return 0;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

} // namespace

/// One step of the coroutine: a send (`exc` null) or a throw.
PySendResult coro_step(CoroObject* self, PyObject* value, PyObject* exc, PyObject** out) {
    switch (self->state) {
    case State::running:
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    case State::finished:
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    case State::created:
        if (exc) {
            finish(self);
            PyErr_SetRaisedException(Py_NewRef(exc));
            return PYGEN_ERROR;
        }
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        return self->frame ? run_body(self, out) : start_call(self, out);
    case State::suspended:
        break;
    }
    if (self->delegate) {
        PyObject* res = nullptr;
        self->state = State::running;
        PySendResult r =
            exc ? throw_into(self->delegate, exc, &res) : PyIter_Send(self->delegate, value, &res);
        return after_delegate(self, r, res, out);
    }
    PromiseBase& p = *self->promise;
    PyObject* res = nullptr;
    self->state = State::running;
    PySendResult r =
        exc ? throw_into(p.sub.ptr(), exc, &res) : PyIter_Send(p.sub.ptr(), value, &res);
    if (r == PYGEN_NEXT) {
        self->state = State::suspended;
        *out = res;
        return PYGEN_NEXT;
    }
    p.sub.reset();
    if (r == PYGEN_RETURN)
        p.await_value = nb::steal(res);
    else
        p.await_error.emplace();
    return run_body(self, out);
}

PyObject* step_result(PySendResult r, PyObject* res) {
    if (r == PYGEN_NEXT) return res;
    if (r == PYGEN_RETURN) return set_stop_iteration(res);
    return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* value) {
    PyObject* res = nullptr;
    PySendResult r = coro_step(as_coro(self), value, nullptr, &res);
    return step_result(r, res);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = make_thrown(args, nargs);
    if (!exc) return nullptr;
    PyObject* res = nullptr;
    PySendResult r = coro_step(as_coro(self), Py_None, exc, &res);
    Py_DECREF(exc);
    return step_result(r, res);
}

PyObject* coro_close(PyObject* self, PyObject*) {
    if (close_impl(as_coro(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

namespace {

PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** out) {
    return coro_step(as_coro(self), value, nullptr, out);
}

PyObject* coro_get_qualname(PyObject* self, void*);

void coro_finalize(PyObject* obj) {
    CoroObject* self = as_coro(obj);
    PyObject* pending = PyErr_GetRaisedException();
    if (self->state == State::created) {
        // As CPython does for an `async def` coroutine that was never started.
        PyObject* name = coro_get_qualname(obj, nullptr);
        if (!name ||
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", name) < 0)
            PyErr_WriteUnraisable(obj);
        Py_XDECREF(name);
    } else if (self->state == State::suspended && close_impl(self) < 0) {
        PyErr_WriteUnraisable(obj);
    }
    // Never started, or it ignored GeneratorExit: free everything regardless.
    if (self->state != State::running) finish(self);
    Py_CLEAR(self->qualname);
    PyErr_SetRaisedException(pending);
}

int coro_traverse(PyObject* obj, visitproc visit, void* arg) {
    CoroObject* self = as_coro(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->target);
    Py_VISIT(self->args);
    Py_VISIT(self->kwargs);
    Py_VISIT(self->delegate);
    if (self->promise) {
        Py_VISIT(self->promise->sub.ptr());
        Py_VISIT(self->promise->yielded.ptr());
    }
    return 0;
}

int coro_clear(PyObject* obj) {
    CoroObject* self = as_coro(obj);
    Py_CLEAR(self->qualname);
    if (self->state != State::running) finish(self);
    return 0;
}

PyObject* coro_get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->state == State::running);
}
PyObject* coro_get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->state == State::suspended);
}
PyObject* coro_get_await(PyObject* self, void*) {
    CoroObject* c = as_coro(self);
    if (c->state == State::suspended && c->delegate) return Py_NewRef(c->delegate);
    if (c->state == State::suspended && c->promise && c->promise->sub.is_valid())
        return Py_NewRef(c->promise->sub.ptr());
    Py_RETURN_NONE;
}
PyObject* coro_get_qualname(PyObject* self, void*) {
    if (PyObject* name = as_coro(self)->qualname) return Py_NewRef(name);
    return PyUnicode_FromString("cpp_coroutine");
}
PyObject* coro_get_name(PyObject* self, void*) {
    PyObject* qualname = coro_get_qualname(self, nullptr);
    if (!qualname) return nullptr;
    PyObject* parts = PyObject_CallMethod(qualname, "rpartition", "s", ".");
    Py_DECREF(qualname);
    if (!parts) return nullptr;
    PyObject* name = PySequence_GetItem(parts, 2);
    Py_DECREF(parts);
    return name;
}
PyObject* get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine"},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL, "throw(value) -> raise exception in coroutine"},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

PyTypeObject* make_coro_type(const std::string& module) {
    static PyType_Slot slots[] = {
        // No tp_iter or tp_iternext: as for native coroutines, iter() and
        // next() refuse it, and `await` goes through __await__ or am_send.
        {Py_am_await, reinterpret_cast<void*>(coro_await)},
        {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
        {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
        {Py_tp_methods, coro_methods},
        {Py_tp_members, coro_members},
        {Py_tp_getset, coro_getset},
        {Py_tp_doc, const_cast<char*>("A coroutine implemented in C++.")},
        {0, nullptr},
    };
    PyTypeObject* type = make_type(
        module, "cpp_coroutine", sizeof(CoroObject),
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots);
    g_native_coro_type = import_attr("types", "CoroutineType").ptr();
    nb::module_::import_("collections.abc")
        .attr("Coroutine")
        .attr("register")(nb::handle(reinterpret_cast<PyObject*>(type)));
    return type;
}

bool start_await(PromiseBase& p, nb::handle awaitable) noexcept {
    PyObject* it = await_iterator(awaitable.ptr());
    if (!it) {
        p.await_error.emplace();
        return false;
    }
    PyObject* res = nullptr;
    PySendResult r = PyIter_Send(it, Py_None, &res);
    if (r == PYGEN_NEXT) {
        p.sub = nb::steal(it);
        p.yielded = nb::steal(res);
        return true;
    }
    Py_DECREF(it);
    if (r == PYGEN_RETURN)
        p.await_value = nb::steal(res);
    else
        p.await_error.emplace();
    return false;
}

nb::object finish_await(PromiseBase& p) {
    if (p.await_error) {
        nb::python_error e = std::move(*p.await_error);
        p.await_error.reset();
        throw e;
    }
    return std::move(p.await_value);
}

nb::object wrap_frame(std::coroutine_handle<> frame, PromiseBase* promise) {
    if (!g_coro_type) raise(PyExc_RuntimeError, "core::init_runtime() was not called");
    PyObject* obj = alloc_object(g_coro_type);
    if (!obj) throw nb::python_error();
    CoroObject* self = as_coro(obj);
    self->frame = frame.address();
    self->promise = promise;
    self->state = State::created;
    self->qualname = nullptr;
    return nb::steal(obj);
}

} // namespace core::detail
