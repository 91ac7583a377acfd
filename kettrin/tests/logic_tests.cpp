/*
 * Checks the pure rules behind the session without Python or a network: trimming the API base,
 * deciding on renewal, accepting a path and placing the Authorization header. Most cases sit on a
 * boundary, where a small change of the rule would show.
 */
#include "check.hpp"
#include "logic.hpp"

#include "core/text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace kettrin;
using core::strip_trailing_slashes; // the API base is kept without them

TEST_CASE("every trailing slash of the API base is removed, nothing else") {
    CHECK_EQ(strip_trailing_slashes("https://api.example/v1"),
             std::string("https://api.example/v1"));
    CHECK_EQ(strip_trailing_slashes("https://api.example/v1/"),
             std::string("https://api.example/v1"));
    CHECK_EQ(strip_trailing_slashes("https://api.example/v1//"),
             std::string("https://api.example/v1"));
    // Only the end is trimmed; a double slash inside the text stays.
    CHECK_EQ(strip_trailing_slashes("https://api.example//v1"),
             std::string("https://api.example//v1"));
    // Text made of slashes alone shrinks to nothing rather than keeping one.
    CHECK_EQ(strip_trailing_slashes("///"), std::string(""));
    CHECK_EQ(strip_trailing_slashes(""), std::string(""));
}

TEST_CASE("a token is renewed when 60 seconds or less remain") {
    // 61 seconds remain, just outside the margin; the next line, with exactly 60, is inside it.
    CHECK(!needs_renewal(1061.0, 1000.0));
    CHECK(needs_renewal(1060.0, 1000.0));
    CHECK(needs_renewal(1000.0, 1000.0));
    CHECK(needs_renewal(990.0, 1000.0)); // already expired
    CHECK(needs_renewal(0.0, 5.0));      // never signed in
    // Fractions count: 60.5 seconds left is still enough, so the difference must not be truncated
    // to whole seconds.
    CHECK(!needs_renewal(1060.5, 1000.0));
    CHECK(needs_renewal(1059.999, 1000.0));
}

TEST_CASE("only a path that begins with a slash may follow the API base") {
    CHECK(is_api_path("/"));
    CHECK(is_api_path("/merchant/devices"));
    CHECK(is_api_path("//other.host/x")); // still a path under the same authority
    CHECK(!is_api_path(""));
    CHECK(!is_api_path("@other.host/x"));
    CHECK(!is_api_path("merchant"));
    // Would change the port of a base that ends in its host name.
    CHECK(!is_api_path(":8443/x"));
    // Would extend the host name itself, giving "api.example.evil.example".
    CHECK(!is_api_path(".evil.example/x"));
    CHECK(!is_api_path("?q=1"));
    CHECK(!is_api_path("#frag"));
    CHECK(!is_api_path("\\x"));
}

TEST_CASE("the authorization header is recognised in any letter case only") {
    CHECK(is_authorization_header("Authorization"));
    CHECK(is_authorization_header("authorization"));
    CHECK(is_authorization_header("AUTHORIZATION"));
    CHECK(is_authorization_header("aUtHoRiZaTiOn"));
    // The match is on the whole name, so a trailing space or a prefix makes it a different header.
    CHECK(!is_authorization_header("Authorization "));
    CHECK(!is_authorization_header("Proxy-Authorization"));
    CHECK(!is_authorization_header("Authorisation"));
    CHECK(!is_authorization_header(""));
    // The explicit length 14 keeps the NUL and the "n" after it; without it the string would end
    // at "Authorizatio".
    CHECK(!is_authorization_header(std::string("Authorizatio\0n", 14)));
}

TEST_CASE("the caller's headers get exactly one Authorization entry, in the first one's place") {
    using Entry = BearerPlacement::Entry;
    using Name = std::optional<std::string_view>;
    // `fates` holds one result per name, in order; `appended` tells whether the bearer entry must
    // still be added after the last name.
    struct Row {
        std::vector<Name> names;
        std::vector<Entry> fates;
        bool appended;
    };
    // In the fourth row "AUTHORIZATION" takes the bearer, "Accept" stays and the later
    // "Authorization" is dropped. A name that is neither text nor bytes arrives as `nullopt` and
    // is kept.
    const Row rows[] = {
        {{}, {}, true},
        {{"Accept", "X-Trace"}, {Entry::keep, Entry::keep}, true},
        {{"Accept", "authorization", "X-Trace"}, {Entry::keep, Entry::bearer, Entry::keep}, false},
        {{"AUTHORIZATION", "Accept", "Authorization"},
         {Entry::bearer, Entry::keep, Entry::drop},
         false},
        {{"authorization", "Authorization", "aUTHORIZATION"},
         {Entry::bearer, Entry::drop, Entry::drop},
         false},
        {{std::nullopt, "Proxy-Authorization"}, {Entry::keep, Entry::keep}, true},
    };
    for (const Row& row : rows) {
        // A new placement for each row, since it remembers whether the bearer has been placed.
        BearerPlacement placement;
        std::vector<Entry> fates;
        for (const Name& name : row.names)
            fates.push_back(placement.next(name));
        CHECK(fates == row.fates);
        CHECK_EQ(placement.missing(), row.appended);
    }
}
