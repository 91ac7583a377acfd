// core/src/text.cpp: ASCII case, slashes, percent-encoding, URL splitting and
// the https rule.
#include "core/text.hpp"

#include <algorithm>

namespace core {
namespace {

constexpr bool is_alpha(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// A scheme starts with a letter and goes on with letters, digits, '+', '-' or '.', so "a1+b"
// passes while "1a" and "" fail. The empty test has to stand before s[0], which is undefined on an
// empty view.
bool is_strict_scheme(std::string_view s) noexcept {
    if (s.empty() || !is_alpha(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    });
}

} // namespace

bool is_ascii(std::string_view text) noexcept {
    // The cast matters where char is signed: byte 0xC3 would be negative there and pass as less
    // than 0x80. Empty text counts as ASCII.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_upper(c);
    return out;
}

std::string_view strip_trailing_slashes(std::string_view text) noexcept {
    // back() is undefined on an empty view, so emptiness is tested first; "a//" becomes "a" and
    // "//" becomes "".
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

// Works byte by byte, so a UTF-8 letter such as C3 A9 becomes "%C3%A9". `safe` is asked before
// space_plus: a space listed there stays a space.
std::string percent_encode(std::string_view text, std::string_view safe, bool space_plus) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // NUL is excluded from `safe`, so it comes out as "%00" even when listed there.
        if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
            (c != '\0' && safe.find(c) != std::string_view::npos)) {
            out.push_back(c);
        } else if (c == ' ' && space_plus) {
            out.push_back('+');
        } else {
            // Unsigned, because a negative char would index outside hex. Byte 0x2F gives hex[2]
            // and hex[15], hence "%2F".
            const auto b = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        }
    }
    return out;
}

// The parts are views into url, so its text must outlive them. The has_ flags tell a part that is
// present but empty from one that is absent: "a?" has a query, "a" has none.
UrlParts split_url(std::string_view url, SchemeRule rule) noexcept {
    // ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
    UrlParts parts;
    std::string_view rest = url;

    // Only a colon that comes before '/', '?' and '#' can end a scheme, so "/a:b" has none; in
    // ":x" the colon stays in the path. "1a:b" has the scheme "1a" under the generic rule, and is
    // all path otherwise.
    const std::size_t colon = rest.find_first_of(":/?#");
    if (colon != std::string_view::npos && colon > 0 && rest[colon] == ':' &&
        (rule == SchemeRule::generic || is_strict_scheme(rest.substr(0, colon)))) {
        parts.scheme = rest.substr(0, colon);
        rest.remove_prefix(colon + 1);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // With no delimiter find_first_of returns npos, which min cuts down to the length left.
        const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
        parts.authority = rest.substr(0, end);
        parts.has_authority = true;
        rest.remove_prefix(end);
    }
    const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
    parts.path = rest.substr(0, path_end);
    rest.remove_prefix(path_end);
    if (rest.starts_with('?')) {
        rest.remove_prefix(1);
        const std::size_t end = std::min(rest.find('#'), rest.size());
        parts.query = rest.substr(0, end);
        parts.has_query = true;
        rest.remove_prefix(end);
    }
    // Path and query both stop at '#', so what is left is empty or starts with one. Later '#'
    // characters belong to the fragment.
    if (rest.starts_with('#')) {
        parts.fragment = rest.substr(1);
        parts.has_fragment = true;
    }
    return parts;
}

bool has_https_scheme(std::string_view url) noexcept {
    static constexpr std::string_view https = "https";
    const std::string_view scheme = split_url(url).scheme;
    // The four-iterator form compares lengths too, so "http" and "httpsx" both fail, while "HTTPS"
    // passes.
    return std::equal(scheme.begin(), scheme.end(), https.begin(), https.end(),
                      [](char c, char lower) { return ascii_lower(c) == lower; });
}

bool is_https_address(std::string_view url) noexcept {
    const UrlParts parts = split_url(url);
    return has_https_scheme(url) && parts.has_authority && !parts.authority.empty();
}

} // namespace core
