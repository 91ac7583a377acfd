// core/regular_file.hpp: opening and reading the files a module keeps for
// itself, which may be anything by the time they are read.
//
// A module's own file (a cache, a marker, a preference file, a lock file) lies
// in a folder that other programs can write too. Opening a named pipe there
// with a plain open() waits for a writer that may never come, and reading a
// device never ends, so a start that reads such a file hangs. These calls open
// without waiting (O_NONBLOCK, then cleared; on Windows, only what the system
// calls a disk file is kept) and refuse anything but a regular file, so the
// caller sees an ordinary error and does what it does for an unreadable file.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace core {

/// The error for an entry that is not a regular file: "Is a directory" for a
/// folder, "Invalid argument" for anything else (a named pipe, a socket, a
/// device).
std::error_code not_regular_file(bool is_folder) noexcept;

/// Reads the regular file `path` whole into `out` (links are followed).
/// Anything else at `path` sets the error of `not_regular_file` without
/// waiting; a failure to open or read sets the system's error. Blocking on
/// the disk: call it without the GIL.
std::error_code read_regular_file(const std::filesystem::path& path, std::string& out);

#ifdef _WIN32
/// Opens `path` with CreateFileW's `access`, sharing and `disposition` and
/// keeps the handle only when it is a disk file (`not_regular_file`
/// otherwise); INVALID_HANDLE_VALUE on failure.
void* open_regular(const std::filesystem::path& path, unsigned long access, unsigned long share,
                   unsigned long disposition, std::error_code& ec);
#else
/// Opens `path` with `flags` (O_CLOEXEC and O_NONBLOCK added; the latter is
/// cleared again once the file is open) and `mode`, and keeps the descriptor
/// only when it is a regular file (`not_regular_file` otherwise); -1 on
/// failure. A named pipe opened for reading without a writer, or a device,
/// never holds it up.
int open_regular(const std::filesystem::path& path, int flags, unsigned mode, std::error_code& ec);
#endif

} // namespace core
