// gorvald: full-window block screens for the service's control codes, the
// start-up gate for a retired service and the configuration watcher.
#include "logic.hpp"

#include "core/asyncio.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nb = nanobind;
using core::to_str;
using core::truthy;

namespace {

constexpr double kRefreshSeconds = 1800;

nb::handle g_module; // this module; the watcher reads REFRESH_SECONDS from it

/// The UI framework, imported where a block is built (loading this module
/// does not need it).
nb::object flet() {
    return nb::module_::import_("flet");
}

/// A Python text as UTF-8 (lone surrogates pass through encoded); no value
/// for anything that is not text.
std::optional<std::string> text_of(nb::handle o) {
    if (!PyUnicode_Check(o.ptr())) return std::nullopt;
    return core::utf8(o);
}

nb::object center() {
    nb::object ft = flet();
    if (nb::hasattr(ft, "Alignment") && nb::hasattr(ft.attr("Alignment"), "CENTER"))
        return ft.attr("Alignment").attr("CENTER");
    return ft.attr("alignment").attr("center");
}

void block(nb::object page, nb::object code, nb::object message, nb::object on_update) {
    nb::object latest = nb::getattr(page, "_app_control_blocked", nb::none());
    if (latest.equal(code)) return;

    const auto code8 = text_of(code);
    const auto message8 = text_of(message);
    const auto& texts = gorvald::texts_for(code8);
    nb::object ft = flet();

    nb::dict title_kw;
    title_kw["size"] = 24;
    title_kw["weight"] = ft.attr("FontWeight").attr("W_700");
    nb::dict text_kw;
    text_kw["size"] = 14;
    nb::list controls;
    controls.append(ft.attr("Text")(to_str(texts.title), **title_kw));
    controls.append(ft.attr("Text")(to_str(gorvald::shown_message(code8, message8)), **text_kw));
    if (gorvald::has_update_button(code8, !on_update.is_none())) {
        nb::dict button_kw;
        button_kw["on_click"] =
            core::closure([on_update](nb::object) { on_update(); }, nb::arg("e") = nb::none());
        controls.append(ft.attr("FilledButton")(to_str(gorvald::kUpdateButton), **button_kw));
    }

    nb::dict column_kw;
    column_kw["controls"] = controls;
    column_kw["spacing"] = 12;
    column_kw["tight"] = true;
    nb::dict card_kw;
    card_kw["content"] = ft.attr("Column")(**column_kw);
    card_kw["padding"] = 32;
    card_kw["width"] = 460;
    card_kw["border_radius"] = 20;
    nb::object colors = ft.attr("Colors");
    if (nb::hasattr(colors, "SURFACE_CONTAINER_HIGHEST"))
        card_kw["bgcolor"] = colors.attr("SURFACE_CONTAINER_HIGHEST");
    nb::dict layer_kw;
    layer_kw["content"] = ft.attr("Container")(**card_kw);
    layer_kw["expand"] = true;
    layer_kw["alignment"] = center();
    layer_kw["bgcolor"] = colors.attr("SURFACE");
    for (const char* edge : {"left", "top", "right", "bottom"})
        layer_kw[edge] = 0;
    nb::object layer = ft.attr("Container")(**layer_kw);

    page.attr("overlay").attr("append")(layer);
    // Recorded only now that the layer is really shown: a failed build must
    // not silence the next block of the same code.
    nb::setattr(page, "_app_control_blocked", code);
    try {
        page.attr("update")();
    } catch (nb::python_error& e) {
        // A page that can no longer be drawn keeps the layer for later.
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
}

struct WatchState {
    nb::object page;
    nb::object endpoint;
    nb::object restart;
};

/// The endpoint's refresh on a worker thread, as an awaitable.
nb::object refresh_on_thread(nb::object endpoint) {
    auto work = [endpoint]() -> nb::object { return endpoint.attr("refresh")(); };
    return core::to_thread(work);
}

/// Refreshes the configuration until the service is retired, the
/// configuration changes or something fails.
core::Coro watch(std::shared_ptr<WatchState> st) {
    for (;;) {
        // Awaitables are made in statements of their own, so no temporary
        // has to live across a suspension.
        nb::object refreshing = refresh_on_thread(st->endpoint);
        nb::object changed = co_await refreshing;
        if (truthy(st->endpoint.attr("retired"))) {
            block(st->page, to_str(gorvald::kServiceRetired), st->endpoint.attr("message"),
                  nb::none());
            co_return nb::none();
        }
        if (truthy(changed)) {
            st->restart();
            co_return nb::none();
        }
        nb::object pause = core::sleep(nb::cast<double>(g_module.attr("REFRESH_SECONDS")));
        co_await pause;
    }
}

bool start(nb::object page, nb::object endpoint, nb::object attest, nb::object restart,
           nb::object on_update) {
    if (truthy(endpoint.attr("retired"))) {
        block(page, to_str(gorvald::kServiceRetired), endpoint.attr("message"), nb::none());
        return true;
    }
    if (!attest.is_none()) {
        nb::object listener = core::closure(
            [page, on_update](nb::object info) {
                nb::object code = info.attr("get")("code", to_str(gorvald::kUpdateRequired));
                nb::object message = info.attr("get")("message", "");
                block(page, code, message, on_update);
            },
            nb::arg("info"));
        attest.attr("on_blocked")(listener);
    }
    auto st = std::make_shared<WatchState>(WatchState{page, endpoint, restart});
    page.attr("run_task")(core::async_closure([st]() { return watch(st); }));
    return false;
}

} // namespace

NB_MODULE(gorvald, m) {
    core::init_runtime(m);
    g_module = m.inc_ref();

    m.attr("REFRESH_SECONDS") = int(kRefreshSeconds);
    nb::dict titles, messages;
    for (const auto& c : gorvald::known_codes()) {
        titles[to_str(c.code)] = to_str(c.title);
        messages[to_str(c.code)] = to_str(c.message);
    }
    m.attr("TITLES") = titles;
    m.attr("MESSAGES") = messages;

    m.def("_center", &center, "The framework's centre alignment.");
    m.def(
        "block", &block, nb::arg("page"), nb::arg("code").none(), nb::arg("message").none() = "",
        nb::arg("on_update").none() = nb::none(),
        "Covers the window with a block layer for `code`, unless the latest layer has that code.");
    m.def("start", &start, nb::arg("page"), nb::arg("endpoint"),
          nb::arg("attest").none() = nb::none(), nb::kw_only(), nb::arg("restart"),
          nb::arg("on_update").none() = nb::none(),
          "Shows the retired screen and answers True, or registers the block listener, starts the "
          "configuration watcher and answers False.");
}
