// core/https.hpp: HTTPS through CPython's own client, for the modules that
// fetch from the service with urllib (update check and download, remote
// configuration).
#pragma once

#include <nanobind/nanobind.h>

namespace core {
namespace nb = nanobind;

/// A TLS client context (`ssl.create_default_context`) that trusts certifi's
/// CA bundle (`certifi.where()`, looked up now) when certifi is installed, and
/// the system's default store otherwise. Verification is always on.
nb::object tls_client_context();

/// A urllib opener that speaks HTTPS only (with `context`), takes proxies from
/// the environment, and follows redirects only to https addresses: a redirect
/// to any other scheme is not followed and ends as an HTTPError of its status.
nb::object https_opener(nb::handle context);

} // namespace core
