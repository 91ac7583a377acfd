// core/ed25519.hpp: the one signature rule of the service. What the service
// signs with Ed25519 is the lower-case hexadecimal text of a SHA-256 digest;
// keys and signatures travel as strict standard Base64 (core/base64.hpp).
//
// The module that verifies calls `core::init_ed25519()` at init, after
// `core::init_runtime()`; it imports `cryptography`'s Ed25519 support.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

namespace core {
namespace nb = nanobind;

/// Looks up the Ed25519 key type and InvalidSignature; call at module init.
void init_ed25519();

/// The lower-case hex text of the SHA-256 of a bytes-like object.
std::string sha256_hex(nb::handle data);

/// The Ed25519 public key (`Ed25519PublicKey`) whose raw 32 bytes are the
/// strict Base64 text `key_b64`; no value for any other text.
std::optional<nb::object> ed25519_public_key(std::string_view key_b64);

/// Checks that `signature_b64` is the strict Base64 text of an Ed25519
/// signature made with `key` over the text `hex_digest`, which must be 64
/// lower-case hex digits. Raises ValueError for another digest text,
/// `binascii.Error` for a signature that is not strict Base64 and
/// `InvalidSignature` for one that does not hold.
void check_signed_digest(nb::handle key, std::string_view hex_digest,
                         std::string_view signature_b64);

/// `check_signed_digest` as a truth value: false where it would raise one of
/// its three errors; any other error of the key propagates.
bool verify_signed_digest(nb::handle key, std::string_view hex_digest,
                          std::string_view signature_b64);

} // namespace core
