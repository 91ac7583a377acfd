// core/relaunch.hpp: starting a relaunched executable detached from this
// process.
#pragma once

#include "core/relaunch_env.hpp"

#include <nanobind/nanobind.h>

namespace core {
namespace nb = nanobind;

/// Keyword arguments for `subprocess.Popen` that start the executable `exe`
/// (a path-like) detached from this process: `cwd` its folder (as text),
/// `env` a copy of `os.environ` without the variables `withheld_from_relaunch`
/// names, `close_fds` true, the three standard streams `subprocess.DEVNULL`
/// and `creationflags` DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP where the
/// platform has them (0 elsewhere), in that order. Needs the GIL and
/// `core::init_runtime` (core/coro.hpp).
nb::dict relaunch_kwargs(nb::handle exe);

/// Starts `exe` without arguments as `relaunch_kwargs` describes (in a new
/// session on POSIX), then ends this process at once with `os._exit(0)`: no
/// exit handlers run and no buffer is flushed, so nothing of the old process
/// competes with the new one. A start that fails raises its OSError and this
/// process goes on. `subprocess.Popen` and `os._exit` are read at each call.
void relaunch_detached(nb::handle exe);

} // namespace core
