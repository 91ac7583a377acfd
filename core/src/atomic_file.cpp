// core/src/atomic_file.cpp: atomic file replacement for POSIX and Windows.
#include "core/atomic_file.hpp"

#include "core/last_error.hpp"

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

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

// Replaces a file by writing a randomly named temporary beside the target, flushing it and
// renaming it over the target, so that readers find the old or the new contents rather than a
// partial write. atomic_write can create the folders first and then hands over to the platform's
// write_and_replace. is_temp_name tests for the same name shape that temp_name_for builds, which
// is how remove_abandoned_temps finds leftovers. Writers and that cleaner keep apart by file locks
// on POSIX and by sharing modes on Windows.
constexpr std::size_t kRandomDigits = 12;

// With no configured prefix, a target called data.json gives the prefix ".data.json.", which the
// random digits then follow.
std::filesystem::path temp_prefix_for(const std::filesystem::path& target,
                                      const AtomicWriteOptions& options) {
    std::filesystem::path name = options.temp_prefix;
    if (name.empty()) {
        name = ".";
        name += target.filename();
        name += ".";
    }
    return name;
}

std::filesystem::path temp_name_for(const std::filesystem::path& target,
                                    const AtomicWriteOptions& options) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix;
    // Twelve hex digits use the low 48 of the 64 random bits, lowest four first.
    auto bits = rng();
    for (std::size_t i = 0; i < kRandomDigits; ++i, bits >>= 4)
        suffix.push_back(digits[bits & 15]);
    std::filesystem::path name = temp_prefix_for(target, options);
    name += suffix;
    name += options.temp_suffix;
    // The temporary file shares the target's folder because a rename is atomic only within one
    // file system.
    return target.parent_path() / name;
}

/// An entry that already stands at `dir` when a folder is made there: fine
/// when it is a folder (another writer may just have made it). Above the
/// folder asked for, anything else is named by the folder below it, which
/// then cannot be made.
AtomicWriteResult existing(const std::filesystem::path& dir, bool asked_for) {
    std::error_code ec;
    if (!asked_for || std::filesystem::is_directory(dir, ec)) return {};
    return {std::make_error_code(std::errc::not_a_directory), dir};
}

/// Creates `dir` (mode `mode`) and its missing ancestors (mode `ancestor_mode`);
/// on failure names the folder that could not be made.
AtomicWriteResult make_parents(const std::filesystem::path& dir, unsigned mode,
                               unsigned ancestor_mode, bool sync, bool asked_for = true) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir)
        if (auto r = make_parents(parent, ancestor_mode, ancestor_mode, sync, false); !r) return r;
#ifdef _WIN32
    (void)mode;
    (void)sync;
    if (!CreateDirectoryW(dir.c_str(), nullptr)) {
        if (GetLastError() == ERROR_ALREADY_EXISTS) return existing(dir, asked_for);
        return {last_error(), dir};
    }
    return {};
#else
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
        if (errno == EEXIST) return existing(dir, asked_for);
        return {last_error(), dir};
    }
    if (!sync) return {};
    // Make the new folder's own entry durable too.
    auto parent = dir.parent_path();
    if (parent.empty()) parent = ".";
    if (auto sync_error = sync_directory(parent)) return {sync_error, parent};
    return {};
#endif
}

#ifndef _WIN32

// Takes the lock of a new temporary file. `removed` tells that a cleaner took
// the file for an abandoned one before the lock was held and removed it.
std::error_code hold_temp(int fd, bool& removed) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return last_error();
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_error();
    // A link count of zero means the name is gone although this descriptor still works; data
    // written to it could not be renamed into place.
    removed = st.st_nlink == 0;
    return {};
}

