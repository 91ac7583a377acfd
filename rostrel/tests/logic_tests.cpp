// Native tests of the update engine's pure rules.
#include "logic.hpp"

#include "core/text.hpp"

#include "check.hpp"

#include <string>
#include <string_view>
#include <vector>

using namespace rostrel;

namespace {
// Components are given as text, so a test can use numbers with more digits than a built-in integer
// holds.
Version V(std::initializer_list<const char*> parts) {
    Version v;
    for (const char* p : parts)
        v.emplace_back(p);
    return v;
}
} // namespace

TEST_CASE("version texts parse with prefixes, suffixes, spaces and underscores") {
    struct Row {
        const char* text;
        Version want;
    };
    // Every leading "v" is dropped and the text ends at the first "-" or "+". Spaces around a dot
    // and single underscores between digits vanish, and leading zeros go: "01.002" gives 1 and 2,
    // while "0.00" keeps one zero in each component.
    const Row rows[] = {
        {"v1.2.3", V({"1", "2", "3"})},
        {"vv1.2", V({"1", "2"})},
        {"1.2.3-beta.1", V({"1", "2", "3"})},
        {"1.2.3+build.7", V({"1", "2", "3"})},
        {"1.2.3+meta-x", V({"1", "2", "3"})},
        {"1.2-rc+b.x", V({"1", "2"})},
        {"1 . 2", V({"1", "2"})},
        {"1_0.2", V({"10", "2"})},
        {"01.002", V({"1", "2"})},
        {"0.00", V({"0", "0"})},
        {"123456789012345678901234567890.1", V({"123456789012345678901234567890", "1"})},
    };
    for (const Row& r : rows)
        CHECK(parse_version(r.text) == r.want);
}

TEST_CASE("unparsable version texts give the empty form") {
    // The prefix is case-sensitive, so "V1.2" fails where "v1.2" parses. An underscore must stand
    // alone between digits, a space inside a number is refused, and digits outside ASCII do not
    // count as digits.
    for (std::string_view bad : {"V1.2", "1.2.x", "1..2", "1.2.", "", "v", "1__0", "1_", "_1", "+1",
                                 "1.-2", "١.٢", "1.2 3", "0x10"})
        CHECK(parse_version(bad).empty());
}

TEST_CASE("newer pads with zeros and never ranks an unparsable side") {
    // The shorter side is padded, so this compares 1.2.1 with 1.2.0; the two lines after it
    // compare equal forms and give false in both directions.
    CHECK(newer("1.2.1", "1.2"));
    CHECK(!newer("1.2.0", "1.2"));
    CHECK(!newer("1.2", "1.2.0"));
    // Components compare as numbers: as text, "10" would sort below "9".
    CHECK(newer("1.10", "1.9"));
    CHECK(!newer("1.0", "1.0"));
    // False in both directions means "not comparable" here, so a caller cannot conclude from
    // !newer(a, b) that b is at least as high.
    CHECK(!newer("1.0", "x"));
    CHECK(!newer("x", "1.0"));
    // The suffix is gone after parsing, so a beta and its release are equal and neither replaces
    // the other.
    CHECK(!newer("1.2.3-beta", "1.2.3"));
    CHECK(!newer("1.2.3", "1.2.3-beta"));
    // The first components differ only in their last digit. If they were rounded to a double they
    // would come out equal, and the second components, 0 against 9, would then give the opposite
    // answer.
    CHECK(newer("99999999999999999999999.0", "99999999999999999999998.9"));
    CHECK(!newer("18446744073709551616", "18446744073709551617"));
}

TEST_CASE("the installed order ranks a longer form above its prefix") {
    // Unlike newer, this order does not pad with zeros: 1.2 stands below 1.2.0, so the two forms
    // are not interchangeable when installed versions are ranked.
    CHECK(installed_less(V({"1", "2"}), V({"1", "2", "0"})));
    CHECK(!installed_less(V({"1", "2", "0"}), V({"1", "2"})));
    CHECK(installed_less(V({"1", "9"}), V({"1", "10"})));
    // Among equal forms the earliest listed wins.
    CHECK_EQ(*choose_highest({V({"1", "3"}), V({"1", "3", "0"}), V({"1", "2"})}), 1u);
    CHECK_EQ(*choose_highest({V({"1", "3", "0"}), V({"1", "3", "0"})}), 0u);
    // With no versions there is no index to give, so the result has to be tested before it is
    // dereferenced.
    CHECK(!choose_highest({}).has_value());
}

