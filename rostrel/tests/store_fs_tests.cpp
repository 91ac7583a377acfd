// Native tests of the bundle store's file-system work.
#include "store_fs.hpp"

#include "check.hpp"

#include <algorithm>
#include <climits>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace rostrel;

namespace {

// Each case passes a name of its own, so no two cases in this program ask for the same folder.
fs::path scratch(const char* name) {
    return check::scratch_folder("rostrel-store-", name);
}

// An output stream does not create missing folders, so the parents are made first. The file holds
// a single byte, which is enough because these cases look at names, kinds and modes but not at
// content.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "x";
}

// Directory iteration has no specified order, so lists are sorted before they are compared. The
// list is taken by value, which leaves the caller's copy in its own order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST_CASE("the walk lists bundle files and passes over markers and module caches") {
    fs::path dir = scratch("walk");
    for (const char* f : {"bundle.json", "app/main.py", "lib/.verified", "a/b/c.txt", ".verified",
                          ".bundle.zip", ".bad/inside.py", "__pycache__/x.pyc",
                          // a marker being written by another process
                          "..booting.0123456789ab.tmp", "..bad.0123456789ab.tmp",
                          // named like one, but not at the top or not of a marker
                          "lib/..booting.0123456789ab.tmp", "..other.0123456789ab.tmp",
                          "app/__pycache__/main.cpython-312.pyc", "app/__pycache__/deep/y"})
        touch(dir / f);
    // Only files are listed, so a folder chain with nothing in it must leave no trace in the
    // result.
    fs::create_directories(dir / "empty" / "folder");
    Walk w = walk_version_folder(dir);
    CHECK(!w.error);
    CHECK(!w.symlink);
    // Markers count only at the top: ".verified" is dropped while "lib/.verified" stays. A
    // "__pycache__" folder is dropped at any depth, with all that lies below it.
    CHECK(sorted(w.files) ==
          (std::vector<std::string>{"..other.0123456789ab.tmp", "a/b/c.txt", "app/main.py",
                                    "bundle.json", "lib/..booting.0123456789ab.tmp",
                                    "lib/.verified"}));
    fs::remove_all(dir);
}

#ifndef _WIN32
TEST_CASE("the walk never looks at the passed-over parts, which may vanish under it") {
    // Another start's marker is written through a temporary file that is
    // renamed away at any moment: the walk may list it and find it gone. One
    // whose path is longer than the system takes (the folder's own path
    // fits) cannot be looked at either, every time.
    fs::path folder = scratch("walk-vanishing");
    // The name is 26 bytes long, and the loop below sizes the folder's path around that number.
    const std::string temp = "..booting.0123456789ab.tmp";
    // Lengthens the path until the folder still fits but the folder, a separator and the temporary
    // name do not. With a PATH_MAX of 4096 and 4000 bytes so far, the last part is 68 letters,
    // which gives 4069 bytes; the full name then needs 4096, one more than fits beside the closing
    // null. Parts stop at 200 letters because file systems commonly limit a single name to 255
    // bytes.
    while (folder.native().size() + 1 + temp.size() <= PATH_MAX - 1)
        folder /= std::string(
            std::min<std::size_t>(200, PATH_MAX - 1 - temp.size() - folder.native().size() - 1),
            'd');
    // The ordinary files must remain reachable by full path, or the walk would fail for a reason
    // this case is not about: 4069 + 1 + 11 is 4081, below 4096.
    CHECK(folder.native().size() + 1 + std::string("app/main.py").size() < PATH_MAX);
    touch(folder / "bundle.json");
    touch(folder / "app" / "main.py");
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    CHECK(dir_fd >= 0);
    // The file is created relative to the open folder, so the system sees only the short name.
    // Through the full path it could not be created at all.
    const int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT, 0600);
    CHECK(fd >= 0);
    ::close(fd);
    std::error_code ec;
    (void)fs::symlink_status(folder / temp, ec);
    // Proves the setup: asking for this file's status does fail. Without that, a walk that looked
    // at the file would pass too.
    CHECK(ec == std::errc::filename_too_long);
    Walk w = walk_version_folder(folder);
    CHECK(!w.error);
    CHECK(sorted(w.files) == (std::vector<std::string>{"app/main.py", "bundle.json"}));
    ::unlinkat(dir_fd, temp.c_str(), 0);
    ::close(dir_fd);
}
#endif

