/*
 * Feeds core::is_strict_base64 one list of strings it must accept, the empty one included, and one
 * it must refuse.
 */
#include "core/base64.hpp"

#include "check.hpp"

#include <string_view>

TEST_CASE("canonical standard Base64 is accepted") {
    for (std::string_view ok : {"", "AA==", "AAA=", "AAAA", "+/+/", "YWJjZA==", "YWJj"})
        CHECK(core::is_strict_base64(ok));
}

TEST_CASE("white space, other alphabets and wrong padding are refused") {
    // Length alone does not settle it: "AA=A" and "=AAA" have four characters but misplace the
    // padding.
    for (std::string_view bad : {"AAAA=", "AAAA==", "AA=", "A===", "====", "AA=A", "A=AA", "AAA",
                                 "AA AA", "AAAA\n", " AAAA", "AA-_", "AA\0A", "=AAA", "YWJjZA="})
        CHECK(!core::is_strict_base64(bad));
}
