// sarnow/edge.hpp: the remote configuration's Python edge, shared by the
// module's files (one per concern: the signed document, the cache file, the
// request to the configuration host, the holder).
//
// The signed remote configuration (API base, named service addresses,
// retirement) is fetched from the central configuration host, verified with
// Ed25519, cached in endpoint.json and kept in force by `Endpoint`. An
// `Endpoint` keeps its Python state as ordinary instance attributes
// (`app_slug`, `default_api_base`, `central`, `timeout`, `_key`, `path`,
// `last_error`, `_ssl_context`, `_config`), where the garbage collector sees
// them; its C++ part holds only what the rules read of `_config`, published
// together with it.
#pragma once

#include "logic.hpp"

#include "core/typed.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string_view>

namespace sarnow::edge {
namespace nb = nanobind;

inline constexpr std::string_view kRetiredMessage = "Layanan aplikasi ini sudah dihentikan.";
inline constexpr std::string_view kInvalidConfig = "Konfigurasi pusat tidak sah.";

/// Objects of other modules, looked up once when the module loads
/// (`init_imported`, see core/pyutil.hpp).
struct Imported {
    nb::handle json_loads; // a refresh reports the parser's own error
    nb::handle json_dumps;
    nb::handle nfkc_normalize;
    nb::handle request_cls;
    nb::handle http_error;
    nb::handle http_exception;
};
extern Imported imported;

/// The C++ part of an Endpoint: the rules' reading of the configuration in
/// force (`_config`), or none. Never changed once made; replaced whole.
struct Endpoint {
    std::shared_ptr<const Config> config;
};

/// An Endpoint as the bindings receive it (nanobind checks its type).
using Self = nb::handle_t<Endpoint>;

/// A verified configuration: the record as parsed and what the rules read of it.
struct Verified {
    nb::object record;
    Config config;
};

// ---- set-up and values (edge.cpp) ----------------------------------------------

void init_imported();
/// `mapping[key]` or an invalid handle (borrowed) when absent.
nb::handle member(nb::handle dict, const char* key);
nb::object member_or_none(nb::handle dict, const char* key);
/// The address rule with Unicode's NFKC (CPython's unicodedata).
bool address_ok(std::string_view text);
/// The text of a failure as it is shown in `last_error`.
nb::object describe(const nb::python_error& e);

// ---- the signed document (document.cpp) -------------------------------------------

/// Checks a `SignedConfig`'s two members with the key `key` for the
/// application `app_slug`; the configuration when the signature holds and the
/// document passes every rule.
std::optional<Verified> verify_envelope(nb::handle key, nb::handle app_slug, nb::handle payload,
                                        nb::handle signature);
/// `verify_envelope` with the holder's `_key` and `app_slug`.
std::optional<Verified> verify(nb::handle self, nb::handle payload, nb::handle signature);

// ---- the cache file (cache.cpp) ------------------------------------------------------

/// The configuration of the cache file, when it verifies.
std::optional<Verified> load(nb::handle self);
/// Replaces the cache file by the envelope of the two texts exactly as received.
void save(nb::handle self, nb::handle payload, nb::handle signature);

// ---- the configuration request (refresh.cpp) --------------------------------------------

bool refresh(Self self);

// ---- the holder (endpoint.cpp) ------------------------------------------------------------

void init_endpoint(nb::pointer_and_handle<Endpoint> v, nb::str app_slug, nb::str public_key_b64,
                   nb::str default_api_base, core::PathLike data_dir, nb::str central,
                   core::typed<"float"> timeout);
bool apply(Self self, core::typed<"typing.Any"> body);
/// The record in force, or None.
nb::object record_or_none(const std::optional<Verified>& v);
nb::str api_base(Self self);
bool retired(Self self);
nb::str message(Self self);
nb::str url(Self self, nb::str name, nb::str fallback);

} // namespace sarnow::edge