TEST_CASE("member names are rejected by each extraction rule") {
    struct Row {
        const char* name;
        bool dir;
        std::uint32_t attr;
    };
    // The attribute's upper 16 bits hold the Unix mode, and type 0120000 is a symbolic link.
    // Marker names are judged after "./" and a trailing slash are dropped, so "./.booting" and
    // ".bundle.zip/" are refused like the bare names.
    const Row bad[] = {
        {"/etc/x", false, 0},
        {"a/../b", false, 0},
        {"..", true, 0},
        {"a\\b", false, 0},
        {"", false, 0},
        {"./", true, 0},
        {".verified", false, 0},
        {".bad/x", false, 0},
        {"./.booting", false, 0},
        {".bundle.zip/", true, 0},
        {"link", false, 0120777u << 16},
    };
    for (const Row& r : bad)
        CHECK(!check_member(r.name, r.dir, r.attr, false).safe);
}

TEST_CASE("member names that pass are written in normal form") {
    // Marker names are reserved at the top level only, so the same name inside a folder passes.
    MemberVerdict a = check_member("a/.verified", false, 0100644u << 16, false);
    CHECK(a.safe);
    CHECK(a.parts == (std::vector<std::string>{"a", ".verified"}));
    MemberVerdict b = check_member("./a", false, 0, false);
    CHECK(b.safe);
    CHECK(b.parts == std::vector<std::string>{"a"});
    CHECK(check_member("x//y/./z/", true, 040755u << 16, false).parts ==
          (std::vector<std::string>{"x", "y", "z"}));
    // A file entry "." passes the rules and names the target itself.
    MemberVerdict dot = check_member(".", false, 0, false);
    CHECK(dot.safe);
    CHECK(dot.parts.empty());
    // A regular-file mode that shares bits with the link type is no link.
    CHECK(check_member("f", false, 0140755u << 16, false).safe);
}

TEST_CASE("Windows rules refuse drives, streams and names the system rewrites") {
    for (const char* n :
         {"C:/x", "a/C:evil", "f.txt:stream", "a/.. ", "a/...", "nul?", "a/b.", "x<y", "CON",
          "a/nul.txt", "lib/Com1.py", "LPT9", "aux .py", "conout$", "com\xc2\xb9"}) {
        // The last argument turns the Windows rules on. Device names are refused in any letter
        // case, in any component and with an extension, and "com" followed by a superscript one
        // counts as a device. What stands before the dot decides, so "a/nul.txt" fails here while
        // "a.con" passes below.
        CHECK(!check_member(n, false, 0, true).safe);
        CHECK(check_member(n, false, 0, false).safe); // plain names elsewhere
    }
    // Names that only begin like a device are plain names.
    for (const char* n : {"console.py", "nul_x", "COM10", "LPT0", "auxiliary/a", "a.con", "com"})
        CHECK(check_member(n, false, 0, true).safe);
}

