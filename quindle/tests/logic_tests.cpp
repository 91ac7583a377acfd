/*
 * Checks the rules behind notifications: time texts, cut texts, preferences, quiet hours, the send
 * decision with its history, the data directory and the system commands. The time of day is passed
 * in as a callable and the monotonic reading as a plain number, so the cases set their own clocks
 * and never wait. Small helpers build an input that lets everything through, and a case then
 * closes one gate at a time. decide() only judges, while offer() also records what it accepts, so
 * in the history cases each call depends on the ones before it.
 */
#include "logic.hpp"

#include "check.hpp"

#include <stdexcept>
#include <string>
#include <vector>

using namespace quindle;

namespace {

// The lambda keeps its own copy of the text, so the clock stays valid after this function returns.
TimeOfDay at(std::string hhmm) {
    return [hhmm] { return hhmm; };
}

/// A clock that must not be read.
std::string unread_clock() {
    // Passed where the answer must not depend on the time of day. A read throws instead of giving
    // a time that might fit by chance.
    throw std::logic_error("the time of day was read");
}

// "orders" is off so that a default taken from the table can be told from a blanket true. The
// cases below index categories by position, so the order of the rows matters too.
const CategoryTable table{{"update", true}, {"background", true}, {"orders", false}};

// The window is always switched on; a case that needs it off clears `enabled` or builds the struct
// itself.
QuietHours window(std::string start, std::string end) {
    return {true, std::move(start), std::move(end)};
}

// The quiet window and last_accepted keep their defaults, which must block nothing: several cases
// pair this input with unread_clock and expect a send.
DecisionInput open_input() {
    DecisionInput in;
    in.enabled = true;
    in.category_on = true;
    return in;
}

} // namespace

TEST_CASE("time texts are HH:MM in ASCII digits within the day") {
    for (const char* ok : {"00:00", "23:59", "07:00", "19:30", "09:05"})
        CHECK(valid_time(ok));
    // The first escaped text is exactly five bytes with the colon in third place, so a check of
    // length and colon alone would pass it. "29:00" has a valid first digit but an hour above 23.
    for (const char* bad :
         {"7:00", "24:00", "22:60", " 22:00", "22:00\n", "22:00 ", "2200", "22-00", "", "22:0",
          "ab:cd", "\xd9\xa7:00", "07:0\xd9\xa7", "07:\xef\xbc\x90\xef\xbc\x90", "29:00"})
        CHECK(!valid_time(bad));
}

TEST_CASE("texts are cut by code points, never inside a UTF-8 sequence") {
    CHECK_EQ(cut_code_points("abc", 5), std::string("abc"));
    CHECK_EQ(cut_code_points("abcdef", 3), std::string("abc"));
    // Each character here takes two bytes, so a limit of 2 keeps four bytes. Counting bytes
    // instead would keep just one character.
    CHECK_EQ(cut_code_points("\xc3\xa9\xc3\xa9\xc3\xa9", 2), std::string("\xc3\xa9\xc3\xa9"));
    // The first character takes four bytes and is kept whole under a limit of 1, while the "x"
    // after it is dropped.
    CHECK_EQ(cut_code_points("\xf0\x9f\x94\x94x", 1), std::string("\xf0\x9f\x94\x94"));
    CHECK_EQ(cut_code_points("abc", 0), std::string());
    CHECK_EQ(cut_code_points(std::string(300, 'x'), title_limit).size(), std::size_t{120});
}

TEST_CASE("defaults follow the category table in its order") {
    Preferences p = defaults(table);
    CHECK(p.enabled);
    CHECK(p.sound);
    CHECK_EQ(p.categories.size(), std::size_t{3});
    CHECK_EQ(p.categories[0].first, std::string("update"));
    CHECK_EQ(p.categories[2].first, std::string("orders"));
    CHECK(!p.categories[2].second);
    // Quiet hours start switched off but already carry two valid times, so turning them on gives a
    // working window across midnight.
    CHECK(!p.quiet.enabled);
    CHECK_EQ(p.quiet.start, std::string("22:00"));
    CHECK_EQ(p.quiet.end, std::string("07:00"));
}

