// _corehelpers: the shared Python-side helpers of core, reachable from tests.
#include "core/coro.hpp"
#include "core/ed25519.hpp"
#include "core/errors.hpp"
#include "core/https.hpp"
#include "core/pyutil.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace {

// The explicit length keeps NUL bytes inside the text, and the copy lets a caller pass a view
// whose storage lasts only for the call.
nb::bytes as_bytes(std::string_view s) {
    return nb::bytes(s.data(), s.size());
}

// An empty optional and one that holds None look the same to Python.
nb::object maybe(const std::optional<nb::object>& v) {
    return v ? *v : nb::none();
}

/// The length of the buffer of `object`, read through a view that is still
/// held when `fail` makes the call raise.
std::size_t view_length(nb::handle object, bool fail) {
    core::BufferView view(object);
    // The raise comes after the view is built, so unwinding has to run the view's destructor;
    // raised any earlier, it would leave that path untried.
    if (fail) core::raise(PyExc_ValueError, "failed while the view was held");
    return view.size();
}

} // namespace

NB_MODULE(_corehelpers, m) {
    core::init_runtime(m);
    core::init_ed25519();

    // With .none(), None reaches the helper itself; without it nanobind refuses None before the
    // lambda runs.
    m.def(
        "truthy", [](nb::handle v) { return core::truthy(v); }, nb::arg("value").none());
    m.def("to_str",
          [](nb::bytes b) { return core::to_str(std::string_view(b.c_str(), b.size())); });
    m.def(
        "utf8", [](nb::handle s) { return as_bytes(core::utf8(s)); }, nb::arg("text").none());
    m.def(
        "utf8_view", [](nb::handle s) { return as_bytes(core::utf8_view(s)); },
        nb::arg("text").none());
    m.def(
        "strict_utf8_view",
        [](nb::handle s) -> nb::object {
            // Only a missing view gives None; an empty text that has a view gives b"".
            auto v = core::strict_utf8_view(s);
            return v ? nb::object(as_bytes(*v)) : nb::none();
        },
        nb::arg("text").none());
    m.def(
        "text_of",
        [](nb::handle v, bool pass) -> nb::object {
            // By default the call asks for surrogates to be refused; passing=True selects the
            // other mode.
            auto t = core::text_of(v, pass ? core::Surrogates::pass : core::Surrogates::refuse);
            return t ? nb::object(as_bytes(*t)) : nb::none();
        },
        nb::arg("value").none(), nb::arg("passing") = false);
    m.def("view_length", &view_length, nb::arg("object").none(), nb::arg("fail") = false);
    m.def(
        "parse_json", [](nb::handle d) { return maybe(core::parse_json(d)); },
        nb::arg("document").none());
    m.def(
        "parse_json_utf8", [](nb::handle d) { return maybe(core::parse_json_utf8(d)); },
        nb::arg("data").none());
    m.def("sha256_hex", [](nb::handle d) { return core::sha256_hex(d); });
    m.def("ed25519_public_key",
          [](std::string text) { return maybe(core::ed25519_public_key(text)); });
    // Python gets None from this one whenever it returns, so a refusal can only show as an
    // exception, while verify_signed_digest hands its result back.
    m.def("check_signed_digest", [](nb::handle key, std::string digest, std::string sig) {
        core::check_signed_digest(key, digest, sig);
    });
    m.def("verify_signed_digest", [](nb::handle key, std::string digest, std::string sig) {
        return core::verify_signed_digest(key, digest, sig);
    });
    m.def("https_opener", [](nb::handle context) { return core::https_opener(context); });
    m.def("to_path", [](nb::handle p) { return core::path_str(core::to_path(p)); });
}
