// core/src/coro.cpp: the Python side of bridged coroutines.
//
// Two heap types are made per extension module (the runtime is linked into
// each one): the coroutine object, which drives a C++ coroutine frame the way
// CPython drives an `async def` frame, and the coroutine function, a thin
// callable that `inspect.iscoroutinefunction()` recognises.
#include "core/coro.hpp"

#include "core/errors.hpp"
#include "init.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core {
namespace detail {
namespace {

// Lets Python await C++ coroutines and lets those await Python objects. wrap_frame puts a frame
// into a Python object whose send, throw, close and iteration lead to step. While the body waits,
// step passes values and exceptions to the iterator in the promise's sub; once that ends, it
// stores the outcome in the promise and resumes the body through run_body. On the body's side,
// start_await begins an await and finish_await collects its outcome. wrap_callable makes the
// Python functions that return such coroutines. init_runtime must come first, since it creates
// both types.
enum class State : unsigned char { created, suspended, running, finished };

// Owns the C++ frame and destroys it when the body ends, on close or at finalisation. The promise
// pointer is valid just as long as the frame, so destroy_frame clears the two together.
struct CoroObject {
    PyObject_HEAD
        /// Address of the coroutine frame; null once it is destroyed.
        void* frame;
    PromiseBase* promise;
    State state;
    /// The qualified name of the coroutine function that made it, or null.
    PyObject* qualname;
};

// Holds owned references to the wrapped callable, the attribute dictionary and the name. A null
// qualname marks a plain function, whose results name_result leaves alone.
struct FuncObject {
    PyObject_HEAD PyObject* target;
    PyObject* dict;
    vectorcallfunc vectorcall;
    PyObject* qualname; // given to the coroutines it makes
};

// init_runtime fills these pointers, and a non-null g_coro_type tells it that it has already run.
// The references are kept for the life of the process.
PyTypeObject* g_coro_type = nullptr;
PyTypeObject* g_func_type = nullptr;
PyObject* g_method_type = nullptr;      // types.MethodType
PyObject* g_coroutine_abc = nullptr;    // collections.abc.Coroutine
PyObject* g_native_coro_type = nullptr; // types.CoroutineType
PyObject* g_partial = nullptr;          // functools.partial
std::string g_coro_type_name, g_func_type_name;

CoroObject* as_coro(PyObject* o) {
    return reinterpret_cast<CoroObject*>(o);
}
FuncObject* as_func(PyObject* o) {
    return reinterpret_cast<FuncObject*>(o);
}

void destroy_frame(CoroObject* self) noexcept {
    if (!self->frame) return;
    auto h = std::coroutine_handle<>::from_address(self->frame);
    // Both pointers are cleared before the destructors run, so Python code that re-enters this
    // object finds no frame and cannot destroy it a second time.
    self->frame = nullptr;
    self->promise = nullptr;
    // Destroying the frame runs the destructors of the body's locals, which
    // may run Python code; keep any pending exception out of their way.
    PyObject* pending = PyErr_GetRaisedException();
    h.destroy();
    PyErr_SetRaisedException(pending);
}

/// Resumes the body until it suspends on an await or finishes.
PySendResult run_body(CoroObject* self, PyObject** out) {
    auto h = std::coroutine_handle<>::from_address(self->frame);
    PromiseBase& p = *self->promise;
    // While this state is set, step and close_impl refuse re-entry with a ValueError, so a body
    // cannot be resumed from within itself.
    self->state = State::running;
    h.resume();
    // A body that is not done has stopped at an await for which start_await stored a yielded
    // value. Ownership of that value passes to the caller.
    if (!h.done()) {
        self->state = State::suspended;
        *out = p.yielded.release().ptr();
        return PYGEN_NEXT;
    }
    self->state = State::finished;
    if (p.exception) {
        // The exception is taken out of the promise first, because destroying the frame ends the
        // promise as well. The Python error is set after the destructors have run.
        std::exception_ptr e = std::move(p.exception);
        destroy_frame(self);
        set_python_error(e);
        return PYGEN_ERROR;
    }
    // A body that set no result returns None. The reference is released from the promise before
    // the frame goes.
    PyObject* result = p.result.is_valid() ? p.result.release().ptr() : Py_NewRef(Py_None);
    destroy_frame(self);
    *out = result;
    return PYGEN_RETURN;
}

/// Takes the value of a pending StopIteration as a return value.
bool take_stop_iteration(PyObject** out) {
    // False leaves an error pending: the original one if it was not StopIteration, or the one from
    // reading its value.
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
            // An iterator without close is acceptable, but another failure of the look-up becomes
            // the error that the body receives.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
            PyErr_Clear();
        } else {
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) return PYGEN_ERROR;
            Py_DECREF(r);
        }
        // With the inner iterator closed, GeneratorExit is raised again for the body itself. The
        // caller, step, moves it into await_error.
        PyErr_SetRaisedException(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject* meth = PyObject_GetAttrString(sub, "throw");
    if (!meth) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
        PyErr_Clear();
        // Without a throw method the iterator is bypassed, and the body sees the exception as the
        // outcome of its await.
        PyErr_SetRaisedException(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallFunctionObjArgs(meth, exc, nullptr);
    Py_DECREF(meth);
    // A returned value means that the iterator caught the exception and yielded again, so the body
    // stays suspended.
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    // StopIteration out of throw means that the iterator caught the exception and finished. Its
    // value becomes the result of the await, and other errors travel on to the body.
    return take_stop_iteration(out) ? PYGEN_RETURN : PYGEN_ERROR;
}

/// One step of the coroutine: a send (`exc` null) or a throw.
PySendResult step(CoroObject* self, PyObject* value, PyObject* exc, PyObject** out) {
    switch (self->state) {
    case State::running:
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    case State::finished:
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    case State::created:
        // An exception thrown before the first step does not enter the body. The frame is
        // destroyed unstarted and the caller gets the exception back.
        if (exc) {
            self->state = State::finished;
            destroy_frame(self);
            PyErr_SetRaisedException(Py_NewRef(exc));
            return PYGEN_ERROR;
        }
        // No await is waiting for a value yet, so only None may start the body, as with Python's
        // own coroutines. The state stays created, and a later send(None) still works.
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        return run_body(self, out);
    case State::suspended:
        break;
    }
    PromiseBase& p = *self->promise;
    PyObject* res = nullptr;
    // The state covers the call into the awaited iterator too, so code it runs cannot step this
    // coroutine again.
    self->state = State::running;
    PySendResult r =
        exc ? throw_into(p.sub.ptr(), exc, &res) : PyIter_Send(p.sub.ptr(), value, &res);
    // The iterator yielded again, so its value goes straight up to the caller and the body is not
    // resumed.
    if (r == PYGEN_NEXT) {
        self->state = State::suspended;
        *out = res;
        return PYGEN_NEXT;
    }
    // The iterator has ended. It is dropped before the body resumes, because the body's next await
    // stores its own iterator in the same place.
    p.sub.reset();
    // python_error takes over the pending Python error, so the body resumes with none set. Failure
    // resumes it just as success does, and finish_await then throws inside the body, where it can
    // be caught.
    if (r == PYGEN_RETURN)
        p.await_value = nb::steal(res);
    else
        p.await_error.emplace();
    return run_body(self, out);
}

/// Raises StopIteration(value), keeping tuples and exceptions intact.
PyObject* set_stop_iteration(PyObject* value) {
    // Takes over the reference to value. None needs no exception instance, as StopIteration
    // without arguments already has the value None.
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    // Building the instance here keeps the tuple (1, 2) as one value; PyErr_SetObject would spread
    // it into two constructor arguments.
    PyObject* exc = PyObject_CallFunctionObjArgs(PyExc_StopIteration, value, nullptr);
    Py_DECREF(value);
    if (exc) PyErr_SetRaisedException(exc);
    return nullptr;
}

// Turns the three outcomes of step into the convention of Python methods: a yielded value is
// returned, while a return value travels as StopIteration. On an error the exception is already
// set and null is returned.
PyObject* finish_call(PySendResult r, PyObject* res) {
    if (r == PYGEN_NEXT) return res;
    if (r == PYGEN_RETURN) return set_stop_iteration(res);
    return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* value) {
    PyObject* res = nullptr;
    PySendResult r = step(as_coro(self), value, nullptr, &res);
    return finish_call(r, res);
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
        // An instance already carries its arguments, so a separate value would be ambiguous.
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        // throw(ValueError, "x") builds ValueError("x"), while throw(ValueError, ValueError("x"))
        // uses the given instance as it is. A class alone is called without arguments.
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
    // A value that is not a traceback makes this fail, and the new reference has to be dropped
    // before returning.
    if (tb != Py_None && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = make_thrown(args, nargs);
    if (!exc) return nullptr;
    PyObject* res = nullptr;
    PySendResult r = step(as_coro(self), Py_None, exc, &res);
    // step borrows the exception and takes new references where it needs them, so the one from
    // make_thrown is dropped here.
    Py_DECREF(exc);
    return finish_call(r, res);
}

/// close(): GeneratorExit at the suspension point; a body that finishes or
/// lets GeneratorExit (or StopIteration) out is closed quietly.
int close_impl(CoroObject* self) {
    if (self->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return -1;
    }
    // An unstarted body has nothing to unwind by exception, so its frame is simply destroyed. For
    // a finished one destroy_frame does nothing, which makes repeated closing harmless.
    if (self->state != State::suspended) {
        self->state = State::finished;
        destroy_frame(self);
        return 0;
    }
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return -1;
    PyObject* res = nullptr;
    PySendResult r = step(self, Py_None, exc, &res);
    Py_DECREF(exc);
    // The body awaited something new instead of ending. The yielded value is discarded and the
    // coroutine stays suspended with its frame intact.
    if (r == PYGEN_NEXT) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return -1;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(res);
        return 0;
    }
    // These exceptions are the expected end of a closed body. Others stay pending and reach the
    // caller of close.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

PyObject* coro_close(PyObject* self, PyObject*) {
    if (close_impl(as_coro(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Callers that use PyIter_Send get a return value directly, without a StopIteration being created
// and taken apart again.
PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** out) {
    return step(as_coro(self), value, nullptr, out);
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* res = nullptr;
    PySendResult r = step(as_coro(self), Py_None, nullptr, &res);
    // The iterator slot may signal its end with null and no exception set, so a None result needs
    // no StopIteration object.
    if (r == PYGEN_RETURN && res == Py_None) {
        Py_DECREF(res);
        return nullptr; // plain exhaustion: StopIteration(None)
    }
    return finish_call(r, res);
}

// The coroutine is its own iterator, so awaiting it leads back to the send and iteration slots of
// the same object.
PyObject* coro_await(PyObject* self) {
    return Py_NewRef(self);
}

void coro_finalize(PyObject* obj) {
    CoroObject* self = as_coro(obj);
    Py_CLEAR(self->qualname);
    if (!self->frame) return;
    // A finaliser may run while an unrelated exception is pending, so that exception is set aside
    // and restored at the end.
    PyObject* pending = PyErr_GetRaisedException();
    // A suspended body gets the chance to unwind through GeneratorExit. A finaliser has no caller
    // to receive an error, so a failure is reported as unraisable.
    if (self->state == State::suspended && close_impl(self) < 0) PyErr_WriteUnraisable(obj);
    // Never started, or it ignored GeneratorExit: free the frame regardless.
    self->state = State::finished;
    destroy_frame(self);
    PyErr_SetRaisedException(pending);
}

int coro_traverse(PyObject* obj, visitproc visit, void* arg) {
    CoroObject* self = as_coro(obj);
    // Instances of heap types hold a reference to their type, which the collector must be told
    // about.
    Py_VISIT(Py_TYPE(obj));
    // The promise is null once the frame is destroyed, and then there is nothing more to visit.
    if (self->promise) {
        Py_VISIT(self->promise->sub.ptr());
        Py_VISIT(self->promise->yielded.ptr());
    }
    return 0;
}

int coro_clear(PyObject* obj) {
    CoroObject* self = as_coro(obj);
    Py_CLEAR(self->qualname);
    // A frame cannot be destroyed while its code is executing, so a running one is left to finish.
    if (self->state != State::running) {
        self->state = State::finished;
        destroy_frame(self);
    }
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
    // While the body waits, this is the iterator it waits on, which lets Python tools follow a
    // chain of awaits. In other states the answer is None.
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
    // "Outer.run" splits into "Outer", "." and "run", so item 2 is the short name. Without a dot,
    // rpartition puts the whole text in item 2.
    PyObject* parts = PyObject_CallMethod(qualname, "rpartition", "s", ".");
    Py_DECREF(qualname);
    if (!parts) return nullptr;
    PyObject* name = PySequence_GetItem(parts, 2);
    Py_DECREF(parts);
    return name;
}
// A C++ body has no Python frame or code object, so cr_frame and cr_code exist but give None.
PyObject* get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}

// coro_throw takes an argument array and a count, so its pointer is cast to the table's general
// type. METH_FASTCALL tells CPython the real calling convention, and the two must agree.
PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine"},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL, "throw(value) -> raise exception in coroutine"},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine"},
    {nullptr, nullptr, 0, nullptr},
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

// ---------------------------------------------------------------------------
// Coroutine functions

/// Names a coroutine that a coroutine function returned after that function.
PyObject* name_result(PyObject* self, PyObject* result) {
    // A null result passes through with its error still set. The exact type test also leaves other
    // return values untouched, such as a future or a coroutine of another type.
    if (result && Py_TYPE(result) == g_coro_type && as_func(self)->qualname) {
        CoroObject* coro = as_coro(result);
        PyObject* old = coro->qualname;
        // The new name is stored before the old one is released, so the field does not hold a dead
        // reference in between.
        coro->qualname = Py_NewRef(as_func(self)->qualname);
        Py_XDECREF(old);
    }
    return result;
}

PyObject* func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // nargsf goes on unchanged because it carries a flag bit besides the argument count.
    return name_result(self, PyObject_Vectorcall(as_func(self)->target, args, nargsf, kwnames));
}

PyObject* func_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return name_result(self, PyObject_Call(as_func(self)->target, args, kwargs));
}

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through a class passes no instance and gives the function itself. Access through an
    // instance gives a bound method, as for a function written in Python.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyObject_CallFunctionObjArgs(g_method_type, self, obj, nullptr);
}

int func_traverse(PyObject* obj, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(as_func(obj)->target);
    Py_VISIT(as_func(obj)->dict);
    return 0;
}

// Py_CLEAR sets each field to null, so func_dealloc can call this again after the collector has
// already done so.
int func_clear(PyObject* obj) {
    Py_CLEAR(as_func(obj)->target);
    Py_CLEAR(as_func(obj)->dict);
    Py_CLEAR(as_func(obj)->qualname);
    return 0;
}

void func_dealloc(PyObject* obj) {
    PyTypeObject* tp = Py_TYPE(obj);
    // Untracking comes first, so that the collector does not visit a half-cleared object.
    PyObject_GC_UnTrack(obj);
    func_clear(obj);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(obj);
    // The instance holds a reference to its heap type. It is dropped last, since the type supplies
    // the function that frees the memory.
    Py_DECREF(tp);
}

PyObject* func_repr(PyObject* self) {
    PyObject* d = as_func(self)->dict;
    // The look-up returns a borrowed reference, so nothing is released here.
    PyObject* name = d ? PyDict_GetItemString(d, "__qualname__") : nullptr;
    if (name) return PyUnicode_FromFormat("<coroutine function %U>", name);
    return PyUnicode_FromString("<coroutine function>");
}

// CPython reads these two special names while creating the type, to learn where an instance keeps
// its attribute dictionary and its vectorcall pointer.
PyMemberDef func_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FuncObject, dict), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FuncObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef func_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* make_type(const std::string& name, int basicsize, unsigned flags,
                        PyType_Slot* slots) {
    PyType_Spec type_spec{name.c_str(), basicsize, 0, flags, slots};
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    if (!type) throw nb::python_error();
    return type;
}

