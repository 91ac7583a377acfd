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
    /// Flush each folder made to disk (its entry in its parent).
    bool sync_folders = true;
    /// The temporary file is named `temp_prefix`, a random part and
    /// `temp_suffix`; an empty prefix stands for "." + the target's name + ".".
    std::filesystem::path temp_prefix;
    std::filesystem::path temp_suffix = ".tmp";
    /// The writer holds an exclusive lock on its temporary file (see
    /// core/file_lock.hpp; on Windows, a handle that shares nothing but its
    /// deletion) from its creation until after the rename, so that
    /// `remove_abandoned_temps` can tell a live writer's file from one left
    /// behind by a writer that no longer runs.
    bool lock_temp = false;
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

/// Creates the folder `dir` and its missing ancestors as `atomic_write` does
/// with `create_dirs` (modes `dir_mode` and `ancestor_dir_mode`, each new
/// entry flushed to disk unless `sync_folders` is off); an existing folder
/// is left as it is, and anything else in the place of one of them is
/// "Not a directory".
AtomicWriteResult make_folders(const std::filesystem::path& dir, const AtomicWriteOptions& options);

/// True when `name` (a file name) has the form of the temporary files that
/// `atomic_write(target, ..., options)` makes: the prefix, 12 lower-case
/// hexadecimal digits, the suffix.
bool is_temp_name(const std::filesystem::path& target, const std::filesystem::path& name,
                  const AtomicWriteOptions& options);

/// Removes the temporary files of `target` (as `is_temp_name` tells) whose
/// writers no longer run: those whose lock (see `lock_temp`) is free. A file
/// that a live writer holds, and any other entry, stays. Best effort: a file
/// that cannot be inspected or removed stays too. Returns how many went.
/// Blocking; call it without the GIL held.
std::size_t remove_abandoned_temps(const std::filesystem::path& target,
                                   const AtomicWriteOptions& options);

/// Flushes a folder's entries to disk (no-op where the platform cannot).
std::error_code sync_directory(const std::filesystem::path& dir);

} // namespace core
