// tembrel/module.cpp: the request signer's bindings.
#include "edge.hpp"

#include "core/coro.hpp"
#include "core/pyutil.hpp"
#include "core/typed.hpp"

namespace nb = nanobind;
namespace edge = tembrel::edge;
using core::typed;
using Headers = nb::typed<nb::dict, nb::str, nb::str>;

NB_MODULE(tembrel, m) {
    core::init_runtime(m);
    m.doc() = "Request signing: identity headers, HMAC signature and HTTP 426 block answers.";
    edge::init_imported();
    edge::init_blocks();
    edge::init_hooks();

    m.attr("HEADERS") = edge::text_tuple(tembrel::kHeaders);
    m.attr("BLOCK_CODES") = edge::imported.block_codes;

    m.def(
        "payload",
        [](typed<"str"> method, typed<"str"> target, typed<"str"> ts, typed<"str"> nonce,
           typed<"bytes"> body) { return edge::payload(method, target, ts, nonce, body); },
        nb::arg("method"), nb::arg("target"), nb::arg("ts"), nb::arg("nonce"),
        nb::arg("body").none(), "The canonical signed text of a request, as bytes.");
    m.def(
        "_target", [](nb::handle url) { return edge::target_of(url); }, nb::arg("url"));
    m.def(
        "_seal", [](nb::handle version) { return edge::seal(version); }, nb::arg("version"));

    nb::class_<edge::Signer> cls(m, "Attest", nb::dynamic_attr());
    cls.def("__init__", &edge::init_signer, nb::arg("app_slug"), nb::arg("version"),
            nb::arg("platform"), nb::arg("key").none() = nb::none());
    nb::object factory = nb::cpp_function(
        [](typed<"type[Attest]"> cls, core::Updater updater) -> typed<"Attest"> {
            return edge::from_updater(cls, updater);
        },
        nb::arg("cls"), nb::arg("updater"), nb::name("from_updater"));
    nb::setattr(cls, "from_updater", nb::module_::import_("builtins").attr("classmethod")(factory));
    cls.def_prop_ro("sealed", [](nb::handle self) { return edge::sealed(self); });
    cls.def(
        "headers",
        [](nb::handle self, typed<"str"> method, typed<"str"> target, typed<"bytes"> body)
            -> Headers { return edge::make_headers(self, method, target, body); },
        nb::arg("method"), nb::arg("target"), nb::arg("body") = nb::bytes("", 0));
    cls.def(
        "on_blocked",
        [](nb::handle self, nb::handle listener) { return edge::on_blocked(self, listener); },
        nb::arg("listener").none(),
        // Kept: the listener is taken unchecked, None included, and a parameter
        // that takes None is always rendered `| None`.
        nb::sig("def on_blocked(self, listener: collections.abc.Callable[[dict[str, typing.Any]], "
                "object]) -> collections.abc.Callable[[], None]"));
    cls.def(
        "check_response",
        [](nb::handle self, typed<"int"> status,
           typed<"bytes | str"> body) -> typed<"dict[str, typing.Any] | None"> {
            return edge::check_response(self, status, body);
        },
        nb::arg("status"), nb::arg("body"));
    // Two overloads for the stub (the client given back has the type it was
    // given); the first takes every call.
    using AsyncClient = typed<"httpx.AsyncClient">;
    using Client = typed<"httpx.Client">;
    cls.def(
        "install",
        [](nb::handle self, AsyncClient client) -> AsyncClient {
            return edge::install(self, client);
        },
        nb::arg("client"));
    cls.def(
        "install",
        [](nb::handle self, Client client) -> Client { return edge::install(self, client); },
        nb::arg("client"));
    cls.def(
        "urllib_headers",
        [](nb::handle self, typed<"str"> method, typed<"str"> url, typed<"bytes"> body) -> Headers {
            return edge::urllib_headers(self, method, url, body);
        },
        nb::arg("method"), nb::arg("url"), nb::arg("body").none() = nb::none());
    core::declare_attributes(cls, {{"app_slug", "str"},
                                   {"version", "str"},
                                   {"platform", "str"},
                                   {"offset", "float"},
                                   {"blocked", "dict[str, typing.Any] | None"}});
}
