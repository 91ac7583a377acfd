// Native tests of the exchange rule and the watchdog that enforces it.
#include "core/watchdog.hpp"

#include "check.hpp"

#include <chrono>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;
using core::ExchangeBreach;
using core::ExchangeLimits;
using core::ExchangeRule;

namespace {

// The value `expiry()` gives when no limit can ever be reached.
constexpr auto kNever = ExchangeRule::clock::time_point::max();
// The common start of the rule cases. Their times are offsets from it that are passed in, so these
// cases run without waiting.
const ExchangeRule::clock::time_point t0 = ExchangeRule::clock::now();

// The defaults leave the slow limit off; an empty `total` leaves the overall bound off.
ExchangeLimits limits(std::optional<ExchangeLimits::duration> total, std::uint64_t slow_bytes = 0,
                      ExchangeLimits::duration slow_time = {}) {
    ExchangeLimits l;
    l.total = total;
    l.slow_bytes = slow_bytes;
    l.slow_time = slow_time;
    return l;
}

} // namespace

TEST_CASE("an exchange breaks its limits when it runs too long or moves too slowly") {
    // `bytes` is what this arrival brings, not a running total.
    struct Arrival {
        std::chrono::seconds at;
        std::uint64_t bytes;
    };
    struct Case {
        const char* name;
        ExchangeLimits limits;
        std::vector<Arrival> arrivals;
        std::chrono::seconds expiry; // from t0; negative: never
        ExchangeBreach at_expiry;
    } cases[] = {
        {"no limits", limits(std::nullopt), {{5s, 1}}, -1s, ExchangeBreach::none},
        {"a whole bound, however much arrives",
         limits(30s),
         {{1s, 1 << 20}},
         30s,
         ExchangeBreach::total},
        {"nothing at all", limits(std::nullopt, 1024, 30s), {}, 30s, ExchangeBreach::slow},
        // 1023 bytes, then the 1024th: the window starts again there.
        {"a trickle that reaches the limit",
         limits(std::nullopt, 1024, 30s),
         {{10s, 1023}, {20s, 1}},
         50s,
         ExchangeBreach::slow},
        {"a trickle that stays below it",
         limits(std::nullopt, 1024, 30s),
         {{10s, 500}, {25s, 500}},
         30s,
         ExchangeBreach::slow},
        {"a steady stream moves the window on",
         limits(std::nullopt, 1024, 30s),
         {{10s, 4096}, {20s, 4096}, {30s, 4096}},
         60s,
         ExchangeBreach::slow},
        {"the earlier of both", limits(40s, 1024, 30s), {{20s, 2048}}, 40s, ExchangeBreach::total},
    };
    // Worked through: 500 + 500 bytes stay below 1024, so the first window still ends at 30s. 1023
    // + 1 reach it at 20s, and the new window ends at 50s. In the last row 2048 bytes at 20s move
    // the slow limit to 50s, so the total of 40s comes first.
    for (const Case& c : cases) {
        ExchangeRule rule(c.limits, t0);
        for (const Arrival& a : c.arrivals)
            rule.received(a.bytes, t0 + a.at);
        // A case without an expiry has no moment to probe, so a time far in the future stands in
        // for it.
        if (c.expiry < 0s) {
            CHECK(rule.expiry() == kNever);
            CHECK(rule.breach(t0 + 1000h) == ExchangeBreach::none);
            continue;
        }
        const auto at = t0 + c.expiry;
        if (!(rule.expiry() == at)) check::fail(__FILE__, __LINE__, c.name);
        // The limit is inclusive: nothing is broken one nanosecond before the expiry, and the
        // breach is there at the expiry itself.
        CHECK(rule.breach(at - 1ns) == ExchangeBreach::none);
        if (rule.breach(at) != c.at_expiry) check::fail(__FILE__, __LINE__, c.name);
    }
}

#ifndef _WIN32
TEST_CASE("a watchdog that fires ends a read that waits on the connection") {
    int pair[2];
    CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    {
        core::Watchdog dog(limits(1ms));
        // The watchdog gets a descriptor of its own. Both descriptors name the same socket, so
        // shutting down the duplicate also ends a read on pair[0].
        dog.watch(::dup(pair[0]));
        char byte;
        // Nothing is ever sent: only the shutdown ends this read.
        CHECK(::recv(pair[0], &byte, 1, 0) == 0);
        // Only the total limit is set, so no other breach can be reported.
        CHECK(dog.fired() == ExchangeBreach::total);
        // A connection given after the breach is shut down at once.
        int late[2];
        CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, late) == 0);
        dog.watch(::dup(late[0]));
        CHECK(::recv(late[0], &byte, 1, 0) == 0);
        ::close(late[0]);
        ::close(late[1]);
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_CASE("a watchdog whose exchange ends in time stops without touching it") {
    int pair[2];
    CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    {
        // Both limits are an hour away, so leaving the block must stop the watchdog early rather
        // than wait for them.
        core::Watchdog dog(limits(1h, 1024, 1h));
        dog.watch(::dup(pair[0]));
        dog.received(10);
        CHECK(dog.fired() == ExchangeBreach::none);
    } // stops now, an hour early, and closes only its own duplicate
    // A byte still gets through after the watchdog is gone. Had it shut the socket down, the read
    // below would return 0 instead of 1.
    CHECK(::send(pair[1], "x", 1, 0) == 1);
    char byte = 0;
    CHECK(::recv(pair[0], &byte, 1, 0) == 1 && byte == 'x');
    ::close(pair[0]);
    ::close(pair[1]);
}
#endif
