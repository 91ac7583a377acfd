"""The application's asynchronous HTTP client factory."""

from __future__ import annotations

import os
import sys

import httpx


def async_client(timeout: float = 15, **options) -> httpx.AsyncClient:
    """A new `httpx.AsyncClient` with `timeout` seconds for every phase;
    certificates are checked against certifi's bundle (httpx's default),
    through the TLS context the modules share when there is one."""
    if "verify" not in options:
        shared = shared_tls_context(options.get("trust_env", True))
        if shared is not None:
            options["verify"] = shared
    return httpx.AsyncClient(timeout=timeout, **options)


def shared_tls_context(trust_env: bool = True):
    """The modules' TLS context for certifi's bundle (one per process, see
    core/https.hpp), or None when no module is loaded yet or when httpx would
    trust another store (SSL_CERT_FILE naming another file, or SSL_CERT_DIR)."""
    registry = sys.modules.get("_luma_tls")
    if registry is None:
        return None
    if trust_env:
        import certifi

        cert_file, cert_dir = os.environ.get("SSL_CERT_FILE"), os.environ.get("SSL_CERT_DIR")
        if cert_file and os.path.abspath(cert_file) != os.path.abspath(certifi.where()):
            return None
        if not cert_file and cert_dir:
            return None
    return registry.client_context()