/// Splits the parameter list of a nanobind signature text at its top-level
/// commas ("a: dict[str, int] = \\0, *, b: int" -> three items).
std::vector<std::string> split_params(std::string_view text) {
    std::vector<std::string> out;
    int depth = 0;
    std::string cur;
    for (char c : text) {
        if (c == '[' || c == '(' || c == '{') ++depth;
        if (c == ']' || c == ')' || c == '}') --depth;
        // A comma inside brackets has a depth of at least 1 and stays part of its item.
        if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur.push_back(c);
    }
    // A remainder of nothing but spaces is dropped, so an empty parameter list gives no items
    // instead of one empty item.
    if (cur.find_first_not_of(' ') != std::string::npos) out.push_back(cur);
    for (auto& item : out) {
        auto b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
        item = b == std::string::npos ? std::string() : item.substr(b, e - b + 1);
    }
    return out;
}

/// The `inspect.Signature` of a nanobind function, read from the text and
/// the default values of its `__nb_signature__`; invalid when there is none.
nb::object nanobind_signature(nb::handle fn) {
    if (!nb::hasattr(fn, "__nb_signature__")) return nb::object();
    nb::tuple overloads = nb::borrow<nb::tuple>(fn.attr("__nb_signature__"));
    if (nb::len(overloads) != 1) return nb::object(); // overloaded: no single signature
    nb::tuple entry = nb::borrow<nb::tuple>(overloads[0]);
    // The entry holds the signature text at index 0 and the default values at index 2; the
    // defaults may be None.
    std::string text = nb::str(entry[0]).c_str();
    nb::object defaults = entry[2];
    auto open = text.find('(');
    if (open == std::string::npos) return nb::object();
    int depth = 0;
    std::size_t close = std::string::npos;
    // The scan starts on the opening parenthesis, which raises the depth to 1. The bracket that
    // brings it back to 0 ends the list, so brackets inside annotations do not end it early.
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '(' || text[i] == '[') ++depth;
        if (text[i] == ')' || text[i] == ']') --depth;
        if (depth == 0) {
            close = i;
            break;
        }
    }
    if (close == std::string::npos) return nb::object();

    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object Parameter = inspect.attr("Parameter");
    nb::list params;
    bool keyword_only = false;
    nb::object positional_kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    std::vector<std::string> items =
        split_params(std::string_view(text).substr(open + 1, close - open - 1));
    // A "/" marks the parameters before it as positional-only.
    std::size_t slash = 0;
    // For "a, /, b" slash becomes 1, so a at index 0 is positional-only and b at index 2 is not.
    // Without a slash it stays 0, and no index is below that.
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i] == "/") slash = i;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        if (item == "/") continue;
        if (item == "*") {
            keyword_only = true;
            continue;
        }
        nb::object kind = i < slash      ? nb::object(Parameter.attr("POSITIONAL_ONLY"))
                          : keyword_only ? nb::object(Parameter.attr("KEYWORD_ONLY"))
                                         : positional_kind;
        // The name ends at the first colon, equals sign or space, so "b: int" gives b. Leading
        // stars survive the cut and are dealt with next.
        std::string name = item.substr(0, item.find_first_of(":= "));
        // Two stars are tested first, because such a name also begins with one star.
        if (name.rfind("**", 0) == 0) {
            kind = Parameter.attr("VAR_KEYWORD");
            name = name.substr(2);
        } else if (name.rfind("*", 0) == 0) {
            kind = Parameter.attr("VAR_POSITIONAL");
            name = name.substr(1);
            // Parameters after a variable positional one can be passed by keyword only, just as
            // after a bare star.
            keyword_only = true;
        }
        nb::dict kw;
        // A default appears in the text as an equals sign, a space, a backslash and an index into
        // the defaults tuple. Skipping those three characters leaves the number, so an index of 1
        // selects defaults[1].
        auto mark = item.find("= \\");
        if (mark != std::string::npos && !defaults.is_none()) {
            const int index = std::stoi(item.substr(mark + 3));
            kw["default"] = nb::borrow<nb::tuple>(defaults)[index];
        }
        params.append(Parameter(nb::str(name.c_str()), kind, **kw));
    }
    return inspect.attr("Signature")(params);
}

