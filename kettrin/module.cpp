// kettrin: the signed-in API session of one page.
//
// A `Kettrin` keeps its state as ordinary Python attributes in the instance
// dictionary (the shell reads `client` and `customer`, callers may replace
// `clock`), so every operation below reads and writes them through the
// object. The operations that change the session hold `_lock`, one
// asyncio.Lock per session; the sends of `request` run without it.
#include "logic.hpp"

#include "core/asyncio.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/pyutil.hpp"
#include "core/text.hpp"

#include <new>
#include <string>
#include <string_view>

namespace nb = nanobind;
using namespace nb::literals;
using core::Coro;
using core::to_str;
using core::truthy;
using core::utf8_view;

namespace {

/// Native part of the session: none; the state lives in the instance dict.
struct Session {};

/// The exception kind of a lost session (owned by the module).
nb::handle g_auth_lost;
nb::handle g_asyncio_lock; // asyncio.Lock, looked up at import

/// A number as a double; a value that is no number raises TypeError.
double as_double(nb::handle number) {
    double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

/// `base_url` followed directly by `path`, as Python text concatenation.
nb::object api_url(nb::handle self, nb::handle path) {
    return self.attr("base_url") + path;
}

bool is_unauthorized(nb::handle response) {
    return response.attr("status_code").equal(nb::int_(401));
}

nb::dict refresh_body(nb::handle self) {
    nb::dict body;
    body["refresh_token"] = self.attr("refresh_token");
    return body;
}

// --- plain internal operations --------------------------------------------

/// Takes a decoded token answer. The lookups of each step come before its
/// assignments, so a missing key leaves the earlier steps done and nothing
/// saved.
void accept(nb::handle self, nb::handle payload) {
    nb::object access = payload["access_token"];
    nb::object refresh = payload["refresh_token"];
    nb::setattr(self, "access_token", access);
    nb::setattr(self, "refresh_token", refresh);

    nb::object now = self.attr("clock")();
    nb::object expires_in = payload["expires_in"];
    nb::setattr(self, "expires_at", now + expires_in);

    nb::object customer_id = payload["customer_id"];
    nb::object customer_name = payload["customer_name"];
    nb::dict customer;
    customer["customer_id"] = customer_id;
    customer["customer_name"] = customer_name;
    nb::setattr(self, "customer", customer);

    if (!truthy(self.attr("remember"))) return;
    nb::dict saved;
    saved["base_url"] = self.attr("base_url");
    saved["refresh_token"] = self.attr("refresh_token");
    nb::object store = self.attr("store");
    try {
        store.attr("save")(saved);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        // The sign-in stands; only remembering it failed.
        store.attr("clear")();
        nb::setattr(self, "remember", nb::bool_(false));
        nb::setattr(self, "persistence_failed", nb::bool_(true));
    }
}

void clear(nb::handle self) {
    nb::setattr(self, "access_token", to_str(""));
    nb::setattr(self, "refresh_token", to_str(""));
    nb::setattr(self, "expires_at", nb::int_(0));
    nb::setattr(self, "customer", nb::dict());
    nb::setattr(self, "remember", nb::bool_(false));
    self.attr("store").attr("clear")();
}

[[noreturn]] void lost(nb::handle self) {
    clear(self);
    nb::object on_lost = self.attr("on_lost");
    if (!on_lost.is_none()) on_lost();
    core::raise(g_auth_lost, kettrin::kAuthLostMessage);
}

/// The caller's headers copied into a new dict with exactly one
/// Authorization entry: an entry of that name in any letter case is
/// replaced in place, else the header is added at the end.
nb::dict authorized_headers(nb::handle given, nb::handle bearer) {
    nb::dict out;
    bool placed = false;
    if (!given.is_none()) {
        nb::object copy = nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(given);
        for (auto [name, value] : nb::borrow<nb::dict>(copy)) {
            std::string_view text;
            bool textual = true;
            if (nb::isinstance<nb::str>(name)) {
                text = utf8_view(name);
            } else if (nb::isinstance<nb::bytes>(name)) {
                nb::bytes raw = nb::borrow<nb::bytes>(name);
                text = std::string_view(raw.c_str(), raw.size());
            } else {
                textual = false;
            }
            if (textual && kettrin::is_authorization_header(text)) {
                if (!placed) out[to_str(kettrin::kAuthorizationHeader)] = bearer;
                placed = true;
                continue;
            }
            out[name] = value;
        }
    }
    if (!placed) out[to_str(kettrin::kAuthorizationHeader)] = bearer;
    return out;
}

void set_bearer(nb::dict headers, nb::handle token) {
    headers[to_str(kettrin::kAuthorizationHeader)] = to_str(kettrin::kBearerPrefix) + token;
}

// --- coroutines -----------------------------------------------------------

/// Renews the tokens; the caller holds `_lock`.
Coro refresh(nb::object self) {
    if (!truthy(self.attr("refresh_token"))) lost(self);
    nb::object response = co_await self.attr("client").attr("post")(
        api_url(self, to_str(kettrin::kRefreshPath)), "json"_a = refresh_body(self));
    if (is_unauthorized(response)) lost(self);
    response.attr("raise_for_status")();
    accept(self, response.attr("json")());
    co_return nb::none();
}

Coro login(nb::object self, nb::object email, nb::object password, nb::object remember) {
    auto guard = co_await core::acquire(self.attr("_lock"));
    nb::object sending;
    {
        nb::dict body;
        body["email"] = email;
        body["password"] = password;
        sending = self.attr("client").attr("post")(api_url(self, to_str(kettrin::kLoginPath)),
                                                   "json"_a = body);
    }
    // The password is not kept beyond the request that carries it.
    password = nb::object();
    nb::object response = co_await sending;
    sending = nb::object();

    if (is_unauthorized(response)) lost(self);
    response.attr("raise_for_status")();
    self.attr("store").attr("clear")();
    nb::setattr(self, "remember", remember);
    nb::setattr(self, "persistence_failed", nb::bool_(false));
    accept(self, response.attr("json")());
    co_return nb::none();
}

Coro restore(nb::object self) {
    auto guard = co_await core::acquire(self.attr("_lock"));
    nb::object store = self.attr("store");
    nb::object stored = store.attr("load")();
    if (!truthy(stored)) co_return false;
    if (stored.attr("get")("base_url").not_equal(self.attr("base_url")) ||
        !truthy(stored.attr("get")("refresh_token"))) {
        store.attr("clear")();
        co_return false;
    }
    nb::setattr(self, "refresh_token", stored["refresh_token"]);
    nb::setattr(self, "remember", nb::bool_(true));
    try {
        co_await refresh(self).object();
    } catch (nb::python_error& e) {
        if (!e.matches(g_auth_lost)) throw;
        co_return false; // the session and the store are cleared by now
    }
    co_return true;
}

Coro ensure_access(nb::object self) {
    auto guard = co_await core::acquire(self.attr("_lock"));
    bool renew = !truthy(self.attr("access_token"));
    if (!renew) {
        double expires_at = as_double(self.attr("expires_at"));
        double now = as_double(self.attr("clock")());
        renew = kettrin::needs_renewal(expires_at, now);
    }
    if (renew) co_await refresh(self).object();
    co_return self.attr("access_token");
}

Coro request(nb::object self, nb::object method, nb::object path, nb::kwargs kwargs) {
    // A path that does not begin with "/" would carry the bearer token to
    // whatever host the text after the base names: refuse it before any send.
    if (!nb::isinstance<nb::str>(path)) core::raise(PyExc_TypeError, "path must be text");
    if (!kettrin::is_api_path(utf8_view(path)))
        core::raise(PyExc_ValueError, "path must begin with \"/\"");

    nb::object access = co_await ensure_access(self).object();

    nb::dict options = nb::borrow<nb::dict>(kwargs.attr("copy")());
    nb::object given = options.attr("pop")("headers", nb::none());
    nb::dict headers = authorized_headers(given, to_str(kettrin::kBearerPrefix) + access);

    nb::object response = co_await self.attr("client").attr("request")(
        method, api_url(self, path), "headers"_a = headers, **options);
    if (!is_unauthorized(response)) co_return response;
    response = nb::object();

    {
        auto guard = co_await core::acquire(self.attr("_lock"));
        // Renew only when no other operation has changed the token since it
        // was sent; simultaneous 401 answers so renew once.
        if (self.attr("access_token").equal(access)) co_await refresh(self).object();
        nb::object current = self.attr("access_token");
        if (!truthy(current)) lost(self);
        set_bearer(headers, current);
    }

    response = co_await self.attr("client").attr("request")(method, api_url(self, path),
                                                            "headers"_a = headers, **options);
    if (is_unauthorized(response)) {
        auto guard = co_await core::acquire(self.attr("_lock"));
        lost(self);
    }
    co_return response;
}

Coro logout(nb::object self) {
    auto guard = co_await core::acquire(self.attr("_lock"));
    if (truthy(self.attr("refresh_token"))) {
        try {
            nb::object response = co_await self.attr("client").attr("post")(
                api_url(self, to_str(kettrin::kLogoutPath)), "json"_a = refresh_body(self));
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

Coro close_client(nb::object self) {
    co_await self.attr("client").attr("aclose")();
    co_return nb::none();
}

void init_session(Session* native, nb::object base_url, nb::object store, nb::object client,
                  nb::object clock, nb::object on_lost) {
    if (!nb::isinstance<nb::str>(base_url)) core::raise(PyExc_TypeError, "base_url must be text");
    std::string base(core::strip_trailing_slashes(utf8_view(base_url)));
    new (native) Session();
    nb::object self = nb::find(native);

    nb::setattr(self, "base_url", to_str(base));
    nb::setattr(self, "store", store);
    if (!truthy(client))
        client = nb::module_::import_("httpx").attr("AsyncClient")("timeout"_a = 15.0);
    nb::setattr(self, "client", client);
    nb::setattr(self, "clock", clock);
    nb::setattr(self, "on_lost", on_lost);
    nb::setattr(self, "access_token", to_str(""));
    nb::setattr(self, "refresh_token", to_str(""));
    nb::setattr(self, "expires_at", nb::int_(0));
    nb::setattr(self, "remember", nb::bool_(false));
    nb::setattr(self, "customer", nb::dict());
    nb::setattr(self, "_lock", g_asyncio_lock());
    nb::setattr(self, "persistence_failed", nb::bool_(false));
}

} // namespace

NB_MODULE(kettrin, m) {
    core::init_runtime(m);
    m.doc() = "The signed-in API session of one page.";

    nb::object auth_lost =
        nb::steal(PyErr_NewException("kettrin.AuthLost", PyExc_Exception, nullptr));
    if (!auth_lost.is_valid()) throw nb::python_error();
    nb::setattr(auth_lost, "__doc__", to_str("The user must sign in again."));
    m.attr("AuthLost") = auth_lost;
    g_auth_lost = auth_lost.release(); // lives as long as the process

    g_asyncio_lock = core::import_attr("asyncio", "Lock");
    // The default clock is fixed once, here.
    nb::handle monotonic = core::import_attr("time", "monotonic");

    nb::class_<Session> cls(m, "Kettrin", nb::dynamic_attr());
    cls.def("__init__", &init_session, nb::arg("base_url"), nb::arg("store"),
            nb::arg("client").none() = nb::none(), nb::arg("clock") = monotonic,
            nb::arg("on_lost").none() = nb::none());
    cls.def(
        "_accept", [](nb::handle self, nb::handle payload) { accept(self, payload); },
        nb::arg("payload"));
    cls.def("_clear", [](nb::handle self) { clear(self); });
    cls.def("_lost", [](nb::handle self) { lost(self); });
    core::def_async(cls, "login", &login, nb::is_method(), nb::arg("email"), nb::arg("password"),
                    nb::arg("remember") = true);
    core::def_async(cls, "restore", &restore, nb::is_method());
    core::def_async(cls, "_refresh", &refresh, nb::is_method());
    core::def_async(cls, "ensure_access", &ensure_access, nb::is_method());
    core::def_async(cls, "request", &request, nb::is_method(), nb::arg("method"), nb::arg("path"),
                    nb::arg("kwargs"));
    core::def_async(cls, "logout", &logout, nb::is_method());
    core::def_async(cls, "close", &close_client, nb::is_method());
}