TEST_CASE("normalize takes only well-typed members and drops unknown categories") {
    StoredPreferences s;
    s.enabled = false;
    s.categories = std::vector<std::pair<std::string, bool>>{{"orders", true}, {"ghost", true}};
    // The times are judged one by one: "7:00" lacks a digit and falls back, "06:30" is kept, and
    // the result is a window from 22:00 to 06:30.
    s.quiet = StoredQuiet{true, std::string("7:00"), std::string("06:30")};
    Preferences p = normalize(s, table);
    CHECK(!p.enabled);
    CHECK(p.sound);
    CHECK_EQ(p.categories.size(), std::size_t{3});
    CHECK(p.categories[0].second); // missing key keeps its default
    CHECK(p.categories[2].second); // stored value replaces the default
    // A category outside the table reads as off, even though true was stored for it.
    CHECK(!category_on(p, "ghost"));
    CHECK(p.quiet.enabled);
    CHECK_EQ(p.quiet.start, std::string("22:00")); // invalid start keeps the default
    CHECK_EQ(p.quiet.end, std::string("06:30"));   // the valid end is taken by itself
}

TEST_CASE("normalize of nothing stored gives the defaults") {
    Preferences p = normalize(StoredPreferences{}, table);
    // Compared with defaults() and not with literals, so a changed default needs no edit here.
    Preferences d = defaults(table);
    CHECK_EQ(p.enabled, d.enabled);
    CHECK(p.categories == d.categories);
    CHECK_EQ(p.quiet.start, d.quiet.start);
}

TEST_CASE("quiet hours: the start minute is inside, the end minute outside") {
    struct Row {
        QuietHours quiet;
        const char* now;
        bool quiet_now;
    };
    // With start before end, a time is inside from start up to but not including end. With start
    // after end the window crosses midnight, so 22:00 to 07:00 holds 00:00 and 06:59 but not 21:59
    // or 07:00. Equal times cover the whole day.
    const std::vector<Row> rows{
        {window("09:00", "17:00"), "08:59", false}, {window("09:00", "17:00"), "09:00", true},
        {window("09:00", "17:00"), "16:59", true},  {window("09:00", "17:00"), "17:00", false},
        {window("22:00", "07:00"), "21:59", false}, {window("22:00", "07:00"), "22:00", true},
        {window("22:00", "07:00"), "00:00", true},  {window("22:00", "07:00"), "06:59", true},
        {window("22:00", "07:00"), "07:00", false}, {window("08:00", "08:00"), "12:34", true},
        {window("08:00", "08:00"), "08:00", true},
    };
    for (const auto& r : rows)
        CHECK_EQ(in_quiet_hours(r.quiet, at(r.now)), r.quiet_now);
}

TEST_CASE("quiet hours switched off or with an unusable time are never in force") {
    // Equal times would mean quiet all day if the switch were on, so the false below can come only
    // from the switch.
    QuietHours off{false, "08:00", "08:00"};
    CHECK(!in_quiet_hours(off, unread_clock));
    CHECK(!in_quiet_hours(window("", "07:00"), unread_clock));
    CHECK(!in_quiet_hours(window("22:00", "7:00"), unread_clock));
}

TEST_CASE("the decision keeps the order disabled, quiet, duplicate, send") {
    DecisionInput in = open_input();
    // The input starts with several reasons to refuse at once, the last accept being one second
    // old at 101.0. Removing them one by one shows which verdict wins while the later ones still
    // apply.
    in.quiet = window("00:00", "00:00"); // quiet all day
    in.last_accepted = 100.0;

    in.category_on = false;
    CHECK(decide(in, at("12:00"), 101.0) == Decision::disabled);
    in.category_on = true;
    in.enabled = false;
    CHECK(decide(in, at("12:00"), 101.0) == Decision::disabled);
    in.enabled = true;
    CHECK(decide(in, at("12:00"), 101.0) == Decision::quiet);
    in.quiet.enabled = false;
    CHECK(decide(in, at("12:00"), 101.0) == Decision::duplicate);
    in.last_accepted.reset();
    CHECK(decide(in, at("12:00"), 101.0) == Decision::send);
}

