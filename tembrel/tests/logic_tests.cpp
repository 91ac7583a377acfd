#include "logic.hpp"

#include "check.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

TEST_CASE("the canonical text joins five fields with exactly four line feeds") {
    // The target holds "%2F" and "&" to show that joining neither decodes nor escapes a field.
    std::string text = tembrel::canonical_text("POST", "/a/b?x=%2F&y", "1700000000",
                                               "00112233445566778899aabbccddeeff", "ab12");
    CHECK_EQ(text,
             std::string("POST\n/a/b?x=%2F&y\n1700000000\n00112233445566778899aabbccddeeff\nab12"));
    CHECK_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    CHECK(text.back() != '\n');
}

TEST_CASE("only the three block codes are known, compared exactly") {
    CHECK(tembrel::is_block_code("update_required"));
    CHECK(tembrel::is_block_code("client_invalid"));
    CHECK(tembrel::is_block_code("service_retired"));
    // Block codes match by plain equality, so a capital letter or a trailing space is enough to
    // miss, unlike the header names below.
    CHECK(!tembrel::is_block_code("Update_required"));
    CHECK(!tembrel::is_block_code("update_required "));
    CHECK(!tembrel::is_block_code(""));
}

TEST_CASE("identity header names are recognised in any letter case, whole") {
    for (const auto* name : {"X-App-Slug", "x-app-sig", "X-APP-NONCE", "x-App-Ts"})
        CHECK(tembrel::is_identity_header(name));
    // One character too many, one too few, a bare prefix and underscores for hyphens all fail:
    // lengths must agree and only letter case is folded.
    for (const auto* name : {"X-App-Sig2", "X-App-Si", "X-App-", "", "Host", "X_App_Sig"})
        CHECK(!tembrel::is_identity_header(name));
}

TEST_CASE("a URL splits by the generic syntax") {
    // The second "?" comes after "#", so it belongs to the fragment and does not extend the query.
    auto p = core::split_url("https://u@h.example:8443/p/a%20b;x?q=1&r=%2F#frag?x");
    CHECK_EQ(p.scheme, std::string_view("https"));
    CHECK_EQ(p.authority, std::string_view("u@h.example:8443"));
    CHECK_EQ(p.path, std::string_view("/p/a%20b;x"));
    CHECK_EQ(p.query, std::string_view("q=1&r=%2F"));
    CHECK_EQ(p.fragment, std::string_view("frag?x"));

    auto rel = core::split_url("/only/path");
    CHECK(rel.scheme.empty());
    CHECK(!rel.has_authority);
    CHECK_EQ(rel.path, std::string_view("/only/path"));
}

TEST_CASE("the request target of a URL keeps path and query as written") {
    struct Row {
        const char* url;
        const char* target;
    };
    const Row rows[] = {
        {"https://h.example", "/"},
        {"https://h.example/", "/"},
        {"https://h.example?", "/"},
        {"https://h.example/a?", "/a"},
        {"https://h.example/a?b=1", "/a?b=1"},
        {"https://h.example?b=1", "/?b=1"},
        {"https://h.example/a#f", "/a"},
        {"https://h.example/a?b=%41#f", "/a?b=%41"},
        {"https://h.example/a//b/../c", "/a//b/../c"},
        {"/rel?x", "/rel?x"},
    };
    for (const Row& row : rows)
        CHECK_EQ(tembrel::url_target(row.url), std::string(row.target));
}

TEST_CASE("a clock re-sync takes the new offset only beyond 120 seconds from the current one") {
    constexpr std::int64_t now = 1'700'000'000;
    struct Row {
        std::int64_t server_time, current;
        std::optional<std::int64_t> offset;
    };
    const Row rows[] = {
        {now + 121, 0, 121},
        {now - 121, 0, -121},
        {now + 120, 0, std::nullopt}, // exactly 120 seconds keeps the offset
        {now - 120, 0, std::nullopt},
        {now, 0, std::nullopt},
        {now + 350, 300, std::nullopt}, // measured from the current offset, not from zero
        {now + 421, 300, 421},          // the new offset itself, not the difference
        {now + 179, 300, 179},
        {now + 180, 300, std::nullopt},
        {now - 5000, -5000, std::nullopt}, // the same answer again after a re-sync
        {-1, 0, -1 - now},                 // a service clock before 1970
        {0, -now, std::nullopt},
    };
    for (const Row& row : rows)
        CHECK(tembrel::resynced_offset(row.server_time, now, row.current) == row.offset);
}
