// URL splitting and the address rules.
//  - The shared split puts the URL back together exactly, by either scheme
//    rule; the strict rule takes only a proper scheme.
//  - The configuration client's split agrees with the strict one on every
//    part whenever it accepts a URL.
//  - What the configuration client accepts holds no white space or control
//    characters, and its host lies inside the authority; an IPv6 host is what
//    the C library's own parser (inet_pton) reads as one.
//  - An accepted API base is https with a host, no user information and no
//    query, and its request target never carries a fragment.
#include "check.hpp"

#include "core/text.hpp"
#include "sarnow/logic.hpp"
#include "tembrel/logic.hpp"

#include <arpa/inet.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace {

bool alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool proper_scheme(std::string_view s) {
    if (s.empty() || !alpha(s[0])) return false;
    for (const char c : s)
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    return true;
}

bool inet6(const std::string& text) {
    unsigned char buf[16];
    return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);

    for (const auto rule : {core::SchemeRule::generic, core::SchemeRule::strict}) {
        const auto parts = core::split_url(url, rule);
        std::string back;
        if (!parts.scheme.empty()) back.append(parts.scheme).append(":");
        if (parts.has_authority) back.append("//").append(parts.authority);
        back.append(parts.path);
        if (parts.has_query) back.append("?").append(parts.query);
        if (parts.has_fragment) back.append("#").append(parts.fragment);
        FUZZ_CHECK(back == url);
        if (rule == core::SchemeRule::strict)
            FUZZ_CHECK(parts.scheme.empty() || proper_scheme(parts.scheme));
    }
    FUZZ_CHECK(tembrel::url_target(url).find('#') == std::string::npos);

    const auto g = core::split_url(url, core::SchemeRule::strict);
    const auto s = sarnow::split_url(url);
    if (s) {
        for (const char c : url)
            FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
        FUZZ_CHECK(s->scheme == core::ascii_lower(g.scheme));
        FUZZ_CHECK(s->has_authority == g.has_authority && s->authority == g.authority);
        FUZZ_CHECK(s->path == g.path && s->query == g.query && s->fragment == g.fragment);
        FUZZ_CHECK(s->authority.find(s->host) != std::string::npos);
        const auto open = s->authority.find('[');
        if (open != std::string::npos && s->host.size() > 0 && s->host[0] != 'v' &&
            s->host.find('%') == std::string::npos)
            FUZZ_CHECK(inet6(s->host));
    }
    // The literal rule on its own, against the C library (zones aside).
    if (url.find('%') == std::string::npos && url.find('\0') == std::string::npos)
        FUZZ_CHECK(sarnow::is_ipv6_literal(url) == inet6(url));

    if (sarnow::valid_api_base(url)) {
        FUZZ_CHECK(s && s->scheme == "https" && !s->host.empty());
        FUZZ_CHECK(s->authority.find('@') == std::string::npos && s->query.empty());
    }
    return 0;
}
