// app/common.cpp: small conversions and the state record's helpers.
#include "edge.hpp"

namespace app::edge {

// Turns Python C API results into C++ values: where a call reports failure by -1 or a null
// pointer, the pending Python error is thrown, so callers see only a usable result. The last three
// helpers read or advance the state record, and a missing entry there raises KeyError.
bool truthy(nb::handle value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::str text(std::string_view utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), Py_ssize_t(utf8.size()), "strict");
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

bool is_instance(nb::handle value, nb::handle type) {
    const int r = PyObject_IsInstance(value.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool contains(nb::handle container, nb::handle key) {
    const int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object lookup(nb::handle mapping, nb::handle key) {
    return mapping.attr("get")(key);
}

bool is_blocked(nb::handle st) {
    return nb::borrow<nb::dict>(st)["screen"].equal(nb::str(kBlockedScreen));
}

nb::dict shared(nb::handle st) {
    return nb::borrow<nb::dict>(nb::borrow<nb::dict>(st)["state"]);
}

// The sum is a new int stored back in the shared dict, so 0 becomes 1 for all who hold the record.
void next_generation(nb::handle st) {
    nb::dict state = shared(st);
    state["generation"] = nb::object(state["generation"]) + nb::int_(1);
}

} // namespace app::edge
