// core/src/regular_file.cpp: opening and reading regular files without waiting
// on anything else, for POSIX and Windows.
#include "core/regular_file.hpp"

#include "core/last_error.hpp"

#include <cerrno>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace core {

std::error_code not_regular_file(bool is_folder) noexcept {
    return std::make_error_code(is_folder ? std::errc::is_a_directory
                                          : std::errc::invalid_argument);
}

#ifdef _WIN32

void* open_regular(const std::filesystem::path& path, unsigned long access, unsigned long share,
                   unsigned long disposition, std::error_code& ec) {
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = detail::last_error();
        return h;
    }
    // A pipe or a console device read through a link never ends.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        ec = not_regular_file(false);
        return INVALID_HANDLE_VALUE;
    }
    ec.clear();
    return h;
}

std::error_code read_regular_file(const std::filesystem::path& path, std::string& out) {
    std::error_code ec;
    HANDLE h =
        open_regular(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     OPEN_EXISTING, ec);
    if (ec) return ec;
    out.clear();
    LARGE_INTEGER size;
    if (GetFileSizeEx(h, &size) && size.QuadPart > 0)
        out.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[1 << 16];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
            ec = detail::last_error();
            break;
        }
        if (n == 0) break;
        out.append(buffer, n);
    }
    CloseHandle(h);
    return ec;
}

#else

int open_regular(const std::filesystem::path& path, int flags, unsigned mode, std::error_code& ec) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = detail::last_error();
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ec = detail::last_error();
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        ec = not_regular_file(S_ISDIR(st.st_mode));
        return -1;
    }
    // Reads of a regular file wait for the disk as usual.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ec = detail::last_error();
        ::close(fd);
        return -1;
    }
    ec.clear();
    return fd;
}

std::error_code read_regular_file(const std::filesystem::path& path, std::string& out) {
    std::error_code ec;
    const int fd = open_regular(path, O_RDONLY, 0, ec);
    if (fd < 0) return ec;
    out.clear();
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = detail::last_error();
            break;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ec;
}

#endif

} // namespace core
