// quindle/prefs.cpp: the preference functions, the JSON file and the
// operating-system command, bound to Python.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <nanobind/stl/string.h>

namespace quindle::edge {
namespace {

// Standard-library objects looked up once at import (see core/pyutil.hpp).
// Attributes that tests replace (time.monotonic, datetime.datetime) are read
// from these modules at each call.
nb::handle g_mapping_abc;
nb::handle g_time;
nb::handle g_datetime;
nb::handle g_json_dumps;
nb::handle g_os;
nb::handle g_sys;
nb::handle g_pathlib_path;
nb::handle g_subprocess_run;
nb::handle g_subprocess_error;
nb::handle g_threading_rlock;

nb::object path_object(const std::filesystem::path& p) {
    return g_pathlib_path(core::path_str(p));
}

/// The value of an environment variable (no value when unset).
std::optional<std::filesystem::path> environment(const char* name) {
    nb::object value = g_os.attr("environ").attr("get")(name);
    if (value.is_none()) return std::nullopt;
    return core::to_path(value);
}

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

nb::object py_data_directory(nb::object app_slug) {
    DataDirEnvironment env{environment("FLET_APP_STORAGE_DATA"), environment("XDG_DATA_HOME"),
                           [] { return core::to_path(g_pathlib_path.attr("home")()); }};
    return path_object(data_directory(env, core::to_path(app_slug)));
}

nb::object py_defaults(nb::object categories) {
    return to_record(defaults(category_table(categories)), categories);
}

nb::object py_in_quiet_hours(nb::object prefs, nb::object now) {
    return nb::bool_(in_quiet_hours(quiet_of(prefs), time_of_day(now)));
}

nb::object py_notification_decision(nb::object prefs, nb::object category, nb::object title,
                                    nb::object body, nb::object now, double monotonic_reading,
                                    nb::object history) {
    DecisionInput in = decision_input(prefs, category);
    nb::object key = nb::make_tuple(category, title, body);
    int held = PySequence_Contains(history.ptr(), key.ptr());
    if (held < 0) throw nb::python_error();
    if (held) in.last_accepted = nb::cast<double>(history[key]);
    return nb::str(decision_text(decide(in, time_of_day(now), monotonic_reading)).data());
}

nb::object py_read_json(nb::object path) {
    nb::object raw;
    try {
        raw = core::read_file(core::to_path(path));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return nb::dict();
    }
    // A byte-order mark is not skipped: such a file fails to parse.
    return core::parse_json_utf8(raw).value_or(nb::dict());
}

void py_write_json(nb::object path, nb::object value) {
    nb::object text_form = g_json_dumps(value, nb::arg("ensure_ascii") = false,
                                        nb::arg("separators") = nb::make_tuple(", ", ": "));
    nb::bytes data = nb::borrow<nb::bytes>(text_form.attr("encode")("utf-8"));
    core::AtomicWriteOptions options;
    options.create_dirs = true;
    // SAFETY: `data` is an immutable bytes object owned by this frame, so its
    // buffer stays valid while write_atomic runs without the GIL.
    core::write_atomic(core::to_path(path), std::string_view(data.c_str(), data.size()), options);
}

nb::object py_fallback_notify(nb::object title, nb::object body, nb::object sound,
                              nb::object runner, nb::object platform) {
    return nb::bool_(fallback_notify(title, body, truthy(sound), runner, platform));
}

} // namespace

void init_cache() {
    g_mapping_abc = core::import_attr("collections.abc", "Mapping");
    g_time = core::import_attr("time");
    g_datetime = core::import_attr("datetime");
    g_json_dumps = core::import_attr("json", "dumps");
    g_os = core::import_attr("os");
    g_sys = core::import_attr("sys");
    g_pathlib_path = core::import_attr("pathlib", "Path");
    g_threading_rlock = core::import_attr("threading", "RLock");
    g_subprocess_run = core::import_attr("subprocess", "run");
    g_subprocess_error = core::import_attr("subprocess", "SubprocessError");
}

bool is_time_text(nb::handle value) {
    return nb::isinstance<nb::str>(value) && valid_time(utf8(value));
}

bool is_mapping(nb::handle value) {
    int r = PyObject_IsInstance(value.ptr(), g_mapping_abc.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object get(nb::handle mapping, const char* key, nb::handle fallback) {
    return mapping.attr("get")(key, fallback);
}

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

nb::dict normalize_record(nb::handle value, nb::handle categories) {
    CategoryTable table = category_table(categories);
    return to_record(normalize(read_stored(value), table), categories);
}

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

DecisionInput decision_input(nb::handle prefs, nb::handle category) {
    DecisionInput in;
    in.enabled = truthy(get(prefs, "enabled", Py_True));
    nb::object cats = get(prefs, "categories", nb::none());
    in.category_on = is_mapping(cats) && truthy(cats.attr("get")(category, nb::handle(Py_False)));
    in.quiet = quiet_of(prefs);
    return in;
}

TimeOfDay time_of_day(nb::object now) {
    return [now] { return utf8(now.attr("strftime")("%H:%M")); };
}

TimeOfDay local_time_of_day() {
    return [] { return utf8(g_datetime.attr("datetime").attr("now")().attr("strftime")("%H:%M")); };
}

double monotonic() {
    return nb::cast<double>(g_time.attr("monotonic")());
}

nb::object standard_runner() {
    return nb::borrow(g_subprocess_run);
}

nb::object as_path(nb::handle path_like) {
    return g_pathlib_path(path_like);
}

nb::object new_rlock() {
    return g_threading_rlock();
}

bool fallback_notify(nb::handle title, nb::handle body, bool sound, nb::handle runner,
                     nb::handle platform) {
    std::string name = nb::isinstance<nb::str>(platform) && truthy(platform)
                           ? utf8(platform)
                           : utf8(g_sys.attr("platform"));
    auto command = notification_command(name, utf8(nb::str(title)), utf8(nb::str(body)), sound);
    if (!command) return false;
    nb::list argv;
    for (const std::string& arg : *command)
        argv.append(to_str(arg));
    nb::handle run = truthy(runner) ? runner : g_subprocess_run;
    try {
        nb::object result = run(argv, nb::arg("capture_output") = true, nb::arg("check") = false,
                                nb::arg("timeout") = 5);
        return result.attr("returncode").equal(nb::int_(0));
    } catch (nb::python_error& e) {
        // A command that cannot start, and the runner's process errors (the
        // time-out among them), mean that nothing was shown.
        if (!e.matches(PyExc_OSError) && !e.matches(g_subprocess_error)) throw;
        return false;
    }
}

void init_prefs(nb::module_& m) {
    nb::dict common;
    common["update"] = nb::make_tuple("Pembaruan tersedia", true);
    common["background"] = nb::make_tuple("Tetap berjalan di menu bar", true);
    m.attr("COMMON_CATEGORIES") = common;

    m.def("data_directory", &py_data_directory, arg("app_slug"),
          nb::sig("def data_directory(app_slug: str) -> pathlib.Path"),
          "The folder of notify_prefs.json when the notifier's creator names none.");
    m.def("defaults", &py_defaults, arg("categories"),
          nb::sig("def defaults(categories: dict[str, tuple[str, bool]] | None) -> "
                  "dict[str, typing.Any]"),
          "A new preferences record with every default.");
    m.def(
        "valid_time", [](nb::object value) { return is_time_text(value); }, arg("value"),
        nb::sig("def valid_time(value: object) -> bool"),
        "Whether value is a time text HH:MM (hour 00-23, minute 00-59).");
    m.def(
        "normalize",
        [](nb::object value, nb::object categories) { return normalize_record(value, categories); },
        arg("value"), arg("categories"),
        nb::sig("def normalize(value: object, categories: dict[str, tuple[str, bool]] | None) -> "
                "dict[str, typing.Any]"),
        "A new, complete preferences record built from value.");
    m.def("in_quiet_hours", &py_in_quiet_hours, arg("prefs"), arg("now"),
          nb::sig("def in_quiet_hours(prefs: dict[str, typing.Any], now: datetime.datetime | None) "
                  "-> bool"),
          "Whether quiet hours are in force at now.");
    m.def("notification_decision", &py_notification_decision, arg("prefs"), arg("category"),
          arg("title"), arg("body"), arg("now"), nb::arg("monotonic"), arg("history"),
          nb::sig("def notification_decision(prefs: dict[str, typing.Any], category: str, "
                  "title: str, body: str, now: datetime.datetime | None, monotonic: float, "
                  "history: dict[tuple[str, str, str], float]) -> str"),
          "One of 'disabled', 'quiet', 'duplicate', 'send'.");
    m.def("read_json", &py_read_json, arg("path"),
          nb::sig("def read_json(path: str | os.PathLike[str]) -> typing.Any"),
          "The parsed JSON value of a file, or an empty dict when it cannot be read or parsed.");
    m.def("write_json", &py_write_json, arg("path"), arg("value"),
          nb::sig("def write_json(path: str | os.PathLike[str], value: typing.Any) -> None"),
          "Replaces the file atomically by value as one line of JSON; raises OSError on failure.");
    m.def("fallback_notify", &py_fallback_notify, arg("title"), arg("body"), arg("sound") = true,
          arg("runner") = nb::borrow(g_subprocess_run), arg("platform") = nb::none(),
          nb::sig("def fallback_notify(title: str, body: str, sound: bool = True, "
                  "runner: collections.abc.Callable[..., typing.Any] = ..., "
                  "platform: str | None = None) -> bool"),
          "Shows a notification with the operating system's command; true when it exited with "
          "status 0.");
}

} // namespace quindle::edge
