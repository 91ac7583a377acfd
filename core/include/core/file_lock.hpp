// core/file_lock.hpp: locks between processes (shared or exclusive), held on a
// lock file.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace core {

/// Names one file whatever path reached it: device and inode on POSIX, volume
/// serial number and file index on Windows.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    auto operator<=>(const FileId&) const = default;
};

/// How a lock is held: any number of shared holders, or one exclusive holder.
enum class LockMode { shared, exclusive };

/// How the lock file is opened: for writing, made when missing; or, where the
/// process may not write it (a read-only file system, a file it may only read),
/// an existing file for reading only. Either kind takes both lock modes.
enum class LockFileAccess { write, read };

/// A lock on an open file (flock on POSIX, LockFileEx on Windows), shared with
/// every process that locks the same file this way. The operating system drops
/// it when the process ends, however it ends, so a lock that is free never
/// belongs to a holder that still runs. The descriptor is not inherited by
/// child processes. Locks of one process conflict with each other too (each
/// FileLock is its own open file). Closing releases it.
class FileLock {
  public:
    FileLock() noexcept = default;
    ~FileLock() { close(); }
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    /// Opens the lock file at `path`, creating it owner-only (0600) when it is
    /// missing, or with `LockFileAccess::read` an existing one for reading
    /// only; takes no lock. The file is never removed by these calls. Anything
    /// but a regular file at `path` (a named pipe, a folder) is refused at
    /// once with the error of `core::not_regular_file`.
    std::error_code open(const std::filesystem::path& path,
                         LockFileAccess access = LockFileAccess::write);

    /// Opens `path` as `open` does and locks it in `mode`. With `wait` false, a
    /// lock that another holder keeps in a conflicting mode sets `ec` to
    /// `std::errc::resource_unavailable_try_again` at once (see `lock_busy`);
    /// with `wait` true it waits (blocking: call it without the GIL), going on
    /// waiting through signals. Other failures set `ec` to the system's error.
    /// The result holds the lock only when `ec` is clear.
    static FileLock acquire(const std::filesystem::path& path, LockMode mode, bool wait,
                            std::error_code& ec);

    /// Waits until the lock is held in `mode`. Blocking: call it without the
    /// GIL. On POSIX a signal ends the wait with `std::errc::interrupted`, so
    /// that the caller can run its signal handlers and call again.
    std::error_code lock(LockMode mode = LockMode::exclusive);

    /// Takes the lock in `mode` when no one holds it in a conflicting mode:
    /// `held` tells whether it did.
    std::error_code try_lock(bool& held, LockMode mode = LockMode::exclusive);

    /// Waits until the lock is held in `mode`, but not past `deadline`: then
    /// `std::errc::timed_out`, holding nothing. It asks again and again, at
    /// first often, then every few milliseconds. Blocking: call it without the
    /// GIL.
    std::error_code lock_until(LockMode mode, std::chrono::steady_clock::time_point deadline);

    /// The identity of the open file.
    std::error_code identity(FileId& id) const;

    bool is_open() const noexcept;
    /// True while this object holds the lock.
    bool held() const noexcept { return held_; }
    /// Releases the lock (when held) and closes the file.
    void close() noexcept;

  private:
#ifdef _WIN32
    void* handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
#else
    int fd_ = -1;
#endif
    bool held_ = false;
};

/// True for the error of a lock that another holder keeps.
bool lock_busy(const std::error_code& ec) noexcept;

} // namespace core
