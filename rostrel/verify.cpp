// rostrel/verify.cpp: re-verification of a version folder (signature record,
// archive digest, tree comparison, manifest) and safe extraction.
#include "edge.hpp"

#include "bundle_io.hpp"

#include "core/ed25519.hpp"
#include "core/errors.hpp"
#include "core/pyutil.hpp"
#include "core/text.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

namespace rostrel::edge {

namespace {

/// Runs `work` with the GIL released; its C++ failures (no memory, a thread
/// that cannot start, libcrypto refusing a step) reach Python as exceptions
/// of their kinds (MemoryError, OSError, RuntimeError).
template <typename F> auto without_gil(F&& work) -> decltype(work()) {
    try {
        nb::gil_scoped_release unlocked;
        return work();
    } catch (...) {
        core::rethrow_as_python();
    }
}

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

/// The tree comparison through zipfile, for an archive that is not plain.
bool intact_by_zipfile(nb::handle folder_obj, nb::handle archive) {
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
    // The files are read as the native reader reads them; the first
    // difference ends the comparison.
    bool same = true;
    std::optional<fs::path> unreadable;
    std::error_code ec;
    without_gil([&] {
        Worker worker;
        for (const auto& [name, digest] : expected) {
            fs::path file = folder / from_u8(name);
            Digest d = worker.file_digest(file, ec);
            if (ec) {
                unreadable = std::move(file);
                return;
            }
            if (hex(d) != digest) {
                same = false;
                return;
            }
        }
    });
    if (unreadable) core::raise_os_error(ec, core::path_str(*unreadable));
    return same;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

} // namespace

namespace {

/// What the native reader finds of a plain archive and a version folder.
struct TreeCheck {
    /// No value when the archive is not plain.
    std::optional<std::vector<ZipEntry>> index;
    /// The file members' names in normal form, in central-directory order.
    std::vector<std::string> expected;
    /// Each file member's digest; no value for a member that is not plain.
    std::vector<std::optional<Digest>> members;
    /// Each installed file's digest and read error, when the names agree.
    std::vector<Digest> files;
    std::vector<std::error_code> errors;
    Walk w;
    bool same_names = false;
};

/// Reads every member of `archive` and, when the folder holds the same
/// names, hashes the installed files: a member and its file are separate
/// jobs on several threads. Runs without the GIL.
TreeCheck check_tree(const fs::path& folder, std::string_view archive) {
    TreeCheck t;
    t.index = read_index(archive);
    if (!t.index) return t;
    std::vector<const ZipEntry*> entries;
    std::uint64_t content = 0;
    for (const ZipEntry& e : *t.index)
        if (!e.is_dir()) {
            entries.push_back(&e);
            t.expected.push_back(rostrel::normal_form(e.name));
            content += e.size;
        }
    t.w = rostrel::walk_version_folder(folder);
    t.same_names = !t.w.error && !t.w.symlink && sorted(t.w.files) == sorted(t.expected);
    // Every member is read (a damaged one is reported even when the names
    // differ); the files are hashed only when the names agree.
    std::size_t n = entries.size();
    t.members.resize(n);
    if (t.same_names) {
        t.files.resize(n);
        t.errors.resize(n);
    }
    // A large member and its file are two jobs, begun first; a small one and
    // its file are one.
    constexpr std::uint64_t kLarge = 1 << 20;
    enum class Part { both, member, file };
    std::vector<std::pair<std::size_t, Part>> jobs;
    for (std::size_t i = 0; i < n; ++i)
        if (t.same_names && entries[i]->size >= kLarge) {
            jobs.emplace_back(i, Part::member);
            jobs.emplace_back(i, Part::file);
        }
    for (std::size_t i = 0; i < n; ++i)
        if (!t.same_names || entries[i]->size < kLarge) jobs.emplace_back(i, Part::both);
    for_each_parallel(
        jobs.size(),
        [&](std::size_t k, Worker& worker) {
            auto [i, part] = jobs[k];
            if (part != Part::file) t.members[i] = worker.member_digest(archive, *entries[i]);
            if (part != Part::member && t.same_names)
                t.files[i] = worker.file_digest(folder / from_u8(t.expected[i]), t.errors[i]);
        },
        t.same_names ? 2 * content : content);
    return t;
}

/// The verdict on what `check_tree` found; no value when zipfile must give
/// it (the archive or one of its members is not plain).
std::optional<bool> tree_verdict(const TreeCheck& t, const fs::path& folder) {
    if (!t.index) return std::nullopt;
    for (const std::optional<Digest>& m : t.members)
        if (!m) return std::nullopt; // zipfile tells the damage
    if (t.w.error) core::raise_os_error(t.w.error, core::path_str(t.w.error_path));
    if (!t.same_names) return false;
    for (std::size_t i = 0; i < t.files.size(); ++i) {
        if (t.errors[i])
            core::raise_os_error(t.errors[i], core::path_str(folder / from_u8(t.expected[i])));
        if (t.files[i] != *t.members[i]) return false;
    }
    return true;
}

} // namespace

bool intact(nb::handle folder_obj, nb::handle archive) {
    // Bytes handed in are no archive whose digest the engine checked:
    // zipfile reads them (re-verification reads its checked copy natively).
    return intact_by_zipfile(folder_obj, archive);
}

ArchiveFile read_archive(const fs::path& path) {
    ArchiveFile a;
    std::error_code ec;
    Digest digest;
    a.bytes = without_gil([&] {
        Worker worker;
        return worker.read_whole(path, static_cast<std::uint64_t>(rostrel::kSizeLimit), digest, ec);
    });
    if (ec) core::raise_os_error(ec, core::path_str(path));
    a.digest = hex(digest);
    return a;
}

namespace {

/// The folder's signature record `.verified`: a JSON object whose "sha256"
/// is a 64-character text and whose "signature" (at most 200 characters) is
/// the update key's signature over that text. Gives that digest text when
/// all of this holds, for the comparison with the archive copy's digest.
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
    // A digest text in upper case is refused here; it could not equal the
    // archive copy's digest either, which is lower-case hex.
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
        // The archive copy is read whole and its digest compared before any
        // of it is parsed; every later step reads these bytes and no others,
        // whatever happens to the file meanwhile.
        ArchiveFile copy = read_archive(folder / ".bundle.zip");
        if (copy.digest != *sha) return false;
        std::string_view archive = copy.bytes.view();
        TreeCheck t = without_gil([&] { return check_tree(folder, archive); });
        std::optional<bool> verdict = tree_verdict(t, folder);
        if (!verdict)
            verdict = intact_by_zipfile(folder_obj, nb::bytes(archive.data(), archive.size()));
        if (!*verdict) return false;
        return manifest_matches(self, folder);
    } catch (nb::python_error& e) {
        // Every failure of a check reads as "not verified"; only interrupts
        // and exits (BaseException) pass.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

namespace {

/// Where a member whose name has the components `v.parts` goes: `target`
/// itself or below it; no value when it would land anywhere else.
std::optional<fs::path> destination(const fs::path& target, const rostrel::MemberVerdict& v) {
    fs::path dest = target;
    for (const std::string& part : v.parts)
        dest /= from_u8(part);
    // Defence in depth: the destination must be the target or lie below it.
    fs::path rel = dest.lexically_normal().lexically_relative(target.lexically_normal());
    if (rel.empty() || *rel.begin() == ".." || rel.has_root_name() || rel.has_root_directory())
        return std::nullopt;
    return dest;
}

/// Extraction through zipfile, member by member.
void extract_by_zipfile(nb::handle archive, const fs::path& target) {
    for (nb::handle info : archive.attr("infolist")()) {
        bool is_dir = nb::cast<bool>(info.attr("is_dir")());
        std::uint32_t attr = nb::cast<std::uint32_t>(info.attr("external_attr"));
        rostrel::MemberVerdict v =
            rostrel::check_member(str_utf8(info.attr("filename")), is_dir, attr, rostrel::kWindows);
        std::optional<fs::path> dest = v.safe ? destination(target, v) : std::nullopt;
        if (!dest) raise_update(kUnsafeFile);
        if (is_dir) {
            make_dirs(*dest);
            continue;
        }
        make_dirs(dest->parent_path());
        nb::object src = archive.attr("open")(info);
        core::closing(src, [&] {
            nb::object dst = nb::handle(imported.io_open)(core::path_str(*dest), "wb");
            core::closing(
                dst, [&] { nb::handle(imported.shutil).attr("copyfileobj")(src, dst, 1 << 20); });
        });
    }
}

struct Extraction {
    enum Kind { done, by_zipfile, unsafe, os_error };
    Extraction(Kind k = done, std::error_code e = {}, fs::path w = {})
        : kind(k), error(e), where(std::move(w)) {}
    Kind kind;
    std::error_code error;
    fs::path where;
};

/// Extracts a plain archive without Python: the folders in member order,
/// then the files on several threads. `by_zipfile` when zipfile must do it
/// (a member that is not plain, two members for one file, a folder that
/// cannot be made): members may be written already, and zipfile writes them
/// again. The first unsafe member ends the extraction as zipfile's would.
Extraction extract_plain(std::string_view archive, const std::vector<ZipEntry>& entries,
                         const fs::path& target) {
    std::size_t safe = entries.size(); // the members before the first unsafe one
    std::vector<rostrel::MemberVerdict> verdicts;
    std::vector<fs::path> dests;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& e = entries[i];
        verdicts.push_back(
            rostrel::check_member(e.name, e.is_dir(), e.external_attr, rostrel::kWindows));
        std::optional<fs::path> dest =
            verdicts.back().safe ? destination(target, verdicts.back()) : std::nullopt;
        if (!dest) {
            safe = i;
            break;
        }
        dests.push_back(std::move(*dest));
    }
    // Written in parallel, no two members may meet: one file written twice,
    // or a file where a folder must stand, is left to zipfile's order.
    std::vector<bool> is_dir(safe);
    for (std::size_t i = 0; i < safe; ++i)
        is_dir[i] = entries[i].is_dir();
    verdicts.resize(safe);
    if (rostrel::members_meet(verdicts, is_dir)) return {Extraction::by_zipfile};

    std::unordered_set<std::string> made;
    std::vector<std::size_t> to_write;
    for (std::size_t i = 0; i < safe; ++i) {
        bool is_dir = entries[i].is_dir();
        fs::path folder = is_dir ? dests[i] : dests[i].parent_path();
        if (made.insert(folder.native()).second) {
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) return {Extraction::by_zipfile};
        }
        if (!is_dir) to_write.push_back(i);
    }
    std::vector<Worker::Written> written(to_write.size());
    std::vector<std::error_code> errors(to_write.size());
    for_each_parallel(to_write.size(), [&](std::size_t k, Worker& worker) {
        std::size_t i = to_write[k];
        written[k] = worker.write_member(archive, entries[i], dests[i], errors[k]);
    });
    for (std::size_t k = 0; k < to_write.size(); ++k) {
        if (written[k] == Worker::Written::not_plain) return {Extraction::by_zipfile};
        if (written[k] == Worker::Written::failed)
            return {Extraction::os_error, errors[k], dests[to_write[k]]};
    }
    return {safe < entries.size() ? Extraction::unsafe : Extraction::done};
}

/// Extracts `archive` into `target` without Python when it is plain; false
/// when zipfile must do it.
bool extract_natively(std::string_view archive, const fs::path& target) {
    Extraction x = without_gil([&] {
        std::optional<std::vector<ZipEntry>> index = read_index(archive);
        return index ? extract_plain(archive, *index, target) : Extraction{Extraction::by_zipfile};
    });
    switch (x.kind) {
    case Extraction::done:
        return true;
    case Extraction::by_zipfile:
        return false;
    case Extraction::unsafe:
        raise_update(kUnsafeFile);
    case Extraction::os_error:
        core::raise_os_error(x.error, core::path_str(x.where));
    }
    return false;
}

} // namespace

void safe_extract(nb::handle archive, nb::handle target_obj) {
    // An archive object handed in is no archive whose digest the engine
    // checked: zipfile reads it, through the object given (the install
    // extracts its checked bytes natively, `extract_archive`).
    extract_by_zipfile(archive, core::to_path(target_obj));
}

void extract_archive(std::string_view archive, const fs::path& target) {
    if (extract_natively(archive, target)) return;
    nb::object zf = nb::handle(imported.zipfile_cls)(
        nb::handle(imported.bytes_io)(nb::bytes(archive.data(), archive.size())));
    core::closing(zf, [&] { extract_by_zipfile(zf, target); });
}

} // namespace rostrel::edge
