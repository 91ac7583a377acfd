// gorvald/module.cpp: the block screens' bindings: full-window block screens
// for the service's control codes, the start-up gate for a retired service
// and the configuration watcher.
#include "edge.hpp"

#include "core/coro.hpp"
#include "core/pyutil.hpp"

namespace nb = nanobind;
namespace edge = gorvald::edge;

// Importing the module prepares the runtime, then the functions that `block` and `start` bind to a
// page, and last the constants and bindings. `init_screen` and `init_watch` must have run before
// either is called, since both work through handles that these set.
NB_MODULE(gorvald, m) {
    core::init_runtime(m);
    edge::init_screen();
    edge::init_watch(m);

    // The watcher reads this attribute again before each pause, so a value assigned from Python
    // takes effect at its next pause.
    m.attr("REFRESH_SECONDS") = gorvald::kRefreshSeconds;
    nb::dict titles, messages;
    // These dicts are copies for Python callers: `block` takes its texts from `texts_for`, so
    // changing them alters no layer.
    for (const auto& c : gorvald::known_codes()) {
        titles[core::to_str(c.code)] = core::to_str(c.title);
        messages[core::to_str(c.code)] = core::to_str(c.message);
    }
    m.attr("TITLES") = titles;
    m.attr("MESSAGES") = messages;

    m.def("_center", &edge::center, "The framework's centre alignment.");
    m.def(
        "block", &edge::block, nb::arg("page"), nb::arg("code").none(),
        nb::arg("message").none() = "", nb::arg("on_update").none() = nb::none(),
        "Covers the window with a block layer for `code`, unless the latest layer has that code.");
    m.def("start", &edge::start, nb::arg("page"), nb::arg("endpoint"),
          nb::arg("attest").none() = nb::none(), nb::kw_only(), nb::arg("restart"),
          nb::arg("on_update").none() = nb::none(),
          "Shows the retired screen and answers True, or registers the block listener, starts the "
          "configuration watcher and answers False.");
}
