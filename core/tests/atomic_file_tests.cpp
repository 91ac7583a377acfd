/*
 * Runs core::atomic_write and core::make_folders on real folders and looks at what is left on
 * disk. Each case starts from an empty scratch folder, writes into it, and then compares content,
 * permissions and the number of entries; that number is what betrays a leftover temporary file.
 * Failing writes are provoked with missing folders or with something standing in the way, and the
 * path in the result is checked as well. Permission bits are compared only outside Windows.
 */
#include "core/atomic_file.hpp"

#include "check.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

// Each case needs a name of its own, since an existing folder of that name is removed.
fs::path scratch(const char* name) {
    return check::scratch_folder("core-atomic-", name);
}

std::string read(const fs::path& p) {
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as "",
    // the same as an empty one.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts direct children only, folders included.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

} // namespace

TEST_CASE("a write replaces the whole file and leaves no temporary file") {
    auto dir = scratch("replace");
    auto target = dir / "state.json";
    // The longer text goes first: if the second write reused the file without cutting it, a tail
    // would remain.
    CHECK(core::atomic_write(target, "first version, longer than the second"));
    // The length is spelled out, 6 + 1 + 6 = 13, because a plain literal would end at the NUL.
    CHECK(core::atomic_write(target, std::string("second\0binary", 13)));
    CHECK_EQ(read(target), std::string("second\0binary", 13));
    CHECK_EQ(entries(dir), 1u);
}

TEST_CASE("missing folders are created only when asked, with the requested mode") {
    auto dir = scratch("dirs");
    auto target = dir / "a" / "b" / "secret.bin";
    auto r = core::atomic_write(target, "x");
    CHECK(!r);
    // The failure may name the missing folder itself or the temporary file that could not be made
    // in it.
    CHECK(r.path == target.parent_path() || r.path.parent_path() == target.parent_path());
    core::AtomicWriteOptions opts;
    opts.create_dirs = true;
    opts.private_file = true;
    CHECK(core::atomic_write(target, "x", opts));
    CHECK_EQ(read(target), std::string("x"));
#ifndef _WIN32
    using fs::perms;
    // Exactly 0600 for the file and 0700 for a folder made on the way.
    CHECK((fs::status(target).permissions() & perms::all) ==
          (perms::owner_read | perms::owner_write));
    CHECK((fs::status(dir / "a").permissions() & perms::all) == perms::owner_all);
#endif
}

TEST_CASE(
    "folders above the target's own take their own mode; a folder that cannot be made is named") {
    auto dir = scratch("ancestors");
    core::AtomicWriteOptions opts;
    opts.create_dirs = true;
    opts.dir_mode = 0700;
    opts.ancestor_dir_mode = 0750;
    CHECK(core::atomic_write(dir / "a" / "b" / "c" / "f", "x", opts));
#ifndef _WIN32
    using fs::perms;
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & perms::all; };
    // 0750 and 0700 survive any usual umask (it clears group and other bits at most).
    const perms group = mode(dir / "a") & perms::group_all;
    CHECK((mode(dir / "a") & perms::owner_all) == perms::owner_all);
    // With umask 022 the group keeps read and execute from 0750; with 077 it keeps nothing. Both
    // are accepted, but a write bit is not.
    CHECK(group == perms::none || group == (perms::group_read | perms::group_exec));
    CHECK(mode(dir / "a" / "b") == mode(dir / "a"));
    // perms has no stream output, so a failure here shows only the expression.
    CHECK_EQ(mode(dir / "a" / "b" / "c"), perms::owner_all);
#endif
    { std::ofstream(dir / "file") << "in the way"; }
    auto r = core::atomic_write(dir / "file" / "sub" / "f", "x", opts);
    CHECK(!r);
    // The folder reported is the one that could not be made, below the file that blocks it.
    CHECK(r.path == dir / "file" / "sub");
    // A file where the folder itself should stand is no folder made.
    auto in_place = core::make_folders(dir / "file", opts);
    CHECK(in_place.error == std::errc::not_a_directory && in_place.path == dir / "file");
}

TEST_CASE("a failed rename reports the target and removes the temporary file") {
    auto dir = scratch("failure");
    auto target = dir / "occupied";
    fs::create_directories(target / "child"); // a non-empty folder cannot be replaced by a file
    auto r = core::atomic_write(target, "data");
    CHECK(!r);
    CHECK(r.path == target);
    // Only "occupied" may be left; a second entry would be the temporary file.
    CHECK_EQ(entries(dir), 1u);
}

TEST_CASE("the temporary file takes the requested name pattern") {
    auto dir = scratch("names");
    core::AtomicWriteOptions opts;
    opts.temp_prefix = ".endpoint-";
    opts.temp_suffix = "";
    // A missing folder makes creating the temporary file fail, which names it.
    auto r = core::atomic_write(dir / "missing" / "endpoint.json", "x", opts);
    CHECK(!r);
    const auto name = r.path.filename().string();
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    CHECK(name.rfind(".endpoint-", 0) == 0);
    // The prefix has 10 characters and the varying part 12, so with an empty suffix the name has
    // 22.
    CHECK_EQ(name.size(), std::string(".endpoint-").size() + 12);
    CHECK(core::atomic_write(dir / "endpoint.json", "x", opts));
    // One entry also shows that the failed write did not create "missing".
    CHECK_EQ(entries(dir), 1u);
}
