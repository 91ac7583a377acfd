// core/src/coro_function.cpp: coroutine functions (and plain ones), thin
// callables over a target that `inspect` reads as the target's signature.
//
// A coroutine function does not call its target when it is called: it makes
// a coroutine object (coro_object.cpp) that holds the target and the
// arguments, after checking that the arguments bind to the target's
// parameters, as calling an `async def` function does.
#include "coro_types.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"
#include "nb_signature.hpp"

#include <algorithm>
#include <cstddef>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace core::detail {

PyTypeObject* g_func_type = nullptr;

namespace {

/// The parameters of a coroutine function's target, as far as binding the
/// arguments to them goes: enough to refuse at the call, as an `async def`
/// does, a call that names, misses or adds arguments.
struct CallShape {
    struct Param {
        std::string name;
        bool has_default;
    };
    std::vector<Param> positional; // in order: positional-only, then positional-or-keyword
    std::size_t positional_only = 0;
    std::vector<Param> keyword_only;
    bool var_positional = false;
    bool var_keyword = false;
};

struct FuncObject {
    PyObject ob_base;
    PyObject* target;
    PyObject* dict;
    vectorcallfunc vectorcall;
    PyObject* qualname; // given to the coroutines it makes; null for a plain function
    CallShape* shape;   // null when the target's parameters are not known
};

PyObject* g_method_type = nullptr; // types.MethodType

FuncObject* as_func(PyObject* o) {
    return reinterpret_cast<FuncObject*>(o);
}

PyObject* func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(as_func(self)->target, args, nargsf, kwnames);
}

/// Raises TypeError("<qualname>() <what>").
bool refuse_call(FuncObject* f, const std::string& what) {
    PyObject* name = f->qualname ? f->qualname : Py_None;
    PyErr_Format(PyExc_TypeError, "%S() %s", name, what.c_str());
    return false;
}

/// Checks that the arguments bind to the target's parameters (not their
/// types: converting them is the target's work, at the first send).
bool check_call(FuncObject* f, Py_ssize_t nargs, PyObject* kwnames) {
    const CallShape& shape = *f->shape;
    const std::size_t given = std::size_t(nargs);
    const std::size_t npos = shape.positional.size();
    if (given > npos && !shape.var_positional) {
        return refuse_call(f, "takes " + std::to_string(npos) + " positional argument" +
                                  (npos == 1 ? "" : "s") + " but " + std::to_string(given) +
                                  (given == 1 ? " was" : " were") + " given");
    }
    std::vector<bool> bound(npos, false), bound_kw(shape.keyword_only.size(), false);
    for (std::size_t i = 0; i < std::min(given, npos); ++i)
        bound[i] = true;
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(kwnames, k), &len);
        if (!utf8) return false;
        const std::string_view key(utf8, std::size_t(len));
        bool known = false;
        for (std::size_t i = shape.positional_only; i < npos && !known; ++i) {
            if (shape.positional[i].name != key) continue;
            if (bound[i])
                return refuse_call(f,
                                   "got multiple values for argument '" + std::string(key) + "'");
            bound[i] = known = true;
        }
        for (std::size_t i = 0; i < shape.keyword_only.size() && !known; ++i)
            if (shape.keyword_only[i].name == key) bound_kw[i] = known = true;
        if (!known && !shape.var_keyword)
            return refuse_call(f, "got an unexpected keyword argument '" + std::string(key) + "'");
    }
    for (std::size_t i = 0; i < npos; ++i)
        if (!bound[i] && !shape.positional[i].has_default)
            return refuse_call(f, "missing required argument '" + shape.positional[i].name + "'");
    for (std::size_t i = 0; i < shape.keyword_only.size(); ++i)
        if (!bound_kw[i] && !shape.keyword_only[i].has_default)
            return refuse_call(f, "missing required keyword-only argument '" +
                                      shape.keyword_only[i].name + "'");
    return true;
}

