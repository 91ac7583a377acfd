// pellard/logic.hpp: the update deferral rules, date-time texts and the small
// decisions of the update controller, in plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellard {

/// A wall-clock date-time, with its UTC offset when it has one (an aware
/// date-time) or without (a naive one).
struct Moment {
    int year = 1;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    /// The UTC offset in microseconds (east positive); none for a naive moment.
    std::optional<std::int64_t> offset;

    friend bool operator==(const Moment&, const Moment&) = default;
};

/// Whether the fields name a real date and time of day (years 1 to 9999).
bool valid(const Moment& m) noexcept;

/// The ISO 8601 extended form that Python's `datetime.isoformat()` writes:
/// YYYY-MM-DDTHH:MM:SS, ".ffffff" only when the microseconds are not zero,
/// then the offset as +HH:MM (":SS" and ".ffffff" only when not zero).
std::string iso_format(const Moment& m);

/// Reads an ISO 8601 date-time: YYYY-MM-DD, optionally followed by "T" or a
/// blank and HH:MM, HH:MM:SS or HH:MM:SS.f (1 to 6 digits, "." or ","), and
/// an offset "Z", +HH:MM, +HH:MM:SS[.ffffff] or +HHMM (below 24 hours). A
/// date alone is midnight. Every text `iso_format` writes reads back equal.
std::optional<Moment> parse_iso(std::string_view text);

/// Whether `a` is strictly earlier than `b`: instants when both carry an
/// offset, wall times when neither does, and no answer when only one does.
std::optional<bool> earlier(const Moment& a, const Moment& b) noexcept;

/// Whether `now` is strictly before 20:00:00.000000 of its own day.
bool before_evening(const Moment& now) noexcept;

/// 20:00:00 of `now`'s day, with `now`'s offset.
Moment evening(const Moment& now) noexcept;

/// `m` plus a duration in microseconds, keeping its offset; none when the
/// result leaves the years 1 to 9999.
std::optional<Moment> shifted(const Moment& m, std::int64_t microseconds) noexcept;

/// A deferral lasts this long for the choice "remind".
inline constexpr std::int64_t remind_microseconds = 4LL * 3600 * 1000000;

enum class Choice { remind, tonight, other };
Choice choice_of(std::string_view text) noexcept;

/// When a deferral chosen at `now` ends: 20:00 today for "tonight" while that
/// is ahead, `now` plus four hours for "remind"; none when the choice cannot
/// be honoured.
std::optional<Moment> deferral_end(Choice choice, const Moment& now) noexcept;

/// What the controller does next.
enum class Decision { force, none, offer, wait, install };

/// "force", "none", "offer", "wait" or "install".
std::string_view decision_word(Decision d) noexcept;

/// What a decision reads of the check result, the stored record and the clock.
struct DecisionInput {
    bool force = false;
    bool available = false;
    bool manual = false;
    bool running = false;
    /// The record's "version" equals the latest version of the check.
    bool same_version = false;
    /// The record's "choice" and "until" when they are texts.
    std::optional<std::string> choice;
    std::optional<std::string> until;
    /// The current time; none when it could not be read.
    std::optional<Moment> now;
};

/// The deferral rules, first match wins: force; none without an update;
/// offer for a manual check or another version; wait while a deferral with a
/// readable, comparable end runs; install when an evening deferral came due
/// while the application runs; offer otherwise.
Decision decide(const DecisionInput& in);

/// The download size in MB with one decimal ("1.5"); none when the size is
/// not a positive finite number of bytes.
std::optional<std::string> megabytes(double bytes);

/// Whether the relaunch starts the packaged executable itself: platform
/// exactly "windows" or "linux" and a file name that does not begin with
/// "python" in any letter case.
bool direct_relaunch(std::string_view platform, std::string_view exe_file_name) noexcept;

} // namespace pellard
