// core/src/init.hpp: the look-ups of core's own Python objects, made by
// core::init_runtime at module init (never lazily; see core/pyutil.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace core::detail {

void init_asyncio();
void init_pyutil();
void init_https();
void init_relaunch();
void init_progress();

inline void init_imports() {
    init_asyncio();
    init_pyutil();
    init_https();
    init_relaunch();
    init_progress();
}

/// `h`, or RuntimeError when the look-up that fills it has not run.
nanobind::handle initialised(nanobind::handle h);

} // namespace core::detail
