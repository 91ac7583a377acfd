// core/file_lock.hpp: exclusive locks between processes, held on a lock file.
#pragma once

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

/// An exclusive lock on an open file (flock on POSIX, LockFileEx on Windows),
/// shared with every process that locks the same file this way. The operating
/// system drops it when the process ends, however it ends, so a lock that is
/// free never belongs to a writer that still runs. Closing releases it.
class FileLock {
  public:
    FileLock() noexcept = default;
    ~FileLock() { close(); }
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    /// Opens the lock file at `path`, creating it owner-only (0600) when it is
    /// missing; takes no lock. The file is never removed by these calls.
    std::error_code open(const std::filesystem::path& path);

    /// Waits until the lock is held. Blocking: call it without the GIL. On
    /// POSIX a signal ends the wait with `std::errc::interrupted`, so that the
    /// caller can run its signal handlers and call again.
    std::error_code lock();

    /// Takes the lock when it is free: `held` tells whether it was.
    std::error_code try_lock(bool& held);

    /// The identity of the open file.
    std::error_code identity(FileId& id) const;

    bool is_open() const noexcept;
    /// Releases the lock (when held) and closes the file.
    void close() noexcept;

  private:
#ifdef _WIN32
    void* handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
#else
    int fd_ = -1;
#endif
};

} // namespace core
