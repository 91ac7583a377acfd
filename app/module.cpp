// app/module.cpp: the application shell's bindings: the entry coroutine
// `main`, the login screen's error text and the module's constants.
#include "edge.hpp"

#include "core/coro.hpp"

namespace nb = nanobind;
namespace edge = app::edge;

NB_MODULE(app, m) {
    core::init_runtime(m);
    m.doc() = "The application shell: entry coroutine, login screen, navigation shell, account "
              "screen and web panels.";
    edge::init_imported(m);
    edge::init_tabs();
    edge::init_shell();
    edge::init_login();
    edge::init_web();
    edge::init_entry();

    m.attr("WEB_DATA_CLEAR_SECONDS") = app::kWebDataClearSeconds;
    m.def("login_error", &edge::login_error, nb::arg("exc"),
          "The text shown under the login form for a failed sign-in.");
    m.attr("WIDE") = app::kWide;
    nb::object main_fn =
        nb::cpp_function(&edge::main_coro, nb::arg("page"), nb::arg("updater").none() = nb::none());
    const core::types main_types{"None", {{"updater", "rostrel.Updater | None"}}};
    m.attr("main") = core::coroutine_function(main_fn, "main", edge::main_signature(), &main_types);
    // The module's own public names; the rest of its namespace is what loading
    // it imported (other modules' names, typed by their own stubs).
    m.attr("__all__") = core::list_of({nb::str("WEB_DATA_CLEAR_SECONDS"), nb::str("WIDE"),
                                       nb::str("login_error"), nb::str("main")});
}
