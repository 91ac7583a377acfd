// sarnow/logic.cpp: address checks, request address, answers and document rules.
#include "logic.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace sarnow {
namespace {

constexpr auto npos = std::string_view::npos;

bool is_ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
bool is_hex_digit(char c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// White space (as Unicode and Python's str.isspace() know it) and control
/// characters: none of them belongs in an address.
bool is_space_or_control(char32_t cp) noexcept {
    if (cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true; // C0, space, DEL, C1, NBSP
    switch (cp) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

/// Decodes UTF-8 strictly (no overlong forms, no surrogates, nothing above
/// U+10FFFF) and answers false at the first invalid sequence or at the first
/// character that `refuse` rejects.
template <typename Refuse> bool each_code_point(std::string_view s, Refuse refuse) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Plain `char` may be signed; without the cast, bytes from 0x80 up could be negative and
        // pass as ASCII.
        const auto b0 = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t len;
        if (b0 < 0x80) {
            cp = b0;
            // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms.
            len = 1;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            cp = b0 & 0x1F;
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            cp = b0 & 0x0F;
            len = 3;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            cp = b0 & 0x07;
            len = 4;
        } else {
            return false;
        }
        // Catches a sequence cut off by the end of the text before its continuation bytes are
        // read.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 BC starts as 0x03 and becomes (0x03 << 6) |
            // 0x3C = 0xFC.
            cp = (cp << 6) | (b & 0x3F);
        }
        // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, an overlong form, and
        // ED A0 80 to 0xD800, a surrogate.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (refuse(cp)) return false;
        i += len;
    }
    return true;
}

/// One IPv4 address in dotted decimal, without leading zeros.
bool is_ipv4(std::string_view s) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        const auto octet = s.substr(start, dot == npos ? npos : dot - start);
        // An empty octet covers "1..2" and a trailing dot. The limit of three characters also
        // keeps `value` at 999 or less, so it cannot overflow.
        if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0'))
            return false;
        int value = 0;
        for (char c : octet) {
            if (!is_ascii_digit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (dot == npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

/// Colon-separated groups of one to four hex digits; an IPv4 address may end
/// the list when `v4_tail` is set (it counts as two groups).
bool hex_groups(std::string_view s, bool v4_tail, int& count) {
    count = 0;
    // An empty side is valid with zero groups, which lets "::" and "::1" through. For a text
    // without "::" the caller still demands eight groups.
    if (s.empty()) return true;
    std::size_t start = 0;
    while (true) {
        const auto colon = s.find(':', start);
        const auto group = s.substr(start, colon == npos ? npos : colon - start);
        // Only the last group, with no colon after it, may be an IPv4 address.
        if (colon == npos && v4_tail && group.find('.') != npos) {
            if (!is_ipv4(group)) return false;
            count += 2;
            return true;
        }
        // An empty group means a stray single colon, as in ":1" or "1:".
        if (group.empty() || group.size() > 4 ||
            !std::all_of(group.begin(), group.end(), is_hex_digit))
            return false;
        ++count;
        if (colon == npos) return true;
        start = colon + 1;
    }
}

/// "v", hex digits, ".", then at least one character.
bool is_ipvfuture(std::string_view s) {
    if (s.size() < 4 || s[0] != 'v') return false;
    std::size_t i = 1;
    while (i < s.size() && is_hex_digit(s[i]))
        ++i;
    // The shortest match is "v1.x": at least one digit, the dot, and something after it, whose
    // characters are not examined.
    return i > 1 && i + 1 < s.size() && s[i] == '.';
}

} // namespace

bool is_ipv6_literal(std::string_view text) {
    // The zone is cut off before the groups are counted. It must not be empty, so "fe80::1%"
    // fails.
    if (const auto pct = text.find('%'); pct != npos) {
        const auto zone = text.substr(pct + 1);
        if (zone.empty() || zone.find('%') != npos) return false;
        text = text.substr(0, pct);
    }
    const auto gap = text.find("::");
    int left = 0, right = 0;
    if (gap == npos) return hex_groups(text, true, left) && left == 8;
    // Searching from `gap + 1` also finds an overlapping pair, so ":::" is refused as well as
    // "1::2::3".
    if (text.find("::", gap + 1) != npos) return false;
    // IPv4 is allowed only right of the gap, because it must end the whole address. The gap stands
    // for at least one group, hence at most 7 written ones: "1:2:3:4:5:6:7::" passes with 7 + 0,
    // and an eighth group before the gap fails.
    return hex_groups(text.substr(0, gap), false, left) &&
           hex_groups(text.substr(gap + 2), true, right) && left + right <= 7;
}

std::optional<UrlParts> split_url(std::string_view text) {
    // Runs over the whole text first, so the steps below work on valid UTF-8 without blanks.
    if (!each_code_point(text, is_space_or_control)) return std::nullopt;
    const core::UrlParts split = core::split_url(text, core::SchemeRule::strict);
    UrlParts parts;
    parts.scheme = core::ascii_lower(split.scheme);
    if (split.has_authority) {
        const auto authority = split.authority;
        parts.has_authority = true;
        parts.authority = authority;
        // The last "@" ends the user information, so an earlier one cannot be taken for the start
        // of the host.
        const auto at = authority.rfind('@');
        const auto host_port = at == npos ? authority : authority.substr(at + 1);
        // Counted over the whole authority, so brackets inside the user information are refused
        // too.
        const auto opens = std::count(authority.begin(), authority.end(), '[');
        const auto closes = std::count(authority.begin(), authority.end(), ']');
        if (opens || closes) {
            // Brackets only around the whole host, once.
            if (opens != 1 || closes != 1 || host_port.empty() || host_port[0] != '[')
                return std::nullopt;
            const auto rb = host_port.find(']');
            // After the closing bracket there may be nothing or a port: "[::1]:8443" passes,
            // "[::1]x" does not.
            if (rb == npos || (rb + 1 < host_port.size() && host_port[rb + 1] != ':'))
                return std::nullopt;
            const auto literal = host_port.substr(1, rb - 1);
            // "v" is not a hex digit, so this first letter separates the two forms without
            // ambiguity. A capital "V" goes to the IPv6 check and fails there.
            if (!(literal.starts_with('v') ? is_ipvfuture(literal) : is_ipv6_literal(literal)))
                return std::nullopt;
            parts.host = literal;
        } else {
            // Without a colon `find` gives npos and the whole text is the host. For "h:notaport"
            // the host is "h", and the port stays unchecked.
            parts.host = host_port.substr(0, host_port.find(':'));
        }
    }
    parts.path = split.path;
    parts.query = split.query;
    parts.fragment = split.fragment;
    return parts;
}

bool valid_api_base(std::string_view text) {
    const auto parts = split_url(text);
    // User information is looked for in `authority` because `host` has already lost it. A bare "?"
    // leaves the query empty and passes.
    return parts && parts->scheme == "https" && !parts->host.empty() &&
           parts->authority.find('@') == std::string::npos && parts->query.empty();
}

bool address_ok(std::string_view text, Nfkc nfkc) {
    if (!valid_api_base(text)) return false;
    // NFKC leaves ASCII unchanged, so the callback can be skipped.
    if (core::is_ascii(text)) return true;
    const auto parts = split_url(text);
    if (!parts || core::is_ascii(parts->authority)) return true;
    std::string plain;
    // The port's own ":" would otherwise be found in the normal form and refuse a good address.
    // Dropping single bytes cannot split a character, since these ASCII values never occur inside
    // a multi-byte UTF-8 sequence.
    for (char c : parts->authority)
        if (c != '@' && c != ':' && c != '#' && c != '?') plain.push_back(c);
    const std::string normal = nfkc(plain);
    return normal == plain || normal.find_first_of("/?#@:") == std::string::npos;
}

std::string config_request_url(std::string_view central, std::string_view slug) {
    std::string url(central);
    url += "/api/apps/";
    url += core::percent_encode(slug, "/");
    url += "/config/";
    return url;
}

std::optional<std::string> status_error(std::int64_t status) {
    if (status == 404) return std::nullopt;
    return "HTTP " + std::to_string(status);
}

std::optional<Config> check_document(const Document& doc, std::string_view app_slug,
                                     AddressCheck address_ok) {
    // Ties the document to one application: one issued for another slug is refused even when its
    // signature holds.
    if (!doc.app || *doc.app != app_slug) return std::nullopt;
    if (!doc.status || (*doc.status != kStatusActive && *doc.status != kStatusRetired))
        return std::nullopt;
    if (!doc.issued_is_integer) return std::nullopt;
    Config config;
    config.retired = *doc.status == kStatusRetired;
    config.issued_at = doc.issued_at;
    config.has_message = doc.has_message;
    // A retirement needs no address. If the document carries one, it is neither checked nor
    // copied, and `api_base` stays empty.
    if (!config.retired) {
        if (!doc.api_base || !address_ok(*doc.api_base)) return std::nullopt;
        config.api_base = *doc.api_base;
    }
    // This applies to retired documents too. Absent leaves `config.urls` without a value, while an
    // empty object gives an empty map, a difference `changes_service` relies on.
    switch (doc.urls_kind) {
    case Document::Urls::Absent:
        break;
    case Document::Urls::Other:
        return std::nullopt;
    case Document::Urls::Object: {
        std::map<std::string, std::string> urls;
        for (const auto& [name, value] : doc.urls) {
            if (!value || !address_ok(*value)) return std::nullopt;
            // When a name occurs twice in `doc.urls`, the later value wins, although both must
            // pass the check.
            urls[name] = *value;
        }
        config.urls = std::move(urls);
        break;
    }
    }
    return config;
}

std::string effective_api_base(const Config* config, std::string_view default_base) {
    if (config && !config->retired)
        return std::string(core::strip_trailing_slashes(config->api_base));
    return std::string(default_base);
}

MessageSource message_source(const Config* config) noexcept {
    if (config && config->has_message) return MessageSource::Own;
    return is_retired(config) ? MessageSource::Retired : MessageSource::Empty;
}

std::optional<std::string> named_url(const Config* config, std::string_view name) {
    if (!config || config->retired || !config->urls) return std::nullopt;
    const auto it = config->urls->find(std::string(name));
    // The address is tested again on reading, so a Config built without `check_document` yields no
    // value here for an unusable entry, and the caller falls back to its default.
    if (it == config->urls->end() || !valid_api_base(it->second)) return std::nullopt;
    return std::string(core::strip_trailing_slashes(it->second));
}

bool changes_service(const Config* before, const Config& after, std::string_view default_base) {
    // A static object of the same type lets the reference below bind to either side without
    // copying a map.
    static const std::optional<std::map<std::string, std::string>> no_urls;
    const auto& before_urls = before ? before->urls : no_urls;
    return effective_api_base(before, default_base) != effective_api_base(&after, default_base) ||
           is_retired(before) != after.retired || before_urls != after.urls;
}

} // namespace sarnow
