// tembrel/edge.hpp: the request signer's Python edge, shared by the module's
// files (one per concern: the signed headers, the signer object and its
// default key, block answers, and the hooks on HTTP clients).
//
// An `Attest` keeps its state as ordinary attributes in the instance
// dictionary (`app_slug`, `version`, `platform`, `_key`, `_listeners`,
// `offset`, `blocked`), read anew at every call; the C++ part of the object
// holds nothing. Hashing, HMAC, the nonce, Base64 and JSON come from
// CPython's standard library.
#pragma once

#include "logic.hpp"

#include "core/typed.hpp"

#include <nanobind/nanobind.h>

#include <span>
#include <string_view>

namespace tembrel::edge {
namespace nb = nanobind;

/// Standard-library functions, looked up once at import (`init_imported`),
/// and the texts made there: the interned header names, in the order of
/// `kHeaders`, and the tuple `BLOCK_CODES`.
struct Imported {
    nb::handle time_module; // `time.time` is looked up at each use
    nb::handle sha256;
    nb::handle hmac_digest;
    nb::handle urandom;    // os.urandom, the source of secrets.token_hex
    nb::handle b2a_base64; // binascii.b2a_base64, behind base64.b64encode
    nb::handle sys_modules;
    nb::handle method_type; // types.MethodType
    nb::handle headers[kHeaders.size()];
    nb::handle block_codes;
};
extern Imported imported;

/// Native part of a signer: none; the state lives in the instance dict.
struct Signer {};

// ---- module set-up and values (edge.cpp) -------------------------------------

void init_imported();
/// `o`, held for the life of the process (never released).
nb::handle held_forever(nb::object o);
/// The UTF-8 text of a `str` (a `str` with lone surrogates raises
/// UnicodeEncodeError, as encoding it would); TypeError naming `what` for
/// anything else.
std::string_view utf8_view(nb::handle s, const char* what);
/// A tuple of the texts `items`.
nb::tuple text_tuple(std::span<const std::string_view> items);

// ---- the signed headers (signing.cpp) ----------------------------------------

/// The current Unix time in whole seconds, the fraction dropped; a clock
/// that gives no finite number raises its conversion error.
nb::object clock_seconds();
nb::bytes payload(nb::handle method, nb::handle target, nb::handle ts, nb::handle nonce,
                  nb::handle body);
nb::dict make_headers(nb::handle self, nb::handle method, nb::handle target, nb::handle body);
/// The request target of an httpx URL: its raw path, query included.
nb::str target_of(nb::handle url);
nb::dict urllib_headers(nb::handle self, nb::handle method, nb::handle url, nb::handle body);

// ---- the signer and its default key (signer.cpp) -----------------------------

/// The build's signing key when `drevik` is built for `version`; none
/// otherwise.
nb::object seal(nb::handle version);
void init_signer(Signer* native, core::typed<"str"> app_slug, core::typed<"str"> version,
                 core::typed<"str"> platform, core::typed<"bytes"> key);
nb::object from_updater(nb::handle cls, nb::handle updater);
bool sealed(nb::handle self);

// ---- block answers (blocks.cpp) ----------------------------------------------

void init_blocks();
nb::object check_response(nb::handle self, nb::handle status, nb::handle body);
nb::object on_blocked(nb::handle self, nb::handle listener);

// ---- hooks on HTTP clients (hooks.cpp) ---------------------------------------

void init_hooks();
nb::object install(nb::handle self, nb::handle client);

} // namespace tembrel::edge