/// A coroutine function's call: a coroutine object that will make the call.
PyObject* coro_func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
    FuncObject* f = as_func(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (f->shape) {
        try {
            if (!check_call(f, nargs, kwnames)) return nullptr;
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
    }
    nb::object positional = nb::steal(PyTuple_New(nargs));
    if (!positional.is_valid()) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        if (PyTuple_SetItem(positional.ptr(), i, Py_NewRef(args[i])) < 0) return nullptr;
    nb::object keywords;
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    if (nkw > 0) {
        keywords = nb::steal(PyDict_New());
        if (!keywords.is_valid()) return nullptr;
        for (Py_ssize_t i = 0; i < nkw; ++i)
            if (PyDict_SetItem(keywords.ptr(), PyTuple_GetItem(kwnames, i), args[nargs + i]) < 0)
                return nullptr;
    }
    PyObject* obj = alloc_object(g_coro_type);
    if (!obj) return nullptr;
    CoroObject* coro = as_coro(obj);
    coro->state = State::created;
    coro->qualname = Py_NewRef(f->qualname);
    coro->target = Py_NewRef(f->target);
    coro->args = positional.release().ptr();
    coro->kwargs = keywords.release().ptr(); // null without keywords
    return obj;
}

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyObject_CallFunctionObjArgs(g_method_type, self, obj, nullptr);
}

int func_traverse(PyObject* obj, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(as_func(obj)->target);
    Py_VISIT(as_func(obj)->dict);
    Py_VISIT(as_func(obj)->qualname);
    return 0;
}

int func_clear(PyObject* obj) {
    Py_CLEAR(as_func(obj)->target);
    Py_CLEAR(as_func(obj)->dict);
    Py_CLEAR(as_func(obj)->qualname);
    return 0;
}

void func_dealloc(PyObject* obj) {
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    func_clear(obj);
    delete as_func(obj)->shape;
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(obj);
    Py_DECREF(tp);
}

PyObject* func_repr(PyObject* self) {
    PyObject* d = as_func(self)->dict;
    PyObject* name = d ? PyDict_GetItemString(d, "__qualname__") : nullptr;
    if (name) return PyUnicode_FromFormat("<coroutine function %U>", name);
    return PyUnicode_FromString("<coroutine function>");
}

PyMemberDef func_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FuncObject, dict), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FuncObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef func_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/// What `inspect` and the call check learn of a nanobind function.
struct ReadSignature {
    nb::object signature; // an inspect.Signature
    nb::dict annotations; // parameter name (and "return") to its type as text
    CallShape shape;
};

/// The signature of `fn`, read from the text nanobind keeps of it
/// (nb_signature.hpp), and the types that text gives; none for a callable
/// that is not a nanobind function or has overloads (no single signature).
/// For a coroutine function the return type is the awaited type of the
/// coroutine `fn` gives, when the text names it. A text of a form the reader
/// does not know raises RuntimeError: a nanobind that renders its signatures
/// otherwise makes every module's import fail instead of giving wrong
/// signatures.
std::optional<ReadSignature> read_nb_signature(nb::handle fn, bool is_coroutine) {
    if (!nb::hasattr(fn, "__nb_signature__")) return std::nullopt;
    nb::object overloads = fn.attr("__nb_signature__");
    if (!nb::isinstance<nb::tuple>(overloads))
        raise(PyExc_RuntimeError, "nanobind's __nb_signature__ is not a tuple");
    if (nb::len(overloads) != 1) return std::nullopt;
    nb::object entry = overloads[0];
    if (!nb::isinstance<nb::tuple>(entry) || nb::len(entry) != 3 ||
        !nb::isinstance<nb::str>(entry[0]))
        raise(PyExc_RuntimeError, "nanobind's __nb_signature__ entry is not (text, doc, defaults)");
    nb::object defaults = entry[2];
    if (!defaults.is_none() && !nb::isinstance<nb::tuple>(defaults))
        raise(PyExc_RuntimeError, "nanobind's __nb_signature__ defaults are not a tuple");
    std::vector<NbParam> params;
    const std::string_view text = utf8_view(entry[0]);
    try {
        params = parse_nb_signature(text, defaults.is_none() ? 0 : nb::len(defaults));
    } catch (const std::invalid_argument& e) {
        raise(PyExc_RuntimeError, e.what());
    }

    nb::object parameter = nb::module_::import_("inspect").attr("Parameter");
    ReadSignature read;
    nb::list list;
    for (const NbParam& p : params) {
        const char* kind = "POSITIONAL_OR_KEYWORD";
        const CallShape::Param shape_param{p.name, p.default_index.has_value()};
        switch (p.kind) {
        case NbParam::Kind::positional_only:
            kind = "POSITIONAL_ONLY";
            read.shape.positional.push_back(shape_param);
            read.shape.positional_only = read.shape.positional.size();
            break;
        case NbParam::Kind::positional_or_keyword:
            read.shape.positional.push_back(shape_param);
            break;
        case NbParam::Kind::var_positional:
            kind = "VAR_POSITIONAL";
            read.shape.var_positional = true;
            break;
        case NbParam::Kind::keyword_only:
            kind = "KEYWORD_ONLY";
            read.shape.keyword_only.push_back(shape_param);
            break;
        case NbParam::Kind::var_keyword:
            kind = "VAR_KEYWORD";
            read.shape.var_keyword = true;
            break;
        }
        nb::dict kw;
        if (p.default_index) kw["default"] = defaults[*p.default_index];
        if (!p.annotation.empty()) read.annotations[p.name.c_str()] = core::to_str(p.annotation);
        list.append(parameter(nb::str(p.name.c_str(), p.name.size()), parameter.attr(kind), **kw));
    }
    std::string_view result = nb_signature_returns(text);
    if (is_coroutine) result = awaited_type(result);
    if (!result.empty()) read.annotations["return"] = core::to_str(result);
    read.signature = nb::module_::import_("inspect").attr("Signature")(list);
    return read;
}

