// core/text.hpp: small text rules in plain C++ shared by the modules' logic:
// ASCII case, trailing slashes, percent-encoding, the split of a URL and the
// https rule.
#pragma once

#include <string>
#include <string_view>

namespace core {

/// `c` in lower case when it is an ASCII capital letter, else `c` itself.
constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
/// `c` in upper case when it is an ASCII small letter, else `c` itself.
constexpr char ascii_upper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

/// Whether every byte of `text` is ASCII (below 0x80).
bool is_ascii(std::string_view text) noexcept;

/// `text` with its ASCII letters in lower case; every other byte as it is.
std::string ascii_lower(std::string_view text);
/// `text` with its ASCII letters in upper case; every other byte as it is.
std::string ascii_upper(std::string_view text);

/// `text` without its trailing "/" characters ("///" gives "").
std::string_view strip_trailing_slashes(std::string_view text) noexcept;

/// Percent-encodes the bytes of `text`: ASCII letters, digits, "-._~" and
/// the characters of `safe` stay, every other byte becomes "%" and two
/// upper-case hex digits; with `space_plus` a space becomes "+".
std::string percent_encode(std::string_view text, std::string_view safe = {},
                           bool space_plus = false);

/// The components of a URL by the generic syntax (RFC 3986, appendix B), as
/// views into the text that was split.
struct UrlParts {
    std::string_view scheme;
    std::string_view authority;
    std::string_view path;
    std::string_view query;
    std::string_view fragment;
    bool has_authority = false;
    bool has_query = false;
    bool has_fragment = false;
};

/// What counts as a scheme when splitting.
enum class SchemeRule {
    /// Whatever comes before the first ":" when no "/", "?" or "#" comes
    /// first (the regular expression of appendix B).
    generic,
    /// Only a letter followed by letters, digits, "+", "-" and "."
    /// (RFC 3986, section 3.1); anything else is part of the path.
    strict,
};

/// Splits `url` into its five components; never fails.
UrlParts split_url(std::string_view url, SchemeRule rule = SchemeRule::generic) noexcept;

/// Whether the scheme of `url` (the generic split) is "https" in any letter
/// case. Only the scheme is looked at: "https:x" has it, " https://h" and
/// "httpsx://h" do not.
bool has_https_scheme(std::string_view url) noexcept;

/// Whether `url` is an https address that names a host: an https scheme
/// (`has_https_scheme`) followed by "//" and a non-empty authority. The form
/// of an address handed to a browser.
bool is_https_address(std::string_view url) noexcept;

} // namespace core
