// core/src/atomic_file.cpp: atomic file replacement for POSIX and Windows.
#include "core/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace core {
namespace {

std::error_code last_error() {
#ifdef _WIN32
    return {static_cast<int>(GetLastError()), std::system_category()};
#else
    return {errno, std::generic_category()};
#endif
}

std::filesystem::path temp_name_for(const std::filesystem::path& target,
                                    const AtomicWriteOptions& options) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix;
    auto bits = rng();
    for (int i = 0; i < 12; ++i, bits >>= 4)
        suffix.push_back(digits[bits & 15]);
    std::filesystem::path name = options.temp_prefix;
    if (name.empty()) {
        name = ".";
        name += target.filename();
        name += ".";
    }
    name += suffix;
    name += options.temp_suffix;
    return target.parent_path() / name;
}

/// Creates `dir` (mode `mode`) and its missing ancestors (mode `ancestor_mode`);
/// on failure names the folder that could not be made.
AtomicWriteResult make_parents(const std::filesystem::path& dir, unsigned mode,
                               unsigned ancestor_mode) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir)
        if (auto r = make_parents(parent, ancestor_mode, ancestor_mode); !r) return r;
#ifdef _WIN32
    (void)mode;
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return {last_error(), dir};
    return {};
#else
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
        if (errno == EEXIST) return {};
        return {last_error(), dir};
    }
    // Make the new folder's own entry durable too.
    auto parent = dir.parent_path();
    if (parent.empty()) parent = ".";
    if (auto sync = sync_directory(parent)) return {sync, parent};
    return {};
#endif
}

#ifdef _WIN32

AtomicWriteResult write_and_replace(const std::filesystem::path& target, std::string_view data,
                                    const AtomicWriteOptions& options) {
    std::filesystem::path tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
        tmp = temp_name_for(target, options);
        h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            return {last_error(), tmp};
    }
    if (h == INVALID_HANDLE_VALUE) return {last_error(), tmp};
    auto fail = [&](std::filesystem::path where) {
        AtomicWriteResult r{last_error(), std::move(where)};
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        DeleteFileW(tmp.c_str());
        return r;
    };
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, data.data() + done, chunk, &written, nullptr)) return fail(tmp);
        done += written;
    }
    if (!FlushFileBuffers(h)) return fail(tmp);
    CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    if (!MoveFileExW(tmp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(target);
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
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return {last_error(), tmp};
    }
    if (fd < 0) return {last_error(), tmp};
    auto fail = [&](std::filesystem::path where) {
        AtomicWriteResult r{last_error(), std::move(where)};
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return r;
    };
    // The umask may have narrowed the mode; owner-only files get exactly 0600.
    if (options.private_file && ::fchmod(fd, 0600) != 0) return fail(tmp);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(tmp);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(tmp);
    if (::close(fd) != 0) {
        fd = -1;
        return fail(tmp);
    }
    fd = -1;
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(target);
    const auto dir =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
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
    if (::fsync(fd) != 0 && errno != EINVAL) ec = last_error();
    ::close(fd);
    return ec;
#endif
}

AtomicWriteResult atomic_write(const std::filesystem::path& target, std::string_view data,
                               const AtomicWriteOptions& options) {
    if (options.create_dirs)
        if (auto r = make_parents(target.parent_path(), options.dir_mode,
                                  options.ancestor_dir_mode.value_or(options.dir_mode));
            !r)
            return r;
    return write_and_replace(target, data, options);
}

} // namespace core
