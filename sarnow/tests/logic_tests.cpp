/*
 * Exercises the plain C++ rules directly with literal texts and hand-built documents, so no
 * Python, network or file is needed. The first cases cover address syntax, from whole URLs down to
 * IPv6 literals and the NFKC rule, for which a small counting substitute is passed in. The later
 * ones start from a valid document, alter one member at a time and run it through
 * `check_document`. The resulting Config values then feed the checks on effective answers and on
 * what counts as a change.
 */
#include "logic.hpp"

#include "check.hpp"

#include <string>
#include <string_view>

using namespace sarnow;

TEST_CASE(
    "https addresses with a host are accepted; port, path, fragment and case are not checked") {
    for (std::string_view ok :
         {"https://api.example.com", "https://api.example.com/", "HTTPS://Api.Example.com/v1",
          "https://api.example.com:8443/base/#frag", "https://api.example.com:notaport",
          "https://h/?", "https://[::1]:8443/x", "https://[2001:db8::1]",
          "https://[fe80::1%25eth0]", "https://[v1.x]", "https://[::ffff:192.0.2.1]",
          "https://h/a@b", "https://bücher.example/"})
        CHECK(valid_api_base(ok));
}

TEST_CASE("other schemes, empty hosts, user information and queries are refused") {
    for (std::string_view bad :
         {"http://api.example.com", "ftp://h", "https:api.example.com", "https:///path",
          "https://:443/x", "https://", "https://user@h", "https://user:pw@h/", "https://h?x=1",
          "https://h/p?q#f", "", "api.example.com", "//h/x", "1https://h"})
        CHECK(!valid_api_base(bad));
}

TEST_CASE("white space and control characters anywhere in an address are refused") {
    // The escaped bytes are UTF-8 for U+00A0, U+3000, U+0085 and U+2028, which a test for ASCII
    // blanks alone would miss.
    for (std::string_view bad :
         {" https://h", "https://h ", "https://h\t", "https://h\n.evil", "https://ex ample.com",
          "ht\ttps://h", "https://h/\x7f", "https://h\x01", "https://h/\xc2\xa0",
          "https://h\xe3\x80\x80", "https://h/\xc2\x85", "https://h/\xe2\x80\xa8"})
        CHECK(!valid_api_base(bad));
}

TEST_CASE("addresses that cannot be split are refused, not thrown") {
    for (std::string_view bad :
         {"https://[::1", "https://::1]/", "https://[not-ip]/", "https://[192.0.2.1]/",
          "https://a[::1]b/", "https://[::1]x/", "https://[::1][::2]/",
          "https://[1:2:3:4:5:6:7:8:9]/", "https://[1::2::3]/", "https://[V1.x]/", "https://[v.x]/",
          "https://[fe80::1%]/", "https://[::01.2.3.4]/", "https://h\xed\xa0\x80/",
          "https://h\xff/", "https://h\xc0\xaf/"})
        CHECK(!valid_api_base(bad));
}

TEST_CASE("IPv6 literals follow the address grammar") {
    // The counts sit at the limits: six groups plus an IPv4 tail make 8, and seven groups beside
    // "::" are the most allowed.
    for (std::string_view ok :
         {"::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
          "1:2:3:4:5:6:1.2.3.4", "::1.2.3.4", "fe80::1%eth0"})
        CHECK(is_ipv6_literal(ok));
    for (std::string_view bad :
         {"", ":", ":::", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "12345::", "g::", "1.2.3.4",
          "1.2.3.4::", "::1.2.3", "::256.1.1.1", ":1::", "1:2:3:4:5:6:7:8::"})
        CHECK(!is_ipv6_literal(bad));
}

namespace {

/// A stand-in for NFKC that knows a few compatibility forms (fullwidth "/",
/// "#", ":", "." and "A", the "fi" ligature, "a/c" in one sign) and counts its calls.
int g_normalised = 0;
std::string few_forms(std::string_view text) {
    ++g_normalised;
    const std::pair<std::string_view, std::string_view> forms[] = {
        {"\uff0f", "/"}, {"\uff03", "#"},  {"\uff1a", ":"},  {"\uff0e", "."},
        {"\uff21", "A"}, {"\ufb01", "fi"}, {"\u2100", "a/c"}};
    std::string out(text);
    // The search resumes at the replaced position and still ends, since no replacement contains
    // the form it replaces.
    for (const auto& [from, to] : forms)
        for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at))
            out.replace(at, from.size(), to);
    return out;
}

} // namespace

