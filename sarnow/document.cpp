// sarnow/document.cpp: the signed document: its signature, and what the
// rules read of the parsed record.
#include "edge.hpp"

#include "core/ed25519.hpp"
#include "core/pyutil.hpp"

#include <optional>
#include <string>

namespace sarnow::edge {
namespace {

using core::Surrogates;
using core::utf8;

/// The member `key` of `doc` as UTF-8 (lone surrogates passed through), when
/// it is text.
std::optional<std::string> text_member(nb::handle doc, const char* key) {
    nb::handle v = member(doc, key);
    return v.is_valid() ? core::text_of(v, Surrogates::pass) : std::nullopt;
}

/// What the rules read of a parsed document.
Document read_document(nb::handle doc) {
    Document d;
    d.app = text_member(doc, "app");
    d.status = text_member(doc, "status");
    // The exact type check keeps out JSON true and false, since Python's bool is a subclass of
    // int.
    if (nb::handle v = member(doc, "issued_at"); v.is_valid() && PyLong_CheckExact(v.ptr())) {
        // Bounded to 64 bits: a larger integer is refused.
        int overflow = 0;
        // Overflow returns -1 with no exception set, so 2**63 leaves issued_at at -1 and
        // issued_is_integer false; only -1 with a pending error throws.
        const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        d.issued_is_integer = overflow == 0;
        d.issued_at = n;
    }
    d.api_base = text_member(doc, "api_base");
    if (nb::handle v = member(doc, "urls"); !v.is_valid()) {
        d.urls_kind = Document::Urls::Absent;
    } else if (!PyDict_Check(v.ptr())) {
        // A JSON null lands here, not in Absent: the key exists and its value is None.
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
            // A value that isn't text keeps its key with an empty optional, so check_document
            // still sees the entry.
            d.urls.emplace_back(utf8(key), core::text_of(value, Surrogates::pass));
        }
    }
    // The length test is needed because "".isspace() is False in Python; without it an empty
    // message would count as present.
    if (nb::handle v = member(doc, "message"); v.is_valid() && PyUnicode_Check(v.ptr()))
        d.has_message = PyUnicode_GetLength(v.ptr()) > 0 && !nb::cast<bool>(v.attr("isspace")());
    return d;
}

} // namespace

// Each failed step returns no value, and the order matters: signature first, then parsing, then
// the rules on the parsed fields.
std::optional<Verified> verify_envelope(nb::handle key, nb::handle app_slug, nb::handle payload,
                                        nb::handle signature) {
    const std::optional<std::string> data = core::text_of(payload);
    const std::optional<std::string> sig_text = core::text_of(signature);
    if (!data || !sig_text) return std::nullopt;
    // The signature covers the SHA-256 hex digest of the payload's UTF-8 bytes, not the payload
    // itself, so changing even whitespace in the text breaks the match.
    const std::string digest = core::sha256_hex(nb::bytes(data->data(), data->size()));
    if (!core::verify_signed_digest(key, digest, *sig_text)) return std::nullopt;
    // Only signed text reaches the parser.
    std::optional<nb::object> parsed = core::parse_json(payload);
    if (!parsed || !PyDict_Check(parsed->ptr())) return std::nullopt;
    auto config = check_document(read_document(*parsed), utf8(app_slug), address_ok);
    if (!config) return std::nullopt;
    // The config was built from the parsed object beforehand, so moving both out here is the last
    // use of either.
    return Verified{std::move(*parsed), std::move(*config)};
}

// Key and slug are read from self on every call; load() comes through here too, so a cached
// envelope passes the same checks.
std::optional<Verified> verify(nb::handle self, nb::handle payload, nb::handle signature) {
    return verify_envelope(self.attr("_key"), self.attr("app_slug"), payload, signature);
}

} // namespace sarnow::edge
