// URL splitting and the address rules.
//  - The generic split (request signer) puts the URL back together exactly.
//  - The configuration client's split agrees with it on every part whenever
//    it accepts a URL whose scheme is a proper scheme (or that has none).
//  - What the configuration client accepts holds no white space or control
//    characters, and its host lies inside the authority; an IPv6 host is what
//    the C library's own parser (inet_pton) reads as one.
//  - An accepted API base is https with a host, no user information and no
//    query, and its request target never carries a fragment.
#include "check.hpp"

#include "sarnow/logic.hpp"
#include "tembrel/logic.hpp"

#include <arpa/inet.h>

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

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool inet6(const std::string& text) {
    unsigned char buf[16];
    return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);

    const auto g = tembrel::split_url(url);
    std::string back;
    if (!g.scheme.empty()) back.append(g.scheme).append(":");
    if (g.has_authority) back.append("//").append(g.authority);
    back.append(g.path);
    if (g.has_query) back.append("?").append(g.query);
    if (g.has_fragment) back.append("#").append(g.fragment);
    FUZZ_CHECK(back == url);
    FUZZ_CHECK(tembrel::url_target(url).find('#') == std::string::npos);

    const auto s = sarnow::split_url(url);
    if (s) {
        for (const char c : url)
            FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
        if (g.scheme.empty() || proper_scheme(g.scheme)) {
            FUZZ_CHECK(s->scheme == lower(g.scheme));
            FUZZ_CHECK(s->has_authority == g.has_authority && s->authority == g.authority);
            FUZZ_CHECK(s->path == g.path && s->query == g.query && s->fragment == g.fragment);
        }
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