nb::object wrap_callable(nb::handle target, const char* name, bool is_coroutine,
                         nb::handle signature) {
    if (!g_func_type) raise(PyExc_RuntimeError, "core::init_runtime() was not called");
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_func_type, Py_tp_alloc));
    // The allocator returns zeroed memory, so if a later step throws, func_dealloc can clear an
    // object whose remaining fields are still null.
    nb::object obj = nb::steal(alloc(g_func_type, 0));
    if (!obj.is_valid()) throw nb::python_error();
    FuncObject* f = as_func(obj.ptr());
    f->target = Py_NewRef(target.ptr());
    f->vectorcall = func_vectorcall;
    f->dict = PyDict_New();
    if (!f->dict) throw nb::python_error();

    nb::dict d = nb::borrow<nb::dict>(f->dict);
    d["__name__"] = name;
    // The target's own qualified name is preferred, as it can include an enclosing class;
    // otherwise the given name serves.
    nb::object qualname = nb::hasattr(target, "__qualname__")
                              ? nb::object(target.attr("__qualname__"))
                              : nb::str(name);
    d["__qualname__"] = qualname;
    // The dictionary holds its own reference by now, so this one can move into the object, where
    // name_result reads it.
    if (is_coroutine) f->qualname = qualname.release().ptr();
    d["__doc__"] = nb::getattr(target, "__doc__", nb::none());
    // A signature given by the caller takes precedence over the one read from nanobind's text. If
    // neither exists, the attribute is left out.
    nb::object sig = signature.is_valid() ? nb::borrow(signature) : nanobind_signature(target);
    if (sig.is_valid()) d["__signature__"] = sig;
    // The mark is an attribute stored on the object, which works because the type has a __dict__.
    if (is_coroutine) nb::module_::import_("inspect").attr("markcoroutinefunction")(obj);
    return obj;
}

} // namespace

