// quindle/edge.hpp: the notifications' Python edge, shared by the module's
// files (one per concern: the preference functions and the operating-system
// command, the per-page notifier, the settings dialog): the objects looked up
// at import and conversions between Python values and the notification rules.
#pragma once

#include "logic.hpp"

#include "core/coro.hpp"
#include "core/pyutil.hpp"
#include "core/typed.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace quindle::edge {
namespace nb = nanobind;

/// A parameter that takes any Python value, None included.
inline auto arg(const char* name) {
    return nb::arg(name).none();
}

/// A category table: key to (label, default).
using Categories = core::typed<"dict[str, tuple[str, bool]]">;
/// A process runner with the signature of `subprocess.run`.
using Runner = core::typed<"collections.abc.Callable[..., typing.Any]">;
/// A record of notifications: (category, title, body) to a monotonic reading.
using HistoryRecord = core::typed<"dict[tuple[str, str, str], float]">;
using core::typed;

/// Standard-library objects looked up once at import (`init_imported`).
/// Attributes that tests replace (time.monotonic, datetime.datetime) are read
/// from these modules at each call.
struct Imported {
    nb::handle mapping_abc;      // collections.abc.Mapping
    nb::handle time;             // time
    nb::handle datetime;         // datetime
    nb::handle json_dumps;       // json.dumps
    nb::handle io_open;          // io.open
    nb::handle os;               // os
    nb::handle sys;              // sys
    nb::handle path_cls;         // pathlib.Path
    nb::handle threading_rlock;  // threading.RLock
    nb::handle subprocess_run;   // subprocess.run
    nb::handle subprocess_error; // subprocess.SubprocessError
};
extern Imported imported;

void init_imported();

// Texts cross as UTF-8 with lone surrogates passed through ("surrogatepass").
using core::to_str;
using core::truthy;
using core::utf8;

/// `valid_time`: a text holding HH:MM.
bool is_time_text(nb::handle value);
/// Whether `value` is a mapping (`collections.abc.Mapping`).
bool is_mapping(nb::handle value);
/// `mapping.get(key, fallback)` (core/pyutil.hpp).
using core::get;

/// The category table (key to (label, default)) as keys and defaults; keys
/// must be texts, and an entry without a second element raises the error of
/// the failed element access.
CategoryTable category_table(nb::handle categories);

/// `normalize(value, categories)`: a new, complete preferences record.
nb::dict normalize_record(nb::handle value, nb::handle categories);

/// What a decision reads of `prefs` (members as truth values) for `category`.
DecisionInput decision_input(nb::handle prefs, nb::handle category);
/// The quiet-hours member of `prefs` as read for a decision.
QuietHours quiet_of(nb::handle prefs);

/// The time of day of `now` (`now.strftime("%H:%M")`), read when asked.
TimeOfDay time_of_day(nb::object now);
/// The current local time of day (`datetime.datetime.now()`), read when asked.
TimeOfDay local_time_of_day();
/// `time.monotonic()`.
double monotonic();

/// `pathlib.Path(path_like)` (core/pyutil.hpp).
using core::as_path;
/// A new `threading.RLock`.
nb::object new_rlock();

/// The host's standard process runner (`subprocess.run`).
nb::object standard_runner();
/// Runs the operating system's notification command through `runner`;
/// true when it ran and exited with status 0.
bool fallback_notify(nb::handle title, nb::handle body, bool sound, nb::handle runner,
                     nb::handle platform);

// ---- the preference functions (prefs.cpp) ------------------------------------

typed<"pathlib.Path"> py_data_directory(typed<"str"> app_slug);
core::Record py_defaults(Categories categories);
bool py_in_quiet_hours(core::Record prefs, core::DateTime now);
nb::str py_notification_decision(core::Record prefs, typed<"str"> category, typed<"str"> title,
                                 typed<"str"> body, core::DateTime now, double monotonic_reading,
                                 HistoryRecord history);
typed<"typing.Any"> py_read_json(core::PathLike path);
void py_write_json(core::PathLike path, typed<"typing.Any"> value);
bool py_fallback_notify(typed<"str"> title, typed<"str"> body, typed<"bool"> sound, Runner runner,
                        typed<"str"> platform);

// ---- the notifier (notifier.cpp) ---------------------------------------------

/// The native half of a notifier; its Python attributes live in the
/// instance dict.
struct Notifier {
    /// Guarded by the notifier's `lock`.
    History history;
};

/// Makes the delivery line and keeps the module's `fallback_notify` (bound
/// before), which page deliveries run.
void init_notifier(nb::module_& m);
void construct(Notifier* where, typed<"str"> app_slug, Categories categories,
               core::PathLike data_dir, typed<"object"> menubar, core::Page page, Runner runner);
void save(nb::object self, nb::object prefs);
bool notify(nb::object self, nb::object category, nb::object title, nb::object body);
core::Coro deliver_if_enabled(nb::object self, nb::object category, nb::object title,
                              nb::object body);
core::Coro deliver(nb::object self, nb::object title, nb::object body, nb::object sound);
HistoryRecord history_of(nb::handle self);
typed<"Notifier"> attach_notifications(core::Page page, typed<"str"> app_slug,
                                       Categories categories, core::PathLike data_dir);

// ---- the settings dialog (settings.cpp) --------------------------------------

/// Makes the dialog's handlers.
void init_settings();
/// The `open_settings` method of a notifier.
nb::object open_settings(nb::handle notifier);
core::Control settings_button(core::Page page);

} // namespace quindle::edge
