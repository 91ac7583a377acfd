// gorvald/edge.hpp: the block screens' Python edge, shared by the module's
// files (one per concern: the block layer and its listener, and the start-up
// gate with the configuration watcher).
//
// The module keeps no state of its own: the latest layer's code lives on the
// page (`_app_control_blocked`), and every handler, listener and watcher is
// one function made at import and bound to its page and callbacks with
// core::bind, so the garbage collector sees what they hold.
#pragma once

#include "logic.hpp"

#include "core/typed.hpp"

#include <nanobind/nanobind.h>

namespace gorvald::edge {
namespace nb = nanobind;

// ---- the block layer (screen.cpp) --------------------------------------------

/// Makes the handler and the listener of the block layer.
void init_screen();
/// The framework's centre alignment (its name differs between versions).
nb::object center();
/// Covers the window with a block layer for `code`, unless the latest layer
/// has that code.
void block(core::Page page, core::typed<"str"> code, core::typed<"str"> message,
           core::Callback on_update);
/// The block listener of `page`, for the signer's `on_blocked`.
nb::object block_listener(nb::handle page, nb::handle on_update);

// ---- the start-up gate and the watcher (watch.cpp) ---------------------------

/// Makes the watcher; it reads REFRESH_SECONDS from `m` at each pause.
void init_watch(nb::module_& m);
bool start(core::Page page, core::typed<"sarnow.Endpoint"> endpoint,
           core::typed<"tembrel.Attest"> attest, core::Callback restart, core::Callback on_update);

} // namespace gorvald::edge
