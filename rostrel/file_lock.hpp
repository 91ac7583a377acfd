// rostrel/file_lock.hpp: operating-system locks on lock files, shared
// between processes (flock on POSIX, LockFileEx on Windows), and the boot
// probe built on them.
//
// A lock goes when its holder releases it or when the holding process ends
// in any way (the system closes its descriptors), so a lock that is free
// means that no live process holds it. The descriptors are not inherited by
// child processes. Locks of one process conflict with each other too (each
// FileLock is its own open file).
#pragma once

#include <chrono>
#include <filesystem>
#include <system_error>

namespace rostrel {

namespace fs = std::filesystem;

enum class LockMode { shared, exclusive };

class FileLock {
  public:
    FileLock() noexcept = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    /// Opens `path` (creating an empty file when it is missing) and locks it
    /// in `mode`. With `wait` false, a lock that another holder keeps in a
    /// conflicting mode sets `ec` to `std::errc::resource_unavailable_try_again`
    /// at once; other failures set `ec` to the system's error. The result holds
    /// the lock only when `ec` is clear.
    static FileLock acquire(const fs::path& path, LockMode mode, bool wait, std::error_code& ec);

    bool held() const noexcept;
    /// Unlocks and closes; nothing when nothing is held.
    void release() noexcept;

  private:
#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

/// True for the error of a lock that another holder keeps.
bool lock_busy(const std::error_code& ec) noexcept;

/// What a start finds in a version folder whose booting marker it has seen.
enum class BootState {
    /// Another live start holds the boot lock: the version is starting.
    live,
    /// No one holds the boot lock and the marker is still there: a start
    /// that ended before it was marked healthy. `guard` then holds the lock
    /// exclusively, so the caller marks the folder bad with no start racing it.
    failed,
    /// The marker went away meanwhile (the start was marked healthy).
    finished,
};

struct BootProbe {
    BootState state = BootState::live;
    FileLock guard;
    std::error_code error;
};

/// Probes the boot lock `lock_file` of a folder whose marker is `marker`.
/// Starts hold the lock shared; a probe takes it exclusively for a moment
/// and, while another probe holds it so, waits and tries again, up to
/// `patience`; a lock still busy then counts as live (nothing is ever marked
/// bad on a doubt). A failure to open the lock file sets `error`.
BootProbe probe_boot(const fs::path& lock_file, const fs::path& marker,
                     std::chrono::milliseconds patience = std::chrono::seconds(5));

} // namespace rostrel