// Returns true when the body has to suspend and false when the await is already over. In the
// second case await_value or await_error holds the outcome, so finish_await serves both paths.
// Errors are stored rather than thrown, as the function is noexcept.
bool start_await(PromiseBase& p, nb::handle awaitable) noexcept {
    PyObject* obj = awaitable.ptr();
    PyObject* it = nullptr;
    auto am_await = reinterpret_cast<unaryfunc>(PyType_GetSlot(Py_TYPE(obj), Py_am_await));
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) == g_native_coro_type) {
        // A native coroutine is its own iterator, as `await` treats it; its
        // __await__ would only add a wrapper object per await.
        it = Py_NewRef(obj);
    } else if (!am_await) {
        PyErr_Format(PyExc_TypeError, "object %s can't be used in 'await' expression",
                     nb::type_name(awaitable.type()).c_str());
    } else {
        it = am_await(obj);
        if (it && !PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%s'",
                         nb::type_name(nb::handle(it).type()).c_str());
            Py_CLEAR(it);
        }
    }
    if (!it) {
        p.await_error.emplace();
        return false;
    }
    PyObject* res = nullptr;
    // Sending None runs the awaitable up to its first suspension. One that finishes at once costs
    // no round trip through the event loop.
    PySendResult r = PyIter_Send(it, Py_None, &res);
    if (r == PYGEN_NEXT) {
        // sub keeps the iterator for the later sends and throws made by step, and yielded is what
        // run_body hands to the caller.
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
        // The error is moved out and the slot emptied before throwing. Otherwise a body that
        // catches it would meet the same error again at its next await.
        nb::python_error e = std::move(*p.await_error);
        p.await_error.reset();
        throw e;
    }
    return std::move(p.await_value);
}

