// rostrel/store_fs.hpp: the file-system work of the bundle store in plain C++
// (no Python, no GIL): names read from the disk, the version folder walk, the
// module cache search and the store listing.
#pragma once

#include "core/atomic_file.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace rostrel {

namespace fs = std::filesystem;

/// The UTF-8 form of a path, "/"-separated. Throws std::system_error for a
/// Windows name that has none (an unpaired surrogate).
std::string u8(const fs::path& p);

/// The UTF-8 form of a name read from the disk; no value when it has none (a
/// Windows name with an unpaired surrogate), so such a name is never taken
/// for a bundle file or a version.
std::optional<std::string> try_u8(const fs::path& p);

/// The path of a UTF-8 text.
fs::path from_u8(std::string_view s);

/// The real folders directly in `dir`, in listing order (symbolic links are
/// not followed). A listing failure sets `ec` and ends the list.
std::vector<fs::path> list_folders(const fs::path& dir, std::error_code& ec);

/// How the engine's small files (the markers, the check cache) are replaced:
/// through a locked temporary file beside them (core's atomic write), so a
/// writer killed mid-write leaves a temporary file the next write clears
/// out, and the walk below knows a marker's temporary file by its name.
core::AtomicWriteOptions replace_options();

/// How the store's folders are made (the store, `.locks`, the data folder):
/// mode 0755, so that no umask leaves them writable by group or others (the
/// umask may narrow it further), and not flushed one by one.
core::AtomicWriteOptions folder_options();

/// Takes group and other write off `root` and everything below it (links
/// are not followed): an extracted version, whose files the umask may have
/// left writable by every user until they are verified and imported.
/// Returns the first failure and where it happened.
core::AtomicWriteResult drop_shared_write(const fs::path& root);

/// The outcome of walking a version folder.
struct Walk {
    /// A symbolic link stands where bundle files are compared.
    bool symlink = false;
    /// The regular files, relative and in normal form, in walk order.
    std::vector<std::string> files;
    std::error_code error;
    fs::path error_path;
};

/// The regular files of a version folder, leaving out what lies below a
/// top-level marker and inside __pycache__ at any depth. Stops at the first
/// symbolic link; a file whose name has no UTF-8 form is an error
/// (illegal_byte_sequence), since no bundle member can name it.
Walk walk_version_folder(const fs::path& folder);

/// Every __pycache__ entry below `folder`, nested ones first (descending path
/// order); no value when the folder cannot be walked completely.
std::optional<std::vector<fs::path>> find_pycache(const fs::path& folder);

/// Removes the module caches below `folder`, ignoring failures; true when
/// none is left.
bool remove_pycache(const fs::path& folder);

/// The boot lock file of a version folder: `<store>/.locks/<name>.boot.lock`.
fs::path boot_lock_file(const fs::path& folder);

/// Removes the boot lock files in `<store>/.locks` whose version folder is
/// gone (trimmed, or removed by other means), ignoring every failure. A lock
/// that a start still holds goes too: no start can run a folder that is gone.
void remove_stale_boot_locks(const fs::path& store) noexcept;

/// Removes `p` with everything in it, ignoring every failure.
void remove_tree_quietly(const fs::path& p) noexcept;

/// Removes whatever stands at `p`: a file, a symbolic link (not its target)
/// or a folder with everything in it; nothing there is not an error.
std::error_code remove_entry(const fs::path& p) noexcept;

} // namespace rostrel
