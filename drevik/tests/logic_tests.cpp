/*
 * Checks the exclusive-or of two tables against worked bytes, its repeatability, and the clearing
 * of buffers both by a direct call and by a scope guard during stack unwinding.
 */
#include "logic.hpp"

#include "check.hpp"

#include <algorithm>
#include <array>

TEST_CASE("the key is the byte-wise exclusive-or of the two tables") {
    static const volatile unsigned char first[4] = {0x01, 0xff, 0x80, 0x5a};
    static const volatile unsigned char second[4] = {0x01, 0x0f, 0x7f, 0xa5};
    // No expected byte is 9, so an element left unwritten fails its check.
    unsigned char out[4] = {9, 9, 9, 9};
    drevik::assemble(first, second, 4, out);
    CHECK_EQ(out[0], 0x00);
    CHECK_EQ(out[1], 0xf0);
    CHECK_EQ(out[2], 0xff);
    CHECK_EQ(out[3], 0xff);
}

TEST_CASE("assembling twice gives the same bytes") {
    static const volatile unsigned char first[drevik::kKeySize] = {3, 1, 4, 1, 5, 9, 2, 6};
    static const volatile unsigned char second[drevik::kKeySize] = {2, 7, 1, 8, 2, 8, 1, 8};
    std::array<unsigned char, drevik::kKeySize> a{}, b{};
    drevik::assemble(first, second, a.size(), a.data());
    drevik::assemble(first, second, b.size(), b.data());
    CHECK(a == b);
    // 3 ^ 2 = 1. Both arrays start zeroed, so the comparison above would also hold if nothing had
    // been written.
    CHECK_EQ(a[0], 1);
}

TEST_CASE("a wiped buffer holds only zeros, also after an early exit") {
    unsigned char buffer[drevik::kKeySize];
    std::fill(std::begin(buffer), std::end(buffer), static_cast<unsigned char>(0xaa));
    drevik::wipe(buffer, sizeof buffer);
    CHECK(
        std::all_of(std::begin(buffer), std::end(buffer), [](unsigned char c) { return c == 0; }));

    unsigned char scoped[drevik::kKeySize];
    std::fill(std::begin(scoped), std::end(scoped), static_cast<unsigned char>(0x55));
    try {
        // The guard lives inside the try block, so unwinding runs its destructor before the
        // handler; the buffer outlives it and can be inspected.
        drevik::WipeOnExit<drevik::kKeySize> guard{scoped};
        throw 1;
    } catch (int) {
    }
    CHECK(
        std::all_of(std::begin(scoped), std::end(scoped), [](unsigned char c) { return c == 0; }));
}
