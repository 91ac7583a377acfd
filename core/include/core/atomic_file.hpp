// core/atomic_file.hpp: durable, atomic replacement of a whole file.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace core {

struct AtomicWriteOptions {
    /// Permission bits of the new file (POSIX; the umask still applies unless
    /// `private_file` is set). Ignored on Windows.
    unsigned file_mode = 0644;
    /// Owner-only permissions: 0600 for the file, whatever the umask says.
    bool private_file = false;
    /// Create missing parent folders before writing: the target's own folder
    /// with mode `dir_mode`, the folders above it with `ancestor_dir_mode`
    /// (by default `dir_mode` as well). POSIX modes; the umask applies.
    bool create_dirs = false;
    unsigned dir_mode = 0700;
    std::optional<unsigned> ancestor_dir_mode;
    /// The temporary file is named `temp_prefix`, a random part and
    /// `temp_suffix`; an empty prefix stands for "." + the target's name + ".".
    std::filesystem::path temp_prefix;
    std::filesystem::path temp_suffix = ".tmp";
};

/// The outcome of `atomic_write`: an empty `error` means success; otherwise
/// `path` names the file or folder the failing step worked on.
struct AtomicWriteResult {
    std::error_code error;
    std::filesystem::path path;
    explicit operator bool() const noexcept { return !error; }
};

/// Replaces `target` by a file holding exactly `data`: writes a uniquely named
/// temporary file in the same folder, flushes it to disk, renames it over the
/// target and then flushes the folder (where the platform allows), so a crash
/// at any point leaves either the old file or the new one. Blocking; call it
/// without the GIL held. The temporary file is removed on every failure.
AtomicWriteResult atomic_write(const std::filesystem::path& target, std::string_view data,
                               const AtomicWriteOptions& options = {});

/// Flushes a folder's entries to disk (no-op where the platform cannot).
std::error_code sync_directory(const std::filesystem::path& dir);

} // namespace core
