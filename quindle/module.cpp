// quindle/module.cpp: the notifications module.
#include "edge.hpp"

#include "core/coro.hpp"

// Binds the notification functions and the notifier class to Python; init_cache must run before
// init_prefs, whose default runner argument reads a cached handle.
NB_MODULE(quindle, m) {
    core::init_runtime(m);
    m.doc() = "Desktop notifications under user preferences: switches per category, quiet hours, "
              "duplicate "
              "suppression, delivery and a settings dialog.";
    quindle::edge::init_cache();
    quindle::edge::init_prefs(m);
    quindle::edge::init_notifier(m);
    quindle::edge::init_settings();
}
