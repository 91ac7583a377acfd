// core/relaunch.hpp: the process options of a relaunched executable.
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
/// platform has them (0 elsewhere), in that order. Needs the GIL.
nb::dict relaunch_kwargs(nb::handle exe);

} // namespace core
