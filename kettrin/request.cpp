// kettrin/request.cpp: requests with the access token: the path rule, the
// Authorization header among the caller's headers, and one renewal and retry
// on a refused token.
#include "edge.hpp"

#include "core/asyncio.hpp"
#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <optional>
#include <string_view>

namespace kettrin::edge {

using namespace nb::literals;

namespace {

/// The name of a header entry as text: a `str` as UTF-8, `bytes` as they
/// are; no value for anything else.
std::optional<std::string_view> header_name(nb::handle name) {
    if (nb::isinstance<nb::str>(name)) return core::utf8_view(name);
    if (nb::isinstance<nb::bytes>(name)) {
        nb::bytes raw = nb::borrow<nb::bytes>(name);
        return std::string_view(raw.c_str(), raw.size());
    }
    return std::nullopt;
}

/// The caller's headers copied into a new dict with exactly one
/// Authorization entry (see BearerPlacement).
nb::dict authorized_headers(nb::handle given, nb::handle bearer) {
    nb::dict out;
    BearerPlacement placement;
    if (!given.is_none()) {
        nb::object copy = nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(given);
        for (auto [name, value] : nb::borrow<nb::dict>(copy)) {
            switch (placement.next(header_name(name))) {
            case BearerPlacement::Entry::keep:
                out[name] = value;
                break;
            case BearerPlacement::Entry::bearer:
                out[core::to_str(kAuthorizationHeader)] = bearer;
                break;
            case BearerPlacement::Entry::drop:
                break;
            }
        }
    }
    if (placement.missing()) out[core::to_str(kAuthorizationHeader)] = bearer;
    return out;
}

nb::object bearer(nb::handle token) {
    return core::to_str(kBearerPrefix) + token;
}

} // namespace

core::Coro request(nb::object self, core::typed<"str"> method, core::typed<"str"> path,
                   nb::kwargs kwargs) {
    // A path that does not begin with "/" would carry the bearer token to
    // whatever host the text after the base names: refuse it before any send.
    if (!nb::isinstance<nb::str>(path)) core::raise(PyExc_TypeError, "path must be text");
    if (!is_api_path(core::utf8_view(path)))
        core::raise(PyExc_ValueError, "path must begin with \"/\"");

    nb::object access = co_await ensure_access(self).object();

    nb::dict options = nb::borrow<nb::dict>(kwargs.attr("copy")());
    nb::object given = options.attr("pop")("headers", nb::none());
    nb::dict headers = authorized_headers(given, bearer(access));

    nb::object url = api_url(self, path);
    nb::object response = co_await exchange(self.attr("client").attr("request")(
                                                method, url, "headers"_a = headers, **options),
                                            method, url)
                              .object();
    if (!is_unauthorized(response)) co_return response;
    response = nb::object();

    {
        auto guard = co_await core::acquire(self.attr("_lock"));
        // Renew only when no other operation has changed the token since it
        // was sent; simultaneous 401 answers so renew once.
        if (self.attr("access_token").equal(access)) co_await refresh(self).object();
        nb::object current = self.attr("access_token");
        if (!core::truthy(current)) lost(self);
        headers[core::to_str(kAuthorizationHeader)] = bearer(current);
    }

    response = co_await exchange(self.attr("client").attr("request")(
                                     method, url, "headers"_a = headers, **options),
                                 method, url)
                   .object();
    if (is_unauthorized(response)) {
        auto guard = co_await core::acquire(self.attr("_lock"));
        lost(self);
    }
    co_return response;
}

} // namespace kettrin::edge
