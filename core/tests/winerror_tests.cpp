#include "core/winerror.hpp"

#include "check.hpp"

#include <cerrno>
#include <cstdint>

#ifdef _WIN32
#include "core/windows.hpp"

#include <filesystem>
#include <fstream>
#endif

namespace {

struct Case {
    std::uint32_t code;
    int expected;
};

} // namespace

TEST_CASE("Windows error codes map to the errno values CPython gives them") {
    const Case cases[] = {
        // Access refused in any form: PermissionError.
        {5, EACCES},   // ERROR_ACCESS_DENIED
        {32, EACCES},  // ERROR_SHARING_VIOLATION
        {33, EACCES},  // ERROR_LOCK_VIOLATION
        {19, EACCES},  // ERROR_WRITE_PROTECT
        {65, EACCES},  // ERROR_NETWORK_ACCESS_DENIED
        {35, EACCES},  // unnamed, in CPython's table
        {167, EACCES}, // ERROR_LOCK_FAILED
        // Missing: FileNotFoundError.
        {2, ENOENT},   // ERROR_FILE_NOT_FOUND
        {3, ENOENT},   // ERROR_PATH_NOT_FOUND
        {15, ENOENT},  // ERROR_INVALID_DRIVE
        {53, ENOENT},  // ERROR_BAD_NETPATH
        {206, ENOENT}, // ERROR_FILENAME_EXCED_RANGE
        // Other kinds.
        {80, EEXIST},     // ERROR_FILE_EXISTS
        {183, EEXIST},    // ERROR_ALREADY_EXISTS
        {267, ENOTDIR},   // ERROR_DIRECTORY
        {145, ENOTEMPTY}, // ERROR_DIR_NOT_EMPTY
        {112, ENOSPC},    // ERROR_DISK_FULL
        {17, EXDEV},      // ERROR_NOT_SAME_DEVICE
        {4, EMFILE},      // ERROR_TOO_MANY_OPEN_FILES
        {6, EBADF},       // ERROR_INVALID_HANDLE
        {109, EPIPE},     // ERROR_BROKEN_PIPE
        {232, EPIPE},     // ERROR_NO_DATA
        {8, ENOMEM},      // ERROR_NOT_ENOUGH_MEMORY
        {193, ENOEXEC},   // ERROR_BAD_EXE_FORMAT
        {164, EAGAIN},    // ERROR_MAX_THRDS_REACHED
        {1113, EILSEQ},   // ERROR_NO_UNICODE_TRANSLATION
        // No counterpart: EINVAL.
        {1, EINVAL},    // ERROR_INVALID_FUNCTION
        {87, EINVAL},   // ERROR_INVALID_PARAMETER
        {0, EINVAL},    // ERROR_SUCCESS
        {9999, EINVAL}, // unknown
        // HRESULTs of Windows errors are unwrapped; others are not.
        {0x80070005u, EACCES},
        {0x80070002u, ENOENT},
        {0x80004005u, EINVAL}, // E_FAIL
        // Winsock codes are errno values themselves, but for the C library's.
        {10013, 13},    // WSAEACCES
        {10022, 22},    // WSAEINVAL
        {10061, 10061}, // WSAECONNREFUSED
        {10060, 10060}, // WSAETIMEDOUT
    };
    for (const Case& c : cases)
        CHECK_EQ(core::errno_from_winerror(c.code), c.expected);
}

#ifdef _WIN32
TEST_CASE("the codes Windows really reports map to the expected kinds") {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "luma-winerror-test";
    fs::remove_all(dir);
    fs::create_directories(dir / "full");
    std::ofstream(dir / "full" / "file.txt") << "x";
    const fs::path file = dir / "full" / "file.txt";

    auto open = [](const fs::path& p, DWORD share, DWORD disposition) {
        return CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    auto last_errno = [] { return core::errno_from_winerror(GetLastError()); };

    CHECK(open(dir / "missing.txt", 0, OPEN_EXISTING) == INVALID_HANDLE_VALUE);
    CHECK_EQ(last_errno(), ENOENT);
    CHECK(open(dir / "no-such-folder" / "x.txt", 0, OPEN_EXISTING) == INVALID_HANDLE_VALUE);
    CHECK_EQ(last_errno(), ENOENT);

    HANDLE held = open(file, 0, OPEN_EXISTING); // no sharing
    CHECK(held != INVALID_HANDLE_VALUE);
    CHECK(open(file, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING) == INVALID_HANDLE_VALUE);
    CHECK_EQ(last_errno(), EACCES);
    CloseHandle(held);

    CHECK(!CreateDirectoryW((dir / "full").c_str(), nullptr));
    CHECK_EQ(last_errno(), EEXIST);
    CHECK(!RemoveDirectoryW((dir / "full").c_str()));
    CHECK_EQ(last_errno(), ENOTEMPTY);

    fs::remove_all(dir);
}
#endif
