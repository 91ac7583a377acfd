// app/module.cpp: the application shell: the entry coroutine `main`, the
// login screen, the navigation shell and the web panels.
#include "edge.hpp"

#include "core/coro.hpp"

NB_MODULE(app, m) {
    core::init_runtime(m);
    m.doc() = "The application shell: entry coroutine, login screen, navigation shell, account "
              "screen and web panels.";
    app::edge::init_imports(m);
    app::edge::init_tabs();
    app::edge::init_shell(m);
    app::edge::init_login(m);
    app::edge::init_web();
    app::edge::init_entry(m);
}
