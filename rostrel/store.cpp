// rostrel/store.cpp: the bundle store's files: folders, markers, the
// engine's small files, and trimming. File-system steps run without the GIL.
#include "edge.hpp"

#include "core/atomic_file.hpp"
#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <system_error>

namespace rostrel::edge {

using namespace nb::literals;

void make_dirs(const fs::path& p) {
    core::AtomicWriteResult made;
    {
        nb::gil_scoped_release unlocked;
        made = core::make_folders(p, rostrel::folder_options());
    }
    if (!made) core::raise_os_error(made.error, core::path_str(made.path));
}

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    // A missing entry may set ec as well, so the type decides: not_found is an answer, not a
    // failure. The link itself is examined, so a dangling symbolic link counts as existing.
    if (ec && st.type() != fs::file_type::not_found) core::raise_os_error(ec, core::path_str(p));
    return fs::exists(st);
}

void remove_tree(const fs::path& p) {
    nb::gil_scoped_release unlocked;
    rostrel::remove_tree_quietly(p);
}

// An error names `reported`, which the caller may choose to differ from both ends of the move.
void rename_entry(const fs::path& from, const fs::path& to, const fs::path& reported) {
    std::error_code ec;
    {
        nb::gil_scoped_release unlocked;
        fs::rename(from, to, ec);
    }
    if (ec) core::raise_os_error(ec, core::path_str(reported));
}

std::vector<fs::path> store_folders(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    {
        nb::gil_scoped_release unlocked;
        out = rostrel::list_folders(dir, ec);
    }
    if (ec) core::raise_os_error(ec, core::path_str(dir));
    return out;
}

void write_bytes(const fs::path& p, nb::handle data) {
    nb::object f = nb::handle(imported.io_open)(core::path_str(p), "wb");
    core::closing(f, [&] { f.attr("write")(data); });
}

void replace_file(const fs::path& p, std::string_view data) {
    const core::AtomicWriteOptions options = rostrel::replace_options();
    // A writer killed mid-write leaves its locked temporary file behind; the
    // next write clears out those that no live writer holds.
    {
        nb::gil_scoped_release unlocked;
        core::remove_abandoned_temps(p, options);
    }
    core::write_atomic(p, data, options);
}

void write_marker(const fs::path& p, std::string_view text) {
    // Only a marker's existence counts: whatever else stands at its name (a
    // folder, a link) is replaced by the marker file.
    std::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    if (st.type() == fs::file_type::directory) remove_marker(p);
    std::string line(text);
    line += rostrel::kWindows ? "\r\n" : "\n";
    replace_file(p, line);
}

void remove_marker(const fs::path& p) {
    std::error_code ec;
    {
        nb::gil_scoped_release unlocked;
        ec = rostrel::remove_entry(p);
    }
    if (ec) core::raise_os_error(ec, core::path_str(p));
}

nb::object json_from_file(const fs::path& p) {
    nb::object text = core::read_file(p).attr("decode")("utf-8");
    return parse_json_text(text);
}

nb::object parse_json_text(nb::handle text) {
    return core::parse_json_strictly([&] { return nb::handle(imported.json_loads)(text); });
}

void trim_versions(nb::handle self, const fs::path* trash) {
    fs::path store = attr_path(self, "updates_dir");
    std::vector<std::string> names;
    for (const fs::path& folder : store_folders(store))
        if (std::optional<std::string> name = try_u8(folder.filename()))
            names.push_back(std::move(*name));
    std::optional<std::string> active = text_of(self.attr("active_version"));
    std::vector<std::string> doomed = rostrel::trim_choice(names, active.value_or(""));
    nb::gil_scoped_release unlocked;
    for (std::size_t i = 0; i < doomed.size(); ++i) {
        fs::path folder = store / from_u8(doomed[i]);
        // Out of the store in one step first, when there is a place for it:
        // a removal cut short then leaves no half version in the store, and
        // the next install clears out what is left.
        if (trash) {
            std::error_code ec;
            fs::path moved = *trash / ("trimmed-" + std::to_string(i));
            fs::rename(folder, moved, ec);
            if (!ec) folder = moved;
        }
        rostrel::remove_tree_quietly(folder);
    }
    // Their boot lock files go with them (and those of any folder gone
    // otherwise), so the lock folder does not fill up install by install.
    rostrel::remove_stale_boot_locks(store);
}

} // namespace rostrel::edge
