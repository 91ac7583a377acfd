// fennick/store_lock.cpp: opening the store's lock file, and the table of the
// lock files this process holds.
#include "store_lock.hpp"

#include "logic.hpp"

#include <algorithm>

namespace fennick {
namespace fs = std::filesystem;

namespace {

/// A Windows system error code (`GetLastError()`) among `codes`.
bool windows_error([[maybe_unused]] const std::error_code& ec,
                   [[maybe_unused]] std::initializer_list<int> codes) noexcept {
#ifdef _WIN32
    return ec.category() == std::system_category() &&
           std::find(codes.begin(), codes.end(), ec.value()) != codes.end();
#else
    return false;
#endif
}

} // namespace

bool write_refused(const std::error_code& ec) noexcept {
    return ec == std::errc::read_only_file_system || ec == std::errc::permission_denied ||
           ec == std::errc::operation_not_permitted ||
           windows_error(ec, {5, 19}); // ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT
}

bool not_found(const std::error_code& ec) noexcept {
    return ec == std::errc::no_such_file_or_directory ||
           windows_error(ec, {2, 3}); // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
}

OpenedLock open_store_lock(const fs::path& secrets, const core::AtomicWriteOptions& folders) {
    OpenedLock opened;
    const fs::path lock = lock_file(secrets);
    const fs::path folder = secrets.parent_path();
    std::error_code ec;
    fs::path where = lock;
    std::error_code looked;
    if (!folder.empty() && fs::status(folder, looked).type() == fs::file_type::not_found) {
        if (auto made = core::make_folders(folder, folders); !made) {
            ec = made.error;
            where = made.path;
        }
    }
    if (!ec) ec = opened.file.open(lock);
    if (!ec) return opened;
    if (!write_refused(ec)) {
        opened.error = ec;
        opened.failed = where;
        return opened;
    }
    opened.grant = {Access::read, ec, where};
    if (std::error_code read = opened.file.open(lock, core::LockFileAccess::read); read) {
        if (not_found(read)) {
            opened.grant.access = Access::unlocked;
        } else {
            opened.error = read;
            opened.failed = lock;
        }
    }
    return opened;
}

const Grant* HeldLocks::enter(const core::FileId& id) {
    for (auto& entry : entries_) {
        if (entry.id == id) {
            ++entry.holders;
            return &entry.grant;
        }
    }
    return nullptr;
}

void HeldLocks::add(const core::FileId& id, core::FileLock lock, const Grant& grant) {
    entries_.push_back({id, std::move(lock), grant, 1});
}

void HeldLocks::leave(const core::FileId& id) noexcept {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& entry) { return entry.id == id; });
    if (it != entries_.end() && --it->holders == 0) entries_.erase(it);
}

} // namespace fennick
