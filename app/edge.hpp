// app/edge.hpp: the application shell's Python edge, shared by the module's
// files (one per concern: the entry coroutine, the login screen, the
// navigation shell, the web panels): the names the module imported, small
// conversions and the screen functions.
//
// Every screen of one `main` call shares one state record, a Python dict
// (`st` below) with the members "page", "updater", "base", "auth", "state"
// (the dict with "section" and "generation"), the login controls "email",
// "password", "remember", "login_btn" and "login_msg", "shell",
// "webview_holder", "web_panel" (the column of head bar and holder) and
// "shell_body" (the column of content and, in narrow windows, bottom bar),
// both reused by every rebuild of the shell, and "screen" (what the page
// shows: "login", "shell", "blocked" or the empty text before the first
// screen). Handlers are bound to it with core::bind, so a dropped page goes
// away with its shell.
#pragma once

#include "logic.hpp"
#include "pages.hpp"

#include "core/coro.hpp"
#include "core/pyutil.hpp"
#include "core/typed.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace app::edge {
namespace nb = nanobind;

// --- imported names ---------------------------------------------------------

/// This module and the framework, kept at import (`init_imported`).
struct Imported {
    nb::handle module;           // app
    nb::handle flet;             // flet
    nb::handle asyncio_lock;     // asyncio.Lock
    nb::handle asyncio_wait_for; // asyncio.wait_for
    nb::handle simple_namespace; // types.SimpleNamespace
};
extern Imported imported;

/// Imports, in order, what the module binds at load (an ImportError stops
/// it), binding the names in `m` as the import statements would.
void init_imported(nb::module_& m);

/// A name bound in the module `app` (read when used, as module globals are).
nb::object name(const char* n);
/// The framework module `flet`.
nb::object ft();

// --- conversions --------------------------------------------------------------

using core::truthy;
/// `isinstance(value, type)`; an error of the check itself propagates.
bool is_instance(nb::handle value, nb::handle type);
/// `key in container`.
bool contains(nb::handle container, nb::handle key);
/// `mapping.get(key)` (core/pyutil.hpp).
using core::get;

/// Writes "app: <line>" to the terminal (standard error), for an event the
/// window has already told.
void say(std::string_view line);
/// An exception in one line: its kind and the first line of its text.
std::string one_line(nb::handle exc);

/// Screen names kept in the state record's "screen".
inline constexpr const char* kLoginScreen = "login";
inline constexpr const char* kShellScreen = "shell";
inline constexpr const char* kBlockedScreen = "blocked";

/// Whether the block layer owns the window: nothing may be rebuilt under it.
bool is_blocked(nb::handle st);
/// The dict "state" of the record.
nb::dict shared(nb::handle st);
/// Adds 1 to the "generation" entry.
void next_generation(nb::handle st);

// --- functions shared between the screens ----------------------------------

bool wide(nb::handle st);
void toast(nb::handle st, nb::handle message, bool error = false);
void toggle_theme(nb::dict st, nb::object e);

void show_login(nb::dict st);
void lost(nb::dict st);

void build_shell(nb::dict st);
void enter_shell(nb::dict st);

nb::object web_panel(nb::dict st);
/// What the holder shows: the web view out of its column, else the content.
nb::object shown_view(nb::handle holder);
/// Starts `open_web(key)` as a page task.
void start_open_web(nb::handle st, nb::handle key);

// --- the pages of the process (tabs.cpp) ------------------------------------

/// Registers the page of the record and gives it "page_id", "vault" (the
/// shared token store) and "store" (the page's own view of it, handed to
/// its session); the page's close handler forgets it.
void open_page(nb::dict st, nb::object store);
void page_away(nb::handle st);
void page_back(nb::handle st);
/// Whether the page's tab is there (not reloaded, closed or disconnected).
bool page_shown(nb::handle st);
/// The page starts a sign-in with e-mail and password.
void signing_in(nb::handle st);
/// The page signed out.
void signed_out(nb::handle st);
/// Whether another page renewed the page's sign-in: its token is spent.
bool behind(nb::handle st);
/// What the page does now that its session was refused.
AfterLoss after_loss(nb::handle st);
/// The process's lock around every operation of a page's session that may
/// renew or take the remembered sign-in: the start-up restore, a section's
/// link and the sign-out.
nb::object session_lock();

// --- set-up and what module.cpp binds ---------------------------------------

/// Each makes its screen's handlers, once at import.
void init_entry();
void init_login();
void init_shell();
void init_web();
void init_tabs();

/// The entry coroutine `main(page, updater=None)` and its signature.
core::Coro main_coro(nb::object page, nb::object updater);
nb::object main_signature();
/// The text shown under the login form for a failed sign-in.
nb::str login_error(core::typed<"BaseException"> exc);

/// Handlers made once at module init (process lifetime).
nb::handle sign_in_fn();
nb::handle toggle_theme_fn();

} // namespace app::edge
