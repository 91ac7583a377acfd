// sarnow/refresh.cpp: the configuration request to the central host and
// what its failures leave in `last_error`.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/https.hpp"
#include "core/pyutil.hpp"

#include <nanobind/stl/string.h>

#include <string>

namespace sarnow::edge {
namespace {

/// Closes a response whose outcome is already decided; an operating-system
/// error while closing changes nothing.
void close_quietly(nb::handle response) {
    try {
        response.attr("close")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

/// The bound on the whole exchange: three times `timeout`, the time-out of
/// each read (a server that trickles its answer meets that one for ever);
/// none when no time-out is set.
core::ExchangeLimits exchange_limits(nb::handle timeout) {
    core::ExchangeLimits limits;
    if (timeout.is_none()) return limits;
    const double per_read = PyFloat_AsDouble(timeout.ptr());
    if (per_read == -1.0 && PyErr_Occurred()) throw nb::python_error();
    limits.total = core::seconds(3 * per_read);
    return limits;
}

} // namespace

bool refresh(Self self) {
    nb::object app_slug = self.attr("app_slug");
    // The address is built from the slug's strict UTF-8; a failure propagates.
    const std::string url =
        config_request_url(core::utf8(self.attr("central")), core::utf8_view(app_slug));

    nb::object body;
    try {
        nb::dict headers;
        headers["Accept"] = "application/json";
        headers["User-Agent"] = nb::str("{} sarnow/1").format(app_slug);
        nb::dict req_kwargs;
        req_kwargs["headers"] = headers;
        nb::object request = imported.request_cls(core::to_str(url), **req_kwargs);
        nb::object timeout = self.attr("timeout");
        nb::dict open_kwargs;
        open_kwargs["timeout"] = timeout;
        core::WatchedExchange exchange(exchange_limits(timeout));
        nb::object data;
        try {
            nb::object opener = exchange.opener(self.attr("_ssl_context"));
            nb::object response = opener.attr("open")(request, **open_kwargs);
            try {
                data = response.attr("read")(max_body);
            } catch (...) {
                close_quietly(response);
                throw;
            }
            response.attr("close")();
        } catch (nb::python_error& e) {
            exchange.raise_if_fired(e.value());
            throw;
        }
        // An answer cut off at the bound may still parse.
        exchange.raise_if_fired();
        body = imported.json_loads(data);
    } catch (nb::python_error& e) {
        if (e.matches(imported.http_error)) {
            nb::object err = core::exception_value(e);
            const auto status = status_error(nb::cast<std::int64_t>(err.attr("code")));
            close_quietly(err);
            self.attr("last_error") = status ? nb::object(core::to_str(*status)) : nb::none();
            return false;
        }
        if (e.matches(PyExc_OSError) || e.matches(imported.http_exception) ||
            e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError)) {
            self.attr("last_error") = describe(e);
            return false;
        }
        throw;
    }
    self.attr("last_error") = nb::none();
    return apply(self, body);
}

} // namespace sarnow::edge
