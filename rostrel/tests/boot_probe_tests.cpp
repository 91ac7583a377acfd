// Native tests of the boot probe.
#include "boot_probe.hpp"

#include "check.hpp"

#include <chrono>
#include <fstream>
#include <string>

using namespace rostrel;
using namespace std::chrono_literals;

namespace {

fs::path scratch(const char* name) {
    return check::scratch_folder("rostrel-lock-", name);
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
    // Another probe holds the lock until this one is seen waiting for it;
    // however slow the machine, the wait is then over long before an hour.
    FileLock other = FileLock::acquire(lock, LockMode::exclusive, false, ec);
    int waits = 0;
    BootProbe waited = probe_boot(lock, marker, 1h, [&] {
        if (++waits == 1) other.close();
    });
    CHECK(waits == 1);
    CHECK(waited.state == BootState::failed && waited.guard.held());
    waited.guard.close();

    // Held for good: the probe gives up at its patience, as live.
    FileLock stuck = FileLock::acquire(lock, LockMode::exclusive, false, ec);
    waits = 0;
    BootProbe doubt = probe_boot(lock, marker, 30ms, [&] { ++waits; });
    CHECK(doubt.state == BootState::live && !doubt.guard.held() && waits >= 1);
}
