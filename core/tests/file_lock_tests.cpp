/*
 * Tests core::FileLock and the temporary-file cleanup that relies on it. Contention is staged
 * within one process: several FileLock objects open the same file, and a helper thread lets go of
 * a lock where waiting is tested. The calls return an error code, so a negated call in a CHECK
 * means success, and whether the lock was obtained is asked separately. The last cases join locks
 * with core::atomic_write: a temporary file that someone holds belongs to a running writer and
 * stays, while one that nobody holds may be removed.
 */
#include "core/atomic_file.hpp"
#include "core/file_lock.hpp"

#include "check.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path scratch(const char* name) {
    return check::scratch_folder("core-lock-", name);
}

void touch(const fs::path& p) {
    // The stream is a temporary, closed at the end of the statement, so the file is left behind
    // with nobody holding it.
    std::ofstream(p, std::ios::binary) << "left behind";
}

// A set, so that comparisons do not depend on the order in which the folder is listed.
std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        out.insert(entry.path().filename().string());
    return out;
}

// Probes without waiting. A lock it obtains goes when l leaves scope, so a true result does not
// disturb the next probe. A refusal must be a busy lock; another error fails the case instead of
// passing for contention.
bool try_lock(const fs::path& p, core::LockMode mode) {
    std::error_code ec;
    core::FileLock l = core::FileLock::acquire(p, mode, false, ec);
    if (ec) CHECK(core::lock_busy(ec));
    return !ec && l.held();
}

} // namespace

TEST_CASE("a lock file is held by one opener at a time, whatever path reached it") {
    auto dir = scratch("exclusive");
    // Both objects live in one process and must still exclude each other; POSIX record locks,
    // which belong to the process, would not do that.
    core::FileLock first, second;
    CHECK(!first.open(dir / "store.lock"));
    // The same file by a different spelling; the identities compared below must be equal although
    // the paths are not.
    CHECK(!second.open(dir / "." / "store.lock"));
    core::FileId a, b;
    CHECK(!first.identity(a));
    CHECK(!second.identity(b));
    CHECK(a == b);
    CHECK(!first.lock());
    // Preset to the opposite of what is expected, so the check shows that try_lock wrote it. A
    // busy lock is no error here: the call succeeds and held is false.
    bool held = true;
    CHECK(!second.try_lock(held));
    CHECK(!held);
    first.close();
    CHECK(!second.try_lock(held));
    CHECK(held);
    // Moving keeps the lock; the moved-from object holds nothing.
    core::FileLock moved = std::move(second);
    CHECK(moved.is_open() && !second.is_open());
    // first was closed above and can be opened again; it is refused because the lock now lives in
    // moved.
    CHECK(!first.open(dir / "store.lock"));
    CHECK(!first.try_lock(held));
    CHECK(!held);
    // Closing does not delete the lock file, which stays for the next opener.
    CHECK(fs::exists(dir / "store.lock"));
}

TEST_CASE("shared locks admit each other and keep an exclusive one out") {
    fs::path file = scratch("modes") / "x.lock";
    std::error_code ec;
    core::FileLock a = core::FileLock::acquire(file, core::LockMode::shared, false, ec);
    CHECK(!ec && a.held() && fs::exists(file));
    // This probe has released its own lock by the next line, so it is a alone that keeps the
    // exclusive one out.
    CHECK(try_lock(file, core::LockMode::shared));
    CHECK(!try_lock(file, core::LockMode::exclusive));
    a.close();
    CHECK(!a.held());
    core::FileLock b = core::FileLock::acquire(file, core::LockMode::exclusive, false, ec);
    CHECK(!ec && b.held());
    CHECK(!try_lock(file, core::LockMode::shared));
    CHECK(!try_lock(file, core::LockMode::exclusive));
    core::FileLock moved = std::move(b);
    CHECK(!b.held() && moved.held());
    // Assigning an empty lock over a held one must release it, or the last probe would be refused.
    moved = core::FileLock();
    CHECK(try_lock(file, core::LockMode::exclusive));
}

