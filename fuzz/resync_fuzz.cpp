// The clock re-sync of a block answer. Three decimal integers, one per line:
// the service's time, the local clock and the current offset (a line that is
// no decimal integer of 64 bits takes its number from the other end of the
// input instead).
//  - The offset changes exactly when the service's time lies outside the
//    closed window of 120 seconds around the local clock plus the current
//    offset, and then to the service's time minus the local clock.
//  - The same answer right after a re-sync is no second re-sync.
//  - The rule gives the same on 64-bit integers wherever they hold every
//    value it computes.
#include "check.hpp"

#include "tembrel/logic.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using Wide = __int128;

std::int64_t number(FuzzedDataProvider& in) {
    const std::string line = fuzz::next_line(in);
    std::int64_t value = 0;
    const char* end = line.data() + line.size();
    const auto [ptr, ec] = std::from_chars(line.data(), end, value);
    if (line.empty() || ec != std::errc() || ptr != end) return in.ConsumeIntegral<std::int64_t>();
    return value;
}

bool fits(Wide v) {
    return v >= INT64_MIN && v <= INT64_MAX;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::int64_t server_time = number(in);
    const std::int64_t now = number(in);
    const std::int64_t current = number(in);

    const Wide centre = Wide(now) + current;
    const bool outside = Wide(server_time) < centre - 120 || Wide(server_time) > centre + 120;
    const std::optional<Wide> offset = tembrel::resynced_offset<Wide>(server_time, now, current);
    FUZZ_CHECK(offset.has_value() == outside);
    if (offset) {
        FUZZ_CHECK(*offset == Wide(server_time) - now);
        FUZZ_CHECK(!tembrel::resynced_offset<Wide>(server_time, now, *offset));
    }

    const Wide difference = Wide(server_time) - now;
    if (fits(difference) && fits(difference - current)) {
        const auto narrow = tembrel::resynced_offset<std::int64_t>(server_time, now, current);
        FUZZ_CHECK(narrow.has_value() == offset.has_value());
        if (narrow) FUZZ_CHECK(Wide(*narrow) == *offset);
    }
    return 0;
}