// Besides the verdict, each row states whether the callback should run, which pins down that ASCII
// authorities and addresses already refused never reach it.
TEST_CASE("an authority must not turn into delimiters under NFKC") {
    struct Case {
        std::string_view address;
        bool ok;
        bool normalised; // the authority needed NFKC
    } cases[] = {
        {"https://api.example.com/v1", true, false},
        {"https://b\u00fccher.example:8443/", true, true}, // unchanged by NFKC
        {"https://h.example/\uff0f?", true, false},        // only the path is not ASCII
        {"https://\ufb01le.example/", true, true},         // changed, no delimiter
        {"https://ex\uff0eample:443/", true, true},        // a fullwidth full stop
        {"https://evil.test\uff0fgood.test", false, true}, // fullwidth "/"
        {"https://good.test\uff03.evil/", false, true},    // fullwidth "#"
        {"https://h\uff1a443/", false, true},              // fullwidth ":"
        {"https://\u2100.example/", false, true},          // one sign, three letters
        {"https://\uff21:1/", true, true},                 // the ":" of the port is kept out
        {"http://\uff0f.example/", false, false},          // not an API base at all
    };
    for (const auto& c : cases) {
        // The counter is global, so it must start from zero for each row.
        g_normalised = 0;
        // The address is put into both texts so that a failed comparison shows which row it was.
        CHECK_EQ(std::string(c.address) + (address_ok(c.address, few_forms) ? " ok" : " refused"),
                 std::string(c.address) + (c.ok ? " ok" : " refused"));
        // Exactly one call is expected, so normalising the same authority twice would fail as
        // well.
        CHECK_EQ(g_normalised, c.normalised ? 1 : 0);
    }
}

// 404 gives no text at all, which `refresh` turns into a cleared `last_error`.
TEST_CASE("an error status is no news for 404 and shown with its code otherwise") {
    CHECK(!status_error(404).has_value());
    CHECK_EQ(*status_error(500), std::string("HTTP 500"));
    CHECK_EQ(*status_error(302), std::string("HTTP 302"));
}

TEST_CASE("the request address keeps safe slug characters and percent-encodes the rest") {
    CHECK_EQ(config_request_url("https://c.example", "my-app_1.0~x"),
             std::string("https://c.example/api/apps/my-app_1.0~x/config/"));
    // The slash inside the slug stays a path separator, while the space becomes %20.
    CHECK_EQ(config_request_url("c:", "team/app one"),
             std::string("c:/api/apps/team/app%20one/config/"));
    // A "%" in the slug is data and becomes %25; it is not taken for an escape already made.
    CHECK_EQ(config_request_url("c:", "a?#%+"), std::string("c:/api/apps/a%3F%23%25%2B/config/"));
    // Encoding works byte by byte, so the two UTF-8 bytes of one letter give two escapes.
    CHECK_EQ(config_request_url("c:", "kopi\xc3\xa9"),
             std::string("c:/api/apps/kopi%C3%A9/config/"));
}

namespace {

// The smallest document that passes while active. Its address ends in "/" so that later cases can
// see the slash being trimmed.
Document active_doc() {
    Document d;
    d.app = "app";
    d.status = "active";
    d.issued_is_integer = true;
    d.issued_at = 5;
    d.api_base = "https://api.example.com/";
    return d;
}

} // namespace

TEST_CASE("document rules: slug, status, integer issued_at") {
    CHECK(check_document(active_doc(), "app").has_value());
    // The document is rebuilt before each new kind of defect, so that a refusal can come only from
    // the member under test.
    auto d = active_doc();
    CHECK(!check_document(d, "other").has_value());
    d.app.reset();
    CHECK(!check_document(d, "app").has_value());
    // Status words are matched exactly, including their case.
    for (std::string status : {"Active", "RETIRED", "", "paused"}) {
        d = active_doc();
        d.status = status;
        CHECK(!check_document(d, "app").has_value());
    }
    d = active_doc();
    d.status.reset();
    CHECK(!check_document(d, "app").has_value());
    d = active_doc();
    d.issued_is_integer = false;
    CHECK(!check_document(d, "app").has_value());
    d = active_doc();
    // A negative value is accepted: `issued_at` only has to be an integer, and its size matters
    // just for ordering.
    d.issued_at = -7;
    CHECK_EQ(check_document(d, "app")->issued_at, std::int64_t(-7));
}

TEST_CASE("api_base is required and checked only while active") {
    auto d = active_doc();
    d.api_base = "http://api.example.com";
    CHECK(!check_document(d, "app").has_value());
    d.api_base.reset();
    CHECK(!check_document(d, "app").has_value());
    // The document still lacks the `api_base` that caused the refusal just above, so the status
    // alone makes the difference.
    d.status = "retired";
    CHECK(check_document(d, "app").has_value());
    // A bad address is ignored once retired, since that branch never looks at it.
    d.api_base = "http://api.example.com";
    auto c = check_document(d, "app");
    CHECK(c && c->retired);
}

