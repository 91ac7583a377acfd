// pellard/logic.cpp: the update deferral rules in plain C++.
#include "logic.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace pellard {
namespace {

constexpr std::int64_t us_per_second = 1000000;
constexpr std::int64_t us_per_day = 86400 * us_per_second;

bool leap(int y) noexcept {
    // Century years are leap only when divisible by 400: 2000 is, 1900 is not.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1 to 12, since it indexes the table; `valid` tests the month before it calls this.
int days_in_month(int y, int m) noexcept {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

/// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) noexcept {
    // The year is counted from March, so that a leap day falls at its end; January and February
    // belong to the year before. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and
    // doe 135080, and the result is 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // `(153 * k + 2) / 5` is the number of days before the k-th month counted from March: 0 for
    // March, 31 for April, 61 for May.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of `days_from_civil`. For z = 0 it finds era 4, doe 135080, yoe 369, doy 306 and mp
// 10, which is 1 January; the final `m <= 2` moves the year from 1969 back to 1970.
void civil_from_days(std::int64_t z, int& y, int& m, int& d) noexcept {
    z += 719468;
    // Subtracting 146096 first makes the truncating division round down for negative day numbers.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

/// Microseconds of the wall time since 1970-01-01T00:00 (offset not applied).
std::int64_t wall_us(const Moment& m) noexcept {
    return days_from_civil(m.year, m.month, m.day) * us_per_day +
           ((m.hour * 60LL + m.minute) * 60 + m.second) * us_per_second + m.microsecond;
}

// C++ division truncates toward zero, but a moment one microsecond before 1970 belongs to day -1,
// not day 0. `shifted` relies on this to get a time of day that is not negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Holds for 0 to 99 only; 7 becomes "07".
void two(std::string& out, std::int64_t v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
}

// `v` must be 0 to 999999, which fits the buffer with its terminator; 5000 becomes "005000".
void six(std::string& out, std::int64_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06d", static_cast<int>(v));
    out += buf;
}

/// A reader over the text with the small steps the ISO forms need.
struct Reader {
    std::string_view s;
    std::size_t i = 0;

    bool done() const noexcept { return i == s.size(); }
    bool peek(char c) const noexcept { return i < s.size() && s[i] == c; }
    bool take(char c) noexcept {
        if (!peek(c)) return false;
        ++i;
        return true;
    }
    /// Exactly `n` ASCII digits.
    std::optional<int> digits(std::size_t n) noexcept {
        // `i` never passes `s.size()`, so the unsigned subtraction cannot wrap.
        if (s.size() - i < n) return std::nullopt;
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        // The position moves only after all `n` characters proved to be digits; a failed read
        // leaves it where it was.
        i += n;
        return v;
    }
    /// 1 to 6 fraction digits as microseconds.
    std::optional<int> fraction() noexcept {
        std::size_t n = 0;
        int v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // A seventh digit fails the whole text instead of being cut off.
            if (++n > 6) return std::nullopt;
            v = v * 10 + (s[i] - '0');
            ++i;
        }
        if (n == 0) return std::nullopt;
        // Missing places are filled with zeros: "5" is 500000 microseconds and "123" is 123000.
        for (; n < 6; ++n)
            v *= 10;
        return v;
    }
};

// Reads the offset at the current position and leaves what follows to the caller. "-05:30" gives
// -19800 seconds, that is -19800000000 microseconds.
std::optional<std::int64_t> read_offset(Reader& r) {
    if (r.take('Z')) return 0;
    int sign = r.take('+') ? 1 : (r.take('-') ? -1 : 0);
    if (sign == 0) return std::nullopt;
    auto hh = r.digits(2);
    if (!hh) return std::nullopt;
    int mm = 0, ss = 0, us = 0;
    if (r.take(':')) {
        auto m = r.digits(2);
        if (!m) return std::nullopt;
        mm = *m;
        if (r.take(':')) {
            auto sec = r.digits(2);
            if (!sec) return std::nullopt;
            ss = *sec;
            if (r.take('.')) {
                auto f = r.fraction();
                if (!f) return std::nullopt;
                us = *f;
            }
        }
    } else {
        // The form without a colon ends after the minutes; seconds are read only after a second
        // colon.
        auto m = r.digits(2);
        if (!m) return std::nullopt;
        mm = *m;
    }
    if (mm > 59 || ss > 59) return std::nullopt;
    std::int64_t total = ((*hh * 60LL + mm) * 60 + ss) * us_per_second + us;
    // The hours have no check of their own; "+24:00" is refused here because it makes a full day.
    if (total >= us_per_day) return std::nullopt;
    return sign * total;
}

/// Whether `text` begins with `lower`, a prefix in lower case, in any ASCII
/// letter case.
bool starts_with_ascii_ci(std::string_view text, std::string_view lower) noexcept {
    // The length test comes first because `std::equal` reads as many characters of `text` as
    // `lower` has.
    return text.size() >= lower.size() &&
           std::equal(lower.begin(), lower.end(), text.begin(),
                      [](char l, char t) { return l == core::ascii_lower(t); });
}

} // namespace

// The order of the tests matters: `days_in_month` is reached only with a month from 1 to 12.
bool valid(const Moment& m) noexcept {
    return m.year >= 1 && m.year <= 9999 && m.month >= 1 && m.month <= 12 && m.day >= 1 &&
           m.day <= days_in_month(m.year, m.month) && m.hour >= 0 && m.hour <= 23 &&
           m.minute >= 0 && m.minute <= 59 && m.second >= 0 && m.second <= 59 &&
           m.microsecond >= 0 && m.microsecond <= 999999 &&
           (!m.offset || (*m.offset > -us_per_day && *m.offset < us_per_day));
}

// Expects a moment that passes `valid`; `two` and `six` do not check their range.
std::string iso_format(const Moment& m) {
    std::string out;
    char year[8];
    std::snprintf(year, sizeof year, "%04d", m.year);
    out += year;
    out += '-';
    two(out, m.month);
    out += '-';
    two(out, m.day);
    out += 'T';
    two(out, m.hour);
    out += ':';
    two(out, m.minute);
    out += ':';
    two(out, m.second);
    if (m.microsecond != 0) {
        out += '.';
        six(out, m.microsecond);
    }
    if (m.offset) {
        std::int64_t off = *m.offset;
        out += off < 0 ? '-' : '+';
        // The sign is already written, so the parts are taken from the magnitude: -19800 seconds
        // becomes "-05:30". Dividing the negative value would give negative digits.
        if (off < 0) off = -off;
        const std::int64_t seconds = off / us_per_second, micros = off % us_per_second;
        two(out, seconds / 3600);
        out += ':';
        two(out, seconds / 60 % 60);
        if (seconds % 60 != 0 || micros != 0) {
            out += ':';
            two(out, seconds % 60);
            if (micros != 0) {
                out += '.';
                six(out, micros);
            }
        }
    }
    return out;
}

std::optional<Moment> parse_iso(std::string_view text) {
    Reader r{text};
    Moment m;
    auto y = r.digits(4);
    if (!y || !r.take('-')) return std::nullopt;
    auto mo = r.digits(2);
    if (!mo || !r.take('-')) return std::nullopt;
    auto d = r.digits(2);
    if (!d) return std::nullopt;
    m.year = *y;
    m.month = *mo;
    m.day = *d;
    if (!r.done()) {
        // An offset needs a time before it: "2024-05-01Z" stops here.
        if (!r.take('T') && !r.take(' ')) return std::nullopt;
        auto hh = r.digits(2);
        if (!hh || !r.take(':')) return std::nullopt;
        auto mi = r.digits(2);
        if (!mi) return std::nullopt;
        m.hour = *hh;
        m.minute = *mi;
        if (r.take(':')) {
            auto ss = r.digits(2);
            if (!ss) return std::nullopt;
            m.second = *ss;
            if (r.take('.') || r.take(',')) {
                auto f = r.fraction();
                if (!f) return std::nullopt;
                m.microsecond = *f;
            }
        }
        if (!r.done()) {
            // Anything left after the time must be one complete offset, so a trailing blank or
            // other text makes the result none.
            m.offset = read_offset(r);
            if (!m.offset || !r.done()) return std::nullopt;
        }
    }
    // The steps above check the shape alone; ranges are checked here. "2023-02-29" has the right
    // shape and is refused because that year has no such day.
    if (!valid(m)) return std::nullopt;
    return m;
}

std::optional<bool> earlier(const Moment& a, const Moment& b) noexcept {
    if (a.offset.has_value() != b.offset.has_value()) return std::nullopt;
    // Subtracting the offset turns wall time into UTC: 08:00+07:00 and 01:00Z give the same
    // instant, so neither is earlier. Two naive moments subtract 0 and compare as they stand.
    const std::int64_t ia = wall_us(a) - a.offset.value_or(0);
    const std::int64_t ib = wall_us(b) - b.offset.value_or(0);
    return ia < ib;
}

// The hour alone decides: 19:59:59.999999 is still before, 20:00:00 is not.
bool before_evening(const Moment& now) noexcept {
    return now.hour < 20;
}

Moment evening(const Moment& now) noexcept {
    Moment m = now;
    m.hour = 20;
    m.minute = m.second = m.microsecond = 0;
    return m;
}

// Works on wall time and leaves the offset as it was, so no daylight-saving change is applied.
// 2024-12-31T22:30 plus four hours becomes 2025-01-01T02:30.
std::optional<Moment> shifted(const Moment& m, std::int64_t microseconds) noexcept {
    const std::int64_t t = wall_us(m) + microseconds;
    const std::int64_t days = floor_div(t, us_per_day);
    std::int64_t rest = t - days * us_per_day;
    Moment out = m;
    civil_from_days(days, out.year, out.month, out.day);
    out.microsecond = static_cast<int>(rest % us_per_second);
    rest /= us_per_second;
    out.second = static_cast<int>(rest % 60);
    out.minute = static_cast<int>(rest / 60 % 60);
    out.hour = static_cast<int>(rest / 3600);
    // The year is checked after the conversion: 9999-12-31T21:00 plus four hours would land in
    // year 10000 and gives none.
    if (out.year < 1 || out.year > 9999) return std::nullopt;
    return out;
}

// The comparison is exact, letter case included; an unknown word becomes `other`, which `decide`
// answers with an offer.
Choice choice_of(std::string_view text) noexcept {
    if (text == "remind") return Choice::remind;
    if (text == "tonight") return Choice::tonight;
    return Choice::other;
}

std::optional<Moment> deferral_end(Choice choice, const Moment& now) noexcept {
    switch (choice) {
    case Choice::tonight:
        if (!before_evening(now)) return std::nullopt;
        return evening(now);
    case Choice::remind:
        return shifted(now, remind_microseconds);
    case Choice::other:
        break;
    }
    return std::nullopt;
}

// `act` and `tick` compare these words as text, so a changed spelling must be changed there too.
// The last return covers a value outside the enumerators.
std::string_view decision_word(Decision d) noexcept {
    switch (d) {
    case Decision::force:
        return "force";
    case Decision::none:
        return "none";
    case Decision::offer:
        return "offer";
    case Decision::wait:
        return "wait";
    case Decision::install:
        return "install";
    }
    return "offer";
}

Decision decide(const DecisionInput& in) {
    // Force comes before the availability test, so a forced result is never turned into "none" and
    // no stored deferral can hold it back.
    if (in.force) return Decision::force;
    if (!in.available) return Decision::none;
    if (in.manual || !in.same_version) return Decision::offer;
    // One guarded block: anything missing, unreadable or incomparable offers.
    if (!in.until) return Decision::offer;
    std::optional<Moment> end = parse_iso(*in.until);
    if (!end) return Decision::offer;
    if (!in.choice) return Decision::offer;
    const Choice choice = choice_of(*in.choice);
    if (choice == Choice::other) return Decision::offer;
    if (!in.now) return Decision::offer;
    // The comparison is strict, so a deferral until 20:00 waits at 19:59 and is over at exactly
    // 20:00. A naive time against one with an offset has no answer and leads to an offer.
    std::optional<bool> running_still = earlier(*in.now, *end);
    if (!running_still) return Decision::offer;
    if (*running_still) return Decision::wait;
    // At 20:00 a "tonight" record installs if the application is already running, but is offered
    // at start-up. A "remind" record that came due is offered in both cases.
    if (in.running && choice == Choice::tonight) return Decision::install;
    return Decision::offer;
}

std::optional<std::string> megabytes(double bytes) {
    // NaN and infinity fail the first test, zero and negative sizes the second.
    if (!std::isfinite(bytes) || !(bytes > 0)) return std::nullopt;
    // The largest double has 309 digits before the point, so fixed notation fits. 1572864 bytes
    // give "1.5", and a single byte gives "0.0".
    char buf[400];
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, bytes / 1048576.0, std::chars_format::fixed, 1);
    if (ec != std::errc()) return std::nullopt;
    return std::string(buf, end);
}

// The platform must match exactly, while the file name is compared without letter case:
// "Python3.exe" on "windows" gives false.
bool direct_relaunch(std::string_view platform, std::string_view exe_file_name) noexcept {
    if (platform != "windows" && platform != "linux") return false;
    return !starts_with_ascii_ci(exe_file_name, "python");
}

} // namespace pellard
