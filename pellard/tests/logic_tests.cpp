/*
 * Checks the pure update rules without Python: ISO text in both directions, comparison of
 * instants, the end of a deferral, the decision order, the size text and the choice of relaunch.
 * The cases build their moments with `at` and their stored deferrals with `deferred`, then change
 * single fields, so each expectation hangs on one difference. Many cases sit right on a boundary,
 * such as one microsecond before 20:00, and fix which side it belongs to.
 */
#include "logic.hpp"

#include "check.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

using namespace pellard;

namespace {

constexpr std::int64_t hour_us = 3600LL * 1000000;

// The offset defaults to +07:00. Pass `std::nullopt` for a naive moment, and 0 for UTC, which is a
// different thing.
Moment at(int y, int mo, int d, int h, int mi, int s = 0, int us = 0,
          std::optional<std::int64_t> offset = 7 * hour_us) {
    return Moment{y, mo, d, h, mi, s, us, offset};
}

/// A running deferral for the latest version, seen at `now`.
DecisionInput deferred(std::string choice, std::string until, Moment now) {
    // `force`, `manual` and `running` are left at their defaults; the cases set them where they
    // matter.
    DecisionInput in;
    in.available = true;
    in.same_version = true;
    in.choice = std::move(choice);
    in.until = std::move(until);
    in.now = now;
    return in;
}

} // namespace

TEST_CASE("iso_format writes what Python's isoformat writes") {
    CHECK_EQ(iso_format(at(2026, 3, 5, 20, 0)), "2026-03-05T20:00:00+07:00");
    // 120 microseconds are padded to six digits, while a zero fraction is left out altogether.
    CHECK_EQ(iso_format(at(2026, 3, 5, 9, 4, 7, 120)), "2026-03-05T09:04:07.000120+07:00");
    // The year is padded to four digits, and the sign applies to the whole offset: minus 5 h 30
    // min reads -05:30.
    CHECK_EQ(iso_format(at(12, 1, 2, 3, 4, 5, 0, -(5 * hour_us + 30 * 60000000LL))),
             "0012-01-02T03:04:05-05:30");
    CHECK_EQ(iso_format(at(2026, 1, 1, 0, 0, 0, 0, 0)), "2026-01-01T00:00:00+00:00");
    // Seconds of an offset appear only when they are not zero.
    CHECK_EQ(iso_format(at(2026, 1, 1, 0, 0, 0, 0, 3600LL * 1000000 + 15 * 1000000)),
             "2026-01-01T00:00:00+01:00:15");
    // The offset is minus 15.000005 seconds, so hours and minutes are zero and the sign must still
    // be written.
    CHECK_EQ(iso_format(at(2026, 1, 1, 0, 0, 0, 0, -(15 * 1000000 + 5))),
             "2026-01-01T00:00:00-00:00:15.000005");
    CHECK_EQ(iso_format(at(2026, 1, 1, 0, 0, 0, 0, std::nullopt)), "2026-01-01T00:00:00");
}

TEST_CASE("every written form reads back equal") {
    // Covers the first and last year, a leap day, a naive moment, UTC, and an offset just inside
    // the 24-hour limit with a fraction of a second.
    for (const Moment& m :
         {at(2026, 3, 5, 20, 0), at(2026, 12, 31, 23, 59, 59, 999999), at(1, 1, 1, 0, 0),
          at(9999, 12, 31, 23, 59, 59, 1, -(23 * hour_us + 59 * 60000000LL + 59000001)),
          at(2024, 2, 29, 1, 2, 3, 4, std::nullopt), at(2026, 6, 1, 12, 0, 0, 0, 0)}) {
        std::optional<Moment> back = parse_iso(iso_format(m));
        CHECK(back.has_value());
        if (back) CHECK(*back == m);
    }
}

TEST_CASE("the parser takes the common ISO variants and refuses the rest") {
    CHECK(parse_iso("2026-03-05T20:00Z") == at(2026, 3, 5, 20, 0, 0, 0, 0));
    // A space as separator, a comma before the fraction and an offset without colon are all
    // accepted; ",5" means 500000 microseconds.
    CHECK(parse_iso("2026-03-05 20:00:01,5+0700") == at(2026, 3, 5, 20, 0, 1, 500000));
    CHECK(parse_iso("2026-03-05") == at(2026, 3, 5, 0, 0, 0, 0, std::nullopt));
    CHECK(parse_iso("2026-03-05T20:00:00.123") == at(2026, 3, 5, 20, 0, 0, 123000, std::nullopt));
    // Near misses: impossible dates, hour 24, an offset of a full day or without minutes, seven
    // fraction digits, and stray text at either end. The last literal is split because a hex
    // escape would otherwise swallow the digits after it.
    for (const char* bad :
         {"", "tomorrow", "2026-3-05", "2026-02-30T00:00:00", "2025-02-29", "2026-03-05T24:00:00",
          "2026-03-05T20:60", "2026-03-05T20:00:00+24:00", "2026-03-05T20:00:00+07",
          "2026-03-05T20:00:00.1234567", "2026-03-05T20:00:00.", "2026-03-05T20:00:00 ",
          " 2026-03-05T20:00:00", "2026-03-05T20", "2026-03-05X20:00", "0000-01-01",
          "2026-03-05T20:00:00+07:00junk",
          "\xd9\xa2"
          "026-03-05"})
        CHECK(!parse_iso(bad).has_value());
}

