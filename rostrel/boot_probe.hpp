// rostrel/boot_probe.hpp: the boot probe, which tells a live start of a
// version from one that ended before it was marked healthy, on the boot lock
// (a core::FileLock) that starts hold shared.
#pragma once

#include "core/file_lock.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>

namespace rostrel {

namespace fs = std::filesystem;

using core::FileLock;
using core::lock_busy;
using core::LockMode;

/// What a start finds in a version folder whose booting marker it has seen.
enum class BootState {
    /// Another live start holds the boot lock: the version is starting.
    live,
    /// No one holds the boot lock and the marker is still there: a start
    /// that ended before it was marked healthy. `guard` then holds the lock
    /// exclusively, so the caller marks the folder bad with no start racing it.
    failed,
    /// The marker went away meanwhile (the start was marked healthy).
    finished,
};

struct BootProbe {
    BootState state = BootState::live;
    FileLock guard;
    std::error_code error;
};

/// Probes the boot lock `lock_file` of a folder whose marker is `marker`.
/// Starts hold the lock shared; a probe takes it exclusively for a moment
/// and, while another probe holds it so, waits and tries again, up to
/// `patience`; a lock still busy then counts as live (nothing is ever marked
/// bad on a doubt). A failure to open the lock file sets `error`. `waiting`,
/// when given, is called each time the probe has found another probe holding
/// the lock and is about to wait (where a test lets that probe go).
BootProbe probe_boot(const fs::path& lock_file, const fs::path& marker,
                     std::chrono::milliseconds patience = std::chrono::seconds(5),
                     const std::function<void()>& waiting = {});

} // namespace rostrel