TEST_CASE("urls: absent or an object of valid addresses, one bad entry refuses all") {
    auto d = active_doc();
    CHECK(!check_document(d, "app")->urls.has_value());
    d.urls_kind = Document::Urls::Object;
    // The kind is Object but no entries were added, so the result is a present, empty map and not
    // an absent one.
    CHECK(check_document(d, "app")->urls->empty());
    for (int i = 0; i < 10; ++i)
        d.urls.emplace_back("n" + std::to_string(i), "https://s.example/" + std::to_string(i));
    CHECK_EQ(check_document(d, "app")->urls->size(), std::size_t(10));
    // Ten good entries do not rescue the document: the first bad one refuses it whole.
    d.urls.emplace_back("bad", "http://s.example");
    CHECK(!check_document(d, "app").has_value());
    d.urls.back().second.reset(); // a value that is not text
    CHECK(!check_document(d, "app").has_value());
    d = active_doc();
    d.urls_kind = Document::Urls::Other;
    CHECK(!check_document(d, "app").has_value());
    // Retirement lifts the rule for `api_base` only; a `urls` member of the wrong kind is still
    // refused.
    d.status = "retired";
    CHECK(!check_document(d, "app").has_value());
}

TEST_CASE("effective values follow the configuration in force") {
    CHECK_EQ(effective_api_base(nullptr, "https://d"), std::string("https://d"));
    CHECK(!is_retired(nullptr));
    CHECK(message_source(nullptr) == MessageSource::Empty);
    auto d = active_doc();
    d.urls_kind = Document::Urls::Object;
    // Two slashes at the end show that all of them are trimmed, not just one.
    d.urls.emplace_back("web", "https://web.example//");
    auto active = *check_document(d, "app");
    CHECK_EQ(effective_api_base(&active, "https://d"), std::string("https://api.example.com"));
    CHECK_EQ(*named_url(&active, "web"), std::string("https://web.example"));
    CHECK(!named_url(&active, "none").has_value());
    CHECK(message_source(&active) == MessageSource::Empty);
    d.status = "retired";
    auto retired = *check_document(d, "app");
    CHECK_EQ(effective_api_base(&retired, "https://d"), std::string("https://d"));
    // The retired Config still holds the "web" entry; `named_url` withholds it because of the
    // retirement.
    CHECK(!named_url(&retired, "web").has_value());
    CHECK(message_source(&retired) == MessageSource::Retired);
    // Set by hand to show that a document's own message goes before the built-in retirement text.
    retired.has_message = true;
    CHECK(message_source(&retired) == MessageSource::Own);
}

TEST_CASE("a change is a different API base, retirement or set of named addresses") {
    const std::string_view def = "https://d";
    auto first = active_doc();
    // With its slash trimmed this address equals `def`, so differences found below cannot come
    // from the base.
    first.api_base = "https://d/";
    auto same_base = *check_document(first, "app");
    CHECK(!changes_service(nullptr, same_base, def)); // equal to the default, no urls
    first.urls_kind = Document::Urls::Object;
    auto empty_urls = *check_document(first, "app");
    CHECK(changes_service(nullptr, empty_urls, def)); // none differs from an empty mapping
    CHECK(changes_service(&same_base, empty_urls, def));

    auto with_urls = first;
    with_urls.urls = {{"a", "https://a"}, {"b", "https://b"}};
    auto reordered = first;
    // Both lists end up in a sorted map, which is why their order disappears.
    reordered.urls = {{"b", "https://b"}, {"a", "https://a"}};
    auto a = *check_document(with_urls, "app");
    auto b = *check_document(reordered, "app");
    CHECK(!changes_service(&a, b, def)); // order ignored
    // `named_url` would return the same text for both values, yet the raw difference still counts
    // as a change.
    b.urls->at("a") = "https://a/";
    CHECK(changes_service(&a, b, def)); // raw values compared

    auto msg = a;
    msg.has_message = true;
    // Neither a message nor a later issue time is a change of service; this copy also supplies the
    // newer value, 99 against 5, for the last check.
    msg.issued_at = 99;
    CHECK(!changes_service(&a, msg, def));
    auto retired = a;
    retired.retired = true;
    retired.api_base.clear();
    CHECK(changes_service(&a, retired, def));
    // Being newer is strict: a configuration is not newer than itself, so applying the same one
    // twice has no effect.
    CHECK(is_newer(nullptr, a) && !is_newer(&a, a) && is_newer(&a, msg) && !is_newer(&msg, a));
}
