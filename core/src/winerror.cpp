// core/src/winerror.cpp: the Windows error code -> errno table.
//
// The codes are written as numbers with their Windows names beside them, so
// the table builds (and its tests run) on every platform.
#include "core/winerror.hpp"

#include <cerrno>

namespace core {
namespace {

struct Mapping {
    std::uint32_t code;
    int errno_value;
};

constexpr Mapping kTable[] = {
    {2, ENOENT},   // ERROR_FILE_NOT_FOUND
    {3, ENOENT},   // ERROR_PATH_NOT_FOUND
    {15, ENOENT},  // ERROR_INVALID_DRIVE
    {18, ENOENT},  // ERROR_NO_MORE_FILES
    {53, ENOENT},  // ERROR_BAD_NETPATH
    {67, ENOENT},  // ERROR_BAD_NET_NAME
    {161, ENOENT}, // ERROR_BAD_PATHNAME
    {206, ENOENT}, // ERROR_FILENAME_EXCED_RANGE

    {10, E2BIG}, // ERROR_BAD_ENVIRONMENT

    {11, ENOEXEC},  // ERROR_BAD_FORMAT
    {188, ENOEXEC}, // ERROR_INVALID_STARTING_CODESEG
    {189, ENOEXEC}, // ERROR_INVALID_STACKSEG
    {190, ENOEXEC}, // ERROR_INVALID_MODULETYPE
    {191, ENOEXEC}, // ERROR_INVALID_EXE_SIGNATURE
    {192, ENOEXEC}, // ERROR_EXE_MARKED_INVALID
    {193, ENOEXEC}, // ERROR_BAD_EXE_FORMAT
    {194, ENOEXEC}, // ERROR_ITERATED_DATA_EXCEEDS_64k
    {195, ENOEXEC}, // ERROR_INVALID_MINALLOCSIZE
    {196, ENOEXEC}, // ERROR_DYNLINK_FROM_INVALID_RING
    {197, ENOEXEC}, // ERROR_IOPL_NOT_ENABLED
    {198, ENOEXEC}, // ERROR_INVALID_SEGDPL
    {199, ENOEXEC}, // ERROR_AUTODATASEG_EXCEEDS_64k
    {200, ENOEXEC}, // ERROR_RING2SEG_MUST_BE_MOVABLE
    {201, ENOEXEC}, // ERROR_RELOC_CHAIN_XEEDS_SEGLIM
    {202, ENOEXEC}, // ERROR_INFLOOP_IN_RELOC_CHAIN

    {6, EBADF},   // ERROR_INVALID_HANDLE
    {114, EBADF}, // ERROR_INVALID_TARGET_HANDLE
    {130, EBADF}, // ERROR_DIRECT_ACCESS_HANDLE

    {128, ECHILD}, // ERROR_WAIT_NO_CHILDREN
    {129, ECHILD}, // ERROR_CHILD_NOT_COMPLETE

    {89, EAGAIN},  // ERROR_NO_PROC_SLOTS
    {164, EAGAIN}, // ERROR_MAX_THRDS_REACHED
    {215, EAGAIN}, // ERROR_NESTING_NOT_ALLOWED

    {7, ENOMEM},    // ERROR_ARENA_TRASHED
    {8, ENOMEM},    // ERROR_NOT_ENOUGH_MEMORY
    {9, ENOMEM},    // ERROR_INVALID_BLOCK
    {1816, ENOMEM}, // ERROR_NOT_ENOUGH_QUOTA

    {5, EACCES},   // ERROR_ACCESS_DENIED
    {16, EACCES},  // ERROR_CURRENT_DIRECTORY
    {19, EACCES},  // ERROR_WRITE_PROTECT
    {20, EACCES},  // ERROR_BAD_UNIT
    {21, EACCES},  // ERROR_NOT_READY
    {22, EACCES},  // ERROR_BAD_COMMAND
    {23, EACCES},  // ERROR_CRC
    {24, EACCES},  // ERROR_BAD_LENGTH
    {25, EACCES},  // ERROR_SEEK
    {26, EACCES},  // ERROR_NOT_DOS_DISK
    {27, EACCES},  // ERROR_SECTOR_NOT_FOUND
    {28, EACCES},  // ERROR_OUT_OF_PAPER
    {29, EACCES},  // ERROR_WRITE_FAULT
    {30, EACCES},  // ERROR_READ_FAULT
    {31, EACCES},  // ERROR_GEN_FAILURE
    {32, EACCES},  // ERROR_SHARING_VIOLATION
    {33, EACCES},  // ERROR_LOCK_VIOLATION
    {34, EACCES},  // ERROR_WRONG_DISK
    {35, EACCES},  // (no name)
    {36, EACCES},  // ERROR_SHARING_BUFFER_EXCEEDED
    {65, EACCES},  // ERROR_NETWORK_ACCESS_DENIED
    {82, EACCES},  // ERROR_CANNOT_MAKE
    {83, EACCES},  // ERROR_FAIL_I24
    {108, EACCES}, // ERROR_DRIVE_LOCKED
    {132, EACCES}, // ERROR_SEEK_ON_DEVICE
    {158, EACCES}, // ERROR_NOT_LOCKED
    {167, EACCES}, // ERROR_LOCK_FAILED

    {80, EEXIST},  // ERROR_FILE_EXISTS
    {183, EEXIST}, // ERROR_ALREADY_EXISTS

    {17, EXDEV},      // ERROR_NOT_SAME_DEVICE
    {267, ENOTDIR},   // ERROR_DIRECTORY
    {4, EMFILE},      // ERROR_TOO_MANY_OPEN_FILES
    {112, ENOSPC},    // ERROR_DISK_FULL
    {109, EPIPE},     // ERROR_BROKEN_PIPE
    {232, EPIPE},     // ERROR_NO_DATA
    {145, ENOTEMPTY}, // ERROR_DIR_NOT_EMPTY
    {1113, EILSEQ},   // ERROR_NO_UNICODE_TRANSLATION
};

} // namespace

int errno_from_winerror(std::uint32_t code) noexcept {
    // An HRESULT that wraps a Windows error code (FACILITY_WIN32).
    if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0x0000FFFFu;

    // Winsock codes (10000-11999) serve as errno values themselves, except
    // those that repeat a C library errno value 10000 higher.
    if (code >= 10000 && code < 12000) {
        switch (code) {
        case 10004: // WSAEINTR
        case 10009: // WSAEBADF
        case 10013: // WSAEACCES
        case 10014: // WSAEFAULT
        case 10022: // WSAEINVAL
        case 10024: // WSAEMFILE
            return static_cast<int>(code - 10000);
        default:
            return static_cast<int>(code);
        }
    }

    for (const Mapping& m : kTable)
        if (m.code == code) return m.errno_value;
    return EINVAL; // ERROR_INVALID_FUNCTION, ERROR_INVALID_PARAMETER and the rest
}

} // namespace core
