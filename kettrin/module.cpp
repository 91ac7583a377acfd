// kettrin/module.cpp: the signed-in API session's bindings.
#include "edge.hpp"

#include "core/coro.hpp"
#include "core/pyutil.hpp"

namespace nb = nanobind;
namespace edge = kettrin::edge;

// Builds the Python module around one class, `Kettrin`, whose methods are thin bindings to free
// functions of `kettrin::edge`. Setup is ordered: the runtime and the imported Python objects come
// first, because later lines read them. A session's state lives in the attributes of the Python
// object itself, filled by `init_session`. The public coroutines change the tokens only while
// holding the session's `_lock`. Token answers enter through `accept`, and a refused sign-in ends
// in `lost`, which raises `AuthLost`.
NB_MODULE(kettrin, m) {
    core::init_runtime(m);
    m.doc() = "The signed-in API session of one page.";
    // Must come before every read of `edge::imported`, including the default `clock` of
    // `__init__`, which is evaluated once, when the method is bound.
    edge::init_imported();
    m.attr("AuthLost") = edge::imported.auth_lost;
    m.attr("_EXCHANGE_DEADLINE") = kettrin::kExchangeDeadline;
    edge::imported.module = m;
    core::protocol(m, "TokenStore", R"(
    """Where a session keeps a remembered sign-in."""

    def save(self, record: dict[str, str], /) -> None:
        """Keeps the record (base_url, refresh_token), replacing any earlier one; OSError when it cannot."""

    def load(self) -> collections.abc.Mapping[str, typing.Any] | None:
        """The record kept, or a false value (None, an empty mapping) when none is."""

    def clear(self) -> None:
        """Forgets the record kept, if any."""
)");

    // `dynamic_attr` gives each instance a dict; without it the attribute assignments in
    // `init_session` would fail.
    nb::class_<edge::Session> cls(m, "Kettrin", nb::dynamic_attr());
    cls.def("__init__", &edge::init_session, nb::arg("base_url"), nb::arg("store"),
            nb::arg("client").none() = nb::none(), nb::arg("clock") = edge::imported.monotonic,
            nb::arg("on_lost").none() = nb::none());
    core::declare_attributes(cls, {{"base_url", "str"},
                                   {"store", "TokenStore"},
                                   {"client", "httpx.AsyncClient"},
                                   {"access_token", "str"},
                                   {"refresh_token", "str"},
                                   {"expires_at", "float"},
                                   {"remember", "bool"},
                                   {"customer", "dict[str, typing.Any]"},
                                   {"persistence_failed", "bool"}});
    cls.def(
        "_accept", [](nb::handle self, nb::handle payload) { edge::accept(self, payload); },
        nb::arg("payload"));
    cls.def("_clear", [](nb::handle self) { edge::clear(self); });
    cls.def("_lost", [](nb::handle self) { edge::lost(self); });
    core::def_async(cls, "login", {"None"}, &edge::login, nb::is_method(), nb::arg("email"),
                    nb::arg("password"), nb::arg("remember") = true);
    core::def_async(cls, "restore", {"bool"}, &edge::restore, nb::is_method());
    // Takes no lock itself: a Python caller must already hold `_lock`, as `ensure_access` does.
    core::def_async(cls, "_refresh", &edge::refresh, nb::is_method());
    core::def_async(cls, "ensure_access", {"str"}, &edge::ensure_access, nb::is_method());
    // The keyword arguments' value type is written: nanobind types `**kwargs` as a whole.
    core::def_async(cls, "request", {"httpx.Response", {{"kwargs", "typing.Any"}}}, &edge::request,
                    nb::is_method(), nb::arg("method"), nb::arg("path"), nb::arg("kwargs"));
    core::def_async(cls, "logout", {"None"}, &edge::logout, nb::is_method());
    core::def_async(cls, "close", {"None"}, &edge::close_client, nb::is_method());
}
