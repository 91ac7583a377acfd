// fennick/lock.cpp: the store lock: the process-wide lock, then the lock file
// beside the secrets file, waited for no longer than `lock_patience`.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>

namespace fennick::edge {
namespace {

constexpr std::string_view kBusy = "Berkas rahasia sedang dikunci proses lain; coba lagi nanti.";
/// How often a wait for the lock file stops to run signal handlers.
constexpr std::chrono::milliseconds kSignalCheck{100};

HeldLocks& held_locks() {
    static HeldLocks held;
    return held;
}

/// Takes the lock on `file` in `mode`, waiting at most `lock_patience`; then
/// OSError(ETIMEDOUT) naming the lock file.
void wait_for(core::FileLock& file, core::LockMode mode, const fs::path& lock_path) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + lock_patience;
    std::error_code ec;
    for (;;) {
        {
            nb::gil_scoped_release unlocked;
            ec = file.lock_until(mode, std::min(deadline, clock::now() + kSignalCheck));
        }
        if (ec != std::errc::timed_out) break;
        if (clock::now() >= deadline) {
            nb::object error = nb::borrow(PyExc_OSError)(ETIMEDOUT, core::to_str(kBusy),
                                                         core::path_str(lock_path));
            core::raise_object(error);
        }
        // The signal handlers run between the waits (KeyboardInterrupt ends it).
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    if (ec) core::raise_os_error(ec, core::path_str(lock_path));
}

} // namespace

Locked::ProcessLock::ProcessLock() {
    imported.lock_acquire();
}

Locked::ProcessLock::~ProcessLock() {
    try {
        imported.lock_release();
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("fennick: releasing the store lock");
    }
}

Locked::Locked(nb::handle self) {
    const fs::path secrets = core::to_path(self.attr("path"));
    const fs::path lock_path = lock_file(secrets);
    OpenedLock opened;
    core::FileId id;
    {
        nb::gil_scoped_release unlocked;
        opened = open_store_lock(secrets, write_options());
        if (!opened.error && opened.file.is_open()) {
            opened.error = opened.file.identity(id);
            opened.failed = lock_path;
        }
    }
    if (opened.error) core::raise_os_error(opened.error, core::path_str(opened.failed));
    grant_ = opened.grant;
    if (!opened.file.is_open()) return; // nothing to lock: no one can write there
    HeldLocks& held = held_locks();
    if (const Grant* outer = held.enter(id)) {
        grant_ = *outer;
    } else {
        wait_for(opened.file, lock_mode(grant_.access), lock_path);
        held.add(id, std::move(opened.file), grant_);
    }
    held_ = id;
}

Locked::~Locked() {
    if (held_) held_locks().leave(*held_);
}

void require_write(const Grant& grant) {
    if (!grant.may_write()) core::raise_os_error(grant.refusal, core::path_str(grant.refused));
}

} // namespace fennick::edge
