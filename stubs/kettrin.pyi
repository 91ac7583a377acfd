"""The signed-in API session of one page."""

from collections.abc import Callable
from typing import Any

import httpx


class AuthLost(Exception):
    """The user must sign in again."""

class Kettrin:
    def __init__(self, base_url: str, store: object, client: httpx.AsyncClient | None = None, clock: Callable[[], float] = ..., on_lost: Callable[[], object] | None = None) -> None: ...

    base_url: str

    store: Any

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