TEST_CASE("a waiting lock is granted once the holder lets go") {
    fs::path file = scratch("wait") / "x.lock";
    std::error_code ec;
    core::FileLock held = core::FileLock::acquire(file, core::LockMode::exclusive, false, ec);
    std::thread releaser([&] {
        // Gives the acquire below time to start waiting. If it starts late, it finds the lock free
        // and the case still passes.
        std::this_thread::sleep_for(50ms);
        held.close();
    });
    core::FileLock waited = core::FileLock::acquire(file, core::LockMode::shared, true, ec);
    // The thread uses held by reference and must be finished before the locals go; a joinable
    // thread destroyed at scope end would stop the program.
    releaser.join();
    CHECK(!ec && waited.held());
}

TEST_CASE("a bounded wait gives up at its deadline, or takes the lock once it is let go") {
    fs::path file = scratch("bounded") / "x.lock";
    std::error_code ec;
    core::FileLock holder = core::FileLock::acquire(file, core::LockMode::exclusive, false, ec);
    core::FileLock waiter;
    CHECK(!waiter.open(file));
    const auto start = std::chrono::steady_clock::now();
    // The holder keeps its lock throughout, so only the deadline can end this wait. start was read
    // beforehand, so the next check proves that the wait was not cut short.
    CHECK(waiter.lock_until(core::LockMode::shared, start + 40ms) == std::errc::timed_out);
    CHECK(std::chrono::steady_clock::now() >= start + 40ms && !waiter.held());
    std::thread releaser([&] {
        std::this_thread::sleep_for(40ms);
        holder.close();
    });
    // The deadline is far beyond the 40 ms the holder needs, so a slow machine does not turn this
    // into a timeout.
    ec = waiter.lock_until(core::LockMode::exclusive, std::chrono::steady_clock::now() + 60s);
    releaser.join();
    CHECK(!ec && waiter.held());
    CHECK(!try_lock(file, core::LockMode::shared));
    // A free lock is taken whatever the deadline says.
    waiter.close();
    CHECK(!waiter.open(file));
    // start has long passed: the deadline limits the waiting, not the attempt itself.
    CHECK(!waiter.lock_until(core::LockMode::shared, start) && waiter.held());
}

TEST_CASE("a lock file opened for reading is never made, and takes both modes") {
    const fs::path file = scratch("read-access") / "x.lock";
    core::FileLock reader;
    // Read access does not create the file, unlike acquire, which makes it a few lines below.
    CHECK(reader.open(file, core::LockFileAccess::read) == std::errc::no_such_file_or_directory);
    CHECK(!reader.is_open() && !fs::exists(file));
    std::error_code ec;
    core::FileLock writer = core::FileLock::acquire(file, core::LockMode::shared, false, ec);
    CHECK(!ec && !reader.open(file, core::LockFileAccess::read));
    bool held = false;
    CHECK(!reader.try_lock(held, core::LockMode::shared) && held);
    // Two shared locks are held at this point, one of them through the read-only opener.
    CHECK(!try_lock(file, core::LockMode::exclusive));
    writer.close();
    reader.close();
    CHECK(!reader.open(file, core::LockFileAccess::read));
    // An exclusive lock must work through a file opened only for reading, and the probe after it
    // shows that it really keeps others out.
    CHECK(!reader.try_lock(held, core::LockMode::exclusive) && held);
    CHECK(!try_lock(file, core::LockMode::shared));
}

TEST_CASE("a lock file in a missing folder is an error, not a busy lock") {
    std::error_code ec;
    // scratch makes "missing" but not "no", so the file cannot be created. Were this reported as
    // busy, a caller that retries on busy would keep waiting for a lock that cannot come.
    core::FileLock l = core::FileLock::acquire(scratch("missing") / "no" / "x.lock",
                                               core::LockMode::shared, false, ec);
    CHECK(bool(ec) && !core::lock_busy(ec) && !l.held());
}

