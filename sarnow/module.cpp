// sarnow/module.cpp: the remote configuration's bindings.
#include "edge.hpp"

#include "core/coro.hpp"
#include "core/pyutil.hpp"

#include <nanobind/stl/string.h>

#include <string_view>

#ifndef SARNOW_DEFAULT_CENTRAL
// Applies only when the build has not defined the macro itself.
#define SARNOW_DEFAULT_CENTRAL "https://api.lumaroo.id"
#endif

namespace nb = nanobind;
namespace edge = sarnow::edge;
using core::to_str;

// The production API origin, used when no configuration host is given (a
// setting of the build).
constexpr std::string_view kDefaultCentral = SARNOW_DEFAULT_CENTRAL;

NB_MODULE(sarnow, m) {
    core::init_runtime(m);
    // Fills the shared `imported` handles before the classes and functions are registered, so
    // `refresh` can rely on them whenever it is called.
    edge::init_imported();

    m.attr("RETIRED_MESSAGE") = to_str(edge::kRetiredMessage);
    m.attr("STATUSES") =
        nb::make_tuple(to_str(sarnow::kStatusActive), to_str(sarnow::kStatusRetired));
    m.attr("DEFAULT_CENTRAL") = to_str(kDefaultCentral);

    m.def(
        "valid_api_base",
        [](nb::handle value) {
            // This binding applies the fuller `address_ok`, with the NFKC rule, and not just the
            // C++ function of the same name. Lone surrogates are let through the conversion so
            // that the UTF-8 check answers False for them instead of an exception being raised.
            const auto text = core::text_of(value, core::Surrogates::pass);
            return text && edge::address_ok(*text);
        },
        nb::arg("value").none(), "True when `value` is an https address usable as an API base.");

    // `dynamic_attr` gives instances the attribute dictionary that `init_endpoint` writes to;
    // without it, assignments such as `self.attr("app_slug")` would fail.
    nb::class_<edge::Endpoint>(m, "Endpoint", nb::dynamic_attr(),
                               "The signed remote configuration in force for one application.")
        .def("__init__", &edge::init_endpoint, nb::arg("app_slug"), nb::arg("public_key_b64"),
             nb::arg("default_api_base"), nb::arg("data_dir"),
             // The default is a setting of the build; one stub serves every build.
             nb::arg("central").sig("...") = to_str(kDefaultCentral), nb::arg("timeout") = 5)
        .def_prop_ro("api_base", &edge::api_base)
        .def_prop_ro("retired", &edge::retired)
        .def_prop_ro("message", &edge::message)
        .def("url", &edge::url, nb::arg("name"), nb::arg("default"))
        .def(
            "verify",
            [](edge::Self self, core::typed<"str"> payload,
               core::typed<"str"> signature) -> core::typed<"dict[str, typing.Any] | None"> {
                // Only checks and returns the record: nothing is published or saved, and
                // `last_error` stays as it was. Both arguments accept None, so missing members can
                // be passed on and end in a None result.
                return edge::record_or_none(edge::verify(self, payload, signature));
            },
            nb::arg("payload").none() = nb::none(), nb::arg("signature").none() = nb::none())
        .def("apply", &edge::apply, nb::arg("body").none())
        .def("refresh", &edge::refresh)
        .def("_load", [](edge::Self self) { return edge::record_or_none(edge::load(self)); })
        .def(
            "_save",
            [](edge::Self self, nb::str payload, nb::str signature) {
                // Writes the two texts without verifying them here or putting them in force;
                // `apply` is the path that does both.
                edge::save(self, payload, signature);
            },
            nb::arg("payload"), nb::arg("signature"));
    // Instance attributes are set at run time and have no binding of their own, so their types are
    // listed here. The names with a leading underscore are left out, and a new public attribute in
    // `init_endpoint` needs an entry too.
    core::declare_attributes(m.attr("Endpoint"), {{"app_slug", "str"},
                                                  {"default_api_base", "str"},
                                                  {"central", "str"},
                                                  {"timeout", "float"},
                                                  {"path", "pathlib.Path"},
                                                  {"last_error", "str | None"}});
}