// The frame belongs to the new object only on success. If this throws, the frame has not been
// touched and remains the caller's to destroy.
nb::object wrap_frame(std::coroutine_handle<> frame, PromiseBase* promise) {
    if (!g_coro_type) raise(PyExc_RuntimeError, "core::init_runtime() was not called");
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_coro_type, Py_tp_alloc));
    PyObject* obj = alloc(g_coro_type, 0);
    if (!obj) throw nb::python_error();
    CoroObject* self = as_coro(obj);
    self->frame = frame.address();
    self->promise = promise;
    self->state = State::created;
    self->qualname = nullptr;
    return nb::steal(obj);
}

} // namespace detail

void init_runtime(nb::module_& m) {
    using namespace detail;
    // Repeated calls do nothing, so the types and the cached references are made once.
    if (g_coro_type) return;
    const std::string module_name = nb::str(m.attr("__name__")).c_str();

    static PyType_Slot coro_slots[] = {
        {Py_am_await, reinterpret_cast<void*>(coro_await)},
        {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
        {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
        {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_doc, const_cast<char*>("A coroutine implemented in C++.")},
        {0, nullptr},
    };
    // For a module called pkg.ext the name is "pkg.ext.cpp_coroutine", from which CPython derives
    // the type's __module__.
    g_coro_type_name = module_name + ".cpp_coroutine";
    g_coro_type = make_type(g_coro_type_name, sizeof(CoroObject),
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, coro_slots);

    static PyType_Slot func_slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(func_call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(func_descr_get)},
        {Py_tp_traverse, reinterpret_cast<void*>(func_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(func_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(func_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(func_repr)},
        {Py_tp_members, func_members},
        {Py_tp_getset, func_getset},
        {0, nullptr},
    };
    g_func_type_name = module_name + ".cpp_coroutine_function";
    g_func_type =
        make_type(g_func_type_name, sizeof(FuncObject),
                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, func_slots);

    // release gives up the C++ owner without dropping the reference, so no static destructor
    // touches these objects after the interpreter has shut down.
    g_method_type = nb::object(nb::module_::import_("types").attr("MethodType")).release().ptr();
    g_native_coro_type =
        nb::object(nb::module_::import_("types").attr("CoroutineType")).release().ptr();
    g_coroutine_abc =
        nb::object(nb::module_::import_("collections.abc").attr("Coroutine")).release().ptr();
    g_partial = nb::object(nb::module_::import_("functools").attr("partial")).release().ptr();
    // Registration makes isinstance checks against collections.abc.Coroutine succeed, and asyncio
    // relies on such a check before it accepts an object as a coroutine.
    nb::handle(g_coroutine_abc)
        .attr("register")(nb::handle(reinterpret_cast<PyObject*>(g_coro_type)));
    init_imports(); // core's own look-ups, made now rather than at first use
    // The types live as long as the process (module unloading is not supported).
}

// The handle is borrowed, and it is null until init_runtime has run.
nb::handle detail::partial_type() noexcept {
    return detail::g_partial;
}

// Besides marking the function for inspect, the true flag stores the qualified name that its
// coroutines receive.
nb::object coroutine_function(nb::handle target, const char* name, nb::handle signature) {
    return detail::wrap_callable(target, name, true, signature);
}

// Gives the same attributes, signature and method binding as coroutine_function, but without the
// mark, and coroutines that the target returns keep their own name.
nb::object plain_function(nb::handle target, const char* name, nb::handle signature) {
    return detail::wrap_callable(target, name, false, signature);
}

} // namespace core