nb::object wrap_callable(nb::handle target, const char* name, bool is_coroutine,
                         nb::handle signature, const types* typed) {
    if (!g_func_type) raise(PyExc_RuntimeError, "core::init_runtime() was not called");
    nb::object obj = nb::steal(alloc_object(g_func_type));
    if (!obj.is_valid()) throw nb::python_error();
    FuncObject* f = as_func(obj.ptr());
    f->target = Py_NewRef(target.ptr());
    f->vectorcall = is_coroutine ? coro_func_vectorcall : func_vectorcall;
    f->dict = PyDict_New();
    if (!f->dict) throw nb::python_error();

    nb::dict d = nb::borrow<nb::dict>(f->dict);
    d["__name__"] = name;
    nb::object qualname = nb::hasattr(target, "__qualname__")
                              ? nb::object(target.attr("__qualname__"))
                              : nb::str(name);
    d["__qualname__"] = qualname;
    if (is_coroutine) f->qualname = qualname.release().ptr();
    d["__doc__"] = nb::getattr(target, "__doc__", nb::none());
    // Calls are checked against the parameters only when they are the target's
    // own; a signature given for it may describe them differently.
    nb::dict annotations;
    if (signature.is_valid()) {
        d["__signature__"] = signature;
    } else if (std::optional<ReadSignature> read = read_nb_signature(target, is_coroutine)) {
        d["__signature__"] = read->signature;
        annotations = read->annotations;
        if (is_coroutine) f->shape = new CallShape(std::move(read->shape));
    }
    // The types, as a function's `__annotations__` holds them; `inspect`
    // reports the signature as it stands, without them.
    if (typed) {
        for (const auto& [param, type] : typed->params)
            annotations[param] = type;
        if (typed->returns) annotations["return"] = typed->returns;
    }
    if (nb::len(annotations) != 0) d["__annotations__"] = annotations;
    if (is_coroutine) nb::module_::import_("inspect").attr("markcoroutinefunction")(obj);
    return obj;
}

} // namespace

PyTypeObject* make_func_type(const std::string& module) {
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(func_descr_get)},
        {Py_tp_traverse, reinterpret_cast<void*>(func_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(func_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(func_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(func_repr)},
        {Py_tp_members, func_members},
        {Py_tp_getset, func_getset},
        {0, nullptr},
    };
    PyTypeObject* type =
        make_type(module, "cpp_coroutine_function", sizeof(FuncObject),
                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, slots);
    g_method_type = import_attr("types", "MethodType").ptr();
    return type;
}

} // namespace core::detail

namespace core {

nb::object coroutine_function(nb::handle target, const char* name, nb::handle signature,
                              const types* typed) {
    return detail::wrap_callable(target, name, true, signature, typed);
}

nb::object plain_function(nb::handle target, const char* name, nb::handle signature) {
    return detail::wrap_callable(target, name, false, signature, nullptr);
}

} // namespace core
