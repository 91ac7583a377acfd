"""
Request signing: identity headers, HMAC signature and HTTP 426 block answers.
"""

from collections.abc import Callable
from typing import Any, overload

import httpx
import rostrel


HEADERS: tuple[str, ...] = ...

BLOCK_CODES: tuple[str, ...] = ...

def payload(method: str, target: str, ts: str, nonce: str, body: bytes | None) -> bytes:
    """The canonical signed text of a request, as bytes."""

class Attest:
    def __init__(self, app_slug: str, version: str, platform: str, key: bytes | None = None) -> None: ...

    @classmethod
    def from_updater(cls, updater: rostrel.Updater) -> Attest: ...

    @property
    def sealed(self) -> bool: ...

    def headers(self, method: str, target: str, body: bytes = b'') -> dict[str, str]: ...

    def on_blocked(self, listener: Callable[[dict[str, Any]], object]) -> Callable[[], None]: ...

    def check_response(self, status: int, body: bytes | str) -> dict[str, Any] | None: ...

    @overload
    def install(self, client: httpx.AsyncClient) -> httpx.AsyncClient: ...

    @overload
    def install(self, client: httpx.Client) -> httpx.Client: ...

    def urllib_headers(self, method: str, url: str, body: bytes | None = None) -> dict[str, str]: ...

    app_slug: str

    version: str

    platform: str

    offset: float

    blocked: dict[str, Any] | None
