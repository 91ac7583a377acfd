// rostrel/file_lock.cpp: lock files through the platform's own calls.
#include "file_lock.hpp"

#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace rostrel {

// Wraps one open, locked file per `FileLock` and uses such locks to tell a running start from one
// that ended early. `acquire` opens the file and then locks it, closing it again if the lock
// fails, so an object owns either both or nothing. Moving hands over the handle and empties the
// source, which keeps two destructors from closing the same file. `probe_boot` tries an exclusive
// lock first and falls back to a shared one to learn who is in the way.
FileLock::FileLock(FileLock&& other) noexcept {
#ifdef _WIN32
    m_handle = other.m_handle;
    other.m_handle = nullptr;
#else
    m_fd = other.m_fd;
    other.m_fd = -1;
#endif
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    // Without this test a self-move would release the lock it is meant to keep.
    if (this != &other) {
        release();
#ifdef _WIN32
        m_handle = other.m_handle;
        other.m_handle = nullptr;
#else
        m_fd = other.m_fd;
        other.m_fd = -1;
#endif
    }
    return *this;
}

bool lock_busy(const std::error_code& ec) noexcept {
    // The two conditions may have different numbers on some systems, so both are compared.
    return ec == std::errc::resource_unavailable_try_again ||
           ec == std::errc::operation_would_block;
}

#ifdef _WIN32

FileLock FileLock::acquire(const fs::path& path, LockMode mode, bool wait, std::error_code& ec) {
    ec.clear();
    FileLock lock;
    // The sharing flags let other processes open the file while it is locked. Without them a
    // second open would fail with a sharing error and not be recognised as a busy lock.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
        return lock;
    }
    DWORD flags = (mode == LockMode::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                  (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    OVERLAPPED ov{};
    // The range starts at offset 0, taken from the zeroed `ov`, and may reach past the end of the
    // empty file. `release` has to name the same range.
    if (!LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &ov)) {
        // Read before `CloseHandle`, which may replace the last error.
        DWORD err = GetLastError();
        CloseHandle(h);
        ec = err == ERROR_LOCK_VIOLATION
                 ? std::make_error_code(std::errc::resource_unavailable_try_again)
                 : std::error_code(static_cast<int>(err), std::system_category());
        return lock;
    }
    lock.m_handle = h;
    return lock;
}

bool FileLock::held() const noexcept {
    return m_handle != nullptr;
}

void FileLock::release() noexcept {
    if (!m_handle) return;
    OVERLAPPED ov{};
    UnlockFileEx(static_cast<HANDLE>(m_handle), 0, MAXDWORD, MAXDWORD, &ov);
    CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
}

#else

FileLock FileLock::acquire(const fs::path& path, LockMode mode, bool wait, std::error_code& ec) {
    ec.clear();
    FileLock lock;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return lock;
    }
    int op = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    int r;
    do {
        // A signal can interrupt a waiting `flock`, which is then simply repeated.
        r = ::flock(fd, op);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        int err = errno;
        ::close(fd);
        ec = err == EWOULDBLOCK ? std::make_error_code(std::errc::resource_unavailable_try_again)
                                : std::error_code(err, std::generic_category());
        return lock;
    }
    lock.m_fd = fd;
    return lock;
}

bool FileLock::held() const noexcept {
    return m_fd >= 0;
}

// The explicit unlock also frees the lock when a forked child still has a copy of the descriptor;
// closing alone would not.
void FileLock::release() noexcept {
    if (m_fd < 0) return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

#endif

BootProbe probe_boot(const fs::path& lock_file, const fs::path& marker,
                     std::chrono::milliseconds patience) {
    BootProbe probe;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        std::error_code ec;
        FileLock exclusive = FileLock::acquire(lock_file, LockMode::exclusive, false, ec);
        if (!ec) {
            // No start holds the lock, and none can take it while this probe
            // does: the marker left now is one of a start that ended.
            std::error_code sec;
            // `symlink_status` does not follow links, so a dangling link still counts as a marker.
            // A missing marker may also set `sec`, which is why that one error is let through
            // below.
            bool left = fs::exists(fs::symlink_status(marker, sec));
            if (sec && sec != std::errc::no_such_file_or_directory) {
                probe.error = sec;
                return probe;
            }
            probe.state = left ? BootState::failed : BootState::finished;
            // The lock moves to the caller for a failed start; in the finished case it is released
            // on return.
            if (left) probe.guard = std::move(exclusive);
            return probe;
        }
        if (!lock_busy(ec)) {
            probe.error = ec;
            return probe;
        }
        // Busy: starts hold it shared, another probe exclusively (briefly).
        FileLock shared = FileLock::acquire(lock_file, LockMode::shared, false, ec);
        // A shared lock is compatible with those of running starts, so getting it means live. If
        // it is busy too, another probe holds the file exclusively and the loop goes round again.
        // The deadline is tested after both attempts, so a patience of zero still makes one full
        // try.
        if (!ec || !lock_busy(ec) || std::chrono::steady_clock::now() >= deadline) {
            if (ec && !lock_busy(ec)) probe.error = ec;
            probe.state = BootState::live;
            return probe;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace rostrel
