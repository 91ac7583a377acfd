// rostrel/activate.cpp: activation of the newest verified, healthy version
// at start-up and the boot-health markers.
//
// Two starts at once (a double click, a start from the login items and one
// by hand) must not take each other's `.booting` for a failed boot. A start
// holds the boot lock of the version it runs (a lock file in the store's
// `.locks` folder, see boot_probe.hpp) shared, from before it writes
// `.booting` until `mark_healthy()` or its end. A `.booting` whose lock no
// live process holds is a failed boot and turns the folder bad; one whose
// lock is held is a start under way, and this start runs the same version
// without marking anything.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace rostrel::edge {

namespace {

// The boot locks this process holds, by lock file, with the Updater that
// holds each. A later start in the same process supersedes an earlier one
// that never reached mark_healthy(): its lock counts as free.
std::mutex g_boot_mutex;
std::map<std::string, Updater*> g_boot_holders;

std::string lock_key(const fs::path& lock_file) {
    std::error_code ec;
    fs::path abs = fs::absolute(lock_file, ec);
    return u8((ec ? lock_file : abs).lexically_normal());
}

/// Drops the boot lock that this process holds on `lock_file`, if any.
void release_own(const std::string& key) {
    std::lock_guard<std::mutex> guard(g_boot_mutex);
    auto it = g_boot_holders.find(key);
    if (it == g_boot_holders.end()) return;
    it->second->boot_lock.close();
    it->second->boot_lock_key.clear();
    g_boot_holders.erase(it);
}

void forget(Updater& native) {
    std::lock_guard<std::mutex> guard(g_boot_mutex);
    auto it = g_boot_holders.find(native.boot_lock_key);
    if (it != g_boot_holders.end() && it->second == &native) g_boot_holders.erase(it);
    native.boot_lock.close();
    native.boot_lock_key.clear();
}

/// Makes `lock` the boot lock that `native` holds for this start, taking the
/// place of any earlier start of the process on the same lock file.
void hold_boot_lock(Updater& native, FileLock lock, std::string key) {
    forget(native);
    std::lock_guard<std::mutex> guard(g_boot_mutex);
    auto it = g_boot_holders.find(key);
    if (it != g_boot_holders.end()) {
        it->second->boot_lock.close();
        it->second->boot_lock_key.clear();
    }
    native.boot_lock = std::move(lock);
    native.boot_lock_key = key;
    g_boot_holders[key] = &native;
}

[[noreturn]] void raise_lock_error(const std::error_code& ec, const fs::path& lock_file) {
    core::raise_os_error(ec, core::path_str(lock_file));
}

/// Whether a folder with a `.booting` marker is a candidate: it is when a
/// live start holds its boot lock, or when the marker went meanwhile; a
/// marker that no live start holds turns the folder bad.
bool booting_folder_starts(const fs::path& folder) {
    fs::path lock_file = boot_lock_file(folder);
    release_own(lock_key(lock_file));
    make_dirs(lock_file.parent_path());
    BootProbe probe;
    {
        nb::gil_scoped_release unlocked;
        probe = probe_boot(lock_file, folder / ".booting");
    }
    if (probe.error) raise_lock_error(probe.error, lock_file);
    if (probe.state == BootState::failed) {
        write_marker(folder / ".bad", "startup failed");
        remove_marker(folder / ".booting");
        return false;
    }
    return !entry_exists(folder / ".bad");
}

/// Removes the module caches below `folder` without the GIL; true when none
/// is left. The tree comparison does not look inside them, so a cache that
/// stays behind could hold code that was never verified.
bool clear_module_caches(const fs::path& folder) {
    nb::gil_scoped_release unlocked;
    return rostrel::remove_pycache(folder);
}

nb::object start_bundled(nb::handle self) {
    self.attr("active_version") = self.attr("bundled_version");
    return self.attr("bundled_version");
}

struct Candidates {
    std::vector<fs::path> folders;
    std::vector<rostrel::Version> versions;
};

/// Every newer, verified folder of the store, leftover markers turned bad.
Candidates scan(nb::handle self, const fs::path& store) {
    std::string bundled = str_utf8(self.attr("bundled_version"));
    Candidates c;
    for (const fs::path& folder : store_folders(store)) {
        std::optional<std::string> name = try_u8(folder.filename());
        if (!name || !rostrel::newer(*name, bundled)) continue;
        if (!verified(self, core::path_str(folder))) continue;
        bool starts = false;
        switch (
            rostrel::boot_step(entry_exists(folder / ".booting"), entry_exists(folder / ".bad"))) {
        case rostrel::BootStep::MarkBad:
            starts = booting_folder_starts(folder);
            break;
        case rostrel::BootStep::Skip:
            break;
        case rostrel::BootStep::Candidate:
            starts = true;
            break;
        }
        if (!starts) continue;
        c.folders.push_back(folder);
        c.versions.push_back(rostrel::parse_version(*name));
    }
    return c;
}

/// Takes the boot lock of `folder` shared (waiting out a probe that holds it
/// for a moment); no lock when the folder turned bad meanwhile.
FileLock lock_for_start(const fs::path& folder) {
    fs::path lock_file = boot_lock_file(folder);
    make_dirs(lock_file.parent_path());
    std::error_code ec;
    FileLock lock;
    {
        nb::gil_scoped_release unlocked;
        lock = FileLock::acquire(lock_file, LockMode::shared, true, ec);
    }
    if (ec) raise_lock_error(ec, lock_file);
    if (entry_exists(folder / ".bad")) lock.close();
    return lock;
}

} // namespace

