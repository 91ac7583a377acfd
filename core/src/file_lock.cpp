// core/src/file_lock.cpp: lock files for POSIX (flock) and Windows (LockFileEx).
#include "core/file_lock.hpp"

#include <cerrno>
#include <utility>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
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

} // namespace

FileLock::FileLock(FileLock&& other) noexcept {
#ifdef _WIN32
    handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
#else
    fd_ = std::exchange(other.fd_, -1);
#endif
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        close();
#ifdef _WIN32
        handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
#else
        fd_ = std::exchange(other.fd_, -1);
#endif
    }
    return *this;
}

#ifdef _WIN32

std::error_code FileLock::open(const std::filesystem::path& path) {
    close();
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    handle_ = h;
    return {};
}

namespace {

std::error_code lock_handle(HANDLE h, DWORD flags, bool& held) {
    OVERLAPPED at{};
    held = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, 1, 0, &at) != 0;
    if (held) return {};
    if (GetLastError() == ERROR_LOCK_VIOLATION) return {};
    return last_error();
}

} // namespace

std::error_code FileLock::lock() {
    bool held = false;
    return lock_handle(handle_, 0, held);
}

std::error_code FileLock::try_lock(bool& held) {
    return lock_handle(handle_, LOCKFILE_FAIL_IMMEDIATELY, held);
}

std::error_code FileLock::identity(FileId& id) const {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_, &info)) return last_error();
    id.device = info.dwVolumeSerialNumber;
    id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {};
}

bool FileLock::is_open() const noexcept {
    return handle_ != INVALID_HANDLE_VALUE;
}

void FileLock::close() noexcept {
    // Closing the handle releases the lock it holds.
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
}

#else

std::error_code FileLock::open(const std::filesystem::path& path) {
    close();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    fd_ = fd;
    return {};
}

std::error_code FileLock::lock() {
    if (::flock(fd_, LOCK_EX) != 0) return last_error();
    return {};
}

std::error_code FileLock::try_lock(bool& held) {
    held = false;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            held = true;
            return {};
        }
        if (errno == EWOULDBLOCK) return {};
        if (errno != EINTR) return last_error();
    }
}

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
    // Closing the last descriptor of the open file releases its lock.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

#endif

} // namespace core
