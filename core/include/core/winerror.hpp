// core/winerror.hpp: Windows error codes as errno values, the way CPython
// maps them when it builds an OSError on Windows.
#pragma once

#include <cstdint>

namespace core {

/// The errno value for a Windows error code (a `GetLastError()` value, a
/// FACILITY_WIN32 HRESULT or a Winsock code), chosen as CPython chooses it, so
/// that the OSError built from it is of the same kind: access denied and
/// sharing or lock violations give EACCES (PermissionError), missing files
/// and folders ENOENT (FileNotFoundError), existing ones EEXIST
/// (FileExistsError); codes without a counterpart give EINVAL. The values are
/// those of the platform's <cerrno>.
int errno_from_winerror(std::uint32_t code) noexcept;

} // namespace core
