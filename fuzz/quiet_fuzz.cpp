// The quiet-hours time check. Three texts, one per line: start, end and the
// time of day, and a flag byte (enabled).
//  - A time is valid exactly when it is HH:MM with hour 00-23, minute 00-59.
//  - Quiet hours hold exactly as a reference on minutes of the day says: off
//    unless enabled with two valid times; all day when the two are equal; the
//    start minute inside, the end minute outside; across midnight when the
//    start is later than the end. The clock is asked only when it matters.
#include "check.hpp"

#include "quindle/logic.hpp"

#include <initializer_list>
#include <optional>
#include <string>

namespace {

std::optional<int> minutes(const std::string& t) {
    if (t.size() != 5 || t[2] != ':') return std::nullopt;
    for (const int i : {0, 1, 3, 4})
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    const int h = (t[0] - '0') * 10 + (t[1] - '0');
    const int m = (t[3] - '0') * 10 + (t[4] - '0');
    if (h > 23 || m > 59) return std::nullopt;
    return h * 60 + m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    quindle::QuietHours q;
    q.start = fuzz::next_line(in);
    q.end = fuzz::next_line(in);
    const std::string now = fuzz::next_line(in);
    q.enabled = in.ConsumeBool();

    for (const std::string* t : std::initializer_list<const std::string*>{&q.start, &q.end, &now})
        FUZZ_CHECK(quindle::valid_time(*t) == minutes(*t).has_value());

    int asked = 0;
    const bool quiet = quindle::in_quiet_hours(q, [&] {
        ++asked;
        return now;
    });
    const auto s = minutes(q.start), e = minutes(q.end), n = minutes(now);
    if (!q.enabled || !s || !e) {
        FUZZ_CHECK(!quiet && asked == 0);
    } else if (*s == *e) {
        FUZZ_CHECK(quiet && asked == 0);
    } else if (n) {
        const bool expected = *s < *e ? (*s <= *n && *n < *e) : (*n >= *s || *n < *e);
        FUZZ_CHECK(quiet == expected && asked == 1);
    }
    return 0;
}
