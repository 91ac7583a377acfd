// core/error_message.hpp: the system's message for an error code, as UTF-8.
#pragma once

#include <string>
#include <system_error>

namespace core {

/// The message for `ec` in UTF-8, the text of an OSError. On Windows a
/// system-category code is a `GetLastError()` value: its message is taken
/// from the system in UTF-16 (in the user's language) and converted, since
/// `std::error_code::message()` gives it in the ANSI code page; trailing
/// spaces, line breaks and dots are dropped, as CPython drops them. Every
/// other code gives `ec.message()`.
std::string error_message(const std::error_code& ec);

} // namespace core
