"""The API base of the service: the production address, replaced by what the
signed remote configuration says once the shell hands its `Endpoint` in.

    LUMA_API_BASE   the production API base (default "https://api.lumaroo.id"),
                    a setting of the deployment
"""

from __future__ import annotations

import os

PROD_API_BASE: str = os.environ.get("LUMA_API_BASE", "https://api.lumaroo.id")

_endpoint = None


def use_endpoint(endpoint) -> None:
    """Makes `endpoint` (its `api_base` and `url(name, default)`) the source
    of the service's addresses."""
    global _endpoint
    _endpoint = endpoint


def api_base() -> str:
    """The API base in force: the endpoint's when one was handed in, else
    the production base."""
    if _endpoint is not None:
        return _endpoint.api_base
    return PROD_API_BASE


def url(name: str, default: str) -> str:
    """The named service address of the remote configuration, or `default`."""
    if _endpoint is not None:
        return _endpoint.url(name, default)
    return default
