// core/base64.hpp: the strict form of standard Base64 (RFC 4648, section 4).
// Decoding itself is CPython's binascii (see core/pyutil.hpp); this check
// refuses what its strict mode still lets through, such as surplus padding.
#pragma once

#include <string_view>

namespace core {

/// True when `text` is canonical standard Base64: only the 64-character
/// alphabet, a length that is a multiple of four, and exactly the "=" padding
/// the data needs (none, one or two at the very end). White space, the URL-safe
/// alphabet, missing padding and surplus padding ("AAAA=") are all refused.
bool is_strict_base64(std::string_view text) noexcept;

} // namespace core
