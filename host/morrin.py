"""The application's asynchronous HTTP client factory."""

from __future__ import annotations

import httpx


def async_client(timeout: float = 15, **options) -> httpx.AsyncClient:
    """A new `httpx.AsyncClient` with `timeout` seconds for every phase;
    certificates are checked against certifi's bundle (httpx's default)."""
    return httpx.AsyncClient(timeout=timeout, **options)
