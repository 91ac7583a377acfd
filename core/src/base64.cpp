// core/src/base64.cpp: strict standard Base64.
#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace core {
namespace {

// Checks text for strict standard Base64 with a table, built at compile time, that maps alphabet
// characters to their values and other bytes to -1.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kTable = make_table();

int value_of(char c) noexcept {
    // The cast keeps bytes above 127 from becoming negative indexes.
    return kTable[static_cast<unsigned char>(c)];
}

} // namespace

bool is_strict_base64(std::string_view text) noexcept {
    if (text.size() % 4 != 0) return false;
    std::size_t pad = 0;
    // "QQ==" has pad 2, so just "QQ" is looked up. An equals sign further forward fails the
    // look-up, and empty text passes.
    if (!text.empty() && text.back() == '=') {
        pad = 1;
        if (text[text.size() - 2] == '=') pad = 2;
    }
    for (std::size_t i = 0; i < text.size() - pad; ++i)
        if (value_of(text[i]) < 0) return false;
    return true;
}

} // namespace core
