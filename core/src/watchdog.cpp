// core/src/watchdog.cpp: the exchange rule and the thread that enforces it.
#include "core/watchdog.hpp"

#include <algorithm>
#include <sstream>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace core {

ExchangeLimits::duration seconds(double s) {
    return std::chrono::duration_cast<ExchangeLimits::duration>(std::chrono::duration<double>(s));
}

std::string breach_text(ExchangeBreach breach, const ExchangeLimits& limits) {
    auto in_seconds = [](ExchangeLimits::duration d) {
        // A stream writes 30 seconds as "30" and 1.5 as "1.5"; std::to_string would pad both with
        // zeros.
        std::ostringstream out;
        out << std::chrono::duration<double>(d).count();
        return out.str();
    };
    switch (breach) {
    case ExchangeBreach::total:
        return "no whole answer within " +
               in_seconds(limits.total.value_or(ExchangeLimits::duration{})) + " seconds";
    case ExchangeBreach::slow:
        return "fewer than " + std::to_string(limits.slow_bytes) + " bytes in " +
               in_seconds(limits.slow_time) + " seconds";
    case ExchangeBreach::none:
        break;
    }
    return {};
}

// The slow window opens at start, so an exchange that receives nothing at all also runs into it.
ExchangeRule::ExchangeRule(const ExchangeLimits& limits, clock::time_point start) noexcept
    : limits_(limits), start_(start), mark_time_(start) {}

void ExchangeRule::received(std::uint64_t n, clock::time_point now) noexcept {
    total_ += n;
    // Once slow_bytes have come in since the mark, a new window opens at now. With slow_bytes 100,
    // receipts of 60 and 50 move the mark to 110, and the next window needs a total of 210: the
    // surplus 10 is not carried over. Zero turns the slow rule off.
    if (limits_.slow_bytes && total_ - mark_bytes_ >= limits_.slow_bytes) {
        mark_bytes_ = total_;
        mark_time_ = now;
    }
}

// The earlier of the two deadlines, or time_point::max() when no limit is set; Watchdog::run tests
// for that value.
ExchangeRule::clock::time_point ExchangeRule::expiry() const noexcept {
    clock::time_point at = clock::time_point::max();
    if (limits_.total) at = start_ + *limits_.total;
    if (limits_.slow_bytes) at = std::min(at, mark_time_ + limits_.slow_time);
    return at;
}

// Tests the same instants as expiry(), with >= so that waking exactly on the deadline counts. If
// both have passed, total is reported.
ExchangeBreach ExchangeRule::breach(clock::time_point now) const noexcept {
    if (limits_.total && now >= start_ + *limits_.total) return ExchangeBreach::total;
    if (limits_.slow_bytes && now >= mark_time_ + limits_.slow_time) return ExchangeBreach::slow;
    return ExchangeBreach::none;
}

namespace {

// Ends traffic both ways but keeps the descriptor allocated, so its number cannot be reused while
// it still stands in sockets_.
void shut_down(std::intptr_t socket) noexcept {
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
#else
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
#endif
}

void close_socket(std::intptr_t socket) noexcept {
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(socket));
#else
    ::close(static_cast<int>(socket));
#endif
}

} // namespace

// The total limit counts from construction, not from the first socket watched.
Watchdog::Watchdog(const ExchangeLimits& limits)
    : rule_(limits, ExchangeRule::clock::now()), thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
    // Destroying a std::thread that is still joinable would end the program.
    stop();
}

void Watchdog::stop() noexcept {
    {
        // Closing under the mutex keeps run() from shutting down a number that is already closed.
        // The lock must be gone before the join, since run() needs it to see stopping_ and leave.
        // A later call finds no sockets and no thread to join.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (std::intptr_t socket : sockets_)
            close_socket(socket);
        sockets_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Takes over the socket: stop() closes it, or this call does at once if stop() has already run.
void Watchdog::watch(std::intptr_t socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        close_socket(socket);
        return;
    }
    sockets_.push_back(socket);
    // After a breach the thread has ended, so a socket that arrives late is shut down here.
    if (fired_ != ExchangeBreach::none) shut_down(socket);
}

void Watchdog::received(std::uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread wakes at the earlier expiry, finds it moved, and waits on.
    rule_.received(n, ExchangeRule::clock::now());
}

ExchangeBreach Watchdog::fired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
}

// The caller must hold mutex_, which guards sockets_.
void Watchdog::shut_down_locked() noexcept {
    for (std::intptr_t socket : sockets_)
        shut_down(socket);
}

// Holds mutex_ except while waiting, which lets received(), watch() and stop() in. The first
// breach ends the thread.
void Watchdog::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const auto at = rule_.expiry();
        // Without limits no deadline can appear later, so only stop() ends this wait.
        if (at == ExchangeRule::clock::time_point::max()) {
            wake_.wait(lock, [&] { return stopping_; });
            break;
        }
        wake_.wait_until(lock, at, [&] { return stopping_; });
        if (stopping_) break;
        // Bytes may have moved the deadline during the wait. With a slow_time of 10 s and enough
        // bytes at 6 s, the thread wakes at 10 s, finds no breach and waits on until 16 s.
        if (ExchangeBreach b = rule_.breach(ExchangeRule::clock::now());
            b != ExchangeBreach::none) {
            // Recorded under the same lock as the shutdown, so whoever sees its socket end can
            // learn the reason from fired().
            fired_ = b;
            shut_down_locked();
            break;
        }
    }
}

} // namespace core
