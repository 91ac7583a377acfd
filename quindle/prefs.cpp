// quindle/prefs.cpp: the preference functions, the JSON file and the
// operating-system command.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <nanobind/stl/string.h>

namespace quindle::edge {
namespace {

/// The value of an environment variable (no value when unset).
std::optional<std::filesystem::path> environment(const char* name) {
    nb::object value = imported.os.attr("environ").attr("get")(name);
    if (value.is_none()) return std::nullopt;
    return core::to_path(value);
}

// Only a real bool counts. A stored 1 or "true" gives no value, so normalizing keeps the default
// instead of guessing from truthiness.
std::optional<bool> stored_bool(nb::handle mapping, const char* key) {
    nb::object v = get(mapping, key, nb::none());
    if (!nb::isinstance<nb::bool_>(v)) return std::nullopt;
    return v.is(Py_True);
}

std::optional<std::string> stored_text(nb::handle mapping, const char* key) {
    nb::object v = get(mapping, key, nb::none());
    if (!nb::isinstance<nb::str>(v)) return std::nullopt;
    return utf8(v);
}

/// What a parsed file (or an edited record) offers, member by member.
StoredPreferences read_stored(nb::handle value) {
    StoredPreferences s;
    if (!is_mapping(value)) return s;
    s.enabled = stored_bool(value, "enabled");
    s.sound = stored_bool(value, "sound");
    nb::object cats = get(value, "categories", nb::none());
    if (is_mapping(cats)) {
        // Entries are filtered one at a time: a key that is not a text, or a value that is not a
        // bool, drops that entry and leaves its neighbours in force.
        std::vector<std::pair<std::string, bool>> found;
        for (nb::handle item : cats.attr("items")()) {
            nb::handle key = item[0], on = item[1];
            if (nb::isinstance<nb::str>(key) && nb::isinstance<nb::bool_>(on))
                found.emplace_back(utf8(key), on.is(Py_True));
        }
        s.categories = std::move(found);
    }
    nb::object quiet = get(value, "quiet", nb::none());
    if (is_mapping(quiet))
        s.quiet = StoredQuiet{stored_bool(quiet, "enabled"), stored_text(quiet, "start"),
                              stored_text(quiet, "end")};
    return s;
}

/// A record as a new Python dict, with the category keys of the table.
nb::dict to_record(const Preferences& p, nb::handle categories) {
    nb::dict cats;
    // Switches are matched to keys by position, not by name, so `p` must have been built from the
    // table of this same mapping, in the same order. With more keys than switches, at() throws
    // rather than reading past the end.
    std::size_t i = 0;
    for (nb::handle key : categories.attr("keys")())
        cats[key] = nb::bool_(p.categories.at(i++).second);
    nb::dict quiet;
    quiet["enabled"] = nb::bool_(p.quiet.enabled);
    quiet["start"] = to_str(p.quiet.start);
    quiet["end"] = to_str(p.quiet.end);
    nb::dict record;
    record["enabled"] = nb::bool_(p.enabled);
    record["sound"] = nb::bool_(p.sound);
    record["categories"] = cats;
    record["quiet"] = quiet;
    return record;
}

} // namespace

typed<"pathlib.Path"> py_data_directory(typed<"str"> app_slug) {
    // The home folder is passed as a function because Path.home() can raise when no home can be
    // determined; that matters only if neither variable settles the folder.
    DataDirEnvironment env{environment("FLET_APP_STORAGE_DATA"), environment("XDG_DATA_HOME"),
                           [] { return core::to_path(imported.path_cls.attr("home")()); }};
    return as_path(data_directory(env, core::to_path(app_slug)));
}

core::Record py_defaults(Categories categories) {
    return to_record(defaults(category_table(categories)), categories);
}

bool py_in_quiet_hours(core::Record prefs, core::DateTime now) {
    return in_quiet_hours(quiet_of(prefs), time_of_day(now));
}

nb::str py_notification_decision(core::Record prefs, typed<"str"> category, typed<"str"> title,
                                 typed<"str"> body, core::DateTime now, double monotonic_reading,
                                 HistoryRecord history) {
    DecisionInput in = decision_input(prefs, category);
    nb::object key = nb::make_tuple(category, title, body);
    int held = PySequence_Contains(history.ptr(), key.ptr());
    if (held < 0) throw nb::python_error();
    // With an accepted reading of 100.0, a request at 129.9 is a duplicate and one at 130.0 is
    // not, provided no earlier rule answers first.
    if (held) in.last_accepted = nb::cast<double>(history[key]);
    return nb::str(decision_text(decide(in, time_of_day(now), monotonic_reading)).data());
}

typed<"typing.Any"> py_read_json(core::PathLike path) {
    nb::object raw;
    try {
        // Only an OSError becomes an empty dict; other exceptions go on to the caller. Valid JSON
        // of another shape, such as a list, is returned as it is, and normalize_record then treats
        // it as offering nothing.
        raw = core::read_file(core::to_path(path));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return nb::dict();
    }
    // A byte-order mark is not skipped: such a file fails to parse.
    return core::parse_json_utf8(raw).value_or(nb::dict());
}

void py_write_json(core::PathLike path, typed<"typing.Any"> value) {
    // Non-ASCII text is written unescaped, so a lone surrogate makes the strict UTF-8 encoding
    // below raise. The whole text is encoded before the file is touched, so such a failure leaves
    // the stored preferences as they were.
    nb::object text_form = imported.json_dumps(value, nb::arg("ensure_ascii") = false,
                                               nb::arg("separators") = nb::make_tuple(", ", ": "));
    nb::bytes data = nb::borrow<nb::bytes>(text_form.attr("encode")("utf-8"));
    core::AtomicWriteOptions options;
    // The notifier only works out its folder when constructed, so the first save may have to
    // create it.
    options.create_dirs = true;
    // SAFETY: `data` is an immutable bytes object owned by this frame, so its
    // buffer stays valid while write_atomic runs without the GIL.
    core::write_atomic(core::to_path(path), std::string_view(data.c_str(), data.size()), options);
}

bool py_fallback_notify(typed<"str"> title, typed<"str"> body, typed<"bool"> sound, Runner runner,
                        typed<"str"> platform) {
    return fallback_notify(title, body, truthy(sound), runner, platform);
}

bool is_time_text(nb::handle value) {
    return nb::isinstance<nb::str>(value) && valid_time(utf8(value));
}

// Tests against the abstract mapping type, so mappings other than dict are accepted too. A
// negative result means that the check itself raised, and that error is passed on.
bool is_mapping(nb::handle value) {
    int r = PyObject_IsInstance(value.ptr(), imported.mapping_abc.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Stricter about keys than read_stored, since the table comes from the program and not from a
// file: a key that is not a text raises. The iteration order is kept because to_record depends on
// it.
CategoryTable category_table(nb::handle categories) {
    CategoryTable table;
    for (nb::handle item : categories.attr("items")()) {
        nb::handle key = item[0];
        if (!nb::isinstance<nb::str>(key))
            core::raise(PyExc_TypeError, std::string("category keys must be texts, not ") +
                                             nb::type_name(key.type()).c_str());
        nb::object pair = nb::borrow(item[1]);
        table.push_back({utf8(key), truthy(pair[1])});
    }
    return table;
}

// For the two common categories, {"enabled": 0, "categories": {"update": false, "x": true}} gives
// enabled true (0 is not a bool), update off, background on, no "x", and default quiet hours.
nb::dict normalize_record(nb::handle value, nb::handle categories) {
    CategoryTable table = category_table(categories);
    return to_record(normalize(read_stored(value), table), categories);
}

// Starts from empty times, not the 22:00 and 07:00 of the struct, so {"enabled": true} without
// times never puts quiet hours in force. Here `enabled` goes by truthiness, because the record may
// not have been normalized.
QuietHours quiet_of(nb::handle prefs) {
    QuietHours q{false, "", ""};
    nb::object quiet = get(prefs, "quiet", nb::none());
    if (!is_mapping(quiet)) return q;
    q.enabled = truthy(get(quiet, "enabled", nb::none()));
    nb::object start = get(quiet, "start", nb::none()), end = get(quiet, "end", nb::none());
    if (nb::isinstance<nb::str>(start)) q.start = utf8(start);
    if (nb::isinstance<nb::str>(end)) q.end = utf8(end);
    return q;
}

// A missing master switch counts as on, but a missing category counts as off. `last_accepted`
// stays empty for the caller to fill; deliver_if_enabled leaves it so, which rules out the answer
// "duplicate".
DecisionInput decision_input(nb::handle prefs, nb::handle category) {
    DecisionInput in;
    in.enabled = truthy(get(prefs, "enabled", Py_True));
    nb::object cats = get(prefs, "categories", nb::none());
    in.category_on = is_mapping(cats) && truthy(cats.attr("get")(category, nb::handle(Py_False)));
    in.quiet = quiet_of(prefs);
    return in;
}

// The closure owns a reference to `now` and formats it only when asked. Seconds are dropped, so
// 06:59:59 reads as "06:59" and still lies before an end of 07:00.
TimeOfDay time_of_day(nb::object now) {
    return [now] { return utf8(now.attr("strftime")("%H:%M")); };
}

TimeOfDay local_time_of_day() {
    return [] {
        return utf8(imported.datetime.attr("datetime").attr("now")().attr("strftime")("%H:%M"));
    };
}

// Setting the system clock does not move this reading, so it can neither stretch nor shorten the
// duplicate window.
double monotonic() {
    return nb::cast<double>(imported.time.attr("monotonic")());
}

nb::object standard_runner() {
    return nb::borrow(imported.subprocess_run);
}

nb::object new_rlock() {
    return imported.threading_rlock();
}

bool fallback_notify(nb::handle title, nb::handle body, bool sound, nb::handle runner,
                     nb::handle platform) {
    std::string name = nb::isinstance<nb::str>(platform) && truthy(platform)
                           ? utf8(platform)
                           : utf8(imported.sys.attr("platform"));
    auto command = notification_command(name, utf8(nb::str(title)), utf8(nb::str(body)), sound);
    if (!command) return false;
    nb::list argv;
    for (const std::string& arg : *command)
        argv.append(to_str(arg));
    nb::handle run = truthy(runner) ? runner : imported.subprocess_run;
    try {
        // With check off, a non-zero exit arrives as a return code and yields false instead of an
        // exception. A command still running after 5 seconds raises the time-out error, which the
        // handler below also turns into false.
        nb::object result = run(argv, nb::arg("capture_output") = true, nb::arg("check") = false,
                                nb::arg("timeout") = 5);
        return result.attr("returncode").equal(nb::int_(0));
    } catch (nb::python_error& e) {
        // A command that cannot start, and the runner's process errors (the
        // time-out among them), mean that nothing was shown.
        if (!e.matches(PyExc_OSError) && !e.matches(imported.subprocess_error)) throw;
        return false;
    }
}

} // namespace quindle::edge
