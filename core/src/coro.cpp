// core/src/coro.cpp: the runtime's set-up for one extension module: its
// three coroutine types (coro_types.hpp) and core's look-ups.
#include "coro_types.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"
#include "init.hpp"

#include <deque>
#include <string>

namespace core {
namespace detail {
namespace {

PyObject* g_partial = nullptr; // functools.partial

} // namespace

PyObject* alloc_object(PyTypeObject* type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return alloc(type, 0);
}

PyTypeObject* make_type(const std::string& module, const char* name, int basicsize, unsigned flags,
                        PyType_Slot* slots) {
    // The name handed to PyType_FromSpec stays valid for the life of the process, as the type does.
    static std::deque<std::string> names;
    const std::string& full = names.emplace_back(module + "." + name);
    PyType_Spec type_spec{full.c_str(), basicsize, 0, flags, slots};
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    if (!type) throw nb::python_error();
    return type;
}

nb::handle partial_type() noexcept {
    return g_partial;
}

} // namespace detail

void init_runtime(nb::module_& m) {
    using namespace detail;
    if (g_coro_type) return;
    const std::string module = nb::str(m.attr("__name__")).c_str();
    g_coro_type = make_coro_type(module);
    g_await_type = make_await_type(module);
    g_func_type = make_func_type(module);
    g_partial = import_attr("functools", "partial").ptr();
    init_imports(); // core's own look-ups, made now rather than at first use
    // The types live as long as the process (module unloading is not supported).
}

} // namespace core
