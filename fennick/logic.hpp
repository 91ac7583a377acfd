// fennick/logic.hpp: the secret store's pure rules (file names and how they
// are written, the backend table, the key's life).
#pragma once

#include "core/atomic_file.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fennick {

/// The user name of the credential-store entry that holds the Fernet key.
inline constexpr std::string_view key_account = "vault-key";

/// Every Fernet token starts with these bytes (version 0x80, then the time stamp).
inline constexpr std::string_view fernet_prefix = "gAAAA";

/// True when `content` starts like a Fernet token.
bool looks_like_fernet_token(std::string_view content);

/// A credential-store backend candidate: the keyring module and its class.
struct Backend {
    std::string module;
    std::string cls;
    bool operator==(const Backend&) const = default;
};

/// The backends tried, in order, on the platform named by `sys.platform`:
/// Windows Credential Manager on "win32"; the macOS Keychain on "darwin";
/// Secret Service, then KWallet, everywhere else.
std::vector<Backend> vault_candidates(std::string_view platform);

/// The file name's last suffix as pathlib sees it: from the last "." on, when
/// that dot is neither the first nor the last character; else empty.
std::filesystem::path::string_type name_suffix(const std::filesystem::path::string_type& name);

/// The local key file of a secrets file: its full name followed by ".key".
std::filesystem::path local_key_file(const std::filesystem::path& secrets);

/// The lock file of a secrets file: its full name followed by ".lock". Every
/// operation of every process on the store holds its lock.
std::filesystem::path lock_file(const std::filesystem::path& secrets);

/// Where the key of a legacy Fernet file may lie, in order of preference: the
/// path with its last suffix replaced by ".key" (appended when it has none),
/// the full name followed by ".key", and "secret.key" in the same folder.
std::vector<std::filesystem::path> legacy_key_candidates(const std::filesystem::path& legacy);

/// The text of the ValueError for a reader's tuple of `size` items (two are needed).
std::string unpack_error(std::size_t size);

/// How the secrets file is written: owner-only; a missing folder made with
/// 0o700 (the ones above it with the default mode), each new entry flushed;
/// the temporary file named "." + the file's name + "." + a random part, with
/// nothing after it, and held locked while it is written, so that a later
/// write can tell a killed writer's file from a live one's.
core::AtomicWriteOptions write_options();

/// What a key lookup that finds no key in the credential store does.
enum class MissingKey {
    /// Refuses: the secrets file exists, and a new key could never open it.
    refuse,
    /// Makes a key and stores it.
    make,
    /// Goes on without a key (there is no file to open): an operation that
    /// may not write makes none, since a key made outside the store's write
    /// lock could race another process's key.
    none,
};
MissingKey on_missing_key(bool secrets_exist, bool may_write) noexcept;

} // namespace fennick
