// pellard/loop.cpp: the start-up sequence, the poll loop, the update check,
// the action on a decision and the user's manual check.
#include "edge.hpp"

#include "core/asyncio.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"

namespace pellard::edge {
namespace {

// Set by `init_loop`, which must run before `watch_lifecycle` binds it.
nb::handle g_lifecycle;

bool has_text(nb::handle value) {
    return nb::isinstance<nb::str>(value) && core::truthy(value);
}

bool forced(nb::handle info) {
    return !info.is_none() && core::truthy(info.attr("force"));
}

/// (latest version, the record's end): what a due deferral is known by.
nb::object due_key(nb::handle self) {
    // `act` stores this pair in `handled_due`, and `tick` compares against it. A new version or a
    // new end makes a different key, so the next due deferral is acted on again.
    return nb::make_tuple(self.attr("info").attr("latest_version"),
                          get(self.attr("prefs"), "until"));
}

/// `fetch` under the controller's lock.
core::Coro locked_fetch(nb::object self) {
    // The lock covers the check alone. It has to be free again before the callers go on to `act`,
    // because `install` acquires the same lock.
    core::LockGuard held = co_await core::acquire(self.attr("lock"));
    nb::object ok = co_await self.attr("fetch")();
    co_return ok;
}

core::Coro lifecycle(nb::object self, nb::str name, nb::object previous, nb::object e) {
    const std::string event = core::utf8(name);
    // "on_close" ends the loop in `ready`. A disconnect only pauses its ticks, and the remaining
    // event, "on_connect", resumes them.
    if (event == "on_close")
        self.attr("stopped") = true;
    else if (event == "on_disconnect")
        self.attr("connected") = false;
    else
        self.attr("connected") = true;
    if (!previous.is_none()) {
        // The handler that was on the page before still gets the event; it may be a plain function
        // or return something to await.
        nb::object result = previous(e);
        if (core::truthy(imported.isawaitable(result))) co_await result;
    }
    co_return nb::none();
}

} // namespace

core::Coro fetch(nb::object self) {
    nb::object updater = self.attr("updater");
    auto work = [updater]() -> nb::object { return updater.attr("check")(); };
    nb::object info;
    try {
        info = co_await core::to_thread(work);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // `info` and `last_check` keep their old values here, so the periodic check stays due and
        // `tick` tries again at its next turn.
        co_return false;
    }
    self.attr("info") = info;
    self.attr("last_check") = imported.monotonic();
    self.attr("refresh_panels")();
    // A check can also fail without raising, by leaving a text in `last_error`. Its result is
    // stored all the same, but the caller gets false.
    co_return !has_text(nb::getattr(updater, "last_error", nb::none()));
}

core::Coro act(nb::object self, nb::object manual_flag, nb::object running_flag) {
    nb::object info = self.attr("info");
    if (info.is_none()) co_return nb::none();
    const bool manual = core::truthy(manual_flag), running = core::truthy(running_flag);
    nb::object page = self.attr("page");
    const std::string action =
        core::utf8(decision_of(info, self.attr("prefs"), now(), manual, running));

    nb::object background = nb::getattr(page, "_flet_background", nb::none());
    // With the window hidden, an automatic offer becomes a notification and ends there. A forced
    // update opens the window and goes on to the blocking screen below.
    if (!manual && !background.is_none() && (action == "offer" || action == "force") &&
        !core::truthy(background.attr("state").attr("visible"))) {
        nb::object notifier = nb::getattr(page, "_flet_notifier", nb::none());
        if (!notifier.is_none()) {
            std::string body =
                core::utf8(concat("Versi ", info.attr("latest_version"))) + " siap untuk Anda.";
            notifier.attr("notify")("update", "Pembaruan tersedia", core::to_str(body));
        }
        if (action == "offer") co_return nb::none();
        co_await background.attr("open")();
    }

    nb::object installed = self.attr("installed_version");
    // Force is handled before the installed-version test because `install` makes that test itself
    // and then shows the forced form of the ready dialog.
    if (action == "force") {
        co_await self.attr("install")(info, true);
    } else if (!installed.is_none() && installed.equal(info.attr("latest_version"))) {
        // A version that already waits for a restart is not offered again; only a manual check
        // brings the dialog back.
        if (manual) self.attr("ready_dialog")();
    } else if (action == "install") {
        nb::object key = due_key(self);
        if (key.not_equal(self.attr("handled_due"))) {
            // Recorded before the installation starts, so a failed download is not started again
            // at every poll for the same deferral.
            self.attr("handled_due") = key;
            if (core::truthy(info.attr("hot_update")) && core::truthy(info.attr("bundle_url")))
                co_await self.attr("install")(info, nb::arg("background") = true);
            else
                self.attr("offer")(info);
        }
    } else if (action == "offer") {
        nb::object key = due_key(self);
        const bool deferred = core::truthy(self.attr("prefs"));
        // At start-up and on a manual check the offer appears every time. While running, a stored
        // deferral is offered once per key; with an empty record each periodic check may offer
        // again.
        if (!running || !deferred || key.not_equal(self.attr("handled_due"))) {
            self.attr("offer")(info);
            if (deferred) self.attr("handled_due") = key;
        }
    }
    co_return nb::none();
}

core::Coro manual(nb::object self) {
    nb::object ok = co_await locked_fetch(self).object();
    nb::object info = self.attr("info");
    // Tested before `ok`: after a failed check `info` may still hold an earlier forced result,
    // which must keep blocking. It may also be None, which `forced` accepts.
    if (forced(info)) {
        co_await self.attr("act")(nb::arg("manual") = true);
        co_return nb::none();
    }
    if (!core::truthy(ok)) {
        nb::list content;
        content.append(self.attr("_text")("Periksa koneksi internet Anda, lalu coba lagi."));
        self.attr("show")("Belum dapat memeriksa pembaruan", content);
        co_return nb::none();
    }
    // `ok` is true here, so `fetch` has stored a result and `info` can be read.
    if (core::truthy(info.attr("update_available"))) {
        self.attr("close")();
        co_await self.attr("act")(nb::arg("manual") = true);
        co_return nb::none();
    }
    // Without an update the active version is also the latest one, so the same text fills both
    // places.
    std::string v = core::utf8(nb::str(self.attr("updater").attr("active_version")));
    std::string line = "Versi terpasang: " + v + " \u00b7 Versi terbaru: " + v;
    nb::list content;
    content.append(self.attr("_text")(core::to_str(line)));
    self.attr("show")("Aplikasi sudah versi terbaru", content);
    co_return nb::none();
}

core::Coro tick(nb::object self) {
    if (!self.attr("screen").is_none()) self.attr("render_block")();
    // A monotonic clock is used, so setting the system time neither hastens nor delays the check.
    const double since =
        nb::cast<double>(imported.monotonic()) - nb::cast<double>(self.attr("last_check"));
    if (since >= nb::cast<double>(constant("CHECK_SECONDS"))) {
        co_await locked_fetch(self).object();
        // Runs even when the check failed, working from the last stored result.
        co_await self.attr("act")(nb::arg("running") = true);
        co_return nb::none();
    }
    nb::object info = self.attr("info"), prefs = self.attr("prefs");
    if (info.is_none() || !core::truthy(prefs)) co_return nb::none();
    const std::string action = core::utf8(decision_of(info, prefs, now(), false, true));
    if (action != "install" && action != "offer") co_return nb::none();
    // A deferral that was already acted on stops here, before any network request.
    if (!due_key(self).not_equal(self.attr("handled_due"))) co_return nb::none();
    nb::object ok = co_await locked_fetch(self).object();
    // A deferral that came due is acted on only after a fresh successful check. On failure
    // `handled_due` is unchanged, so the next tick tries again.
    if (core::truthy(ok)) co_await self.attr("act")(nb::arg("running") = true);
    co_return nb::none();
}

void watch_lifecycle(nb::object self) {
    nb::object page = self.attr("page");
    for (const char* name : {"on_close", "on_disconnect", "on_connect"}) {
        nb::object previous = nb::getattr(page, name, nb::none());
        nb::setattr(page, name, core::bind(g_lifecycle, self, nb::str(name), previous));
    }
}

core::Coro ready(nb::object self, nb::object on_ready) {
    nb::object data_dir = self.attr("updater").attr("data_dir");
    auto load = [data_dir]() -> nb::object {
        return nb::handle(imported.module).attr("load_prefs")(data_dir);
    };
    // The record must be loaded before the first `act`, whose decision reads it.
    self.attr("prefs") = co_await core::to_thread(load);
    co_await locked_fetch(self).object();

    // When the first check demands a forced update, `on_ready` is not called.
    if (!forced(self.attr("info"))) {
        nb::object handed = on_ready();
        // A `concurrent.futures.Future` cannot be awaited directly, so it is wrapped for the event
        // loop; other awaitable results are awaited as they are.
        if (nb::isinstance(handed, imported.thread_future))
            co_await imported.wrap_future(handed);
        else if (core::truthy(imported.isawaitable(handed)))
            co_await handed;
    }
    // Done after `on_ready`, so page handlers set by it are found and chained instead of
    // overwriting these.
    self.attr("watch_lifecycle")();
    co_await self.attr("act")();

    while (!core::truthy(self.attr("stopped"))) {
        co_await core::sleep(nb::cast<double>(constant("POLL_SECONDS")));
        // `stopped` is tested again because the page may have closed during the sleep. A
        // disconnected page skips the tick but keeps the loop alive.
        if (!core::truthy(self.attr("connected")) || core::truthy(self.attr("stopped"))) continue;
        try {
            co_await self.attr("tick")();
        } catch (nb::python_error& e) {
            // One failed step (a dialog that could not be built, a failing
            // notifier) must not end the page's update checks for good.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    co_return nb::none();
}

void init_loop() {
    nb::object life = nb::cpp_function(&lifecycle, arg("self"), arg("name"), arg("previous"),
                                       arg("e") = nb::none());
    // The reference is released on purpose: the function stays alive for the whole process, as the
    // page handlers bound to it need.
    g_lifecycle = core::coroutine_function(life, "follow_page").release();
}

} // namespace pellard::edge
