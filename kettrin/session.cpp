// kettrin/session.cpp: construction of a session and its operations: sign-in,
// restoring a remembered sign-in, renewal, a valid access token, sign-out.
#include "edge.hpp"

#include "core/asyncio.hpp"
#include "core/errors.hpp"
#include "core/pyutil.hpp"
#include "core/text.hpp"

#include <new>
#include <string>

namespace kettrin::edge {

using namespace nb::literals;

// Sets up a session's attributes and runs the operations that obtain, renew and drop its tokens.
// `login`, `restore`, `ensure_access` and `logout` each hold `_lock` from start to end, so none
// sees another's half-changed tokens. `refresh` takes no lock, because its callers already hold it
// and a second acquire would wait forever. Successful answers go through `accept`, which stores
// the tokens and, when `remember` is set, saves them. A refused sign-in or renewal goes through
// `lost`, which clears the session and raises.
void init_session(Session* native, core::typed<"str"> base_url, core::typed<"TokenStore"> store,
                  core::typed<"httpx.AsyncClient"> client,
                  core::typed<"collections.abc.Callable[[], float]"> clock,
                  core::Callback on_lost) {
    if (!nb::isinstance<nb::str>(base_url)) core::raise(PyExc_TypeError, "base_url must be text");
    std::string base(core::strip_trailing_slashes(core::utf8_view(base_url)));
    new (native) Session();
    nb::object self = nb::find(native);

    nb::setattr(self, "base_url", core::to_str(base));
    nb::setattr(self, "store", store);
    // Any false value, not just None, is replaced by a new client.
    if (!core::truthy(client))
        client = nb::module_::import_("httpx").attr("AsyncClient")("timeout"_a = kClientTimeout);
    nb::setattr(self, "client", client);
    nb::setattr(self, "clock", clock);
    nb::setattr(self, "on_lost", on_lost);
    // An empty access token makes the first `ensure_access` renew without looking at the clock.
    nb::setattr(self, "access_token", core::to_str(""));
    nb::setattr(self, "refresh_token", core::to_str(""));
    nb::setattr(self, "expires_at", nb::int_(0));
    nb::setattr(self, "remember", nb::bool_(false));
    nb::setattr(self, "customer", nb::dict());
    nb::setattr(self, "_lock", imported.asyncio_lock());
    nb::setattr(self, "persistence_failed", nb::bool_(false));
}

/// Renews the tokens; the caller holds `_lock`.
core::Coro refresh(nb::object self) {
    // `lost` raises, so nothing below runs without a refresh token.
    if (!core::truthy(self.attr("refresh_token"))) lost(self);
    nb::object url = api_url(self, kRefreshPath);
    nb::object response =
        co_await exchange(self.attr("client").attr("post")(url, "json"_a = refresh_body(self)),
                          nb::str("POST"), url)
            .object();
    // Checked before `raise_for_status`, which would report a 401 as an ordinary HTTP error and
    // leave the refused tokens in place.
    if (is_unauthorized(response)) lost(self);
    response.attr("raise_for_status")();
    accept(self, answer_json(response));
    co_return nb::none();
}

core::Coro login(nb::object self, core::typed<"str"> email, core::typed<"str"> password,
                 core::typed<"bool"> remember) {
    auto guard = co_await core::acquire(self.attr("_lock"));
    // Declared outside the block so that the pending send outlives `body`, whose own reference to
    // the password ends with the block.
    nb::object sending, url = api_url(self, kLoginPath);
    {
        nb::dict body;
        body["email"] = email;
        body["password"] = password;
        sending =
            exchange(self.attr("client").attr("post")(url, "json"_a = body), nb::str("POST"), url)
                .object();
    }
    // The password is not kept beyond the request that carries it.
    password = nb::object();
    nb::object response = co_await sending;
    sending = nb::object();

    if (is_unauthorized(response)) lost(self);
    // Any other failure leaves here with the earlier tokens and the stored record untouched.
    response.attr("raise_for_status")();
    // An earlier record must go even when `remember` is false, and before `accept`, which may save
    // the new one.
    self.attr("store").attr("clear")();
    // Both flags are set before `accept`: it reads `remember`, and sets `persistence_failed` again
    // if saving fails.
    nb::setattr(self, "remember", remember);
    nb::setattr(self, "persistence_failed", nb::bool_(false));
    accept(self, answer_json(response));
    co_return nb::none();
}

core::Coro restore(nb::object self) {
    auto guard = co_await core::acquire(self.attr("_lock"));
    nb::object store = self.attr("store");
    nb::object stored = store.attr("load")();
    if (!core::truthy(stored)) co_return false;
    // A record for another base is dropped, so its refresh token is not sent to this one. A
    // missing `base_url` reads as None and counts as different.
    if (stored.attr("get")("base_url").not_equal(self.attr("base_url")) ||
        !core::truthy(stored.attr("get")("refresh_token"))) {
        store.attr("clear")();
        co_return false;
    }
    nb::setattr(self, "refresh_token", stored["refresh_token"]);
    // Set before the renewal so that `accept` saves the new refresh token over the old one.
    nb::setattr(self, "remember", nb::bool_(true));
    try {
        co_await refresh(self).object();
    } catch (nb::python_error& e) {
        // Other errors, such as a failed connection, pass on with the refresh token still set, so
        // a later `ensure_access` can try again.
        if (!e.matches(imported.auth_lost)) throw;
        co_return false; // the session and the store are cleared by now
    }
    co_return true;
}

core::Coro ensure_access(nb::object self) {
    // Simultaneous callers queue here; those behind a renewal find the new token and its new
    // expiry.
    auto guard = co_await core::acquire(self.attr("_lock"));
    bool renew = !core::truthy(self.attr("access_token"));
    if (!renew) {
        double expires_at = as_double(self.attr("expires_at"));
        double now = as_double(self.attr("clock")());
        // With `now` at 1000, a token expiring at 1061 is kept and one expiring at 1060 is
        // renewed.
        renew = needs_renewal(expires_at, now);
    }
    if (renew) co_await refresh(self).object();
    co_return self.attr("access_token");
}

core::Coro logout(nb::object self) {
    auto guard = co_await core::acquire(self.attr("_lock"));
    if (core::truthy(self.attr("refresh_token"))) {
        try {
            nb::object url = api_url(self, kLogoutPath);
            nb::object response = co_await exchange(self.attr("client").attr("post")(
                                                        url, "json"_a = refresh_body(self)),
                                                    nb::str("POST"), url)
                                      .object();
            // A 401 means the server no longer accepts the token, which counts as signed out.
            if (!is_unauthorized(response)) response.attr("raise_for_status")();
        } catch (...) {
            // Signed out in every case; the failure then reaches the caller.
            clear(self);
            throw;
        }
    }
    clear(self);
    co_return nb::none();
}

// Closes the client even if the caller supplied it; tokens and store stay as they are.
core::Coro close_client(nb::object self) {
    co_await self.attr("client").attr("aclose")();
    co_return nb::none();
}

} // namespace kettrin::edge
