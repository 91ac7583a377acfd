// rostrel/activate.cpp: activation of the newest verified, healthy version
// at start-up and the boot-health markers.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <system_error>
#include <vector>

namespace rostrel::edge {

namespace {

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

} // namespace

nb::object activate(nb::handle self) {
    fs::path store = attr_path(self, "updates_dir");
    make_dirs(store);
    std::string bundled = str_utf8(self.attr("bundled_version"));
    std::vector<fs::path> candidates;
    std::vector<rostrel::Version> versions;
    for (const fs::path& folder : store_folders(store)) {
        std::optional<std::string> name = try_u8(folder.filename());
        if (!name || !rostrel::newer(*name, bundled)) continue;
        if (!verified(self, core::path_str(folder))) continue;
        switch (
            rostrel::boot_step(entry_exists(folder / ".booting"), entry_exists(folder / ".bad"))) {
        case rostrel::BootStep::MarkBad:
            write_marker(folder / ".bad", "startup failed\n");
            remove_file(folder / ".booting");
            continue;
        case rostrel::BootStep::Skip:
            continue;
        case rostrel::BootStep::Candidate:
            candidates.push_back(folder);
            versions.push_back(rostrel::parse_version(*name));
            break;
        }
    }
    std::optional<std::size_t> best = rostrel::choose_highest(versions);
    if (!best) return start_bundled(self);
    const fs::path& chosen = candidates[*best];
    write_marker(chosen / ".booting", "booting\n");
    if (!clear_module_caches(chosen)) {
        // Unverifiable code would run: start the shipped version this time.
        remove_file(chosen / ".booting");
        return start_bundled(self);
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(chosen, ec);
    if (ec) absolute = chosen;
    nb::handle(py.sys).attr("path").attr("insert")(0, core::path_str(absolute));
    nb::str name = core::path_str(chosen.filename());
    self.attr("active_version") = name;
    return name;
}

void mark_healthy(nb::handle self) {
    fs::path store = attr_path(self, "updates_dir");
    std::error_code ec;
    fs::file_status st = fs::status(store, ec);
    if (!fs::exists(st)) {
        if (ec && st.type() != fs::file_type::not_found)
            core::raise_os_error(ec, core::path_str(store));
        return;
    }
    for (const fs::path& folder : store_folders(store))
        remove_file(folder / ".booting");
}

} // namespace rostrel::edge
