// core/pyutil.hpp: small Python-side helpers used by several modules.
#pragma once

#include "core/atomic_file.hpp"

#include <nanobind/nanobind.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <type_traits>

namespace core {
namespace nb = nanobind;

/// Decodes strict standard Base64 (see core/base64.hpp) with CPython's
/// binascii; no value when `text` is not strict Base64.
std::optional<nb::bytes> b64decode_strict(std::string_view text);

/// A path-like object (`os.fspath`) as a filesystem path.
std::filesystem::path to_path(nb::handle path_like);

/// A filesystem path as a Python `str`.
nb::str path_str(const std::filesystem::path& path);

/// Runs `body()` and then calls `resource.close()`, also when `body` throws
/// (Python's `with contextlib.closing(resource)`); returns what `body` returns.
/// An error of the closing after a successful body propagates.
template <typename F> auto closing(nb::handle resource, F&& body) -> decltype(body()) {
    using R = decltype(body());
    if constexpr (std::is_void_v<R>) {
        try {
            body();
        } catch (...) {
            resource.attr("close")();
            throw;
        }
        resource.attr("close")();
    } else {
        R result = [&]() -> R {
            try {
                return body();
            } catch (...) {
                resource.attr("close")();
                throw;
            }
        }();
        resource.attr("close")();
        return result;
    }
}

/// `core::atomic_write` without the GIL; a failure raises OSError with the
/// errno and the file name of the step that failed.
void write_atomic(const std::filesystem::path& target, std::string_view data,
                  const AtomicWriteOptions& options = {});

} // namespace core
