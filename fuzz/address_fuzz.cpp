// The configuration's address rule with NFKC, against a model of NFKC that
// maps code points one by one (fullwidth and small forms of ASCII, a few signs
// and ligatures that decompose into several letters).
//  - Whatever it accepts is a valid API base.
//  - An accepted address keeps its parts once normalised: the normal form of
//    the whole address splits with the normal form of its authority as its
//    authority, which holds no user information and no ":" that the
//    authority did not hold (no new port).
//  - NFKC is asked only for an authority that is not ASCII; an authority that
//    it leaves unchanged is never refused.
#include "check.hpp"

#include "core/text.hpp"
#include "sarnow/logic.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

int g_asked = 0;

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

/// The model's normal form of one code point.
std::string normal_of(char32_t cp) {
    std::string out;
    if (cp >= 0xFF01 && cp <= 0xFF5E) { // fullwidth ASCII
        out.push_back(static_cast<char>(cp - 0xFF01 + 0x21));
        return out;
    }
    switch (cp) {
    case 0xFE52:
        return ".";
    case 0xFE55:
        return ":";
    case 0xFE56:
        return "?";
    case 0xFE5F:
        return "#";
    case 0xFE6B:
        return "@";
    case 0x2024:
        return ".";
    case 0x2100:
        return "a/c";
    case 0x2101:
        return "a/s";
    case 0x2105:
        return "c/o";
    case 0xFB01:
        return "fi";
    case 0x00BD:
        return "1\u20442"; // with the fraction slash, no delimiter
    default:
        append_utf8(out, cp);
        return out;
    }
}

/// The model of NFKC over UTF-8; bytes that are no UTF-8 stay as they are.
std::string model(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        const std::size_t len = b0 < 0x80    ? 1
                                : b0 >= 0xF0 ? 4
                                : b0 >= 0xE0 ? 3
                                : b0 >= 0xC0 ? 2
                                             : 1;
        if (len == 1 || i + len > text.size()) {
            out.push_back(text[i++]);
            continue;
        }
        char32_t cp = b0 & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out += normal_of(cp);
        i += len;
    }
    return out;
}

std::string asked_model(std::string_view text) {
    ++g_asked;
    return model(text);
}

bool ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    g_asked = 0;
    const bool ok = sarnow::address_ok(url, asked_model);
    const bool base = sarnow::valid_api_base(url);
    FUZZ_CHECK(!ok || base);
    if (!base) {
        FUZZ_CHECK(g_asked == 0);
        return 0;
    }
    const auto parts = sarnow::split_url(url);
    FUZZ_CHECK(parts.has_value());
    FUZZ_CHECK(g_asked == (ascii(parts->authority) ? 0 : 1));
    if (model(parts->authority) == parts->authority) FUZZ_CHECK(ok);
    if (ok) {
        const std::string normal = model(url);
        const auto again = core::split_url(normal, core::SchemeRule::strict);
        FUZZ_CHECK(again.has_authority && again.authority == model(parts->authority));
        FUZZ_CHECK(again.authority.find('@') == std::string_view::npos);
        FUZZ_CHECK(std::count(again.authority.begin(), again.authority.end(), ':') ==
                   std::count(parts->authority.begin(), parts->authority.end(), ':'));
    }
    return 0;
}