TEST_CASE("members that one case-blind file system would write as one entry meet") {
    struct Row {
        std::vector<const char*> names; // a trailing "/" marks a directory entry
        bool meet;
    };
    const Row rows[] = {
        {{"a.txt", "b.txt", "app/", "app/a.txt"}, false},
        {{"app/", "APP/x", "App/y/"}, false}, // one folder, named three ways
        {{"A.txt", "a.txt"}, true},
        {{"lib/x", "./lib/X"}, true},
        {{"lib", "LIB/x"}, true},    // a file where a folder must stand
        {{"lib/x/", "LIB/X"}, true}, // and the other way round
        // Outside ASCII such file systems fold by rules of their own (Unicode
        // case, composed and decomposed forms), and Windows gives long names
        // short forms: such names never go side by side.
        {{"\xc3\x89.txt", "\xc3\xa9.txt"}, true},  // É, é
        {{"\xc3\xa9.txt", "e\xcc\x81.txt"}, true}, // é composed, decomposed
        {{"stra\xc3\x9f\x65", "STRASSE"}, true},   // ß
        {{"caf\xc3\xa9/a.txt"}, true},
        {{"longname.txt", "LONGNA~1.TXT"}, true}, // Windows' short name of the first
    };
    for (const Row& r : rows) {
        std::vector<MemberVerdict> members;
        // The flags run parallel to members by index, so both lists must grow together.
        std::vector<bool> is_dir;
        for (std::string_view name : r.names) {
            bool dir = name.back() == '/';
            members.push_back(check_member(name, dir, 0, false));
            // Each name has to pass on its own first, so a true result below comes from
            // members_meet and not from a name that is already refused.
            CHECK(members.back().safe);
            is_dir.push_back(dir);
        }
        // A row need not hold two names to give true: the single "café/a.txt" counts as meeting,
        // because its name lies outside ASCII.
        if (members_meet(members, is_dir) != r.meet)
            check::fail(__FILE__, __LINE__, std::string("members_meet, first name ") + r.names[0]);
    }
}

TEST_CASE("a version folder name must be one plain component") {
    for (const char* ok : {"2.0.0", "v2", "1.2.0-beta+x", "latest"})
        CHECK(plain_component(ok, true));
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "C:", "c:x", "v1:s", "/abs"}) {
        // These names fail without the Windows rules too, so a drive or stream form such as "C:"
        // or "v1:s" is refused as a version folder on every platform, although check_member
        // accepts a colon when those rules are off.
        CHECK(!plain_component(bad, false));
        CHECK(!plain_component(bad, true));
    }
    // The length is passed explicitly, since a view made from the bare literal would end at the
    // zero byte and test the plain name "a".
    CHECK(!plain_component(std::string_view("a\0b", 3), false));
    // Windows drops a trailing dot or space, so such a name would reach the folder of another
    // version.
    CHECK(!plain_component("2.0.", true));
    CHECK(!plain_component("2.0 ", true));
    CHECK(!plain_component("NUL", true));
    CHECK(plain_component("NUL", false));
}

TEST_CASE("download sizes and caps") {
    CHECK(size_valid(0));
    CHECK(size_valid(kSizeLimit));
    // The limit itself is still valid; the first refused size is one above it.
    CHECK(!size_valid(kSizeLimit + 1));
    CHECK(!size_valid(-1));
    // A size of 0 gives the whole limit, not merely the margin.
    CHECK_EQ(download_cap(0), kSizeLimit);
    // The cap is the stated size plus a margin: 1000 + 1048576 = 1049576.
    CHECK_EQ(download_cap(1000), 1049576);
    CHECK_EQ(download_cap(kSizeLimit), kSizeLimit);
    // Size plus margin would be one above the limit here, so this is the smallest size at which
    // the cap is cut back.
    CHECK_EQ(download_cap(kSizeLimit - kSizeMargin + 1), kSizeLimit);
}

TEST_CASE("boot health: a leftover booting marker turns bad, bad is skipped") {
    CHECK(boot_step(true, false) == BootStep::MarkBad);
    // With both markers present the booting one decides, so the folder is marked again and not
    // merely skipped.
    CHECK(boot_step(true, true) == BootStep::MarkBad);
    CHECK(boot_step(false, true) == BootStep::Skip);
    CHECK(boot_step(false, false) == BootStep::Candidate);
}

