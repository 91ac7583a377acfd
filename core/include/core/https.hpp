// core/https.hpp: HTTPS through CPython's own client, for the modules that
// fetch from the service with urllib (update check and download, remote
// configuration).
#pragma once

#include <nanobind/nanobind.h>

namespace core {
namespace nb = nanobind;

/// The process's TLS client context (`ssl.create_default_context`) for
/// certifi's CA bundle (`certifi.where()`, looked up now) when certifi is
/// installed, and for the system's default store otherwise. Verification is
/// always on. There is one context per bundle and process, made at its first
/// use and shared by every module and thread (reading the bundle is the
/// dearest part of a connection's set-up); the Python module `_luma_tls`
/// holds them (`contexts`, bundle path to context) and hands out the one for
/// certifi's bundle (`client_context()`, for HTTP clients outside the
/// modules). A shared context is only used, never changed: it offers
/// "http/1.1" by ALPN from the start, and its `set_alpn_protocols` accepts
/// that list (httpcore sets it before every connection) and refuses others.
nb::object tls_client_context();

/// A urllib opener that speaks HTTPS only (with `context`), takes proxies from
/// the environment, and follows redirects only to https addresses: a redirect
/// to any other scheme is not followed and ends as an HTTPError of its status.
nb::object https_opener(nb::handle context);

} // namespace core
