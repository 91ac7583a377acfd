// fennick/logic.cpp: the secret store's pure rules.
#include "logic.hpp"

namespace fennick {
namespace fs = std::filesystem;

bool looks_like_fernet_token(std::string_view content) {
    // substr clamps the length, so content shorter than the prefix, even empty, compares unequal
    // instead of throwing.
    return content.substr(0, fernet_prefix.size()) == fernet_prefix;
}

std::vector<Backend> vault_candidates(std::string_view platform) {
    if (platform == "win32") return {{"keyring.backends.Windows", "WinVaultKeyring"}};
    if (platform == "darwin") return {{"keyring.backends.macOS", "Keyring"}};
    // Any other platform name lands here, so the list is never empty.
    return {{"keyring.backends.SecretService", "Keyring"},
            {"keyring.backends.kwallet", "DBusKeyring"}};
}

fs::path::string_type name_suffix(const fs::path::string_type& name) {
    const auto dot = name.rfind(fs::path::value_type('.'));
    // In "a.tar.gz" the last dot is at 5 and gives ".gz"; ".hidden" (dot at 0) and "trailing."
    // (dot at the end) give nothing.
    if (dot == fs::path::string_type::npos || dot == 0 || dot + 1 >= name.size()) return {};
    return name.substr(dot);
}

namespace {

fs::path::string_type key_ext() {
    // Going through path yields the platform's native character type, wide on Windows, so the
    // result can be appended to native names.
    return fs::path(".key").native();
}

fs::path sibling(const fs::path& file, const fs::path::string_type& name) {
    // A bare file name has an empty parent, so the result stays relative.
    return file.parent_path() / fs::path(name);
}

} // namespace

fs::path local_key_file(const fs::path& secrets) {
    return sibling(secrets, secrets.filename().native() + key_ext());
}

fs::path lock_file(const fs::path& secrets) {
    return sibling(secrets, secrets.filename().native() + fs::path(".lock").native());
}

std::vector<fs::path> legacy_key_candidates(const fs::path& legacy) {
    const auto name = legacy.filename().native();
    const auto suffix = name_suffix(name);
    // "a.b.c" loses ".c" and leaves "a.b"; without a suffix the stem is the whole name, and the
    // first two candidates coincide.
    const auto stem = name.substr(0, name.size() - suffix.size());
    return {sibling(legacy, stem + key_ext()), sibling(legacy, name + key_ext()),
            sibling(legacy, fs::path("secret.key").native())};
}

std::string unpack_error(std::size_t size) {
    // Meant for sizes other than 2; only the "not enough" text reports the actual count.
    if (size > 2) return "too many values to unpack (expected 2)";
    return "not enough values to unpack (expected 2, got " + std::to_string(size) + ")";
}

core::AtomicWriteOptions write_options() {
    core::AtomicWriteOptions options;
    options.private_file = true;
    options.create_dirs = true;
    options.dir_mode = 0700;
    options.ancestor_dir_mode = 0777; // less the umask
    options.temp_suffix = fs::path(); // nothing after the random part
    options.lock_temp = true;
    return options;
}

MissingKey on_missing_key(bool secrets_exist, bool may_write) noexcept {
    if (secrets_exist) return MissingKey::refuse;
    return may_write ? MissingKey::make : MissingKey::none;
}

} // namespace fennick
