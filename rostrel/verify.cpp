// rostrel/verify.cpp: re-verification of a version folder (signature record,
// archive digest, tree comparison, manifest) and safe extraction.
#include "edge.hpp"

#include "core/ed25519.hpp"
#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <nanobind/stl/string.h>

#include <set>
#include <utility>
#include <vector>

namespace rostrel::edge {

namespace {

/// The archive's file members in central-directory order: name in normal
/// form and the SHA-256 of the content (read with the CRC check).
std::vector<std::pair<std::string, std::string>> archive_digests(nb::handle archive) {
    nb::object zf = nb::handle(imported.zipfile_cls)(nb::handle(imported.bytes_io)(archive));
    std::vector<std::pair<std::string, std::string>> expected;
    core::closing(zf, [&] {
        for (nb::handle info : zf.attr("infolist")()) {
            if (nb::cast<bool>(info.attr("is_dir")())) continue;
            std::string name = rostrel::normal_form(str_utf8(info.attr("filename")));
            expected.emplace_back(std::move(name), core::sha256_hex(zf.attr("read")(info)));
        }
    });
    return expected;
}

std::string file_hex_digest(const fs::path& p) {
    nb::object f = nb::handle(imported.io_open)(core::path_str(p), "rb");
    nb::object d =
        core::closing(f, [&] { return nb::object(nb::handle(imported.file_digest)(f, "sha256")); });
    return nb::cast<std::string>(d.attr("hexdigest")());
}

} // namespace

bool intact(nb::handle folder_obj, nb::handle archive) {
    fs::path folder = core::to_path(folder_obj);
    std::vector<std::pair<std::string, std::string>> expected = archive_digests(archive);

    Walk w;
    {
        nb::gil_scoped_release unlocked;
        w = rostrel::walk_version_folder(folder);
    }
    if (w.error) core::raise_os_error(w.error, core::path_str(w.error_path));
    if (w.symlink) return false;
    std::set<std::string> present(w.files.begin(), w.files.end());
    std::set<std::string> wanted;
    for (const auto& e : expected)
        wanted.insert(e.first);
    if (present != wanted) return false;
    for (const auto& [name, digest] : expected)
        if (file_hex_digest(folder / from_u8(name)) != digest) return false;
    return true;
}

namespace {

/// Steps 1 to 4 of re-verification: the record's shape and its signature;
/// the record's digest text when both hold.
std::optional<std::string> signed_digest(nb::handle self, const fs::path& folder) {
    nb::object record = json_from_file(folder / ".verified");
    if (!nb::isinstance<nb::dict>(record)) return std::nullopt;
    nb::dict rec = nb::borrow<nb::dict>(record);
    if (!rec.contains("sha256") || !rec.contains("signature")) return std::nullopt;
    nb::object sha_obj = rec["sha256"], sig_obj = rec["signature"];
    std::optional<std::string> sha = text_of(sha_obj);
    if (!sha || nb::len(sha_obj) != 64) return std::nullopt;
    std::optional<std::string> sig = text_of(sig_obj);
    if (!sig || nb::len(sig_obj) > 200) return std::nullopt;
    // A digest text in upper case is refused here; step 5 would refuse it too.
    if (!core::verify_signed_digest(self.attr("_key"), *sha, *sig)) return std::nullopt;
    return sha;
}

/// The manifest names this application, runtime and the folder's version.
bool manifest_matches(nb::handle self, const fs::path& folder) {
    nb::object manifest = json_from_file(folder / "bundle.json");
    if (!nb::isinstance<nb::dict>(manifest)) return false;
    nb::object app = get(manifest, "app"), runtime = get(manifest, "runtime"),
               version = get(manifest, "version");
    if (!PyUnicode_Check(app.ptr()) || !app.equal(self.attr("app_slug"))) return false;
    if (!is_number(runtime) || !runtime.equal(self.attr("runtime"))) return false;
    return PyUnicode_Check(version.ptr()) && version.equal(core::path_str(folder.filename()));
}

} // namespace

bool verified(nb::handle self, nb::handle folder_obj) {
    try {
        fs::path folder = core::to_path(folder_obj);
        if (!folder.has_filename()) folder = folder.parent_path(); // "…/2.0.0/"
        std::optional<std::string> sha = signed_digest(self, folder);
        if (!sha) return false;
        nb::bytes archive = read_bytes(folder / ".bundle.zip");
        if (core::sha256_hex(archive) != *sha) return false;
        if (!intact(folder_obj, archive)) return false;
        return manifest_matches(self, folder);
    } catch (nb::python_error& e) {
        // Every failure of a check reads as "not verified"; only interrupts
        // and exits (BaseException) pass.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

void safe_extract(nb::handle archive, nb::handle target_obj) {
    fs::path target = core::to_path(target_obj);
    fs::path base = target.lexically_normal();
    for (nb::handle info : archive.attr("infolist")()) {
        bool is_dir = nb::cast<bool>(info.attr("is_dir")());
        std::uint32_t attr = nb::cast<std::uint32_t>(info.attr("external_attr"));
        rostrel::MemberVerdict v =
            rostrel::check_member(str_utf8(info.attr("filename")), is_dir, attr, rostrel::kWindows);
        if (!v.safe) raise_update(kUnsafeFile);
        fs::path dest = target;
        for (const std::string& part : v.parts)
            dest /= from_u8(part);
        // Defence in depth: the destination must be the target or lie below it.
        fs::path rel = dest.lexically_normal().lexically_relative(base);
        if (rel.empty() || (!rel.empty() && *rel.begin() == "..") || rel.has_root_name() ||
            rel.has_root_directory())
            raise_update(kUnsafeFile);
        if (is_dir) {
            make_dirs(dest);
            continue;
        }
        make_dirs(dest.parent_path());
        nb::object src = archive.attr("open")(info);
        core::closing(src, [&] {
            nb::object dst = nb::handle(imported.io_open)(core::path_str(dest), "wb");
            core::closing(
                dst, [&] { nb::handle(imported.shutil).attr("copyfileobj")(src, dst, 1 << 20); });
        });
    }
}

} // namespace rostrel::edge
