// core/src/regular_open.hpp: the open that never waits on what is not a
// regular file, shared by the file reads and the lock files of core.
#pragma once

#include <filesystem>
#include <system_error>

namespace core::detail {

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

} // namespace core::detail
