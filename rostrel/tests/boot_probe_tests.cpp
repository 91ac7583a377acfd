// Native tests of the boot probe.
#include "boot_probe.hpp"

#include "check.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

using namespace rostrel;
using namespace std::chrono_literals;

namespace {

// Runs probe_boot against real lock and marker files in a freshly emptied temporary folder. The
// test plays the other process itself: it holds the lock shared to act as a running start, or
// exclusively to act as a rival probe, and then checks the verdict. A guard or lock that is still
// held would change the next verdict, so it is closed between steps.
fs::path scratch(const char* name) {
    auto dir = fs::temp_directory_path() / (std::string("rostrel-lock-") + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A refusal must be of the busy kind, so another error, such as a missing folder, fails the check
// and does not pass for a held lock.
bool try_lock(const fs::path& p, LockMode mode) {
    std::error_code ec;
    FileLock l = FileLock::acquire(p, mode, false, ec);
    if (ec) CHECK(lock_busy(ec));
    return !ec && l.held();
}

} // namespace

TEST_CASE("the boot probe tells a live start from a failed and a finished one") {
    fs::path dir = scratch("probe");
    fs::path lock = dir / "v.boot.lock", marker = dir / ".booting";
    std::ofstream(marker) << "booting\n";

    // No holder and the marker left: a failed start, the lock kept for marking.
    BootProbe failed = probe_boot(lock, marker);
    CHECK(!failed.error && failed.state == BootState::failed && failed.guard.held());
    // Even a shared request is refused, which shows that the guard holds the lock exclusively.
    CHECK(!try_lock(lock, LockMode::shared));
    failed.guard.close();

    // A start holds it shared: live, however long it takes.
    std::error_code ec;
    FileLock start = FileLock::acquire(lock, LockMode::shared, false, ec);
    BootProbe live = probe_boot(lock, marker);
    CHECK(!live.error && live.state == BootState::live && !live.guard.held());
    start.close();

    // No holder and no marker: the start finished.
    fs::remove(marker);
    BootProbe finished = probe_boot(lock, marker);
    CHECK(finished.state == BootState::finished && !finished.guard.held());
}

TEST_CASE("the boot probe waits out another probe, and gives up as live") {
    fs::path dir = scratch("probe-wait");
    fs::path lock = dir / "v.boot.lock", marker = dir / ".booting";
    std::ofstream(marker) << "booting\n";
    std::error_code ec;
    FileLock other = FileLock::acquire(lock, LockMode::exclusive, false, ec);
    std::thread releaser([&] {
        std::this_thread::sleep_for(60ms);
        other.close();
    });
    // The default wait has to outlast the 60 ms holder. Only then can the marker be judged.
    BootProbe waited = probe_boot(lock, marker);
    releaser.join();
    CHECK(waited.state == BootState::failed);
    waited.guard.close();

    FileLock stuck = FileLock::acquire(lock, LockMode::exclusive, false, ec);
    // This holder stays past the 30 ms limit, so the doubt counts as live and no guard comes back.
    BootProbe doubt = probe_boot(lock, marker, 30ms);
    CHECK(doubt.state == BootState::live && !doubt.guard.held());
}
