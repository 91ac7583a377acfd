"""The signed-in API session of one page."""

from collections.abc import Callable, Mapping
from typing import Any, Protocol

import httpx


class AuthLost(Exception):
    """The user must sign in again."""

class TokenStore(Protocol):
    """Where a session keeps a remembered sign-in."""

    def save(self, record: dict[str, str], /) -> None:
        """
        Keeps the record (base_url, refresh_token), replacing any earlier one; OSError when it cannot.
        """

    def load(self) -> Mapping[str, Any] | None:
        """
        The record kept, or a false value (None, an empty mapping) when none is.
        """

    def clear(self) -> None:
        """Forgets the record kept, if any."""

class Kettrin:
    def __init__(self, base_url: str, store: TokenStore, client: httpx.AsyncClient | None = None, clock: Callable[[], float] = ..., on_lost: Callable[[], object] | None = None) -> None: ...

    base_url: str

    store: TokenStore

    client: httpx.AsyncClient

    access_token: str

    refresh_token: str

    expires_at: float

    remember: bool

    customer: dict[str, Any]

    persistence_failed: bool

    async def login(self, email: str, password: str, remember: bool = True) -> None: ...

    async def restore(self) -> bool: ...

    async def ensure_access(self) -> str: ...

    async def request(self, method: str, path: str, **kwargs: Any) -> httpx.Response: ...

    async def logout(self) -> None: ...

    async def close(self) -> None: ...
