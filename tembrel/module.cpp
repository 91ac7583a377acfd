// tembrel/module.cpp: the request signer's bindings.
#include "edge.hpp"

#include "core/coro.hpp"
#include "core/pyutil.hpp"

namespace nb = nanobind;
namespace edge = tembrel::edge;

NB_MODULE(tembrel, m) {
    core::init_runtime(m);
    m.doc() = "Request signing: identity headers, HMAC signature and HTTP 426 block answers.";
    edge::init_imported();
    edge::init_blocks();
    edge::init_hooks();

    m.attr("HEADERS") = edge::text_tuple(tembrel::kHeaders);
    m.attr("BLOCK_CODES") = edge::imported.block_codes;

    m.def("payload", &edge::payload, nb::arg("method"), nb::arg("target"), nb::arg("ts"),
          nb::arg("nonce"), nb::arg("body").none(),
          nb::sig("def payload(method: str, target: str, ts: str, nonce: str, "
                  "body: bytes | None) -> bytes"),
          "The canonical signed text of a request, as bytes.");
    m.def(
        "_target", [](nb::handle url) { return edge::target_of(url); }, nb::arg("url"));
    m.def(
        "_seal", [](nb::handle version) { return edge::seal(version); }, nb::arg("version"));

    nb::class_<edge::Signer> cls(m, "Attest", nb::dynamic_attr());
    cls.def("__init__", &edge::init_signer, nb::arg("app_slug"), nb::arg("version"),
            nb::arg("platform"), nb::arg("key").none() = nb::none(),
            nb::sig("def __init__(self, app_slug: str, version: str, platform: str, "
                    "key: bytes | None = None) -> None"));
    nb::object factory = nb::cpp_function(
        &edge::from_updater, nb::arg("cls"), nb::arg("updater"), nb::name("from_updater"),
        nb::sig("def from_updater(cls, updater: rostrel.Updater) -> Attest"));
    nb::setattr(cls, "from_updater", nb::module_::import_("builtins").attr("classmethod")(factory));
    cls.def_prop_ro("sealed", [](nb::handle self) { return edge::sealed(self); });
    cls.def(
        "headers",
        [](nb::handle self, nb::handle method, nb::handle target, nb::handle body) {
            return edge::make_headers(self, method, target, body);
        },
        nb::arg("method"), nb::arg("target"), nb::arg("body") = nb::bytes("", 0),
        nb::sig(
            "def headers(self, method: str, target: str, body: bytes = b'') -> dict[str, str]"));
    cls.def(
        "on_blocked",
        [](nb::handle self, nb::handle listener) { return edge::on_blocked(self, listener); },
        nb::arg("listener").none(),
        nb::sig("def on_blocked(self, listener: collections.abc.Callable[[dict[str, typing.Any]], "
                "object]) -> collections.abc.Callable[[], None]"));
    cls.def(
        "check_response",
        [](nb::handle self, nb::handle status, nb::handle body) {
            return edge::check_response(self, status, body);
        },
        nb::arg("status"), nb::arg("body"),
        nb::sig("def check_response(self, status: int, body: bytes | str) -> "
                "dict[str, typing.Any] | None"));
    // Two overloads for the stub (the client given back has the type it was
    // given); the first takes every call.
    auto install = [](nb::handle self, nb::handle client) { return edge::install(self, client); };
    cls.def("install", install, nb::arg("client"),
            nb::sig("def install(self, client: httpx.AsyncClient) -> httpx.AsyncClient"));
    cls.def("install", install, nb::arg("client"),
            nb::sig("def install(self, client: httpx.Client) -> httpx.Client"));
    cls.def(
        "urllib_headers",
        [](nb::handle self, nb::handle method, nb::handle url, nb::handle body) {
            return edge::urllib_headers(self, method, url, body);
        },
        nb::arg("method"), nb::arg("url"), nb::arg("body").none() = nb::none(),
        nb::sig("def urllib_headers(self, method: str, url: str, body: bytes | None = None) -> "
                "dict[str, str]"));
    core::declare_attributes(cls, {{"app_slug", "str"},
                                   {"version", "str"},
                                   {"platform", "str"},
                                   {"offset", "float"},
                                   {"blocked", "dict[str, typing.Any] | None"}});
}