TEST_CASE("the walk of a missing folder reports the folder") {
    fs::path dir = scratch("walk-missing") / "absent";
    Walk w = walk_version_folder(dir);
    CHECK(bool(w.error));
    // The path comes back with the error because callers name it in the exception they raise.
    CHECK(w.error_path == dir);
}

#ifndef _WIN32
TEST_CASE("a symbolic link ends the walk unless it lies in a passed-over part") {
    fs::path dir = scratch("walk-link");
    touch(dir / "a.txt");
    fs::create_directories(dir / "__pycache__");
    fs::create_symlink(dir / "a.txt", dir / "__pycache__" / "link");
    // This check must come before the second link is made, since that one ends the walk.
    CHECK(!walk_version_folder(dir).symlink);
    fs::create_directories(dir / "sub");
    fs::create_symlink(dir / "a.txt", dir / "sub" / "link");
    CHECK(walk_version_folder(dir).symlink);
    fs::remove_all(dir);
}
#endif

TEST_CASE("module caches are found nested first and removed whole") {
    fs::path dir = scratch("pycache");
    touch(dir / "__pycache__" / "a.pyc");
    touch(dir / "pkg" / "__pycache__" / "b.pyc");
    touch(dir / "pkg" / "__pycache__" / "__pycache__" / "c.pyc");
    touch(dir / "pkg" / "mod.py");
    auto found = find_pycache(dir);
    CHECK(found.has_value());
    CHECK_EQ(found->size(), std::size_t{3});
    // The comparison is reversed, so the order is descending. A path that extends another compares
    // greater, which puts a nested cache before the one that holds it; removal from front to back
    // then never meets a folder already gone with its parent.
    CHECK(std::is_sorted(found->begin(), found->end(),
                         [](const fs::path& a, const fs::path& b) { return b < a; }));
    // "pkg" sorts after "__pycache__", so in descending order the caches under it come first, the
    // deepest at the head.
    CHECK((*found)[0] == dir / "pkg" / "__pycache__" / "__pycache__");
    CHECK(remove_pycache(dir));
    CHECK(find_pycache(dir)->empty());
    CHECK(fs::exists(dir / "pkg" / "mod.py"));
    // A missing folder gives no value, which differs from the empty list of a folder without
    // caches.
    CHECK(!find_pycache(dir / "absent"));
    fs::remove_all(dir);
}

TEST_CASE("the store listing yields real folders only") {
    fs::path dir = scratch("list");
    fs::create_directories(dir / "1.0");
    fs::create_directories(dir / "2.0");
    touch(dir / "file");
    std::error_code ec;
    std::vector<fs::path> got = list_folders(dir, ec);
    CHECK(!ec);
    std::vector<std::string> names;
    for (const fs::path& p : got)
        names.push_back(u8(p.filename()));
    CHECK(sorted(names) == (std::vector<std::string>{"1.0", "2.0"}));
    // The same error code was clear after the first listing, so the failure seen next can only
    // come from this call.
    list_folders(dir / "absent", ec);
    CHECK(bool(ec));
    fs::remove_all(dir);
}

TEST_CASE("file names keep their UTF-8 form; a missing file removes quietly") {
    // The name holds a two-byte and a three-byte sequence, so a conversion through a narrow code
    // page would not bring it back unchanged.
    std::string name = "versi-\xc3\xa9\xe2\x82\xac";
    CHECK_EQ(u8(from_u8(name)), name);
    CHECK_EQ(*try_u8(from_u8("a/b")), std::string("a/b"));
    fs::path dir = scratch("names");
    touch(dir / from_u8(name));
    CHECK(fs::exists(dir / from_u8(name)));
    CHECK(!remove_entry(dir / from_u8(name)));
    // The second call finds nothing to remove and must still report no error.
    CHECK(!remove_entry(dir / from_u8(name)));
    remove_tree_quietly(dir);
    CHECK(!fs::exists(dir));
}

