// core/errors.hpp: raising Python exceptions from C++ and mapping C++
// exceptions onto Python ones.
//
// A Python exception travels through C++ code as `nb::python_error`; catch it
// by kind with `e.matches(PyExc_OSError)` and rethrow what you do not handle.
// Never write a catch-all that drops an exception: cancellations and other
// BaseExceptions must reach the caller.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <string_view>
#include <system_error>

namespace core {
namespace nb = nanobind;

/// Builds an exception object `type(message)`.
nb::object make_exception(nb::handle type, std::string_view message);

/// Raises `type(message)` as a C++ `nb::python_error`.
[[noreturn]] void raise(nb::handle type, std::string_view message);

/// Raises `type(message)` with `__cause__` set to `cause` (an exception object
/// or None), as `raise type(message) from cause` does.
[[noreturn]] void raise_from(nb::handle type, std::string_view message, nb::handle cause);

/// Raises an existing exception object.
[[noreturn]] void raise_object(nb::handle exception);

/// The new reference a C API call returned, owned; a null result (the call
/// failed and set the Python error) raises that error.
nb::object steal_or_raise(PyObject* result);

/// The exception object held by `e` (its value), as a new reference.
nb::object exception_value(const nb::python_error& e);

/// Sets the Python error indicator from a captured C++ exception:
/// `nb::python_error` is restored as it is; `std::invalid_argument` and
/// `std::domain_error` become ValueError, `std::out_of_range` IndexError,
/// `std::bad_alloc` MemoryError, `std::system_error` and
/// `std::filesystem::filesystem_error` OSError (errno, text, file name; the
/// Windows error code as for `raise_os_error`), any
/// other `std::exception` RuntimeError and anything else SystemError.
void set_python_error(std::exception_ptr e) noexcept;

/// Converts the exception being handled into `nb::python_error` and throws
/// it. Call only inside a catch block.
[[noreturn]] void rethrow_as_python();

/// Raises OSError(errno, strerror, filename) for a C++ error code. On
/// Windows a system-category code is a `GetLastError()` value: the OSError
/// gets it as `winerror` and the errno value CPython derives from it (see
/// core/winerror.hpp), so access denied is a PermissionError there too.
[[noreturn]] void raise_os_error(const std::error_code& ec, nb::handle filename = nb::none());

} // namespace core
