// core/last_error.hpp: the error of the last failed system call, for the
// POSIX and Windows branches of the pure layer.
#pragma once

#include <system_error>

#include "core/windows.hpp"

#ifndef _WIN32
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
