#include "logic.hpp"

#include "check.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using fennick::Backend;

TEST_CASE("Fernet tokens are told apart from other legacy content by their first bytes") {
    CHECK(fennick::looks_like_fernet_token("gAAAAABk-rest"));
    // The bare prefix is the shortest content accepted; one character less, as on the next line,
    // is refused.
    CHECK(fennick::looks_like_fernet_token("gAAAA"));
    CHECK(!fennick::looks_like_fernet_token("gAAA"));
    // Leading white space is not skipped: the match is at the first byte.
    CHECK(!fennick::looks_like_fernet_token(" gAAAA"));
    CHECK(!fennick::looks_like_fernet_token("{\"a\": 1}"));
    CHECK(!fennick::looks_like_fernet_token(""));
}

TEST_CASE("each platform tries its own credential stores in order") {
    const std::vector<Backend> windows{{"keyring.backends.Windows", "WinVaultKeyring"}};
    const std::vector<Backend> mac{{"keyring.backends.macOS", "Keyring"}};
    CHECK(fennick::vault_candidates("win32") == windows);
    CHECK(fennick::vault_candidates("darwin") == mac);
    const std::vector<Backend> unix_like{{"keyring.backends.SecretService", "Keyring"},
                                         {"keyring.backends.kwallet", "DBusKeyring"}};
    CHECK(fennick::vault_candidates("linux") == unix_like);
    // A name the table does not list gets the same two backends as "linux", in the same order.
    CHECK(fennick::vault_candidates("freebsd14") == unix_like);
}

TEST_CASE("the last suffix follows the path library's rule") {
    auto suffix = [](const char* name) {
        // Converts to the native string type for the call and back to a narrow string, so the same
        // literals work where paths are wide.
        return fs::path(fennick::name_suffix(fs::path(name).native())).string();
    };
    CHECK_EQ(suffix("secrets.json"), std::string(".json"));
    CHECK_EQ(suffix("a.tar.gz"), std::string(".gz"));
    CHECK_EQ(suffix("plain"), std::string(""));
    // A dot at index 0 marks a hidden file, not a suffix.
    CHECK_EQ(suffix(".hidden"), std::string(""));
    // The dot is at index 8 of 9 characters, so nothing follows it and the suffix is empty.
    CHECK_EQ(suffix("trailing."), std::string(""));
}

TEST_CASE("the local key file is the secrets file's full name followed by .key") {
    CHECK_EQ(fennick::local_key_file(fs::path("dir") / "vault.bin").string(),
             (fs::path("dir") / "vault.bin.key").string());
    // Without a folder part the key file's name has none either.
    CHECK_EQ(fennick::local_key_file(fs::path("vault")).string(), std::string("vault.key"));
}

TEST_CASE("legacy key files are looked for beside the legacy file in a fixed order") {
    const fs::path dir = fs::path("data");
    auto names = [](const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths)
            out.push_back(p.string());
        return out;
    };
    // Order matters here, since the vectors are compared element by element: the replaced suffix
    // comes first, the appended one second.
    CHECK(names(fennick::legacy_key_candidates(dir / "token.enc")) ==
          names({dir / "token.key", dir / "token.enc.key", dir / "secret.key"}));
    CHECK(names(fennick::legacy_key_candidates(dir / "a.b.c")) ==
          names({dir / "a.b.key", dir / "a.b.c.key", dir / "secret.key"}));
    // With no suffix to replace, the first two candidates are the same path; the duplicate is
    // kept, so there are always three entries.
    CHECK(names(fennick::legacy_key_candidates(dir / "token")) ==
          names({dir / "token.key", dir / "token.key", dir / "secret.key"}));
    // The leading dot does not count as a suffix, so ".key" is appended in both forms.
    CHECK(names(fennick::legacy_key_candidates(dir / ".token")) ==
          names({dir / ".token.key", dir / ".token.key", dir / "secret.key"}));
}

TEST_CASE("a reader's tuple of the wrong size is described like a failed unpacking") {
    CHECK_EQ(fennick::unpack_error(0),
             std::string("not enough values to unpack (expected 2, got 0)"));
    CHECK_EQ(fennick::unpack_error(1),
             std::string("not enough values to unpack (expected 2, got 1)"));
    // Above two the text leaves out the actual count, unlike the two cases before.
    CHECK_EQ(fennick::unpack_error(3), std::string("too many values to unpack (expected 2)"));
}

TEST_CASE("a missing key is refused beside a file, made by a writer, and otherwise not needed") {
    using fennick::MissingKey;
    struct Case {
        bool secrets_exist, may_write;
        MissingKey step;
    } cases[] = {
        {true, true, MissingKey::refuse},
        {true, false, MissingKey::refuse},
        {false, true, MissingKey::make},
        {false, false, MissingKey::none},
    };
    for (const auto& c : cases)
        CHECK(fennick::on_missing_key(c.secrets_exist, c.may_write) == c.step);
}

TEST_CASE("the secrets file's temporary files are its name, a random part and nothing after") {
    const auto options = fennick::write_options();
    const fs::path target = fs::path("data") / "secrets.bin";
    CHECK(core::is_temp_name(target, ".secrets.bin.0123456789ab", options));
    CHECK(!core::is_temp_name(target, ".secrets.bin.0123456789ab.tmp", options));
    CHECK(!core::is_temp_name(target, "secrets.bin.lock", options));
}
