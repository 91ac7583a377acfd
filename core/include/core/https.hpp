// core/https.hpp: HTTPS through CPython's own client, for the modules that
// fetch from the service with urllib (update check and download, remote
// configuration).
#pragma once

#include "core/watchdog.hpp"

#include <nanobind/nanobind.h>

#include <memory>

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

/// One exchange through urllib under `ExchangeLimits` (core/watchdog.hpp):
/// the connections of its opener (redirects and proxies included) are
/// watched from the moment each is made, so a peer that trickles its
/// handshake, headers or body is cut off at the breach, wherever the reader
/// waits. Whatever the exchange then raises, or returns, the caller turns
/// into the time-out with `raise_if_fired`.
class WatchedExchange {
  public:
    explicit WatchedExchange(const ExchangeLimits& limits);
    /// Stops watching and closes the watchdog's duplicates of the sockets.
    ~WatchedExchange();
    WatchedExchange(const WatchedExchange&) = delete;
    WatchedExchange& operator=(const WatchedExchange&) = delete;

    /// `https_opener(context)` whose connections this exchange watches.
    nb::object opener(nb::handle context) const;
    /// `n` more bytes of the answer arrived (the low-speed rule).
    void received(std::size_t n) const { dog_->received(n); }
    /// Raises TimeoutError (its text: `breach_text`) once the limits are
    /// broken, with `cause` (the error the cut-off exchange raised) as its
    /// cause; a `cause` that is no Exception (an interrupt) is left to pass.
    void raise_if_fired(nb::handle cause = nb::none()) const;

  private:
    ExchangeLimits limits_;
    std::shared_ptr<Watchdog> dog_;
};

} // namespace core