TEST_CASE("an entry of any kind is removed whole, a link without its target") {
    fs::path dir = scratch("entries");
    touch(dir / "marker-folder" / "deep" / "x");
    CHECK(!remove_entry(dir / "marker-folder"));
    // The status is taken without following links. A plain existence test follows them and would
    // call a dangling link absent even while it is still there.
    CHECK(!fs::exists(fs::symlink_status(dir / "marker-folder")));
#ifndef _WIN32
    touch(dir / "outside");
    // The target is never created, so this link dangles from the start.
    fs::create_directory_symlink(dir / "outside-folder", dir / "dangling");
    fs::create_symlink(dir / "outside", dir / "link");
    CHECK(!remove_entry(dir / "link"));
    CHECK(!remove_entry(dir / "dangling"));
    CHECK(!fs::exists(fs::symlink_status(dir / "link")));
    CHECK(!fs::exists(fs::symlink_status(dir / "dangling")));
    CHECK(fs::exists(dir / "outside"));
#endif
    remove_tree_quietly(dir);
}

#ifdef _WIN32
TEST_CASE("a Windows name with an unpaired surrogate has no UTF-8 form") {
    // D800 is the first half of a surrogate pair, and no second half follows it.
    fs::path lone(std::wstring(L"v\xD800"));
    CHECK(!try_u8(lone));
}
#endif

TEST_CASE("boot lock files go with their version folders, and only those") {
    fs::path store = scratch("locks");
    for (const char* name : {"2.0.0", "1.5.0", "latest"})
        fs::create_directories(store / name);
    CHECK(boot_lock_file(store / "2.0.0") == store / ".locks" / "2.0.0.boot.lock");
    for (const char* lock : {"2.0.0.boot.lock", "1.5.0.boot.lock", "1.4.0.boot.lock",
                             "0.9.boot.lock", "latest.boot.lock", "notes.txt", ".boot.lock"})
        touch(store / ".locks" / lock);
    fs::create_directories(store / ".locks" / "1.3.0.boot.lock"); // an empty folder goes too
    remove_stale_boot_locks(store);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(store / ".locks"))
        left.push_back(e.path().filename().string());
    // "1.4.0" and "0.9" have no version folder, so their locks go. ".boot.lock" has nothing before
    // the suffix and "notes.txt" lacks the suffix, so neither is taken for the lock of a version.
    CHECK(sorted(left) == sorted({".boot.lock", "1.5.0.boot.lock", "2.0.0.boot.lock",
                                  "latest.boot.lock", "notes.txt"}));
    // No lock folder: nothing to do.
    remove_stale_boot_locks(scratch("no-locks"));
}

#ifndef _WIN32
TEST_CASE("an extracted tree loses group and other write, links and their targets untouched") {
    fs::path dir = scratch("modes");
    fs::path root = dir / "unpacked", outside = dir / "outside.txt";
    touch(root / "app" / "main.py");
    touch(root / "lib" / "deep" / "data.bin");
    touch(outside);
    fs::create_symlink(outside, root / "lib" / "link");
    using fs::perms;
    // The modes are set explicitly because the process's umask may already have removed the write
    // bits when the entries were created.
    for (const fs::path& p : {root, root / "app", root / "lib", root / "lib" / "deep"})
        fs::permissions(p, perms::all);
    for (const fs::path& p :
         {root / "app" / "main.py", root / "lib" / "deep" / "data.bin", outside})
        fs::permissions(p,
                        perms::all & ~(perms::owner_exec | perms::group_exec | perms::others_exec));
    // Read for the owner alone must stay as it is: bits are only taken away, and the file is not
    // reset to a common mode.
    fs::permissions(root / "lib" / "deep" / "data.bin", perms::owner_read); // already narrower
    CHECK(drop_shared_write(root));
    auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & perms::all; };
    // This is 0755, what remains of 0777 without write for group and others. The plain file below
    // goes from 0666 to 0644 in the same way.
    const perms dir_mode = perms::owner_all | perms::group_read | perms::group_exec |
                           perms::others_read | perms::others_exec;
    for (const fs::path& p : {root, root / "app", root / "lib", root / "lib" / "deep"})
        CHECK(mode(p) == dir_mode);
    CHECK(mode(root / "app" / "main.py") ==
          (perms::owner_read | perms::owner_write | perms::group_read | perms::others_read));
    CHECK(mode(root / "lib" / "deep" / "data.bin") == perms::owner_read);
    CHECK((mode(outside) & perms::others_write) != perms::none); // not followed
    auto missing = drop_shared_write(dir / "missing");
    // The result serves both as a truth value and as the carrier of the path that failed.
    CHECK(!missing && missing.path == dir / "missing");
}
#endif
