// core/src/file_lock.cpp: lock files for POSIX (flock) and Windows (LockFileEx).
#include "core/file_lock.hpp"
#include "core/regular_file.hpp"

#include "core/last_error.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "core/windows.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace core {
namespace {

using detail::last_error;

} // namespace

// The held flag moves along with the descriptor, so the source ends up closed and its close()
// returns at once without releasing the lock.
FileLock::FileLock(FileLock&& other) noexcept : held_(std::exchange(other.held_, false)) {
#ifdef _WIN32
    handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
#else
    fd_ = std::exchange(other.fd_, -1);
#endif
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is released before the other one is taken over; the self-check
        // above keeps a self-move from dropping it.
        close();
#ifdef _WIN32
        handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
#else
        fd_ = std::exchange(other.fd_, -1);
#endif
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

// Both conditions are tested because EAGAIN and EWOULDBLOCK may be different numbers. The
// timed_out of lock_until does not count as busy.
bool lock_busy(const std::error_code& ec) noexcept {
    return ec == std::errc::resource_unavailable_try_again ||
           ec == std::errc::operation_would_block;
}

// Success is told by ec alone: on an error the returned lock is closed, whether opening or locking
// failed.
FileLock FileLock::acquire(const std::filesystem::path& path, LockMode mode, bool wait,
                           std::error_code& ec) {
    FileLock lock;
    ec = lock.open(path);
    if (ec) return lock;
    if (wait) {
        // A signal can interrupt a blocking flock before the lock is granted, so the wait starts
        // again.
        do {
            ec = lock.lock(mode);
        } while (ec == std::errc::interrupted);
    } else {
        bool held = false;
        ec = lock.try_lock(held, mode);
        // try_lock reports a lock held elsewhere as no error with held false; here it becomes an
        // error that lock_busy recognises.
        if (!ec && !held) ec = std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    if (ec) lock.close();
    return lock;
}

// Polls with try_lock, since the blocking calls take no deadline. The first try comes before the
// clock is read, so a deadline already past still gets one attempt.
std::error_code FileLock::lock_until(LockMode mode,
                                     std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono_literals;
    auto pause = std::chrono::steady_clock::duration(1ms);
    for (;;) {
        bool held = false;
        if (std::error_code ec = try_lock(held, mode); ec || held) return ec;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::make_error_code(std::errc::timed_out);
        // The sleep is cut to the time left, so a last try falls at the deadline. With 5 ms to go
        // and instant tries, the sleeps are 1, 2 and 2 ms, then timed_out.
        std::this_thread::sleep_for(std::min(pause, deadline - now));
        // The pause runs 1, 2, 4, 8, 16 and then stays at 20 ms, which bounds both the polling
        // load and the delay in noticing a release.
        pause = std::min<std::chrono::steady_clock::duration>(pause * 2, 20ms);
    }
}

#ifdef _WIN32

std::error_code FileLock::open(const std::filesystem::path& path, LockFileAccess access) {
    // Any earlier file and its lock are let go first, so a failed open leaves the object closed.
    close();
    const bool write = access == LockFileAccess::write;
    std::error_code ec;
    HANDLE h = open_regular(path, write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            write ? OPEN_ALWAYS : OPEN_EXISTING, ec);
    if (ec) return ec;
    handle_ = h;
    return {};
}

namespace {

std::error_code lock_handle(HANDLE h, LockMode mode, DWORD flags, bool& held) {
    OVERLAPPED at{};
    if (mode == LockMode::exclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
    // Locks one byte at offset 0, which Windows allows even in an empty file. close() has to
    // unlock this same range.
    held = LockFileEx(h, flags, 0, 1, 0, &at) != 0;
    if (held) return {};
    // Contention is not an error: the caller sees held false and an empty code.
    if (GetLastError() == ERROR_LOCK_VIOLATION) return {};
    return last_error();
}

} // namespace

std::error_code FileLock::lock(LockMode mode) {
    bool held = false;
    std::error_code ec = lock_handle(handle_, mode, 0, held);
    // A failed attempt must not clear the flag of a lock taken earlier, or close() would skip the
    // unlock.
    held_ = held_ || held;
    return ec;
}

std::error_code FileLock::try_lock(bool& held, LockMode mode) {
    std::error_code ec = lock_handle(handle_, mode, LOCKFILE_FAIL_IMMEDIATELY, held);
    held_ = held_ || held;
    return ec;
}

std::error_code FileLock::identity(FileId& id) const {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_, &info)) return last_error();
    id.device = info.dwVolumeSerialNumber;
    // Joins the two 32-bit halves: high 1 and low 2 give 0x100000002. The cast comes first because
    // shifting a 32-bit value by 32 is undefined.
    id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {};
}

bool FileLock::is_open() const noexcept {
    return handle_ != INVALID_HANDLE_VALUE;
}

void FileLock::close() noexcept {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    // Unlocked first: the system drops the locks of a closed handle only when
    // it gets round to it.
    if (std::exchange(held_, false)) {
        OVERLAPPED at{};
        UnlockFileEx(handle_, 0, 1, 0, &at);
    }
    CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
}

#else

std::error_code FileLock::open(const std::filesystem::path& path, LockFileAccess access) {
    close();
    // A named pipe at the lock's name would hold a reader up until a writer
    // comes: only a regular file is a lock file.
    const int flags = access == LockFileAccess::write ? O_RDWR | O_CREAT : O_RDONLY;
    std::error_code ec;
    // Mode 0600 applies only when the call creates the file, and the umask can narrow it further.
    const int fd = open_regular(path, flags, 0600, ec);
    if (ec) return ec;
    fd_ = fd;
    return {};
}

namespace {

int flock_op(LockMode mode) {
    return mode == LockMode::exclusive ? LOCK_EX : LOCK_SH;
}

} // namespace

std::error_code FileLock::lock(LockMode mode) {
    if (::flock(fd_, flock_op(mode)) != 0) return last_error();
    held_ = true;
    return {};
}

std::error_code FileLock::try_lock(bool& held, LockMode mode) {
    held = false;
    // Loops only when a signal interrupts the call; success, contention and other errors each
    // return.
    for (;;) {
        if (::flock(fd_, flock_op(mode) | LOCK_NB) == 0) {
            held = held_ = true;
            return {};
        }
        if (errno == EWOULDBLOCK) return {};
        if (errno != EINTR) return last_error();
    }
}

// Device and inode together name the open file itself, not its path, so the result stays the same
// if the path is renamed or replaced.
std::error_code FileLock::identity(FileId& id) const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return last_error();
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.index = static_cast<std::uint64_t>(st.st_ino);
    return {};
}

bool FileLock::is_open() const noexcept {
    return fd_ >= 0;
}

void FileLock::close() noexcept {
    if (fd_ < 0) return;
    // A flock lock belongs to the open file description, which a forked child shares. Closing this
    // descriptor alone would leave the lock in place while the child has its copy; LOCK_UN
    // releases it for both.
    if (std::exchange(held_, false)) ::flock(fd_, LOCK_UN);
    ::close(std::exchange(fd_, -1));
}

#endif

} // namespace core
