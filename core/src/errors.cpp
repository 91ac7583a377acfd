// core/src/errors.cpp: exception helpers and the C++ -> Python mapping.
#include "core/errors.hpp"

#include "core/error_message.hpp"
#include "core/winerror.hpp"

#include <cstdint>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace core {
namespace {

#ifdef _WIN32
// A constant rather than an #ifdef at the point of use, so the Windows branch of os_error_codes is
// compiled on every platform.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

/// The errno value and Windows error code (0 for none) of an OSError for `ec`.
/// On Windows the system category holds `GetLastError()` values, which
/// OSError takes as `winerror`, with the errno value CPython derives from it.
std::pair<int, int> os_error_codes(const std::error_code& ec) {
    if (kWindows && ec.category() == std::system_category())
        return {errno_from_winerror(static_cast<std::uint32_t>(ec.value())), ec.value()};
    // The value passes through as the errno: ENOENT, which is 2, gives {2, 0}, and the zero tells
    // set_os_error to leave winerror out.
    return {ec.value(), 0};
}

/// Sets OSError(errno, text[, filename]), or, with a Windows error code,
/// OSError(errno, text, filename, winerror) (filename may be None).
void set_os_error(std::pair<int, int> codes, const std::string& text, nb::handle filename) {
    nb::str message(text.c_str());
    // OSError takes winerror as its fourth positional argument, so the filename slot is filled
    // even when it is None. Without a Windows code, a None filename is dropped.
    nb::object args = codes.second != 0
                          ? nb::make_tuple(codes.first, message, filename, codes.second)
                      : filename.is_none() ? nb::make_tuple(codes.first, message)
                                           : nb::make_tuple(codes.first, message, filename);
    // Python spreads the tuple into constructor arguments, and OSError picks its subclass from the
    // errno: (2, text) becomes FileNotFoundError.
    PyErr_SetObject(PyExc_OSError, args.ptr());
}

} // namespace

nb::object make_exception(nb::handle type, std::string_view message) {
    nb::str text(message.data(), message.size());
    return type(text);
}

void raise(nb::handle type, std::string_view message) {
    raise_object(make_exception(type, message));
}

// A None cause acts like "from None" in Python: the exception has no cause and its context stays
// out of the traceback.
void raise_from(nb::handle type, std::string_view message, nb::handle cause) {
    nb::object exc = make_exception(type, message);
    // PyException_SetCause steals a reference and also sets __suppress_context__.
    PyException_SetCause(exc.ptr(), cause.is_none() ? nullptr : cause.inc_ref().ptr());
    if (cause.is_none()) exc.attr("__suppress_context__") = true;
    raise_object(exc);
}

void raise_object(nb::handle exception) {
    // The error is set before the throw because the nb::python_error constructor takes over the
    // pending Python error.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw nb::python_error();
}

// For calls that return a new reference: null means a Python error is already pending, which the
// throw carries on; otherwise the result owns the reference.
nb::object steal_or_raise(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object exception_value(const nb::python_error& e) {
    return nb::borrow(e.value());
}

namespace {

// Goes through u8string because nb::str reads UTF-8, while the narrow string of a Windows path
// depends on the code page.
nb::object path_text(const std::filesystem::path& file) {
    const auto u8 = file.u8string();
    return nb::str(reinterpret_cast<const char*>(u8.data()), u8.size());
}

} // namespace

// Rethrows the exception so that the handlers can sort it by type. The first match wins, so
// filesystem_error has to precede its base system_error, and both precede std::exception. The
// caller must hold the GIL and pass a non-null pointer.
void set_python_error(std::exception_ptr e) noexcept {
    try {
        try {
            std::rethrow_exception(e);
        } catch (nb::python_error& err) {
            err.restore();
        } catch (const nb::builtin_exception& err) {
            PyErr_SetString(err.type() == nb::exception_type::value_error   ? PyExc_ValueError
                            : err.type() == nb::exception_type::type_error  ? PyExc_TypeError
                            : err.type() == nb::exception_type::index_error ? PyExc_IndexError
                            : err.type() == nb::exception_type::key_error   ? PyExc_KeyError
                            : err.type() == nb::exception_type::attribute_error
                                ? PyExc_AttributeError
                            : err.type() == nb::exception_type::stop_iteration ? PyExc_StopIteration
                            : err.type() == nb::exception_type::import_error   ? PyExc_ImportError
                            : err.type() == nb::exception_type::buffer_error   ? PyExc_BufferError
                                                                               : PyExc_RuntimeError,
                            err.what());
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::filesystem::filesystem_error& err) {
            // A number from another category is no errno: a custom code 2 would otherwise turn
            // into FileNotFoundError. Such errors get errno 0 and keep their text.
            const bool os_code = err.code().category() == std::generic_category() ||
                                 err.code().category() == std::system_category();
            set_os_error(os_code ? os_error_codes(err.code()) : std::pair<int, int>{0, 0},
                         error_message(err.code()),
                         err.path1().empty() ? nb::none() : path_text(err.path1()));
        } catch (const std::system_error& err) {
            set_os_error(os_error_codes(err.code()), error_message(err.code()), nb::none());
        } catch (const std::invalid_argument& err) {
            PyErr_SetString(PyExc_ValueError, err.what());
        } catch (const std::domain_error& err) {
            PyErr_SetString(PyExc_ValueError, err.what());
        } catch (const std::out_of_range& err) {
            // This also covers what the at() of standard containers throws for a missing index or
            // key.
            PyErr_SetString(PyExc_IndexError, err.what());
        } catch (const std::exception& err) {
            PyErr_SetString(PyExc_RuntimeError, err.what());
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
        }
    } catch (...) {
        // Building the Python exception itself failed (out of memory).
        if (!PyErr_Occurred()) PyErr_NoMemory();
    }
}

// Works only inside a catch handler, where std::current_exception is not null.
void rethrow_as_python() {
    set_python_error(std::current_exception());
    throw nb::python_error();
}

void raise_os_error(const std::error_code& ec, nb::handle filename) {
    set_os_error(os_error_codes(ec), error_message(ec), filename);
    throw nb::python_error();
}

} // namespace core
