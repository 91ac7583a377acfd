// pellard/edge.hpp: what the binding files of the update controller share:
// the standard-library objects looked up at import, conversions between
// Python values and the deferral rules, and the registration functions.
#pragma once

#include "logic.hpp"

#include "core/pyutil.hpp"

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

namespace pellard::edge {
namespace nb = nanobind;

/// A parameter that takes any Python value, None included.
inline auto arg(const char* name) {
    return nb::arg(name).none();
}

/// Objects of the standard library and the module itself, looked up once at
/// import (`core::import_attr`, process lifetime) into `imported`.
struct Imported {
    nb::handle module;        // pellard
    nb::handle json_dumps;    // json.dumps
    nb::handle path_cls;      // pathlib.Path
    nb::handle os;            // os
    nb::handle sys;           // sys
    nb::handle datetime_cls;  // datetime.datetime
    nb::handle monotonic;     // time.monotonic
    nb::handle lock_cls;      // asyncio.Lock
    nb::handle wrap_future;   // asyncio.wrap_future
    nb::handle thread_future; // concurrent.futures.Future
    nb::handle isawaitable;   // inspect.isawaitable
    nb::handle weakref;       // weakref.ref
};
extern Imported imported;

/// Looks up the standard-library objects; called once at import.
void init_cache(nb::module_& m);

/// `getattr(obj, name, fallback)`.
nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback);
/// `mapping.get(key)` (None when absent).
nb::object get(nb::handle mapping, const char* key);
/// `prefix` followed by `str(value)`, as a Python `str`.
nb::str concat(std::string_view prefix, nb::handle value);

/// The date-time fields of a `datetime` and its UTC offset.
Moment moment_of(nb::handle dt);
/// The module-level clock `pellard._now()`, looked up at every call so that
/// tests can set another one.
nb::object now();
/// A module constant read when it is needed (tests set other values).
nb::object constant(const char* name);

/// `decision(...)` as its word.
nb::str decision_of(nb::handle info, nb::handle prefs, nb::handle now, bool manual, bool running);

/// The native half of a controller; its state lives in the instance dict.
struct Controller {};

/// The registered class `_Controller`.
using ControllerClass = nb::class_<Controller>;

/// Registration, one function per binding file.
void init_prefs(nb::module_& m);
void init_relaunch(nb::module_& m);
ControllerClass init_controller(nb::module_& m);
void init_dialogs(ControllerClass& cls);
void init_screen(ControllerClass& cls);
void init_install(ControllerClass& cls);
void init_loop(ControllerClass& cls);

/// The UI framework, imported when controls are made (core/pyutil.hpp).
using core::flet;

} // namespace pellard::edge
