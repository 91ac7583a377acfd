// pellard/prefs.cpp: the deferral functions and update_prefs.json.
#include "edge.hpp"

#include "core/errors.hpp"

#include <filesystem>

namespace pellard::edge {

namespace {

constexpr const char* prefs_name = "update_prefs.json";

} // namespace

core::typed<"datetime.datetime | None"> tonight(core::DateTime now) {
    Moment m = moment_of(now);
    if (!before_evening(m)) return nb::none();
    return now.attr("replace")(nb::arg("hour") = 20, nb::arg("minute") = 0, nb::arg("second") = 0,
                               nb::arg("microsecond") = 0);
}

nb::typed<nb::dict, nb::str, nb::any> postpone(core::typed<"str"> version,
                                               core::typed<"str"> choice, core::DateTime now) {
    nb::dict record;
    std::optional<std::string> name = core::text_of(choice, core::Surrogates::pass);
    if (!name) return record;
    std::optional<Moment> end = deferral_end(choice_of(*name), moment_of(now));
    if (!end) return record;
    record["version"] = version;
    record["choice"] = choice;
    record["until"] = core::to_str(iso_format(*end));
    return record;
}

nb::str decision(nb::object info, nb::object prefs, nb::object now, bool manual, bool running) {
    return decision_of(info, prefs, now, manual, running);
}

nb::object now_local() {
    return imported.datetime_cls.attr("now")().attr("astimezone")();
}

nb::str concat(std::string_view prefix, nb::handle value) {
    std::string text(prefix);
    text += core::utf8(nb::str(value));
    return core::to_str(text);
}

Moment moment_of(nb::handle dt) {
    Moment m;
    m.year = nb::cast<int>(dt.attr("year"));
    m.month = nb::cast<int>(dt.attr("month"));
    m.day = nb::cast<int>(dt.attr("day"));
    m.hour = nb::cast<int>(dt.attr("hour"));
    m.minute = nb::cast<int>(dt.attr("minute"));
    m.second = nb::cast<int>(dt.attr("second"));
    m.microsecond = nb::cast<int>(dt.attr("microsecond"));
    // A naive value has no utcoffset and leaves the offset empty. A negative offset arrives with
    // negative days and positive seconds, so both parts must be added: -05:30 is days -1 and
    // seconds 66600, which gives -19800 seconds, then scaled to microseconds.
    nb::object off = dt.attr("utcoffset")();
    if (!off.is_none())
        m.offset = (nb::cast<std::int64_t>(off.attr("days")) * 86400 +
                    nb::cast<std::int64_t>(off.attr("seconds"))) *
                       1000000 +
                   nb::cast<std::int64_t>(off.attr("microseconds"));
    return m;
}

nb::object now() {
    return nb::handle(imported.module).attr("_now")();
}

nb::object constant(const char* name) {
    return nb::handle(imported.module).attr(name);
}

namespace {

DecisionInput decision_input(nb::handle info, nb::handle prefs, nb::handle now, bool manual,
                             bool running) {
    // Each field is read only when the rules before it did not decide.
    DecisionInput in;
    in.manual = manual;
    in.running = running;
    in.force = core::truthy(info.attr("force"));
    if (in.force) return in;
    in.available = core::truthy(info.attr("update_available"));
    if (!in.available || manual) return in;
    nb::object version = get(prefs, "version");
    in.same_version = !version.not_equal(info.attr("latest_version"));
    if (!in.same_version) return in;
    try {
        in.until = core::text_of(get(prefs, "until"), core::Surrogates::pass);
        in.choice = core::text_of(get(prefs, "choice"), core::Surrogates::pass);
        in.now = moment_of(now);
    } catch (nb::python_error& e) {
        // A record or clock that cannot be read counts as no deferral.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const std::exception&) {
        // nanobind's cast errors: a field that is not an integer.
    }
    return in;
}

} // namespace

nb::str decision_of(nb::handle info, nb::handle prefs, nb::handle now, bool manual, bool running) {
    std::string_view word =
        decision_word(decide(decision_input(info, prefs, now, manual, running)));
    return core::to_str(word);
}

core::Record load_prefs(core::PathLike data_dir) {
    nb::object data;
    try {
        data = core::read_file(core::to_path(data_dir) / prefs_name);
    } catch (nb::python_error& e) {
        // Missing or unreadable (a named pipe, a folder; a name with a NUL
        // byte: ValueError): nothing is stored.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        return nb::dict();
    }
    // Not UTF-8, not JSON or no record: nothing is stored either.
    std::optional<nb::object> value = core::parse_json_utf8(data);
    if (value && nb::isinstance<nb::dict>(*value)) return *value;
    return nb::dict();
}

void save_prefs(core::PathLike data_dir, core::Mapping prefs) {
    std::string data = core::utf8(imported.json_dumps(prefs));
    std::filesystem::path target = core::to_path(data_dir) / prefs_name;
    core::AtomicWriteOptions options;
    options.create_dirs = true;
    options.dir_mode = 0777; // the umask applies, as for os.makedirs
    // A unique temporary name: two pages saving at once never share one.
    options.temp_prefix = std::string(prefs_name) + ".";
    options.temp_suffix = ".tmp";
    core::write_atomic(target, data, options);
}

} // namespace pellard::edge
