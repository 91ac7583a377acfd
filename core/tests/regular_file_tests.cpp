// Native tests of the reads and lock files that never wait on what is not a
// regular file.
#include "core/file_lock.hpp"
#include "core/regular_file.hpp"

#include "check.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path scratch(const char* name) {
    return check::scratch_folder("core-regular-", name);
}

} // namespace

TEST_CASE("a regular file is read whole, through a link too") {
    auto dir = scratch("read");
    std::string big(200'000, 'x');
    big[123'456] = 'y';
    std::ofstream(dir / "big", std::ios::binary) << big;
    std::ofstream(dir / "empty", std::ios::binary);
    struct {
        const char* name;
        std::string want;
    } cases[] = {{"big", big}, {"empty", ""}};
    for (const auto& c : cases) {
        std::string out = "stale";
        CHECK(!core::read_regular_file(dir / c.name, out));
        CHECK(out == c.want);
    }
#ifndef _WIN32
    fs::create_symlink(dir / "big", dir / "link");
    std::string out;
    CHECK(!core::read_regular_file(dir / "link", out));
    CHECK(out == big);
#endif
}

TEST_CASE("anything but a regular file is refused with the system's kind of error") {
    auto dir = scratch("refuse");
    fs::create_directory(dir / "folder");
    std::string out;
    CHECK(core::read_regular_file(dir / "missing", out) == std::errc::no_such_file_or_directory);
    std::error_code folder = core::read_regular_file(dir / "folder", out);
#ifdef _WIN32
    CHECK(folder == std::errc::permission_denied); // a folder opens as no file at all
#else
    CHECK(folder == std::errc::is_a_directory);
#endif
    CHECK(core::not_regular_file(true) == std::errc::is_a_directory);
    CHECK(core::not_regular_file(false) == std::errc::invalid_argument);
}

#ifdef _WIN32
TEST_CASE("a device is no disk file") {
    std::string out;
    CHECK(core::read_regular_file("NUL", out) == std::errc::invalid_argument);
    core::FileLock lock;
    CHECK(lock.open("NUL") == std::errc::invalid_argument && !lock.is_open());
}
#else
namespace {

/// Runs `body` on a thread and tells whether it returned within a few
/// seconds. A body stuck on the named pipe `fifo` is let go (a writer comes
/// and goes), so a regression fails the check instead of hanging the run.
bool returns(const fs::path& fifo, std::function<void()> body) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
        body();
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_one();
    });
    bool in_time;
    {
        std::unique_lock<std::mutex> lock(m);
        in_time = cv.wait_for(lock, 10s, [&] { return done; });
    }
    while (!in_time) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        std::unique_lock<std::mutex> lock(m);
        if (cv.wait_for(lock, 100ms, [&] { return done; })) break;
    }
    t.join();
    return in_time;
}

} // namespace

TEST_CASE("a named pipe is refused at once, read or taken as a lock file") {
    auto dir = scratch("fifo");
    const fs::path fifo = dir / "pipe";
    CHECK(::mkfifo(fifo.c_str(), 0600) == 0);
    std::error_code read, locked, locked_read;
    std::string out;
    CHECK(returns(fifo, [&] { read = core::read_regular_file(fifo, out); }));
    CHECK(read == std::errc::invalid_argument);
    core::FileLock lock;
    CHECK(returns(fifo, [&] { locked = lock.open(fifo); }));
    CHECK(locked == std::errc::invalid_argument && !lock.is_open());
    CHECK(returns(fifo, [&] { locked_read = lock.open(fifo, core::LockFileAccess::read); }));
    CHECK(locked_read == std::errc::invalid_argument && !lock.is_open());
    // A folder at a lock's name is no lock file either.
    fs::create_directory(dir / "folder.lock");
    CHECK(lock.open(dir / "folder.lock", core::LockFileAccess::read) == std::errc::is_a_directory);
}
#endif
