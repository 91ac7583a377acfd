// quindle/edge.hpp: conversions between Python values and the notification
// rules, shared by the module's binding files.
#pragma once

#include "logic.hpp"

#include "core/pyutil.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace quindle::edge {
namespace nb = nanobind;

/// A parameter that takes any Python value, None included.
inline auto arg(const char* name) {
    return nb::arg(name).none();
}

/// Looks up the standard-library objects the module uses; called once at import.
void init_cache();

// Texts cross as UTF-8 with lone surrogates passed through ("surrogatepass").
using core::to_str;
using core::truthy;
using core::utf8;

/// `valid_time`: a text holding HH:MM.
bool is_time_text(nb::handle value);
/// Whether `value` is a mapping (`collections.abc.Mapping`).
bool is_mapping(nb::handle value);
/// `mapping.get(key, fallback)`.
nb::object get(nb::handle mapping, const char* key, nb::handle fallback);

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

/// `pathlib.Path(path_like)`.
nb::object as_path(nb::handle path_like);
/// A new `threading.RLock`.
nb::object new_rlock();

/// The host's standard process runner (`subprocess.run`).
nb::object standard_runner();
/// Runs the operating system's notification command through `runner`;
/// true when it ran and exited with status 0.
bool fallback_notify(nb::handle title, nb::handle body, bool sound, nb::handle runner,
                     nb::handle platform);

/// Registers the preference functions, `fallback_notify` and `COMMON_CATEGORIES`.
void init_prefs(nb::module_& m);
/// Registers `Notifier`, `attach_notifications` and `settings_button`; after
/// `init_prefs` (page deliveries run its `fallback_notify`).
void init_notifier(nb::module_& m);
/// The `open_settings` method of a notifier and the dialog's handlers.
nb::object open_settings(nb::handle notifier);
nb::object settings_button(nb::handle page);
void init_settings();

} // namespace quindle::edge
