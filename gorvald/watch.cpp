// gorvald/watch.cpp: the start-up gate for a retired service and the
// configuration watcher, which refreshes the configuration until the service
// is retired, the configuration changes or something fails.
#include "edge.hpp"

#include "core/asyncio.hpp"
#include "core/coro.hpp"
#include "core/pyutil.hpp"

namespace gorvald::edge {

namespace {

/// This module (the watcher reads REFRESH_SECONDS from it) and the watcher,
/// set by `init_watch` (process lifetime).
nb::handle this_module;
nb::handle watch_function;

/// The endpoint's refresh on a worker thread, as an awaitable.
nb::object refresh_on_thread(nb::object endpoint) {
    auto work = [endpoint]() -> nb::object { return endpoint.attr("refresh")(); };
    return core::to_thread(work);
}

core::Coro watch(nb::object page, nb::object endpoint, nb::object restart) {
    for (;;) {
        // Awaitables are made in statements of their own, so no temporary
        // has to live across a suspension.
        nb::object refreshing = refresh_on_thread(endpoint);
        nb::object changed = co_await refreshing;
        if (core::truthy(endpoint.attr("retired"))) {
            block(page, core::to_str(kServiceRetired), endpoint.attr("message"), nb::none());
            co_return nb::none();
        }
        if (core::truthy(changed)) {
            restart();
            co_return nb::none();
        }
        nb::object pause = core::sleep(nb::cast<double>(this_module.attr("REFRESH_SECONDS")));
        co_await pause;
    }
}

} // namespace

void init_watch(nb::module_& m) {
    this_module = m.inc_ref();
    watch_function =
        core::coroutine_function(
            nb::cpp_function(&watch, nb::arg("page"), nb::arg("endpoint"), nb::arg("restart")),
            "watch")
            .release();
}

bool start(core::Page page, core::typed<"sarnow.Endpoint"> endpoint,
           core::typed<"tembrel.Attest"> attest, core::Callback restart, core::Callback on_update) {
    if (core::truthy(endpoint.attr("retired"))) {
        block(page, core::to_str(kServiceRetired), endpoint.attr("message"), nb::none());
        return true;
    }
    if (!attest.is_none()) attest.attr("on_blocked")(block_listener(page, on_update));
    page.attr("run_task")(core::bind(watch_function, page, endpoint, restart));
    return false;
}

} // namespace gorvald::edge
