// fennick/store_lock.hpp: the store's lock between processes: the lock file
// beside the secrets file, what an operation may do where that file cannot be
// written, and the table of lock files this process holds.
#pragma once

#include "core/atomic_file.hpp"
#include "core/file_lock.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fennick {

/// How long an operation waits while another process holds the store (a
/// stopped or hung process keeps it for ever; the operating system drops it
/// only when that process ends).
inline constexpr std::chrono::seconds lock_patience{5};

/// What an operation may do with the store's files, as its lock allows.
enum class Access {
    /// The lock file is held exclusively: the operation reads and writes.
    write,
    /// The lock file can only be read (a read-only file system, a lock file
    /// the process may not write) and is held shared: reads only.
    read,
    /// No lock file exists and none can be made (a read-only file system, a
    /// folder the process may not write): reads only, without a lock, since
    /// no writer can write there either.
    unlocked,
};

/// What an operation may do, and why it may not write when it may not.
struct Grant {
    Access access = Access::write;
    /// The error of making or opening the lock file for writing (set unless
    /// `access` is write), and the path it names.
    std::error_code refusal;
    std::filesystem::path refused;

    bool may_write() const noexcept { return access == Access::write; }
};

/// The lock mode an operation with `access` takes (none is taken unlocked).
constexpr core::LockMode lock_mode(Access access) noexcept {
    return access == Access::write ? core::LockMode::exclusive : core::LockMode::shared;
}

/// True for the errors of making the lock file (or its folder) that say the
/// process may not write there: a read-only file system, permission denied,
/// an operation not permitted (an immutable folder or file); on Windows also
/// access denied and write protection. The store stays readable then.
bool write_refused(const std::error_code& ec) noexcept;

/// True for "no such file or folder" (on Windows also "path not found").
bool not_found(const std::error_code& ec) noexcept;

/// The store's lock file opened for one operation, not yet locked.
struct OpenedLock {
    /// Open unless the grant is unlocked or `error` is set.
    core::FileLock file;
    Grant grant;
    /// A failure that ends the operation, and the path it names.
    std::error_code error;
    std::filesystem::path failed;
};

/// Opens the lock file of the secrets file `secrets` for writing, making it,
/// and the secrets file's folder with the modes of `folders`, when they are
/// missing. Where that is refused (`write_refused`) it opens an existing lock
/// file for reading instead, and where none exists the grant is unlocked.
/// Blocking: call it without the GIL.
OpenedLock open_store_lock(const std::filesystem::path& secrets,
                           const core::AtomicWriteOptions& folders);

/// The lock files this process holds, each with the grant it was taken with
/// and how many operations hold it: an operation may run inside another one on
/// the same thread (a legacy reader that uses a store), and a second lock on a
/// file that this process already holds would wait for itself. Not
/// thread-safe: only the holder of the process-wide lock uses it.
class HeldLocks {
  public:
    /// When the process holds the lock file `id`: counts one more holder and
    /// gives the grant it is held with; otherwise null.
    const Grant* enter(const core::FileId& id);
    /// Keeps `lock`, just taken on the file `id` with `grant`, for its first
    /// holder.
    void add(const core::FileId& id, core::FileLock lock, const Grant& grant);
    /// One holder of `id` is done; the last one releases the lock.
    void leave(const core::FileId& id) noexcept;
    /// How many lock files are held.
    std::size_t size() const noexcept { return entries_.size(); }

  private:
    struct Entry {
        core::FileId id;
        core::FileLock lock;
        Grant grant;
        int holders = 0;
    };
    std::vector<Entry> entries_;
};

} // namespace fennick
