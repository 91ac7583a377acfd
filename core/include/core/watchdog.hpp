// core/watchdog.hpp: bounds on a whole network exchange, which a time-out per
// read cannot give.
//
// A socket's time-out is met by every read that brings one byte: a peer that
// sends a byte every few seconds keeps a request open for ever. The watchdog
// watches the exchange as a whole, on a thread of its own, and when it runs
// longer than allowed, or moves more slowly than allowed, it shuts the
// exchange's connections down, which ends every read that waits on them; the
// caller then reports the time-out it asked for (`fired()`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace core {

/// What an exchange may not do.
struct ExchangeLimits {
    using duration = std::chrono::steady_clock::duration;
    /// Longer than this in all (none: no bound).
    std::optional<duration> total;
    /// Fewer than `slow_bytes` in any `slow_time` since the last time that
    /// many arrived (curl's low-speed limit; no rule when `slow_bytes` is 0).
    std::uint64_t slow_bytes = 0;
    duration slow_time{};
};

/// `s` seconds as a duration of the steady clock.
ExchangeLimits::duration seconds(double s);

/// Why an exchange was stopped.
enum class ExchangeBreach { none, total, slow };

/// The text of the time-out for `breach` of `limits`: "no whole answer
/// within 30 seconds", "fewer than 1024 bytes in 30 seconds".
std::string breach_text(ExchangeBreach breach, const ExchangeLimits& limits);

/// The rule: when an exchange that began at `start` breaks its limits, given
/// what it has received. Plain state, no clock of its own.
class ExchangeRule {
  public:
    using clock = std::chrono::steady_clock;
    ExchangeRule(const ExchangeLimits& limits, clock::time_point start) noexcept;
    /// `n` more bytes arrived at `now`.
    void received(std::uint64_t n, clock::time_point now) noexcept;
    /// The first moment at which the exchange breaks its limits unless more
    /// arrives; `clock::time_point::max()` when it never does.
    clock::time_point expiry() const noexcept;
    /// Which limit the exchange has broken at `now`, if any.
    ExchangeBreach breach(clock::time_point now) const noexcept;

  private:
    ExchangeLimits limits_;
    clock::time_point start_;
    std::uint64_t total_ = 0;
    std::uint64_t mark_bytes_ = 0;
    clock::time_point mark_time_;
};

/// Enforces `ExchangeLimits` on the connections it is given: at the first
/// breach it shuts them all down (and any given later at once). The sockets
/// are duplicates that the watchdog owns and closes; the exchange's own
/// sockets are only ever shut down, so no descriptor is reused under it.
class Watchdog {
  public:
    /// Starts watching now.
    explicit Watchdog(const ExchangeLimits& limits);
    /// Stops the thread and closes the sockets it holds.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    /// Takes `socket` (a file descriptor on POSIX, a SOCKET on Windows), a
    /// duplicate of one of the exchange's connections, to shut down at a
    /// breach and close with the watchdog.
    void watch(std::intptr_t socket);
    /// `n` more bytes of the answer arrived.
    void received(std::uint64_t n);
    /// The limit broken, once the connections were shut down for it.
    ExchangeBreach fired() const;
    /// Ends the watch: the thread stops and the sockets it holds are closed
    /// (a socket given later is closed at once). The destructor does it too.
    void stop() noexcept;

  private:
    void run();
    void shut_down_locked() noexcept;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    ExchangeRule rule_;
    std::vector<std::intptr_t> sockets_;
    ExchangeBreach fired_ = ExchangeBreach::none;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace core
