// kettrin/edge.hpp: the signed-in API session's Python edge, shared by the
// module's files (one per concern: the tokens, the session's operations and
// authorised requests).
//
// A `Kettrin` keeps its state as ordinary Python attributes in the instance
// dictionary (the shell reads `client` and `customer`, callers may replace
// `clock`), so every operation reads and writes them through the object; the
// C++ part of the object holds nothing. The operations that change the
// session hold `_lock`, one asyncio.Lock per session; the sends of `request`
// run without it.
#pragma once

#include "logic.hpp"

#include "core/coro.hpp"
#include "core/typed.hpp"

#include <nanobind/nanobind.h>

#include <string_view>

namespace kettrin::edge {
namespace nb = nanobind;

/// Native part of the session: none; the state lives in the instance dict.
struct Session {};

/// Python objects the session uses, looked up once at import
/// (`init_imported`), and the exception kind of a lost session, made there.
struct Imported {
    nb::handle asyncio_lock;     // asyncio.Lock
    nb::handle asyncio_wait_for; // asyncio.wait_for
    nb::handle monotonic;        // time.monotonic, the default clock
    nb::handle auth_lost;        // AuthLost
    nb::handle module;           // kettrin (its `_EXCHANGE_DEADLINE` is read at each exchange)
};
extern Imported imported;

// ---- module set-up and values (edge.cpp) -------------------------------------

void init_imported();
/// A number as a double; a value that is no number raises TypeError.
double as_double(nb::handle number);
/// `base_url` followed directly by `path`, as Python text concatenation.
nb::object api_url(nb::handle self, nb::handle path);
nb::object api_url(nb::handle self, std::string_view path);
bool is_unauthorized(nb::handle response);
/// The body that names the session's refresh token.
nb::dict refresh_body(nb::handle self);
/// The answer of `sending` (the client's `request` or `post` of `method` to
/// `url`), which must come whole within `_EXCHANGE_DEADLINE` seconds: else
/// the exchange is cancelled and ends as the client's own time-out kind,
/// httpx.ReadTimeout, whose cause is the deadline's TimeoutError.
core::Coro exchange(nb::object sending, nb::object method, nb::object url);

// ---- the tokens (tokens.cpp) -------------------------------------------------

/// Takes a decoded token answer.
void accept(nb::handle self, nb::handle payload);
/// The JSON of a token answer (`response.json()`); one nested too deep to
/// parse raises ValueError, as any answer that is no JSON does.
nb::object answer_json(nb::handle response);
/// Signs out locally: tokens, customer and the remembered sign-in.
void clear(nb::handle self);
/// Clears the session, tells `on_lost` and raises AuthLost.
[[noreturn]] void lost(nb::handle self);

// ---- the session's operations (session.cpp) ----------------------------------

void init_session(Session* native, core::typed<"str"> base_url, core::typed<"TokenStore"> store,
                  core::typed<"httpx.AsyncClient"> client,
                  core::typed<"collections.abc.Callable[[], float]"> clock, core::Callback on_lost);
core::Coro refresh(nb::object self);
core::Coro login(nb::object self, core::typed<"str"> email, core::typed<"str"> password,
                 core::typed<"bool"> remember);
core::Coro restore(nb::object self);
core::Coro ensure_access(nb::object self);
core::Coro logout(nb::object self);
core::Coro close_client(nb::object self);

// ---- authorised requests (request.cpp) ---------------------------------------

core::Coro request(nb::object self, core::typed<"str"> method, core::typed<"str"> path,
                   nb::kwargs kwargs);

} // namespace kettrin::edge
