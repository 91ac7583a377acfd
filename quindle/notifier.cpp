// quindle/notifier.cpp: the per-page notification gate and its delivery.
#include "edge.hpp"

#include "core/asyncio.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/pyutil.hpp"

namespace quindle::edge {
namespace {

/// The line in which the deliveries of every page run their operating-system
/// command: one worker of the module's own, taking them in the order they
/// were asked for. A burst of notifications neither starts commands by the
/// dozen (the daemon then answers none of them within the time-out) nor
/// takes the loop's default pool from the rest of the program; a command's
/// time-out counts from its own start, never from its wait in line. A
/// delivery cancelled while it waits runs nothing. Made at import.
nb::handle g_delivery_line;
/// The module's `fallback_notify`, run in that line.
nb::handle g_fallback_notify;
/// A coroutine function that gives back the coroutine it is called with:
/// the page's `run_task` starts a delivery made here, which `notify` can
/// close when the page cannot start it.
nb::handle g_started;

// The reference points into the Python instance, so it must not outlive `self`; the cast throws
// when `self` is not a Notifier.
Notifier& native(nb::handle self) {
    return nb::cast<Notifier&>(self);
}

/// The notifier's runner, or the standard one when it has none.
nb::object runner_of(nb::handle self) {
    // Read at each delivery, so a runner assigned after construction takes effect; a falsy one
    // such as None selects the standard runner.
    nb::object runner = self.attr("runner");
    return truthy(runner) ? runner : standard_runner();
}

/// COMMON_CATEGORIES followed by the creator's new keys; a creator's entry
/// under a common key replaces the pair in place.
nb::dict merge_categories(nb::handle common, nb::handle extra) {
    // A new dict, so that merging a creator's entries never alters the shared COMMON_CATEGORIES.
    nb::dict merged;
    for (nb::handle item : common.attr("items")())
        merged[item[0]] = item[1];
    if (extra.is_none()) return merged;
    // Checked first so that a list or a text fails with a clear TypeError instead of a missing
    // `items` attribute.
    if (!is_mapping(extra))
        core::raise(PyExc_TypeError, std::string("'") + nb::type_name(extra.type()).c_str() +
                                         "' object is not a mapping");
    for (nb::handle item : extra.attr("items")())
        merged[item[0]] = item[1];
    return merged;
}

} // namespace

void construct(Notifier* where, typed<"str"> app_slug, Categories categories,
               core::PathLike data_dir, typed<"object"> menubar, core::Page page, Runner runner) {
    new (where) Notifier();
    nb::handle self = nb::find(where);
    nb::module_ quindle = nb::module_::import_("quindle");

    self.attr("app_slug") = app_slug;
    nb::dict table = merge_categories(quindle.attr("COMMON_CATEGORIES"), categories);
    self.attr("categories") = table;
    nb::object folder =
        data_dir.is_none() ? quindle.attr("data_directory")(app_slug) : as_path(data_dir);
    self.attr("data_dir") = folder;
    nb::object path = folder.attr("joinpath")("notify_prefs.json");
    self.attr("path") = path;
    self.attr("prefs") = normalize_record(quindle.attr("read_json")(path), table);
    self.attr("menubar") = menubar;
    self.attr("page") = page;
    self.attr("runner") = runner;
    self.attr("lock") = new_rlock();
    self.attr("permission_denied") = false;
    self.attr("on_preferences_changed") = nb::none();
}

// Normalizes, writes and publishes under the lock, then tells the listener outside it. The
// listener receives the normalized record, not the caller's `prefs`.
void save(nb::object self, nb::object prefs) {
    nb::object value;
    {
        auto held = core::hold(self.attr("lock"));
        value = normalize_record(prefs, self.attr("categories"));
        // The write comes before the assignment below: if it raises, the earlier preferences stay
        // in force and the listener is not called.
        nb::module_::import_("quindle").attr("write_json")(self.attr("path"), value);
        // The record is replaced by a new dict rather than edited, so code that already fetched
        // the old one keeps a consistent view.
        self.attr("prefs") = value;
    }
    // Called after the lock is released, so a slow listener does not hold up notify on other
    // threads. An exception from it reaches the caller of save although the new record is already
    // written and in force.
    nb::object changed = self.attr("on_preferences_changed");
    if (truthy(changed)) changed(value);
}

bool notify(nb::object self, nb::object category, nb::object title, nb::object body) {
    nb::object cut_title, cut_body, sound;
    {
        auto held = core::hold(self.attr("lock"));
        const double clock = monotonic();
        nb::str title_text(title), body_text(body);
        // Categories are text keys (see category_table); nothing else can be on.
        if (!nb::isinstance<nb::str>(category)) return false;
        nb::object prefs = self.attr("prefs");
        Offer o = offer(native(self).history, decision_input(prefs, category), utf8(category),
                        utf8(title_text), utf8(body_text), local_time_of_day(), clock);
        if (o.decision != Decision::send) return false;
        cut_title = to_str(o.notice.title);
        cut_body = to_str(o.notice.body);
        sound = get(prefs, "sound", Py_True);
    }
    nb::object page = self.attr("page");
    if (!page.is_none()) {
        nb::object delivery = self.attr("_deliver_if_enabled")(category, cut_title, cut_body);
        try {
            page.attr("run_task")(g_started, delivery);
        } catch (nb::python_error& e) {
            // A page that cannot start the task (no loop, a closed session)
            // must not raise into the caller's loop; the delivery never
            // started is closed, not left unawaited.
            delivery.attr("close")();
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
        return true;
    }
    return fallback_notify(cut_title, cut_body, truthy(sound), runner_of(self), nb::none());
}

// Judges the preferences a second time, when the task runs, and hands over to `_deliver` only if
// they still allow it. It returns false without showing anything when the user has switched the
// category off in between.
core::Coro deliver_if_enabled(nb::object self, nb::object category, nb::object title,
                              nb::object body) {
    nb::object sound;
    {
        // Held briefly on the loop thread, never across an await.
        auto held = core::hold(self.attr("lock"));
        nb::object prefs = self.attr("prefs");
        // Switches and quiet hours may have changed since notify accepted
        // it; the history already holds it, so duplicates are not judged.
        if (decide(decision_input(prefs, category), local_time_of_day(), monotonic()) !=
            Decision::send)
            co_return false;
        sound = get(prefs, "sound", Py_True);
    }
    // Called through the attribute, so a `_deliver` replaced on the instance is the one that runs.
    nb::object delivered = co_await self.attr("_deliver")(title, body, sound);
    co_return delivered;
}

core::Coro deliver(nb::object self, nb::object title, nb::object body, nb::object sound) {
    nb::object menubar = self.attr("menubar");
    if (!menubar.is_none()) {
        try {
            nb::object result =
                co_await menubar.attr("notify")(title, body, nb::arg("sound") = sound);
            if (result.is(Py_True) || result.equal(nb::str("sent"))) {
                self.attr("permission_denied") = false;
                co_return true;
            }
            self.attr("permission_denied") = nb::bool_(result.equal(nb::str("denied")));
        } catch (nb::python_error& e) {
            // A failing provider counts as "not shown"; a cancellation of
            // the task (not an Exception) goes on.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    nb::object command = core::running_loop().attr("run_in_executor")(
        g_delivery_line, g_fallback_notify, title, body, nb::bool_(truthy(sound)), runner_of(self));
    nb::object shown = co_await command;
    if (truthy(shown)) self.attr("permission_denied") = false;
    co_return shown;
}

HistoryRecord history_of(nb::handle self) {
    nb::dict out;
    for (const auto& e : native(self).history.entries())
        out[nb::make_tuple(to_str(e.notice.category), to_str(e.notice.title),
                           to_str(e.notice.body))] = e.reading;
    return out;
}

typed<"Notifier"> attach_notifications(core::Page page, typed<"str"> app_slug,
                                       Categories categories, core::PathLike data_dir) {
    nb::object existing = nb::getattr(page, "_flet_notifier", nb::none());
    if (!existing.is_none()) return existing;
    nb::object notifier = nb::module_::import_("quindle").attr("Notifier")(
        app_slug, categories, nb::arg("data_dir") = data_dir, nb::arg("page") = page);
    nb::setattr(page, "_flet_notifier", notifier);
    return notifier;
}

void init_notifier(nb::module_& m) {
    g_delivery_line =
        core::import_attr("concurrent.futures", "ThreadPoolExecutor")(
            nb::arg("max_workers") = 1, nb::arg("thread_name_prefix") = "quindle-delivery")
            .release();
    g_fallback_notify = nb::object(m.attr("fallback_notify")).release();
    // A plain function marked as a coroutine function (run_task takes only
    // those): it makes no coroutine of its own that could be left unawaited.
    nb::object started = core::plain_function(
        nb::cpp_function([](nb::object coroutine) { return coroutine; }, nb::arg("coroutine")),
        "deliver");
    core::import_attr("inspect", "markcoroutinefunction")(started);
    g_started = started.release();
}

} // namespace quindle::edge
