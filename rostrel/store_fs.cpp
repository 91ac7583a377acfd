// rostrel/store_fs.cpp: the bundle store's file-system work.
#include "store_fs.hpp"

#include "logic.hpp"

#include "core/atomic_file.hpp"

#include <algorithm>

namespace rostrel {

core::AtomicWriteOptions replace_options() {
    core::AtomicWriteOptions options;
    // The same options reach core::is_temp_name in marker_or_its_temp, so a change here also
    // changes which temporary names the walk passes over.
    options.lock_temp = true;
    return options;
}

core::AtomicWriteOptions folder_options() {
    core::AtomicWriteOptions options;
    options.dir_mode = 0755;
    options.sync_folders = false;
    return options;
}

core::AtomicWriteResult drop_shared_write(const fs::path& root) {
    constexpr fs::perms shared = fs::perms::group_write | fs::perms::others_write;
    auto restrict = [&](const fs::path& p) -> core::AtomicWriteResult {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(p, ec);
        // fs::permissions follows links, so a link is left alone or the change would land on its
        // target. Mode 0775 becomes 0755, while 0644 has neither bit and is not touched.
        if (!ec && !fs::is_symlink(st) && (st.permissions() & shared) != fs::perms::none)
            fs::permissions(p, shared, fs::perm_options::remove, ec);
        return {ec, p};
    };
    // The iterator yields only what lies below the root, so the root itself needs a call of its
    // own.
    if (auto r = restrict(root); !r) return r;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (auto r = restrict(it->path()); !r) return r;
    // A failure to open or advance the walk is reported against root, because the iterator does
    // not tell which folder it failed on.
    return {ec, root};
}

std::string u8(const fs::path& p) {
    std::u8string s = p.generic_u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::optional<std::string> try_u8(const fs::path& p) {
    try {
        return u8(p);
    } catch (const std::system_error&) {
        // Only a failed conversion becomes no value; other exceptions, such as std::bad_alloc,
        // still reach the caller.
        return std::nullopt;
    }
}

fs::path from_u8(std::string_view s) {
    // The char8_t form makes the path constructor read the bytes as UTF-8; plain char would be
    // read in the native narrow encoding, which on Windows need not be UTF-8.
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::vector<fs::path> list_folders(const fs::path& dir, std::error_code& ec) {
    std::vector<fs::path> out;
    ec.clear();
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // The entry's own error code keeps one unreadable entry from ending the loop: its type is
        // then not directory, and it is left out.
        if (it->symlink_status(sec).type() == fs::file_type::directory) out.push_back(it->path());
    }
    return out;
}

namespace {

struct Placement {
    bool skip = false;    // below a top-level marker or inside __pycache__
    bool unnamed = false; // a component has no UTF-8 form
};

/// A top-level marker, or the temporary file of a marker that another
/// process is writing at this moment (markers are replaced atomically).
bool marker_or_its_temp(const fs::path& name, const std::string& text) {
    if (is_marker(text)) return true;
    const core::AtomicWriteOptions written_as = replace_options();
    return std::any_of(std::begin(kMarkers), std::end(kMarkers), [&](std::string_view marker) {
        return core::is_temp_name(from_u8(marker), name, written_as);
    });
}

// Judges a relative path by its components, without touching the disk. In "lib/__pycache__/x.pyc"
// the second component sets skip and ends the loop. An unnamed component does not end it, since a
// later __pycache__ still decides that the entry is passed over.
Placement place(const fs::path& rel) {
    Placement p;
    bool first = true;
    for (const fs::path& part : rel) {
        std::optional<std::string> name = try_u8(part);
        if (!name) {
            p.unnamed = true;
        } else if ((first && marker_or_its_temp(part, *name)) || *name == "__pycache__") {
            p.skip = true;
            return p;
        }
        first = false;
    }
    return p;
}

} // namespace

Walk walk_version_folder(const fs::path& folder) {
    Walk w;
    fs::recursive_directory_iterator it(folder, w.error), end;
    for (; !w.error && it != end; it.increment(w.error)) {
        const fs::directory_entry& entry = *it;
        fs::path rel = entry.path().lexically_relative(folder);
        Placement where = place(rel);
        // The passed-over parts are never looked at: another start writes
        // its marker through a temporary file that is renamed away, and
        // removes module caches, at any moment of this walk.
        if (where.skip) {
            // Without this the next increment would descend into a skipped folder.
            it.disable_recursion_pending();
            continue;
        }
        std::error_code ec;
        fs::file_status st = entry.symlink_status(ec);
        if (ec) {
            w.error = ec;
            w.error_path = entry.path();
            return w;
        }
        // This comes before the test for unnamed files, so a link without a UTF-8 name is reported
        // as a link and not as an error.
        if (st.type() == fs::file_type::symlink) {
            w.symlink = true;
            return w;
        }
        // A folder is not recorded, but the walk still goes down into it; one without a UTF-8 name
        // becomes an error only through a regular file below it.
        if (st.type() != fs::file_type::regular) continue;
        if (where.unnamed) { // a file that no bundle member can name: an extra file
            w.error = std::make_error_code(std::errc::illegal_byte_sequence);
            w.error_path = entry.path();
            return w;
        }
        w.files.push_back(u8(rel));
    }
    // Errors of a single entry have returned already, so what is left comes from opening or
    // advancing the iterator.
    if (w.error) w.error_path = folder;
    return w;
}

std::optional<std::vector<fs::path>> find_pycache(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (it->path().filename() == "__pycache__") found.push_back(it->path());
    // A partial list would let remove_pycache report success after a search that broke off.
    if (ec) return std::nullopt;
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return b < a; });
    return found;
}

bool remove_pycache(const fs::path& folder) {
    if (auto found = find_pycache(folder))
        for (const fs::path& p : *found) {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    // The result rests on a second search, not on the removals: a failed search gives false, and a
    // cache that appeared meanwhile counts as left.
    auto left = find_pycache(folder);
    return left && left->empty();
}

fs::path boot_lock_file(const fs::path& folder) {
    // The folder path must not end in a separator, or filename() is empty and the lock loses its
    // version name.
    return folder.parent_path() / ".locks" / fs::path(folder.filename()).concat(".boot.lock");
}

void remove_stale_boot_locks(const fs::path& store) noexcept {
    const fs::path::string_type suffix = fs::path(".boot.lock").native();
    std::error_code ec;
    for (fs::directory_iterator it(store / ".locks", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path::string_type name = it->path().filename().native();
        // A name equal to the suffix is passed over too, as it would leave an empty folder name.
        // "1.2.0.boot.lock" has 15 characters, 10 of them the suffix, which leaves "1.2.0".
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::error_code sec;
        const fs::path folder = store / name.substr(0, name.size() - suffix.size());
        // Only a definite absence removes the lock file; when the status cannot be read, the type
        // is not not_found and the file stays.
        if (fs::symlink_status(folder, sec).type() != fs::file_type::not_found) continue;
        fs::remove(it->path(), sec);
    }
}

void remove_tree_quietly(const fs::path& p) noexcept {
    std::error_code ec;
    fs::remove_all(p, ec);
}

std::error_code remove_entry(const fs::path& p) noexcept {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    return ec;
}

} // namespace rostrel