TEST_CASE("instants are compared across offsets; naive and aware never compare") {
    // 20:00 at +07:00 is 13:00 UTC, the same instant as 14:00 at +01:00.
    const Moment jakarta = at(2026, 3, 5, 20, 0);
    const Moment paris = at(2026, 3, 5, 14, 0, 0, 0, hour_us);
    // Equal instants are not earlier in either direction.
    CHECK(earlier(jakarta, paris) == false);
    CHECK(earlier(paris, jakarta) == false);
    // 13:59:59.999999 at +01:00 is one microsecond before 20:00 at +07:00, though its clock
    // reading is six hours lower.
    CHECK(earlier(at(2026, 3, 5, 13, 59, 59, 999999, hour_us), jakarta) == true);
    // The result is empty, not false, so callers can tell "cannot compare" from "not earlier".
    CHECK(!earlier(jakarta, at(2026, 3, 5, 20, 0, 0, 0, std::nullopt)).has_value());
    CHECK(earlier(at(2026, 3, 5, 1, 0, 0, 0, std::nullopt),
                  at(2026, 3, 5, 2, 0, 0, 0, std::nullopt)) == true);
}

TEST_CASE("a deferral ends at 20:00 tonight while that is ahead, or four hours on") {
    CHECK(deferral_end(Choice::tonight, at(2026, 3, 5, 19, 59, 59, 999999)) ==
          at(2026, 3, 5, 20, 0));
    // 20:00 itself no longer counts as ahead.
    CHECK(!deferral_end(Choice::tonight, at(2026, 3, 5, 20, 0)).has_value());
    CHECK(!deferral_end(Choice::tonight, at(2026, 3, 5, 23, 0)).has_value());
    // Four hours on crosses midnight, and the seconds and microseconds are carried along.
    CHECK(deferral_end(Choice::remind, at(2026, 3, 5, 22, 30, 1, 7)) ==
          at(2026, 3, 6, 2, 30, 1, 7));
    // 2024 is a leap year, so the day after 28 February is the 29th.
    CHECK(deferral_end(Choice::remind, at(2024, 2, 28, 23, 0)) == at(2024, 2, 29, 3, 0));
    CHECK(deferral_end(Choice::remind, at(2026, 12, 31, 21, 0, 0, 0, -hour_us)) ==
          at(2027, 1, 1, 1, 0, 0, 0, -hour_us));
    // The end would fall in year 10000, which a moment cannot hold, so there is none.
    CHECK(!deferral_end(Choice::remind, at(9999, 12, 31, 21, 0)).has_value());
    CHECK(!deferral_end(Choice::other, at(2026, 3, 5, 9, 0)).has_value());
    CHECK(choice_of("tonight") == Choice::tonight && choice_of("remind") == Choice::remind);
    // The match is case-sensitive, and unknown words map to `other`, which never yields an end.
    CHECK(choice_of("Tonight") == Choice::other && choice_of("") == Choice::other);
}