Updater::~Updater() {
    forget(*this);
}

core::typed<"str"> activate(nb::handle self) {
    Updater& native = nb::cast<Updater&>(self);
    fs::path store = attr_path(self, "updates_dir");
    make_dirs(store);
    // A folder that another start marks bad between the scan and the lock is
    // passed over by scanning again; each round has one candidate fewer.
    for (int round = 0; round < 8; ++round) {
        Candidates c = scan(self, store);
        std::optional<std::size_t> best = rostrel::choose_highest(c.versions);
        if (!best) return start_bundled(self);
        const fs::path& chosen = c.folders[*best];
        FileLock lock = lock_for_start(chosen);
        if (!lock.held()) continue;
        std::string key = lock_key(boot_lock_file(chosen));
        write_marker(chosen / ".booting", "booting");
        if (!clear_module_caches(chosen)) {
            // Unverifiable code would run: start the shipped version this time.
            remove_marker(chosen / ".booting");
            return start_bundled(self);
        }
        hold_boot_lock(native, std::move(lock), std::move(key));
        std::error_code ec;
        fs::path absolute = fs::absolute(chosen, ec);
        if (ec) absolute = chosen;
        nb::handle(imported.sys).attr("path").attr("insert")(0, core::path_str(absolute));
        nb::str name = core::path_str(chosen.filename());
        self.attr("active_version") = name;
        return name;
    }
    return start_bundled(self);
}

void mark_healthy(nb::handle self) {
    Updater& native = nb::cast<Updater&>(self);
    fs::path store = attr_path(self, "updates_dir");
    std::error_code ec;
    fs::file_status st = fs::status(store, ec);
    if (!fs::is_directory(st)) { // no store folder (nothing, or a file in its place)
        if (ec && st.type() != fs::file_type::not_found)
            core::raise_os_error(ec, core::path_str(store));
        return;
    }
    // The running version's marker goes first: what stands in other
    // folders cannot keep it from being marked healthy.
    std::optional<std::string> active = text_of(self.attr("active_version"));
    std::optional<fs::path> running;
    if (active && rostrel::plain_component(*active, rostrel::kWindows)) {
        running = store / from_u8(*active);
        if (fs::symlink_status(*running, ec).type() == fs::file_type::directory)
            remove_marker(*running / ".booting");
    }
    for (const fs::path& folder : store_folders(store))
        if (folder != running) remove_marker(folder / ".booting");
    // The markers are gone first: a start that probes meanwhile sees either
    // the lock held or no marker.
    forget(native);
}

} // namespace rostrel::edge
