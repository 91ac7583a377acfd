// kettrin/edge.cpp: the session's exception kind, its imports and the value
// helpers of its operations.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"
#include "core/watchdog.hpp"

#include <chrono>

namespace kettrin::edge {

using namespace nb::literals;

// Holds the Python objects the session works through and the helpers that build its URLs and
// bodies, read its answers and put a deadline on each exchange. `init_imported` must run before
// the first `exchange`, which calls `asyncio.wait_for` through `imported`. It leaves
// `imported.module` unset, and `exchange` reads the deadline from there, so that handle must be
// set as well.
Imported imported;

void init_imported() {
    imported.asyncio_lock = core::import_attr("asyncio", "Lock");
    imported.monotonic = core::import_attr("time", "monotonic");
    nb::object kind = nb::steal(PyErr_NewException("kettrin.AuthLost", PyExc_Exception, nullptr));
    if (!kind.is_valid()) throw nb::python_error();
    nb::setattr(kind, "__doc__", core::to_str("The user must sign in again."));
    imported.auth_lost = kind.release(); // lives as long as the process
    imported.asyncio_wait_for = core::import_attr("asyncio", "wait_for");
}

double as_double(nb::handle number) {
    double value = PyFloat_AsDouble(number.ptr());
    // -1.0 is both a valid number and the error mark of PyFloat_AsDouble, so only a pending Python
    // error tells them apart.
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

nb::object api_url(nb::handle self, nb::handle path) {
    // No slash is added or removed: a base ending in "/v1" with "/auth/login" ends in
    // "/v1/auth/login".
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

core::Coro exchange(nb::object sending, nb::object method, nb::object url) {
    core::ExchangeLimits limits;
    // With the default of 3 * 15 = 45 seconds, an answer sending a little every 10 seconds passes
    // the client's 15-second waits but is cut off here.
    limits.total = core::seconds(as_double(imported.module.attr("_EXCHANGE_DEADLINE")));
    nb::object bounded =
        imported.asyncio_wait_for(sending, std::chrono::duration<double>(*limits.total).count());
    // Drops this frame's reference, so the coroutine does not keep the awaitable alive while it is
    // suspended.
    sending = nb::object();
    try {
        co_return co_await bounded;
    } catch (nb::python_error& e) {
        // httpx turns its own time-outs into its own kinds: a bare
        // TimeoutError here is the deadline's.
        if (!e.matches(PyExc_TimeoutError)) throw;
        nb::object httpx = nb::module_::import_("httpx");
        nb::object error = httpx.attr("ReadTimeout")(
            core::to_str(core::breach_text(core::ExchangeBreach::total, limits)),
            "request"_a = httpx.attr("Request")(method, url));
        // PyException_SetCause steals the reference to the cause, hence the release.
        PyException_SetCause(error.ptr(), core::exception_value(e).release().ptr());
        core::raise_object(error);
    }
}

} // namespace kettrin::edge
