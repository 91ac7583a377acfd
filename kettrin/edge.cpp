// kettrin/edge.cpp: the session's exception kind, its imports and the value
// helpers of its operations.
#include "edge.hpp"

#include "core/pyutil.hpp"

namespace kettrin::edge {

Imported imported;

void init_imported() {
    imported.asyncio_lock = core::import_attr("asyncio", "Lock");
    imported.monotonic = core::import_attr("time", "monotonic");
    nb::object kind = nb::steal(PyErr_NewException("kettrin.AuthLost", PyExc_Exception, nullptr));
    if (!kind.is_valid()) throw nb::python_error();
    nb::setattr(kind, "__doc__", core::to_str("The user must sign in again."));
    imported.auth_lost = kind.release(); // lives as long as the process
}

double as_double(nb::handle number) {
    double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

nb::object api_url(nb::handle self, nb::handle path) {
    return self.attr("base_url") + path;
}

nb::object api_url(nb::handle self, std::string_view path) {
    return api_url(self, core::to_str(path));
}

bool is_unauthorized(nb::handle response) {
    return response.attr("status_code").equal(nb::int_(kUnauthorizedStatus));
}

nb::dict refresh_body(nb::handle self) {
    nb::dict body;
    body["refresh_token"] = self.attr("refresh_token");
    return body;
}

} // namespace kettrin::edge