TEST_CASE("a repeat is a duplicate strictly less than 30 seconds after it was accepted") {
    DecisionInput in = open_input();
    in.last_accepted = 1000.0;
    CHECK(decide(in, unread_clock, 1000.0) == Decision::duplicate);
    // 1029.9 is 29.9 seconds after the accept and still a repeat; 1030.0 is exactly 30 seconds
    // after it and is sent.
    CHECK(decide(in, unread_clock, 1029.9) == Decision::duplicate);
    CHECK(decide(in, unread_clock, 1030.0) == Decision::send);
    CHECK(decide(in, unread_clock, 1100.0) == Decision::send);
}

TEST_CASE("only an accepted notification is recorded, with its cut texts") {
    History h;
    DecisionInput in = open_input();
    // Both texts are longer than their limits, 200 against 120 and 500 against 240. They are plain
    // ASCII, so size() equals the number of characters.
    const std::string long_title(200, 't');
    const std::string long_body(500, 'b');

    Offer first = offer(h, in, "update", long_title, long_body, unread_clock, 10.0);
    CHECK(first.decision == Decision::send);
    CHECK_EQ(first.notice.title.size(), std::size_t{120});
    CHECK_EQ(first.notice.body.size(), std::size_t{240});
    CHECK_EQ(h.entries().size(), std::size_t{1});

    // Differs only after the 120th character: the same notice once cut.
    Offer again = offer(h, in, "update", long_title + "tail", long_body, unread_clock, 20.0);
    CHECK(again.decision == Decision::duplicate);
    // The refused repeat at 20.0 leaves the reading at 10.0, so the 30 seconds run from the accept
    // and not from the latest try.
    CHECK_EQ(h.entries().front().reading, 10.0);

    // Same texts and same moment as the refused repeat, but another category: the category is part
    // of what makes two notices equal.
    Offer other = offer(h, in, "background", long_title, long_body, unread_clock, 20.0);
    CHECK(other.decision == Decision::send);

    in.category_on = false;
    Offer refused = offer(h, in, "orders", "x", "y", unread_clock, 21.0);
    CHECK(refused.decision == Decision::disabled);
    CHECK_EQ(h.entries().size(), std::size_t{2});
}

TEST_CASE("recording prunes entries 30 seconds old and keeps the order of the rest") {
    History h;
    h.record({"a", "1", ""}, 0.0);
    h.record({"b", "2", ""}, 5.0);
    h.record({"c", "3", ""}, 10.0);
    // "b" is 25 seconds old and "c" 20, so both stay. The new "b" replaces the old one in its
    // place, which keeps it ahead of "c" with the reading 30.0. record() itself does not refuse
    // repeats.
    h.record({"b", "2", ""}, 30.0); // "a" is exactly 30 seconds old: dropped
    CHECK_EQ(h.entries().size(), std::size_t{2});
    CHECK_EQ(h.entries()[0].notice.category, std::string("b"));
    CHECK_EQ(h.entries()[0].reading, 30.0);
    CHECK_EQ(h.entries()[1].notice.category, std::string("c"));
    CHECK(!h.reading({"a", "1", ""}));
}

TEST_CASE("a notice accepted again 30 seconds later is sent and takes the new reading") {
    History h;
    DecisionInput in = open_input();
    CHECK(offer(h, in, "update", "t", "b", unread_clock, 0.0).decision == Decision::send);
    CHECK(offer(h, in, "update", "t", "b", unread_clock, 29.9).decision == Decision::duplicate);
    // Sent because the refusal at 29.9 did not restart the count that began at 0.0.
    CHECK(offer(h, in, "update", "t", "b", unread_clock, 30.0).decision == Decision::send);
    CHECK_EQ(*h.reading({"update", "t", "b"}), 30.0);
    // 59 seconds after the first accept but only 29 after the second, so the newer reading is the
    // one that counts.
    CHECK(offer(h, in, "update", "t", "b", unread_clock, 59.0).decision == Decision::duplicate);
}

