// rostrel/boot_probe.cpp: the boot probe on the shared boot lock.
#include "boot_probe.hpp"

#include <thread>

namespace rostrel {

BootProbe probe_boot(const fs::path& lock_file, const fs::path& marker,
                     std::chrono::milliseconds patience, const std::function<void()>& waiting) {
    BootProbe probe;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        std::error_code ec;
        FileLock exclusive = FileLock::acquire(lock_file, LockMode::exclusive, false, ec);
        if (!ec) {
            // No start holds the lock, and none can take it while this probe
            // does: the marker left now is one of a start that ended.
            std::error_code sec;
            bool left = fs::exists(fs::symlink_status(marker, sec));
            if (sec && sec != std::errc::no_such_file_or_directory) {
                probe.error = sec;
                return probe;
            }
            probe.state = left ? BootState::failed : BootState::finished;
            if (left) probe.guard = std::move(exclusive);
            return probe;
        }
        if (!lock_busy(ec)) {
            probe.error = ec;
            return probe;
        }
        // Busy: starts hold it shared, another probe exclusively (briefly).
        FileLock shared = FileLock::acquire(lock_file, LockMode::shared, false, ec);
        if (!ec || !lock_busy(ec) || std::chrono::steady_clock::now() >= deadline) {
            if (ec && !lock_busy(ec)) probe.error = ec;
            probe.state = BootState::live;
            return probe;
        }
        if (waiting) waiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace rostrel
