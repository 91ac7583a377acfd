/*
 * Checks the text helpers of core on fixed inputs: ASCII case and ASCII tests, trimming of
 * slashes, percent-encoding, and the splitting and classing of URLs. Each test stands alone and
 * shares no state, and several walk a table of inputs and expected results. Many inputs sit right
 * at a boundary, such as the characters next to the letter ranges, the bytes 0x7f and 0x80, or a
 * component that is present but empty. Text with a NUL inside is passed with an explicit length.
 */
#include "core/text.hpp"

#include "check.hpp"

#include <string>
#include <string_view>

using core::SchemeRule;

TEST_CASE("ASCII case changes only ASCII letters") {
    // The bytes of a non-ASCII letter pass through unchanged, whatever its case.
    CHECK_EQ(core::ascii_lower("HTTPS://Host/ÄÖ-Z"), std::string("https://host/ÄÖ-z"));
    CHECK_EQ(core::ascii_upper("flet_x\xc3\xa4@["), std::string("FLET_X\xc3\xa4@["));
    // '@' and '[' are the neighbours of 'A' and 'Z', and '`' and '{' those of 'a' and 'z'. A range
    // check that is off by one would change one of them.
    CHECK_EQ(core::ascii_lower('@'), '@');
    CHECK_EQ(core::ascii_lower('['), '[');
    CHECK_EQ(core::ascii_upper('`'), '`');
    CHECK_EQ(core::ascii_upper('{'), '{');
}

TEST_CASE("a text is ASCII when no byte is 0x80 or above") {
    CHECK(core::is_ascii(""));
    // The length of 4 keeps the NUL and what follows it in the view; without it the view would end
    // after "a". 0x7f is the highest byte that still counts as ASCII.
    CHECK(core::is_ascii(std::string_view("a\0\x7f~", 4)));
    CHECK(!core::is_ascii("caf\xc3\xa9"));
    CHECK(!core::is_ascii("\x80"));
    CHECK(!core::is_ascii("abc\xff"));
}

TEST_CASE("trailing slashes are removed, inner ones kept") {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://h/v1", "https://h/v1"},
        {"https://h/v1/", "https://h/v1"},
        {"https://h///", "https://h"},
        {"https://h//v1", "https://h//v1"},
        {"///", ""},
        {"", ""},
    };
    for (auto [in, out] : cases)
        CHECK_EQ(core::strip_trailing_slashes(in), out);
}

TEST_CASE("percent-encoding keeps the unreserved and the safe characters") {
    CHECK_EQ(core::percent_encode("aZ09-._~"), std::string("aZ09-._~"));
    CHECK_EQ(core::percent_encode("a/b c+&=?#%"), std::string("a%2Fb%20c%2B%26%3D%3F%23%25"));
    // The second argument adds characters to keep, here the slash, which the line above encodes as
    // %2F.
    CHECK_EQ(core::percent_encode("a/b c", "/"), std::string("a/b%20c"));
    // With the third argument set, a space becomes "+", while a real plus still becomes %2B, so
    // the two stay distinct.
    CHECK_EQ(core::percent_encode("a b+c", {}, true), std::string("a+b%2Bc"));
    // Every byte of a multi-byte character, upper-case hex; NUL is never safe.
    CHECK_EQ(core::percent_encode("\xc3\xa9\xff"), std::string("%C3%A9%FF"));
    CHECK_EQ(core::percent_encode(std::string_view("a\0b", 3), std::string_view("\0", 1)),
             std::string("a%00b"));
}

TEST_CASE("a URL splits into its five components") {
    // The delimiters belong to no component, except that the path keeps its leading slash. The
    // scheme keeps its case, and a "?" after the "#" is part of the fragment.
    auto p = core::split_url("HTTPS://user@h:8/a/b?q=1&r#frag?x");
    CHECK_EQ(p.scheme, std::string_view("HTTPS"));
    CHECK(p.has_authority);
    CHECK_EQ(p.authority, std::string_view("user@h:8"));
    CHECK_EQ(p.path, std::string_view("/a/b"));
    CHECK(p.has_query);
    CHECK_EQ(p.query, std::string_view("q=1&r"));
    CHECK(p.has_fragment);
    CHECK_EQ(p.fragment, std::string_view("frag?x"));

    // Empty components are told apart from absent ones.
    auto e = core::split_url("https://?#");
    CHECK(e.has_authority && e.has_query && e.has_fragment);
    CHECK(e.authority.empty() && e.path.empty() && e.query.empty() && e.fragment.empty());
    auto none = core::split_url("/only/path");
    CHECK(!none.has_authority && !none.has_query && !none.has_fragment);
    CHECK_EQ(none.path, std::string_view("/only/path"));
    CHECK(core::split_url("").path.empty());
}

TEST_CASE("the strict scheme rule leaves a malformed scheme in the path") {
    struct Case {
        std::string_view url;
        std::string_view generic_scheme, strict_scheme, strict_path;
    };
    // The generic rule takes "1a" and "a_b" as schemes. The strict one refuses a leading digit and
    // an underscore, and then the whole text stays in the path, colon included. In "a/b:c" the
    // slash comes before the colon, so neither rule finds a scheme.
    const Case cases[] = {
        {"1a://h/p", "1a", "", "1a://h/p"},
        {"a_b:x", "a_b", "", "a_b:x"},
        {"a+b.c-d:x", "a+b.c-d", "a+b.c-d", "x"},
        {":x", "", "", ":x"},
        {"a/b:c", "", "", "a/b:c"},
    };
    for (const auto& c : cases) {
        CHECK_EQ(core::split_url(c.url).scheme, c.generic_scheme);
        auto s = core::split_url(c.url, SchemeRule::strict);
        CHECK_EQ(s.scheme, c.strict_scheme);
        CHECK_EQ(s.path, c.strict_path);
    }
}

TEST_CASE("https is a scheme, and an https address also names a host") {
    struct Case {
        std::string_view url;
        bool scheme, address;
    };
    const Case cases[] = {
        {"https://lumaroo.id/unduh", true, true},
        {"HTTPS://lumaroo.id", true, true},
        {"hTtPs://h:8443?x#y", true, true},
        {"https:x", true, false},
        {"https://", true, false},
        {"https:///path", true, false},
        {"https:", true, false},
        {"http://lumaroo.id", false, false},
        {"httpsx://a", false, false},
        {"http:s://a", false, false},
        {" https://lumaroo.id", false, false},
        {"x.example/https://", false, false},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        CHECK_EQ(core::has_https_scheme(c.url), c.scheme);
        CHECK_EQ(core::is_https_address(c.url), c.address);
    }
}
