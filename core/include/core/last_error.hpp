// core/last_error.hpp: the error of the last failed system call, for the
// POSIX and Windows branches of the pure layer.
#pragma once

#include <system_error>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#endif

namespace core::detail {

/// `GetLastError()` on Windows, `errno` elsewhere, as an error code.
inline std::error_code last_error() {
#ifdef _WIN32
    return {static_cast<int>(GetLastError()), std::system_category()};
#else
    return {errno, std::generic_category()};
#endif
}

} // namespace core::detail
