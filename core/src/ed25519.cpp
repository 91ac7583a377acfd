// core/src/ed25519.cpp: signatures over SHA-256 hex digests.
#include "core/ed25519.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"
#include "init.hpp"

#include <algorithm>

namespace core {
namespace {

// Looked up by init_ed25519.
nb::handle g_sha256;
nb::handle g_from_public_bytes;
nb::handle g_invalid_signature;
nb::handle g_binascii_error;

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

// Must run before the functions below. The handles hold released references, so the looked-up
// objects stay alive for the rest of the process.
void init_ed25519() {
    g_sha256 = import_attr("hashlib", "sha256");
    g_from_public_bytes =
        nb::object(nb::borrow(import_attr("cryptography.hazmat.primitives.asymmetric.ed25519",
                                          "Ed25519PublicKey"))
                       .attr("from_public_bytes"))
            .release();
    g_invalid_signature = import_attr("cryptography.exceptions", "InvalidSignature");
    g_binascii_error = import_attr("binascii", "Error");
}

// `digest` owns the text that `utf8_view` points into, so the characters are copied into the
// result before it goes away.
std::string sha256_hex(nb::handle data) {
    nb::object digest = detail::initialised(g_sha256)(data).attr("hexdigest")();
    return std::string(utf8_view(digest));
}

// Gives nullopt for text that is not strict Base64 or does not decode to exactly 32 bytes; 31 or
// 33 bytes never reach the Python constructor.
std::optional<nb::object> ed25519_public_key(std::string_view key_b64) {
    nb::handle from_bytes = detail::initialised(g_from_public_bytes);
    std::optional<nb::bytes> raw = b64decode_strict(key_b64);
    if (!raw || raw->size() != 32) return std::nullopt;
    return from_bytes(*raw);
}

// Returns normally only when the signature verifies; each failure is a Python exception.
void check_signed_digest(nb::handle key, std::string_view hex_digest,
                         std::string_view signature_b64) {
    detail::initialised(g_invalid_signature);
    if (hex_digest.size() != 64 || !std::all_of(hex_digest.begin(), hex_digest.end(), is_lower_hex))
        raise(PyExc_ValueError, "the signed digest is not the lower-case hex text of a SHA-256");
    std::optional<nb::bytes> raw = b64decode_strict(signature_b64);
    if (!raw) raise(g_binascii_error, "signature is not strict Base64");
    // The signed message is the 64 ASCII characters of the hex text, not the 32 raw digest bytes.
    // That is why upper-case hex is refused above: it would be a different message.
    key.attr("verify")(*raw, nb::bytes(hex_digest.data(), hex_digest.size()));
}

bool verify_signed_digest(nb::handle key, std::string_view hex_digest,
                          std::string_view signature_b64) {
    try {
        check_signed_digest(key, hex_digest, signature_b64);
        return true;
    } catch (nb::python_error& e) {
        // Only a bad signature, bad Base64 or a malformed digest means false. Other errors, such
        // as a TypeError from `verify`, go on to the caller.
        if (!e.matches(g_invalid_signature) && !e.matches(g_binascii_error) &&
            !e.matches(PyExc_ValueError))
            throw;
        return false;
    }
}

} // namespace core
