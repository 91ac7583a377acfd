// rostrel/install.cpp: download and install of the announced bundle.
#include "edge.hpp"

#include "core/ed25519.hpp"
#include "core/errors.hpp"
#include "core/https.hpp"
#include "core/pyutil.hpp"
#include "core/text.hpp"

#include <nanobind/stl/string.h>

#include <system_error>

namespace rostrel::edge {

using namespace nb::literals;

namespace {

/// The start of every temporary install folder's name.
constexpr const char* kTempPrefix = "flet-update-";
/// The data folder's install lock, held while an install creates and locks
/// its temporary folder and clears out abandoned ones.
constexpr const char* kInstallLock = "flet-update.lock";

/// The announced size as an integer, or no value when it is not acceptable.
std::optional<std::int64_t> announced_size(nb::handle size) {
    if (size.is_none()) return 0;
    if (is_bool(size)) return std::nullopt;
    nb::object n;
    try {
        if (!is_number(size) && !PyUnicode_Check(size.ptr())) return std::nullopt;
        n = nb::handle(imported.builtins_int)(size);
    } catch (nb::python_error& e) {
        if (!matches_any(e, {PyExc_ValueError, PyExc_OverflowError})) throw;
        return std::nullopt;
    }
    if (n < nb::int_(0) || n > nb::int_(rostrel::kSizeLimit)) return std::nullopt;
    std::int64_t value = nb::cast<std::int64_t>(n);
    if (!rostrel::size_valid(value)) return std::nullopt;
    return value;
}

/// What one install needs from the record, checked before anything is written.
struct Plan {
    nb::object info;
    std::string version;
    std::int64_t expected = 0;
    std::int64_t cap = 0;
};

Plan plan_install(nb::handle self) {
    nb::object info = self.attr("_last_info");
    if (!core::truthy(info.attr("bundle_url"))) info = self.attr("check")();
    for (const char* field : {"bundle_url", "sha256", "signature", "latest_version"})
        if (!core::truthy(info.attr(field))) raise_update(kNotReady);
    // The version becomes a folder name in the store: one plain component only.
    std::optional<std::string> latest = text_of(info.attr("latest_version"));
    if (!latest || !rostrel::plain_component(*latest, rostrel::kWindows)) raise_update(kUnsafeFile);
    std::optional<std::string> url = text_of(info.attr("bundle_url"));
    if (!url || !core::has_https_scheme(*url)) raise_update(kUnsafeUrl);
    std::optional<std::int64_t> expected = announced_size(info.attr("size"));
    if (!expected) raise_update(kBadSize);
    return Plan{info, *latest, *expected, rostrel::download_cap(*expected)};
}

/// The download's low-speed rule, from `_low_speed` (bytes, seconds).
core::ExchangeLimits download_limits(nb::handle self) {
    nb::object low_speed = self.attr("_low_speed");
    core::ExchangeLimits limits;
    limits.slow_bytes = nb::cast<std::uint64_t>(low_speed[0]);
    limits.slow_time = core::seconds(nb::cast<double>(low_speed[1]));
    return limits;
}

/// Streams the bundle into `zip_path`, bounded by the cap. A download may
/// take as long as it needs while it moves; one that stalls below the
/// low-speed rule is cut off and ends as a time-out (read1: each read returns
/// what has arrived, so the rule sees a slow answer move).
void download(nb::handle self, const Plan& plan, nb::handle progress_cb, const fs::path& zip_path) {
    nb::object req = make_request(self, plan.info.attr("bundle_url"), nb::none());
    core::WatchedExchange exchange(download_limits(self));
    auto transfer = [&] {
        nb::object resp =
            exchange.opener(self.attr("_ssl_context")).attr("open")(req, "timeout"_a = kTimeout);
        core::closing(resp, [&] {
            nb::object out = nb::handle(imported.io_open)(core::path_str(zip_path), "wb");
            core::closing(out, [&] {
                std::int64_t total = 0;
                nb::object total_arg =
                    plan.expected ? nb::object(nb::int_(plan.expected)) : nb::none();
                while (true) {
                    nb::object chunk = resp.attr("read1")(rostrel::kChunk);
                    std::size_t n = nb::len(chunk);
                    if (n == 0) break;
                    exchange.received(n);
                    total += static_cast<std::int64_t>(n);
                    if (total > plan.cap) raise_update(kTooBig);
                    out.attr("write")(chunk);
                    if (!progress_cb.is_none()) progress_cb(total, total_arg);
                }
            });
        });
    };
    try {
        transfer();
    } catch (nb::python_error& e) {
        exchange.raise_if_fired(e.value());
        throw;
    }
    // A download cut off by the rule may end like a whole one.
    exchange.raise_if_fired();
}

void check_digest(nb::handle sha256, const std::string& digest) {
    if (!PyUnicode_Check(sha256.ptr())) core::raise(PyExc_TypeError, "sha256 is not text");
    if (str_utf8(sha256.attr("lower")()) != digest) raise_update(kMismatch);
}

void check_signature(nb::handle self, nb::handle signature, const std::string& digest) {
    if (!PyUnicode_Check(signature.ptr())) core::raise(PyExc_TypeError, "signature is not text");
    try {
        std::optional<std::string> sig_text = text_of(signature);
        if (!sig_text) core::raise(imported.binascii_error, "signature is not strict Base64");
        core::check_signed_digest(self.attr("_key"), digest, *sig_text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_update_from(kBadSignature, e);
    }
}

/// Extracts the archive into a new folder `unpacked`; a damaged archive is
/// reported as such, a refused member with its own error.
void extract(std::string_view archive, const fs::path& unpacked) {
    make_dirs(unpacked);
    try {
        extract_archive(archive, unpacked);
    } catch (nb::python_error& e) {
        if (e.matches(imported.update_error)) throw;
        if (!matches_any(e, {PyExc_OSError, imported.bad_zip, imported.zlib_error, PyExc_EOFError,
                             PyExc_NotImplementedError, PyExc_RuntimeError, PyExc_ValueError,
                             imported.struct_error}))
            throw;
        raise_update_from(kDamaged, e);
    }
}

/// The bundle's manifest names this application, the announced version and
/// this runtime.
void check_manifest(nb::handle self, const fs::path& unpacked, nb::handle latest) {
    nb::object manifest;
    try {
        manifest = json_from_file(unpacked / "bundle.json");
    } catch (nb::python_error& e) {
        if (!matches_any(e, {PyExc_OSError, PyExc_ValueError})) throw;
        raise_update_from(kBadContent, e);
    }
    if (!nb::isinstance<nb::dict>(manifest))
        core::raise(PyExc_TypeError, "bundle.json is not a JSON object");
    if (!json_equal(get(manifest, "app"), self.attr("app_slug")) ||
        !json_equal(get(manifest, "version"), latest) ||
        !json_equal(get(manifest, "runtime"), self.attr("runtime")))
        raise_update(kNotOurs);
}

/// The signature record and the reference copy of the archive (the bytes
/// that were checked and extracted).
void write_markers(const fs::path& unpacked, const std::string& digest, nb::handle signature,
                   std::string_view archive) {
    nb::dict record;
    record["sha256"] = core::to_str(digest);
    record["signature"] = signature;
    write_bytes(unpacked / ".verified",
                nb::handle(imported.json_dumps)(record).attr("encode")("utf-8"));
    fs::path copy = unpacked / ".bundle.zip";
    std::error_code ec;
    {
        nb::gil_scoped_release unlocked;
        rostrel::write_whole(copy, archive, ec);
    }
    if (ec) core::raise_os_error(ec, core::path_str(copy));
}

/// The extracted folder is made without group or other write, whatever the
/// umask: its files were made as the umask says (the signature record among
/// them, made last), and only an umask that leaves those bits (000) costs the
/// walk over the tree. It is still inside the install's private temporary
/// folder, so no one else could reach it meanwhile.
void restrict_modes(const fs::path& unpacked) {
    if constexpr (rostrel::kWindows) return;
    constexpr fs::perms shared = fs::perms::group_write | fs::perms::others_write;
    core::AtomicWriteResult r;
    {
        nb::gil_scoped_release unlocked;
        std::error_code ec;
        const fs::perms made = fs::status(unpacked / ".verified", ec).permissions();
        if (ec || (made & shared) != fs::perms::none) r = rostrel::drop_shared_write(unpacked);
    }
    if (!r) core::raise_os_error(r.error, core::path_str(r.path));
}

[[noreturn]] void raise_lock_error(const std::error_code& ec, const fs::path& file) {
    core::raise_os_error(ec, core::path_str(file));
}

/// Waits for and takes the data folder's install lock.
FileLock hold_install_lock(const fs::path& data_dir) {
    fs::path install_lock = data_dir / kInstallLock;
    std::error_code ec;
    FileLock guard;
    {
        nb::gil_scoped_release unlocked;
        guard = FileLock::acquire(install_lock, LockMode::exclusive, true, ec);
    }
    if (ec) raise_lock_error(ec, install_lock);
    return guard;
}

/// Makes sure that a start could run the version folder `final_dir`: the
/// store, its `.locks` folder and the folder's boot lock file, which
/// activation takes before it starts a version. An install that no start
/// could ever run (a file where `.locks` should be, a read-only store) is a
/// failure, not an installed version.
void require_startable(const fs::path& final_dir) {
    fs::path lock_file = boot_lock_file(final_dir);
    try {
        make_dirs(final_dir.parent_path());
        make_dirs(lock_file.parent_path());
        std::error_code ec;
        {
            nb::gil_scoped_release unlocked;
            FileLock lock;
            ec = lock.open(lock_file);
        }
        if (ec) raise_lock_error(ec, lock_file);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_update_from(kStoreUnusable, e);
    }
}

/// Moves `unpacked` into the store as the version folder; false when a
/// verified folder of that version is already there (nothing is moved).
/// The caller holds the install lock: of two installs of one version at
/// once, the second finds the first one's folder in place.
bool move_into_store(nb::handle self, const fs::path& unpacked, const fs::path& temp_root,
                     nb::handle latest) {
    fs::path store = attr_path(self, "updates_dir");
    fs::path final_dir = store / core::to_path(latest);
    require_startable(final_dir);
    if (!entry_exists(final_dir)) {
        rename_entry(unpacked, final_dir, final_dir);
        return true;
    }
    if (verified(self, core::path_str(final_dir))) return false;
    // Swap without a window: move the old folder aside, the new one in, and
    // only then remove the old one.
    fs::path aside = temp_root / "previous";
    rename_entry(final_dir, aside, final_dir);
    try {
        rename_entry(unpacked, final_dir, final_dir);
    } catch (...) {
        std::error_code back;
        {
            nb::gil_scoped_release unlocked;
            fs::rename(aside, final_dir, back);
        }
        throw;
    }
    remove_tree(aside);
    return true;
}

nb::object install_steps(nb::handle self, const Plan& plan, nb::handle progress_cb,
                         const fs::path& temp_root) {
    nb::object signature = plan.info.attr("signature"), latest = plan.info.attr("latest_version");
    fs::path zip_path = temp_root / "bundle.zip", unpacked = temp_root / "unpacked";
    download(self, plan, progress_cb, zip_path);
    // The stored archive is read back whole once: its digest and signature
    // are checked over these bytes, and these bytes are extracted and kept
    // as the folder's copy, whatever happens to the file meanwhile.
    ArchiveFile stored = read_archive(zip_path);
    check_digest(plan.info.attr("sha256"), stored.digest);
    check_signature(self, signature, stored.digest);
    extract(stored.bytes.view(), unpacked);
    check_manifest(self, unpacked, latest);
    write_markers(unpacked, stored.digest, signature, stored.bytes.view());
    restrict_modes(unpacked);
    // The store changes under the install lock, which other processes'
    // installs into the same data folder take too.
    FileLock guard = hold_install_lock(temp_root.parent_path());
    if (!move_into_store(self, unpacked, temp_root, latest)) return latest;
    trim_versions(self, &temp_root);
    self.attr("last_error") = nb::none();
    return latest;
}

} // namespace

namespace {

/// The temporary folder of one install and the lock that marks it as in use
/// by a running install (`<temp_root>/.lock`, held exclusively).
struct TempFolder {
    fs::path root;
    FileLock lock;
};

/// Removes the temporary folders of earlier installs that no running install
/// holds: those of installs that were killed or lost power. Their trimming
/// moved old versions in there, so this also finishes a trim cut short.
/// Runs without the GIL, under the data folder's install lock.
void remove_abandoned(const fs::path& data_dir, const fs::path& own) {
    std::error_code ec;
    for (const fs::path& dir : rostrel::list_folders(data_dir, ec)) {
        std::optional<std::string> name = try_u8(dir.filename());
        if (!name || name->rfind(kTempPrefix, 0) != 0 || dir == own) continue;
        std::error_code lec;
        FileLock probe = FileLock::acquire(dir / ".lock", LockMode::exclusive, false, lec);
        if (lec) continue; // held by a running install, or not ours to judge
        // Unlocked before the removal: Windows removes no folder that holds
        // an open file.
        probe.close();
        rostrel::remove_tree_quietly(dir);
    }
}

/// Creates the install's temporary folder in `data_dir` and locks it, then
/// clears out the abandoned ones; both under the install lock of the data
/// folder, so no install ever sees another's folder before it is locked.
TempFolder open_temp_folder(const fs::path& data_dir) {
    FileLock guard = hold_install_lock(data_dir);
    std::error_code ec;
    nb::object temp =
        nb::handle(imported.tempfile)
            .attr("mkdtemp")("prefix"_a = kTempPrefix, "dir"_a = core::path_str(data_dir));
    TempFolder t{core::to_path(temp), {}};
    {
        nb::gil_scoped_release unlocked;
        t.lock = FileLock::acquire(t.root / ".lock", LockMode::exclusive, false, ec);
        if (!ec) remove_abandoned(data_dir, t.root);
    }
    if (ec) {
        remove_tree(t.root);
        raise_lock_error(ec, t.root / ".lock");
    }
    return t;
}

void close_temp_folder(TempFolder& t) {
    t.lock.close();
    remove_tree(t.root);
}

} // namespace

core::typed<"str"> download_and_install(nb::handle self, ProgressCallback progress_cb) {
    Updater& native = nb::cast<Updater&>(self);
    {
        nb::gil_scoped_release unlocked;
        native.install.lock();
    }
    std::unique_lock<std::mutex> held(native.install, std::adopt_lock);

    Plan plan = plan_install(self);
    fs::path data_dir = attr_path(self, "data_dir");
    make_dirs(data_dir);
    TempFolder temp = open_temp_folder(data_dir);
    try {
        nb::object result = install_steps(self, plan, progress_cb, temp.root);
        close_temp_folder(temp);
        return result;
    } catch (nb::python_error& e) {
        close_temp_folder(temp);
        if (e.matches(imported.update_error) || !is_network_or_os_error(e)) throw;
        self.attr("last_error") = error_text(core::exception_value(e));
        raise_update_from(kNetwork, e);
    } catch (...) {
        close_temp_folder(temp);
        throw;
    }
}

} // namespace rostrel::edge