TEST_CASE("trimming keeps the two highest parsed names and spares the running one") {
    using L = std::vector<std::string>;
    // "latest" does not parse, so it is neither counted among the two kept nor offered for
    // removal. Of the rest, 1.2 and 1.1 stay and 1.0 goes.
    CHECK(trim_choice({"1.0", "1.1", "latest", "1.2"}, "") == L{"1.0"});
    // The running version does not use up one of the two places: 1.2 and 1.1 are kept by rank and
    // 1.0 is spared besides, which leaves only 0.9.
    CHECK(trim_choice({"1.2", "1.0", "1.1", "0.9"}, "1.0") == L{"0.9"});
    // The installed order applies, so 1.3.0 ranks above 1.3 and takes the second place after 2.0.
    CHECK(trim_choice({"2.0", "1.3", "1.3.0", "1.2"}, "") == (L{"1.3", "1.2"}));
    CHECK(trim_choice({"1.0", "2.0"}, "").empty());
    // Equal forms keep their listing order.
    CHECK(trim_choice({"v1.3", "1.3", "1.3"}, "") == L{"1.3"});
}

TEST_CASE("the check address and User-Agent") {
    // In the path a space becomes %20 and a slash %2F, so an application name cannot add a path
    // segment of its own.
    CHECK_EQ(check_url("https://u.example", "toko kasir/2", "windows", "2.0.1", "3"),
             std::string("https://u.example/api/apps/toko%20kasir%2F2/update/"
                         "?platform=windows&version=2.0.1&runtime=3"));
    // In the query a space becomes "+", unlike in the path. Text outside ASCII is escaped byte by
    // byte, so the two bytes of "é" give %C3%A9, while ".", "_", "-" and "~" stay as they are.
    CHECK_EQ(
        check_url("https://u", "\xc3\xa9", "a.b_c-d~e", "1.0 beta/x", "3"),
        std::string(
            "https://u/api/apps/%C3%A9/update/?platform=a.b_c-d~e&version=1.0+beta%2Fx&runtime=3"));
    // The header text is not escaped: the space in "2.0 1" stays.
    CHECK_EQ(user_agent("kasir", "2.0 1", "1.2.0", "windows"),
             std::string("kasir/2.0 1 rostrel/1.2.0 (windows)"));
    CHECK_EQ(std::string(core::strip_trailing_slashes("https://x///")), std::string("https://x"));
}

TEST_CASE("platform words") {
    CHECK_EQ(platform_word("Android", "Linux"), std::string("android"));
    CHECK_EQ(platform_word("IOS", "Darwin"), std::string("ios"));
    // The first word is matched without trimming, so " ios" is not recognised and the system name
    // decides.
    CHECK_EQ(platform_word(" ios", "Darwin"), std::string("macos"));
    CHECK_EQ(platform_word("web", "Windows"), std::string("windows"));
    CHECK_EQ(platform_word("", "Linux"), std::string("linux"));
    // A system name that is not known falls back to "linux".
    CHECK_EQ(platform_word("", "FreeBSD"), std::string("linux"));
}

TEST_CASE("the macOS bundle is the innermost .app ancestor") {
    CHECK(*find_app_bundle("/Applications/Kasir.app/Contents/MacOS/kasir") ==
          "/Applications/Kasir.app");
    // With one bundle inside another the search ends at the inner one, so the outer bundle is not
    // what the caller gets.
    CHECK(*find_app_bundle("/A/Outer.app/Contents/Inner.app/Contents/MacOS/x") ==
          "/A/Outer.app/Contents/Inner.app");
    // The path itself counts as a candidate, not only the folders above it.
    CHECK(*find_app_bundle("/A/Kasir.app") == "/A/Kasir.app");
    // The extension is matched by exact case, and the next line shows that ".app" needs a name
    // before it.
    CHECK(!find_app_bundle("/A/Kasir.APP/Contents/MacOS/x"));
    CHECK(!find_app_bundle("/A/.app/x"));
    CHECK(!find_app_bundle("/usr/bin/python3"));
    CHECK(!find_app_bundle("/"));
}

TEST_CASE("interpreter names") {
    CHECK(is_interpreter_name("python3.12"));
    // Letter case is ignored and an extension does no harm, while "pytho" below fails for its one
    // missing letter.
    CHECK(is_interpreter_name("PyThon.exe"));
    CHECK(!is_interpreter_name("kasir"));
    CHECK(!is_interpreter_name("pytho"));
}