TEST_CASE("decision rules apply in their order") {
    const Moment now = at(2026, 3, 5, 21, 0);
    struct Row {
        const char* what;
        DecisionInput in;
        Decision expected;
    };
    DecisionInput forced;
    forced.force = true; // also without update_available
    DecisionInput nothing;
    // The record runs until 23:00 and `now` is 21:00, so it would give "wait"; only the manual
    // flag turns that into an offer.
    DecisionInput manual = deferred("remind", "2026-03-05T23:00:00+07:00", now);
    manual.manual = true;
    DecisionInput other_version = deferred("remind", "2026-03-05T23:00:00+07:00", now);
    other_version.same_version = false;
    // `reset` makes the field absent, which is not the same input as an empty text.
    DecisionInput no_until = deferred("remind", "", now);
    no_until.until.reset();
    DecisionInput no_choice = deferred("remind", "2026-03-05T23:00:00+07:00", now);
    no_choice.choice.reset();
    DecisionInput no_clock = deferred("remind", "2026-03-05T23:00:00+07:00", now);
    no_clock.now.reset();
    // The end, 20:00, has passed at 21:00. Together with `running` this is the one combination
    // that installs without asking; the "remind" twin below differs only in its choice and is
    // offered.
    DecisionInput due_tonight_running = deferred("tonight", "2026-03-05T20:00:00+07:00", now);
    due_tonight_running.running = true;
    DecisionInput due_remind_running = deferred("remind", "2026-03-05T20:00:00+07:00", now);
    due_remind_running.running = true;
    // The wait holds only while the end is strictly later than `now`: one microsecond after 21:00
    // waits, exactly 21:00 offers. 14:00:00Z is that same instant at +07:00, and 14:00:01Z is one
    // second later.
    const Row rows[] = {
        {"forced without an update", forced, Decision::force},
        {"no update", nothing, Decision::none},
        {"manual check during a deferral", manual, Decision::offer},
        {"deferral for another version", other_version, Decision::offer},
        {"no until", no_until, Decision::offer},
        {"until not a date", deferred("remind", "soon", now), Decision::offer},
        {"no choice", no_choice, Decision::offer},
        {"unknown choice", deferred("later", "2026-03-05T23:00:00+07:00", now), Decision::offer},
        {"unreadable clock", no_clock, Decision::offer},
        {"naive until", deferred("remind", "2026-03-05T23:00:00", now), Decision::offer},
        {"running", deferred("remind", "2026-03-05T21:00:00.000001+07:00", now), Decision::wait},
        {"ends now", deferred("remind", "2026-03-05T21:00:00+07:00", now), Decision::offer},
        {"other offset, same instant", deferred("remind", "2026-03-05T14:00:00Z", now),
         Decision::offer},
        {"other offset, later", deferred("tonight", "2026-03-05T14:00:01Z", now), Decision::wait},
        {"passed tonight at start", deferred("tonight", "2026-03-05T20:00:00+07:00", now),
         Decision::offer},
        {"passed tonight while running", due_tonight_running, Decision::install},
        {"passed remind while running", due_remind_running, Decision::offer},
    };
    // A table row has no line of its own in a failure, so the message carries the row's
    // description and the word actually decided.
    for (const Row& row : rows) {
        if (decide(row.in) != row.expected)
            check::fail(__FILE__, __LINE__,
                        std::string(row.what) + ": " + std::string(decision_word(decide(row.in))));
    }
}

TEST_CASE("the size row reads MB with one decimal, only for positive finite sizes") {
    CHECK(megabytes(1.5 * 1048576) == std::optional<std::string>("1.5"));
    // One byte under 0.05 MB rounds down to 0.0.
    CHECK(megabytes(1048576.0 / 20 - 1) == std::optional<std::string>("0.0"));
    // A tiny size still gives a text; only zero, negative and non-finite sizes give none.
    CHECK(megabytes(1) == std::optional<std::string>("0.0"));
    CHECK(megabytes(52428800) == std::optional<std::string>("50.0"));
    // 0.25 MB lies exactly between 0.2 and 0.3: correctly rounded to even.
    CHECK(megabytes(262144) == std::optional<std::string>("0.2"));
    // 1572864 is 1.5 MB and 52429 bytes are just over 0.05 MB, so the sum lies barely above 1.55
    // and rounds up.
    CHECK(megabytes(1572864 + 52429) == std::optional<std::string>("1.6"));
    for (double bad :
         {0.0, -1.0, std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        CHECK(!megabytes(bad).has_value());
}

TEST_CASE("only a packaged executable on windows or linux is started directly") {
    CHECK(direct_relaunch("windows", "Lumaroo.exe"));
    CHECK(direct_relaunch("linux", "lumaroo"));
    // Only a name that begins with "python" is taken for an interpreter; having it inside the
    // name, or just a part of it, is not enough.
    CHECK(direct_relaunch("windows", "mypython.exe"));
    CHECK(direct_relaunch("linux", "pytho"));
    CHECK(!direct_relaunch("windows", "python.exe"));
    // The name is compared without regard to case, unlike the platform word below.
    CHECK(!direct_relaunch("windows", "PythonW.EXE"));
    CHECK(!direct_relaunch("linux", "python3.12"));
    CHECK(!direct_relaunch("Windows", "Lumaroo.exe"));
    CHECK(!direct_relaunch("macos", "Lumaroo"));
    CHECK(!direct_relaunch("", "Lumaroo"));
}
