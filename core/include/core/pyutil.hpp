// core/pyutil.hpp: small Python-side helpers used by several modules.
#pragma once

#include "core/atomic_file.hpp"

#include <nanobind/nanobind.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace core {
namespace nb = nanobind;

/// Decodes strict standard Base64 (see core/base64.hpp) with CPython's
/// binascii; no value when `text` is not strict Base64.
std::optional<nb::bytes> b64decode_strict(std::string_view text);

/// A path-like object (`os.fspath`) as a filesystem path.
std::filesystem::path to_path(nb::handle path_like);

/// A filesystem path as a Python `str`.
nb::str path_str(const std::filesystem::path& path);

/// `core::atomic_write` without the GIL; a failure raises OSError with the
/// errno and the file name of the step that failed.
void write_atomic(const std::filesystem::path& target, std::string_view data,
                  const AtomicWriteOptions& options = {});

} // namespace core