TEST_CASE("the data directory follows the environment rules") {
    using P = std::filesystem::path;
#ifdef _WIN32
    const P root("C:/"); // an absolute path needs a drive there
#else
    const P root("/");
#endif
    // Counts the calls to show that the home directory is looked up only when needed: an explicit
    // data directory must settle the answer without it.
    int home_reads = 0;
    auto home = [&home_reads, &root] {
        ++home_reads;
        return root / "home" / "u";
    };
    const P share = root / "home" / "u" / ".local" / "share" / "slug";
    // The first path is used as it stands, while the second gets the slug appended. An empty path
    // counts as not set, and a relative second path is passed over for the one below home.
    CHECK_EQ(data_directory({root / "data" / "app", root / "xdg", home}, "slug"),
             root / "data" / "app");
    CHECK_EQ(home_reads, 0);
    CHECK_EQ(data_directory({P(""), root / "xdg", home}, "slug"), root / "xdg" / "slug");
    CHECK_EQ(data_directory({std::nullopt, std::nullopt, home}, "slug"), share);
    CHECK_EQ(data_directory({std::nullopt, P(""), home}, "slug"), share);
    CHECK_EQ(data_directory({std::nullopt, P("relative/dir"), home}, "slug"), share);
}

TEST_CASE("the notification command carries the texts as arguments after an end of options") {
    auto linux_on = notification_command("linux", "-t", "body", true);
    CHECK(linux_on.has_value());
    // Without the "--", a title such as "-t" would be read as an option. The hint is the reverse
    // of the sound flag: sound on gives suppress-sound:false.
    CHECK(*linux_on ==
          (std::vector<std::string>{"notify-send", "--hint=boolean:suppress-sound:false", "--",
                                    "-t", "body"}));
    auto linux_off =
        notification_command("linux2", std::string(130, 'x'), std::string(250, 'y'), false);
    CHECK_EQ((*linux_off)[1], std::string("--hint=boolean:suppress-sound:true"));
    CHECK_EQ((*linux_off)[3].size(), std::size_t{120});
    CHECK_EQ((*linux_off)[4].size(), std::size_t{240});
    // The body's backslashes are doubled after the cut (notify-send reads C
    // escapes in the body only): a cut never splits a doubled pair.
    struct {
        std::string body, sent;
    } bodies[] = {
        {"C:\\Users\\new", "C:\\\\Users\\\\new"},
        {"a\\0b", "a\\\\0b"},
        {"\\", "\\\\"},
        {std::string(239, 'x') + "\\\\tail", std::string(239, 'x') + "\\\\"},
    };
    // In the last row the cut at 240 keeps 239 letters and one backslash, which then becomes two,
    // 241 characters in all. Doubling before the cut would leave a single backslash at the end.
    for (const auto& c : bodies)
        CHECK_EQ((*notification_command("linux", "T\\n", c.body, true))[4], c.sent);
    CHECK_EQ((*notification_command("linux", "T\\n", "b", true))[3], std::string("T\\n"));
    CHECK_EQ((*notification_command("darwin", "t", "a\\b", true))[9], std::string("a\\b"));

    // The quotes in the title would end a string literal if pasted into the script. Here the
    // script text is fixed and reads both texts from argv, so they arrive unchanged.
    auto mac = notification_command("darwin", "\" & do shell script \"x", "-b", false);
    CHECK(*mac == (std::vector<std::string>{
                      "osascript", "-e", "on run argv", "-e",
                      "display notification (item 2 of argv) with title (item 1 of argv)", "-e",
                      "end run", "--", "\" & do shell script \"x", "-b"}));
    auto mac_sound = notification_command("darwin", "t", "b", true);
    CHECK_EQ((*mac_sound)[4], std::string("display notification (item 2 of argv) with title (item "
                                          "1 of argv) sound name \"Glass\""));

    // Platforms with no known command, the empty name included, give an empty result and not an
    // error.
    CHECK(!notification_command("win32", "t", "b", true));
    CHECK(!notification_command("freebsd14", "t", "b", true));
    CHECK(!notification_command("", "t", "b", true));
}
