// sarnow/document.cpp: the signed document: its signature, and what the
// rules read of the parsed record.
#include "edge.hpp"

#include "core/ed25519.hpp"
#include "core/pyutil.hpp"

#include <optional>
#include <string>

namespace sarnow::edge {
namespace {

using core::utf8;

/// What the rules read of a parsed document.
Document read_document(nb::handle doc) {
    Document d;
    if (nb::handle v = member(doc, "app"); is_text(v)) d.app = utf8(v);
    if (nb::handle v = member(doc, "status"); is_text(v)) d.status = utf8(v);
    if (nb::handle v = member(doc, "issued_at"); v.is_valid() && PyLong_CheckExact(v.ptr())) {
        // Bounded to 64 bits: a larger integer is refused.
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        d.issued_is_integer = overflow == 0;
        d.issued_at = n;
    }
    if (nb::handle v = member(doc, "api_base"); is_text(v)) d.api_base = utf8(v);
    if (nb::handle v = member(doc, "urls"); !v.is_valid()) {
        d.urls_kind = Document::Urls::Absent;
    } else if (!PyDict_Check(v.ptr())) {
        d.urls_kind = Document::Urls::Other;
    } else {
        d.urls_kind = Document::Urls::Object;
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(v.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                d.urls_kind = Document::Urls::Other;
                break;
            }
            std::optional<std::string> text;
            if (PyUnicode_Check(value)) text = utf8(value);
            d.urls.emplace_back(utf8(key), std::move(text));
        }
    }
    if (nb::handle v = member(doc, "message"); is_text(v))
        d.has_message = PyUnicode_GetLength(v.ptr()) > 0 && !nb::cast<bool>(v.attr("isspace")());
    return d;
}

} // namespace

std::optional<Verified> verify_envelope(nb::handle key, nb::handle app_slug, nb::handle payload,
                                        nb::handle signature) {
    if (!is_text(payload) || !is_text(signature)) return std::nullopt;
    auto data = core::strict_utf8_view(payload);
    auto sig_text = core::strict_utf8_view(signature);
    if (!data || !sig_text) return std::nullopt;
    const std::string digest = core::sha256_hex(nb::bytes(data->data(), data->size()));
    if (!core::verify_signed_digest(key, digest, *sig_text)) return std::nullopt;
    // Only signed text reaches the parser.
    std::optional<nb::object> parsed = core::parse_json(payload);
    if (!parsed || !PyDict_Check(parsed->ptr())) return std::nullopt;
    auto config = check_document(read_document(*parsed), utf8(app_slug), address_ok);
    if (!config) return std::nullopt;
    return Verified{std::move(*parsed), std::move(*config)};
}

std::optional<Verified> verify(nb::handle self, nb::handle payload, nb::handle signature) {
    return verify_envelope(self.attr("_key"), self.attr("app_slug"), payload, signature);
}

} // namespace sarnow::edge
