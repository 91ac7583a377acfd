// pellard/prefs.cpp: the deferral functions and update_prefs.json.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <filesystem>

namespace pellard::edge {

// Shared by the binding files, which read these handles without owning them. init_cache has to run
// before any function that looks something up here.
Cache py;

namespace {

constexpr const char* prefs_name = "update_prefs.json";

// Gives up ownership without dropping the reference, so the object lives for the rest of the
// process and the handle stored in py stays valid. No destructor then has to touch Python after
// the interpreter has shut down.
nb::handle keep(nb::object o) {
    return o.release();
}

/// The text of a `str` value, or none for any other value.
std::optional<std::string> text_of(nb::handle value) {
    if (!nb::isinstance<nb::str>(value)) return std::nullopt;
    return utf8(value);
}

// Replacing fields on now itself keeps its tzinfo, so the result carries the same offset rule. For
// 19:30:15 it gives 20:00:00 on the same day.
nb::object tonight(nb::object now) {
    Moment m = moment_of(now);
    if (!before_evening(m)) return nb::none();
    return now.attr("replace")(nb::arg("hour") = 20, nb::arg("minute") = 0, nb::arg("second") = 0,
                               nb::arg("microsecond") = 0);
}

// The keys are set after the last early return, so the caller gets either a complete record or an
// empty dict, which has no version for a later decision to match.
nb::dict postpone(nb::object version, nb::object choice, nb::object now) {
    nb::dict record;
    std::optional<std::string> name = text_of(choice);
    if (!name) return record;
    // A word choice_of does not know becomes Choice::other, which has no end, so the record stays
    // empty. For "remind" at 22:30:01 on 5 March the end is 02:30:01 on 6 March, written with
    // now's own offset.
    std::optional<Moment> end = deferral_end(choice_of(*name), moment_of(now));
    if (!end) return record;
    record["version"] = version;
    record["choice"] = choice;
    record["until"] = nb::str(iso_format(*end).c_str());
    return record;
}

nb::str decision(nb::object info, nb::object prefs, nb::object now, bool manual, bool running) {
    return decision_of(info, prefs, now, manual, running);
}

// astimezone attaches the local offset to the naive result of now(). Without it a stored end time
// that has an offset could not be compared with the clock, and a running deferral would turn into
// an offer.
nb::object now_local() {
    return py.datetime_cls.attr("now")().attr("astimezone")();
}

} // namespace

void init_cache(nb::module_& m) {
    py.module = m.ptr();
    nb::module_ json = nb::module_::import_("json");
    py.json_dumps = keep(json.attr("dumps"));
    py.json_loads = keep(json.attr("loads"));
    py.path_cls = keep(nb::module_::import_("pathlib").attr("Path"));
    py.os = keep(nb::module_::import_("os"));
    py.sys = keep(nb::module_::import_("sys"));
    py.subprocess = keep(nb::module_::import_("subprocess"));
    nb::module_ datetime = nb::module_::import_("datetime");
    py.datetime_cls = keep(datetime.attr("datetime"));
    py.monotonic = keep(nb::module_::import_("time").attr("monotonic"));
    nb::module_ asyncio = nb::module_::import_("asyncio");
    py.lock_cls = keep(asyncio.attr("Lock"));
    py.wrap_future = keep(asyncio.attr("wrap_future"));
    py.thread_future = keep(nb::module_::import_("concurrent.futures").attr("Future"));
    py.isawaitable = keep(nb::module_::import_("inspect").attr("isawaitable"));
    py.weakref = keep(nb::module_::import_("weakref").attr("ref"));
    // core's path conversions look up os functions on first use: make that
    // happen here, on the importing thread, never first on a worker thread.
    (void)core::to_path(nb::str("."));
    (void)core::path_str(std::filesystem::path("."));
}

// Lone surrogates pass through where strict encoding would raise. The length comes from
// PyBytes_Size, so a text with an embedded NUL is not cut short there.
std::string utf8(nb::handle text) {
    nb::object b = nb::borrow(text).attr("encode")("utf-8", "surrogatepass");
    return std::string(PyBytes_AsString(b.ptr()), static_cast<std::size_t>(PyBytes_Size(b.ptr())));
}

bool truthy(nb::handle value) {
    // The result is -1 when the object's own truth test raises. That pending Python error is
    // passed on instead of being read as true.
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback) {
    return nb::getattr(obj, name, fallback);
}

// A dict gives None for a missing key, so callers handle an absent field and a stored null alike.
nb::object get(nb::handle mapping, const char* key) {
    return mapping.attr("get")(key);
}

nb::str str(nb::handle value) {
    return nb::str(value);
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

// Looks _now up on the module at each call instead of calling now_local directly, so a replacement
// set on the module takes effect.
nb::object now() {
    return nb::handle(py.module).attr("_now")();
}

nb::object constant(const char* name) {
    return nb::handle(py.module).attr(name);
}

namespace {

DecisionInput decision_input(nb::handle info, nb::handle prefs, nb::handle now, bool manual,
                             bool running) {
    // Each field is read only when the rules before it did not decide.
    DecisionInput in;
    in.manual = manual;
    in.running = running;
    in.force = truthy(info.attr("force"));
    if (in.force) return in;
    in.available = truthy(info.attr("update_available"));
    if (!in.available || manual) return in;
    nb::object version = get(prefs, "version");
    // An empty record gives None here, which differs from a version text, so the remaining fields
    // are not read for it.
    in.same_version = !version.not_equal(info.attr("latest_version"));
    if (!in.same_version) return in;
    try {
        // Fields read before an error keep their values and the later ones stay empty. If now
        // cannot be read, in.now has no value and decide answers with an offer.
        in.until = text_of(get(prefs, "until"));
        in.choice = text_of(get(prefs, "choice"));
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
    return nb::str(word.data(), word.size());
}

namespace {

nb::object load_prefs(nb::object data_dir) {
    try {
        nb::object path = py.path_cls(data_dir).attr("joinpath")(prefs_name);
        nb::object text = path.attr("read_bytes")().attr("decode")("utf-8");
        // JSON that parses to something other than a dict, such as a list, falls through to the
        // empty dict at the end. Errors outside the caught kinds, such as a TypeError for an
        // unusable data_dir, reach the caller.
        nb::object value = py.json_loads(text);
        if (nb::isinstance<nb::dict>(value)) return value;
    } catch (nb::python_error& e) {
        // Missing, unreadable, not UTF-8 or not JSON: nothing is stored.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError) &&
            !e.matches(PyExc_UnicodeError))
            throw;
    }
    return nb::dict();
}

void save_prefs(nb::object data_dir, nb::object prefs) {
    // Serialising comes first, so prefs that JSON cannot express raise before the existing file is
    // touched.
    std::string data = utf8(py.json_dumps(prefs));
    std::filesystem::path target = core::to_path(data_dir) / prefs_name;
    core::AtomicWriteOptions options;
    options.create_dirs = true;
    options.dir_mode = 0777; // the umask applies, as for os.makedirs
    // A unique temporary name: two pages saving at once never share one.
    options.temp_prefix = std::string(prefs_name) + ".";
    options.temp_suffix = ".tmp";
    core::write_atomic(target, data, options);
}

} // namespace

void init_prefs(nb::module_& m) {
    m.def("tonight", &tonight, nb::arg("now"),
          "20:00 of now's day (now's offset) while that is still ahead, else None.");
    m.def("postpone", &postpone, arg("version"), arg("choice"), nb::arg("now"),
          "A new deferral record {version, choice, until}, or {} when the choice cannot be "
          "honoured.");
    m.def("decision", &decision, arg("info"), arg("prefs"), arg("now"), nb::kw_only(),
          nb::arg("manual") = false, nb::arg("running") = false,
          "What to do about a check result: 'force', 'none', 'offer', 'wait' or 'install'.");
    m.def("load_prefs", &load_prefs, arg("data_dir"),
          "The deferral record of update_prefs.json in data_dir, or {}.");
    m.def("save_prefs", &save_prefs, arg("data_dir"), arg("prefs"),
          "Replaces update_prefs.json in data_dir by prefs (atomic; raises on failure).");
    m.def("_now", &now_local, "The current local date-time with its UTC offset.");
    m.attr("CHECK_SECONDS") = 21600;
    m.attr("POLL_SECONDS") = 60;
    // Attribute names that render_block probes on its view: a truthy value under one of them means
    // the view is no longer bare and gets rebuilt.
    m.attr("CHROME") = nb::make_tuple("appbar", "bottom_appbar", "navigation_bar", "drawer",
                                      "end_drawer", "floating_action_button");
}

} // namespace pellard::edge
