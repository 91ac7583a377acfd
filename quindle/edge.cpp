// quindle/edge.cpp: the objects the notifications module looks up at import.
#include "edge.hpp"

#include "core/pyutil.hpp"

namespace quindle::edge {

// Fills one shared table with the standard-library objects that the notification code uses. The
// handles are null until `init_imported` has run, so it must be called before any function that
// reads them; an import that fails surfaces there.
Imported imported;

void init_imported() {
    using core::import_attr;
    imported.mapping_abc = import_attr("collections.abc", "Mapping");
    imported.time = import_attr("time");
    imported.datetime = import_attr("datetime");
    imported.json_dumps = import_attr("json", "dumps");
    imported.io_open = import_attr("io", "open");
    imported.os = import_attr("os");
    imported.sys = import_attr("sys");
    imported.path_cls = import_attr("pathlib", "Path");
    imported.threading_rlock = import_attr("threading", "RLock");
    imported.subprocess_run = import_attr("subprocess", "run");
    imported.subprocess_error = import_attr("subprocess", "SubprocessError");
}

} // namespace quindle::edge
