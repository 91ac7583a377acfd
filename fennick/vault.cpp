// fennick/vault.cpp: finding the OS credential store, and the store's cipher
// from the key kept there.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <string_view>

namespace fennick::edge {
namespace {

constexpr std::string_view kNoVault =
    "Brankas OS tidak tersedia. Aktifkan Keychain/Credential Manager/Secret Service/KWallet.";
constexpr std::string_view kVaultFailed =
    "Rahasia tidak dapat dibuka/disimpan di brankas OS. Periksa izin brankas.";
constexpr std::string_view kKeyMissing = "Kunci brankas hilang; berkas rahasia dipertahankan.";
constexpr std::string_view kKeyNotKept = "Kunci brankas tidak tersimpan di brankas OS.";

} // namespace

core::typed<"keyring.backend.KeyringBackend"> os_vault() {
    const auto platform = nb::cast<std::string>(imported.sys.attr("platform"));
    for (const auto& candidate : vault_candidates(platform)) {
        nb::object cls;
        try {
            cls = imported.import_module(candidate.module).attr(candidate.cls.c_str());
        } catch (nb::python_error& e) {
            // A backend that cannot be imported is not there on this machine.
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
            continue;
        }
        try {
            if (core::truthy(cls.attr("viable"))) return cls();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    core::raise(PyExc_OSError, kNoVault);
}

nb::object fernet_of(nb::handle self, const Grant& grant) {
    nb::object cached = self.attr("_cipher");
    if (!cached.is_none()) return cached;
    nb::object vault = imported.module.attr("os_vault")();
    try {
        nb::object service = self.attr("service");
        const nb::str account = core::to_str(key_account);
        nb::object key = vault.attr("get_password")(service, account);
        const fs::path secrets = core::to_path(self.attr("path"));
        const fs::path key_file = local_key_file(secrets);
        if (key.is_none()) {
            switch (on_missing_key(exists_any(secrets), grant.may_write())) {
            case MissingKey::refuse:
                core::raise(PyExc_OSError, kKeyMissing);
            case MissingKey::none:
                return nb::none();
            case MissingKey::make:
                break;
            }
            nb::object fresh = imported.fernet.attr("generate_key")().attr("decode")("ascii");
            vault.attr("set_password")(service, account, fresh);
            // Another process may have stored its own key meanwhile; whatever
            // the credential store kept is the key every process will use.
            key = vault.attr("get_password")(service, account);
            if (key.is_none()) core::raise(PyExc_OSError, kKeyNotKept);
        }
        nb::object cipher = imported.fernet(key.attr("encode")("utf-8"));
        self.attr("_cipher") = cipher;
        if (core::truthy(self.attr("allow_file_key")) && exists_any(key_file) &&
            exists_any(secrets)) {
            if (!grant.may_write()) {
                // The old key file stays for an operation that may write,
                // which looks the key up again.
                self.attr("_cipher") = nb::none();
                return cipher;
            }
            // The credential-store key must open the file before the old key file goes.
            cipher.attr("decrypt")(core::read_file(secrets));
            imported.os_unlink(core::path_str(key_file));
        }
        return cipher;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        core::raise_from(PyExc_OSError, kVaultFailed, e.value());
    }
}

} // namespace fennick::edge
