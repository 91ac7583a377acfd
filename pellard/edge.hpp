// pellard/edge.hpp: the update controller's Python edge, shared by the
// module's files (one per concern: the deferral functions, relaunch, the
// controller, its dialogs, the forced-update screen, installation and the
// check loop): the objects looked up at import, conversions between Python
// values and the deferral rules, and what `module.cpp` binds.
#pragma once

#include "logic.hpp"

#include "core/coro.hpp"
#include "core/pyutil.hpp"
#include "core/typed.hpp"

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

void init_imported(nb::module_& m);

/// `mapping.get(key)` (core/pyutil.hpp).
using core::get;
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

// ---- the deferral functions and update_prefs.json (prefs.cpp) -----------------

core::typed<"datetime.datetime | None"> tonight(core::DateTime now);
nb::typed<nb::dict, nb::str, nb::any> postpone(core::typed<"str"> version,
                                               core::typed<"str"> choice, core::DateTime now);
nb::str decision(nb::object info, nb::object prefs, nb::object now, bool manual, bool running);
nb::object now_local();
core::Record load_prefs(core::PathLike data_dir);
void save_prefs(core::PathLike data_dir, core::Mapping prefs);

// ---- relaunch (relaunch.cpp) ---------------------------------------------------

nb::dict clean_relaunch_kwargs(nb::object exe);
core::typed<"bool"> restart_app(core::Updater updater);

// ---- the controller and the version row (controller.cpp) -----------------------

/// Makes the "Cek update" handler.
void init_controller();
void construct(Controller* where, nb::object page, nb::object updater);
void refresh_panels(nb::object self);
nb::object controller(nb::object page, nb::object updater);
bool blocked(core::Page page);
void attach(core::Page page, core::Updater updater, core::Callback on_ready);
void check_now(core::Page page, core::Updater updater);
core::Control version_panel(core::Page page, core::Updater updater);

// ---- the dialogs (dialogs.cpp) -------------------------------------------------

/// Makes the dialogs' handlers.
void init_dialogs();
nb::object text(nb::handle value);
void close(nb::object self, nb::object);
void show(nb::object self, nb::object title, nb::object controls, nb::object actions);
nb::list comparison(nb::object self, nb::object info);
void offer(nb::object self, nb::object info);
void ready_dialog(nb::object self, nb::object forced);
core::Coro restart(nb::object self, nb::object);
core::Coro defer(nb::object self, nb::object choice, nb::object version);
core::Coro open_installer(nb::object self, nb::object info);

// ---- the forced-update screen (screen.cpp) ---------------------------------------

/// Makes the navigation guard's handler.
void init_screen();
void block(nb::object self, nb::object info, nb::object extra);
void render_block(nb::object self);
void guard_navigation(nb::object self);

// ---- installation (install.cpp) ----------------------------------------------------

/// Makes the failure dialog's handlers.
void init_install();
core::Coro install(nb::object self, nb::object info, nb::object forced_flag,
                   nb::object background_flag);

// ---- the check loop (loop.cpp) -------------------------------------------------------

/// Makes the page-lifecycle handler.
void init_loop();
core::Coro fetch(nb::object self);
core::Coro act(nb::object self, nb::object manual_flag, nb::object running_flag);
core::Coro manual(nb::object self);
core::Coro tick(nb::object self);
void watch_lifecycle(nb::object self);
core::Coro ready(nb::object self, nb::object on_ready);

/// The UI framework, imported when controls are made (core/pyutil.hpp).
using core::flet;

} // namespace pellard::edge