// A name matches when prefix, twelve lower-case hex digits and suffix all fit the options. With no
// prefix set, it is a dot, the target's name and a dot.
TEST_CASE("temporary-file names are recognised exactly") {
    const fs::path target = fs::path("data") / "secrets.bin";
    core::AtomicWriteOptions plain;
    plain.temp_suffix = "";
    core::AtomicWriteOptions tmp; // the default ".tmp" suffix
    core::AtomicWriteOptions prefixed;
    prefixed.temp_prefix = ".endpoint-";
    prefixed.temp_suffix = "";
    // options is a reference, so the three option objects must outlive the table. "notes-backup"
    // has exactly twelve characters and fails only because they are not all hex digits.
    struct Case {
        const char* name;
        const core::AtomicWriteOptions& options;
        bool temp;
    } cases[] = {
        {".secrets.bin.0123456789ab", plain, true},
        {".secrets.bin.0123456789ab.tmp", tmp, true},
        {".endpoint-ffffffffffff", prefixed, true},
        {".secrets.bin.0123456789AB", plain, false},  // upper case is not ours
        {".secrets.bin.0123456789a", plain, false},   // too short
        {".secrets.bin.0123456789abc", plain, false}, // too long
        {".secrets.bin.0123456789ab", tmp, false},    // suffix missing
        {".secrets.bin.0123456789ab.tmp", plain, false},
        {".secrets.bin.notes-backup", plain, false},
        {".other.bin.0123456789ab", plain, false},
        {"secrets.bin", plain, false},
        {"secrets.bin.lock", plain, false},
        {".secrets.bin.", plain, false},
    };
    for (const auto& c : cases) {
        const auto told = core::is_temp_name(target, c.name, c.options) ? " temp" : " other";
        // The name stands on both sides, so a failure prints which row went wrong instead of just
        // "0 vs 1".
        CHECK_EQ(std::string(c.name) + told, std::string(c.name) + (c.temp ? " temp" : " other"));
    }
}

TEST_CASE("abandoned temporary files go, held ones and other files stay") {
    auto dir = scratch("abandoned");
    const auto target = dir / "state.json";
    core::AtomicWriteOptions opts;
    opts.temp_suffix = "";
    opts.lock_temp = true;
    CHECK(core::atomic_write(target, "content", opts));
    // These two fit the pattern and nobody holds them, so they are the ones to go; the next two do
    // not fit it.
    touch(dir / ".state.json.0123456789ab");
    touch(dir / ".state.json.abcdefabcdef");
    touch(dir / ".state.json.keep-me");
    touch(dir / "state.json.lock");
    fs::create_directory(dir / ".state.json.000000000000"); // not a file: stays
    core::FileLock live;                                    // a writer that still runs
    // Opening creates the file, and its name fits the pattern, so only the lock protects it.
    CHECK(!live.open(dir / ".state.json.111111111111"));
    CHECK(!live.lock());
    // Four names fit: two abandoned files, the folder and the held file. Only the first two are
    // removed.
    CHECK_EQ(core::remove_abandoned_temps(target, opts), std::size_t(2));
    const std::set<std::string> left{".state.json.000000000000", ".state.json.111111111111",
                                     ".state.json.keep-me", "state.json", "state.json.lock"};
    CHECK(names(dir) == left);
    live.close();
    // With the lock gone the same file counts as abandoned; the folder still stays, so the count
    // is 1.
    CHECK_EQ(core::remove_abandoned_temps(target, opts), std::size_t(1));
    CHECK(!fs::exists(dir / ".state.json.111111111111"));
}

TEST_CASE("a write that holds its temporary file replaces the target as any other") {
    auto dir = scratch("held-write");
    const auto target = dir / "state.json";
    core::AtomicWriteOptions opts;
    opts.temp_suffix = "";
    opts.lock_temp = true;
    CHECK(core::atomic_write(target, "first, the longer one", opts));
    CHECK(core::atomic_write(target, "second", opts));
    std::ifstream in(target, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CHECK_EQ(text, std::string("second"));
    // A single entry shows that the temporary file became the target and no separate lock file was
    // made.
    CHECK(names(dir) == std::set<std::string>{"state.json"});
    // The target is not a temporary file and no lock lingers on it.
    CHECK_EQ(core::remove_abandoned_temps(target, opts), std::size_t(0));
}
