// Strict Base64: accepts exactly what a plain reference decoder accepts under
// the same rules (standard alphabet, whole quartets, only the padding the
// data needs, nothing else anywhere).
#include "check.hpp"

#include "core/base64.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

int symbol(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes quartet by quartet; no value for anything that is not strict.
std::optional<std::string> reference_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        int pad = 0;
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[at + i]);
            if (c == '=') {
                // Padding only at the end of the last quartet, after two data symbols.
                if (!last || i < 2) return std::nullopt;
                ++pad;
                bits <<= 6;
                continue;
            }
            if (pad > 0) return std::nullopt; // data after padding
            const int v = symbol(c);
            if (v < 0) return std::nullopt;
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<char>(bits >> 16));
        if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool strict = core::is_strict_base64(text);
    const auto decoded = reference_decode(text);
    FUZZ_CHECK(strict == decoded.has_value());
    if (decoded) {
        std::size_t pad = 0;
        while (pad < text.size() && text[text.size() - 1 - pad] == '=')
            ++pad;
        FUZZ_CHECK(pad <= 2 && decoded->size() == text.size() / 4 * 3 - pad);
    }
    return 0;
}
