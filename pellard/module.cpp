// pellard/module.cpp: the update controller module.
#include "edge.hpp"

#include "core/coro.hpp"

NB_MODULE(pellard, m) {
    core::init_runtime(m);
    m.doc() = "The update controller of each page: deferral policy, offer, progress, ready and "
              "forced-update screens, the check loop and the relaunch.";
    // Fills the shared handles that functions registered by the later calls read, so it has to
    // stay ahead of them: restart_app, for one, reads py.os and py.sys when it runs.
    pellard::edge::init_cache(m);
    pellard::edge::init_prefs(m);
    pellard::edge::init_relaunch(m);
    pellard::edge::ControllerClass cls = pellard::edge::init_controller(m);
    pellard::edge::init_dialogs(cls);
    pellard::edge::init_screen(cls);
    pellard::edge::init_install(cls);
    pellard::edge::init_loop(cls);
}
