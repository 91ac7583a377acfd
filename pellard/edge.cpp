// pellard/edge.cpp: the objects the update controller looks up at import.
#include "edge.hpp"

#include "core/pyutil.hpp"

namespace pellard::edge {

// The handles are null until `init_imported` runs. An `nb::handle` owns no reference, so this
// static releases nothing at exit.
Imported imported;

void init_imported(nb::module_& m) {
    using core::import_attr;
    // The module itself is kept, so that `save_prefs` and `load_prefs` are looked up by name when
    // needed.
    imported.module = m.ptr();
    imported.json_dumps = import_attr("json", "dumps");
    imported.os = import_attr("os");
    imported.sys = import_attr("sys");
    imported.datetime_cls = import_attr("datetime", "datetime");
    imported.monotonic = import_attr("time", "monotonic");
    imported.lock_cls = import_attr("asyncio", "Lock");
    imported.wrap_future = import_attr("asyncio", "wrap_future");
    imported.thread_future = import_attr("concurrent.futures", "Future");
    imported.isawaitable = import_attr("inspect", "isawaitable");
    imported.weakref = import_attr("weakref", "ref");
}

} // namespace pellard::edge
