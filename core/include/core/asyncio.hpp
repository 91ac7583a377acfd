// core/asyncio.hpp: asyncio helpers for `core::Coro` bodies.
#pragma once

#include "core/coro.hpp"

#include <functional>
#include <string_view>
#include <type_traits>

namespace core {

/// The running event loop (RuntimeError when there is none).
nb::object running_loop();

/// An awaitable that sleeps `seconds` on the running loop.
nb::object sleep(double seconds);

namespace detail {
nb::object submit_to_thread(std::function<nb::object()>&& fn);
}

/// Runs `fn` on a worker thread of the running loop's default executor and
/// returns an awaitable of its result. `fn` runs with the GIL held; release
/// it (`nb::gil_scoped_release`) around the parts that block. A C++
/// exception from `fn` becomes the awaitable's Python exception.
///
/// `fn` must be a named object: GCC 12 destroys the captures of a lambda
/// written inside a `co_await` expression twice, so write
///     auto work = [obj]() -> nb::object {...};
///     nb::object r = co_await core::to_thread(work);
/// never `co_await core::to_thread([obj] {...})`.
template <typename Func> nb::object to_thread(Func&& fn) {
    static_assert(std::is_lvalue_reference_v<Func>,
                  "core::to_thread: pass a named function object, not a temporary lambda "
                  "(GCC destroys the captures of a lambda temporary in co_await twice)");
    return detail::submit_to_thread(std::function<nb::object()>(fn));
}

/// Holds a lock for a scope; releases it on every exit, cancellation
/// included. Obtain one with `co_await core::acquire(lock)` for an
/// `asyncio.Lock`, or `core::hold(lock)` for a threading lock.
class LockGuard {
  public:
    LockGuard() = default;
    explicit LockGuard(nb::object lock) : m_lock(std::move(lock)) {}
    LockGuard(LockGuard&& o) noexcept = default;
    LockGuard& operator=(LockGuard&& o) noexcept {
        if (this != &o) {
            release();
            m_lock = std::move(o.m_lock);
        }
        return *this;
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard() { release(); }

    /// Releases the lock now (idempotent).
    void release() noexcept;
    bool owns_lock() const noexcept { return m_lock.is_valid(); }

  private:
    nb::object m_lock;
};

/// Awaiter of `lock.acquire()` that yields a `LockGuard`. When the await is
/// cancelled the lock is not held and no guard is made.
struct LockAcquire : PyAwait {
    nb::object lock;
    LockGuard await_resume() {
        PyAwait::await_resume();
        return LockGuard(lock);
    }
};

inline LockAcquire acquire(nb::handle lock) {
    return LockAcquire{{lock.attr("acquire")()}, nb::borrow(lock)};
}

/// Takes a `threading.Lock` or `RLock` for a scope (`auto held = core::hold(lock);`);
/// its acquire waits with the GIL released.
inline LockGuard hold(nb::handle lock) {
    lock.attr("acquire")();
    return LockGuard(nb::borrow(lock));
}

} // namespace core