// A writer that holds its lock makes the non-blocking flock fail, and its file stays. Device and
// inode are compared after locking because the path may by then name a different file from the one
// opened.
bool remove_if_abandoned(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO
    // that happens to bear a matching name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
        removed = ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

#else

bool remove_if_abandoned(const std::filesystem::path& path) {
    // Opening with no sharing fails while any writer still has the file open;
    // once open, the file goes when this handle closes.
    HANDLE h = CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    return CloseHandle(h) != 0;
}

#endif

#ifdef _WIN32

AtomicWriteResult write_and_replace(const std::filesystem::path& target, std::string_view data,
                                    const AtomicWriteOptions& options) {
    std::filesystem::path tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    // A name that is already taken leads to another random one, for at most 16 attempts; a
    // different error ends the loop at once.
    for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
        tmp = temp_name_for(target, options);
        // A held temporary file shares only its deletion, so that the rename
        // below works while the handle is open, and no other process can open
        // (and so remove) it meanwhile.
        h = CreateFileW(tmp.c_str(), GENERIC_WRITE, options.lock_temp ? FILE_SHARE_DELETE : 0,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            return {last_error(), tmp};
    }
    if (h == INVALID_HANDLE_VALUE) return {last_error(), tmp};
    auto fail = [&](std::filesystem::path where) {
        // The error is read before the clean-up calls, which could overwrite it.
        AtomicWriteResult r{last_error(), std::move(where)};
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        DeleteFileW(tmp.c_str());
        return r;
    };
    std::size_t done = 0;
    while (done < data.size()) {
        // WriteFile takes a 32-bit length, so large data goes out in pieces of at most 1 GiB.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, data.data() + done, chunk, &written, nullptr)) return fail(tmp);
        done += written;
    }
    if (!FlushFileBuffers(h)) return fail(tmp);
    // Without lock_temp the file was opened with no sharing at all, so the handle has to be closed
    // before the rename. Resetting h keeps fail from closing it twice.
    if (!options.lock_temp) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    if (!MoveFileExW(tmp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(target);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return {};
}

#else

AtomicWriteResult write_and_replace(const std::filesystem::path& target, std::string_view data,
                                    const AtomicWriteOptions& options) {
    const mode_t mode = options.private_file ? 0600 : static_cast<mode_t>(options.file_mode);
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = temp_name_for(target, options);
        // O_EXCL makes the open fail when the name exists, so an existing file is not overwritten
        // and the next attempt picks a new name.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return {last_error(), tmp};
        if (fd >= 0 && options.lock_temp) {
            bool removed = false;
            if (auto ec = hold_temp(fd, removed)) {
                ::close(fd);
                ::unlink(tmp.c_str());
                return {ec, tmp};
            }
            if (removed) {
                // Taken for an abandoned file in the moment before the lock
                // was held, and removed: start again under another name.
                ::close(fd);
                fd = -1;
                // If this was the last attempt, the code after the loop reports errno, which the
                // calls above may have changed.
                errno = EEXIST;
            }
        }
    }
    if (fd < 0) return {last_error(), tmp};
    auto fail = [&](std::filesystem::path where) {
        // The error is captured before close and unlink can alter errno.
        AtomicWriteResult r{last_error(), std::move(where)};
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return r;
    };
    // The umask may have narrowed the mode; owner-only files get exactly 0600.
    if (options.private_file && ::fchmod(fd, 0600) != 0) return fail(tmp);
    std::size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than asked, so done advances by the count it returns. An
        // interrupted call is repeated from the same offset.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(tmp);
        }
        done += static_cast<std::size_t>(n);
    }
    // The contents must be on disk before the name changes; otherwise a crash could leave the
    // target name pointing at an incomplete file.
    if (::fsync(fd) != 0) return fail(tmp);
    if (options.lock_temp) {
        // The lock is held through the rename; the data is already on disk,
        // so closing can no longer lose it.
        if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(target);
        ::close(fd);
        fd = -1;
    } else {
        // close can report a delayed write error, so it is checked while the old target is still
        // in place. Clearing fd first keeps fail from closing the descriptor again.
        if (::close(fd) != 0) {
            fd = -1;
            return fail(tmp);
        }
        fd = -1;
        if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(target);
    }
    const auto dir =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    // The rename changes the folder, so the folder is synced too. An error here is reported
    // although the target already has its new contents.
    if (auto ec = sync_directory(dir)) return {ec, dir};
    return {};
}

#endif

} // namespace

std::error_code sync_directory(const std::filesystem::path& dir) {
#ifdef _WIN32
    (void)dir; // NTFS metadata is journalled; MOVEFILE_WRITE_THROUGH covers the rename.
    return {};
#else
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code ec;
    // EINVAL means that this kind of file cannot be synced, which is tolerated for folders.
    if (::fsync(fd) != 0 && errno != EINVAL) ec = last_error();
    ::close(fd);
    return ec;
#endif
}

bool is_temp_name(const std::filesystem::path& target, const std::filesystem::path& name,
                  const AtomicWriteOptions& options) {
    const auto& text = name.native();
    const auto prefix = temp_prefix_for(target, options).native();
    const auto& suffix = options.temp_suffix.native();
    const std::size_t random_at = prefix.size();
    // For target data.json with the default prefix and suffix ".tmp", the length must be 11 + 12 +
    // 4 = 27. Checking it first also keeps the later indexes within the text.
    if (text.size() != random_at + kRandomDigits + suffix.size()) return false;
    if (text.compare(0, random_at, prefix) != 0) return false;
    if (text.compare(random_at + kRandomDigits, suffix.size(), suffix) != 0) return false;
    for (std::size_t i = random_at; i < random_at + kRandomDigits; ++i) {
        const auto c = text[i];
        // Upper-case digits are refused because temp_name_for produces lower-case ones.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The options must give the same prefix and suffix as the writers used. On POSIX, a live writer is
// recognised by its lock, so writers that share the folder with this cleaner need lock_temp.
std::size_t remove_abandoned_temps(const std::filesystem::path& target,
                                   const AtomicWriteOptions& options) {
    const auto dir =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::size_t removed = 0;
    std::error_code ec;
    // A folder that cannot be opened gives zero, and an error during the scan ends it with the
    // count so far.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (is_temp_name(target, it->path().filename(), options) && remove_if_abandoned(it->path()))
            ++removed;
    return removed;
}

AtomicWriteResult make_folders(const std::filesystem::path& dir,
                               const AtomicWriteOptions& options) {
    return make_parents(dir, options.dir_mode, options.ancestor_dir_mode.value_or(options.dir_mode),
                        options.sync_folders);
}

AtomicWriteResult atomic_write(const std::filesystem::path& target, std::string_view data,
                               const AtomicWriteOptions& options) {
    if (options.create_dirs)
        if (auto r = make_folders(target.parent_path(), options); !r) return r;
    return write_and_replace(target, data, options);
}

} // namespace core
