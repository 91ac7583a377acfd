"""A signed-in session: sign in, call the API, sign out."""

from collections.abc import Mapping
from typing import Any

import httpx

import kettrin


class MemoryStore:
    """A token store that keeps the remembered sign-in in memory."""

    def __init__(self) -> None:
        self.record: dict[str, str] | None = None

    def save(self, record: dict[str, str], /) -> None:
        self.record = dict(record)

    def load(self) -> Mapping[str, Any] | None:
        return self.record

    def clear(self) -> None:
        self.record = None


def remembered(store: kettrin.TokenStore) -> bool:
    return bool(store.load())


async def balance(client: httpx.AsyncClient, base_url: str, email: str,
                  password: str) -> float | None:
    store = MemoryStore()
    session = kettrin.Kettrin(base_url, store, client=client, on_lost=lambda: None)
    try:
        if not await session.restore():
            await session.login(email, password, remember=True)
        token: str = await session.ensure_access()
        response: httpx.Response = await session.request("GET", "/v1/balance",
                                                         headers={"X-Trace": token[:8]})
        name: Any = session.customer.get("customer_name")
        print(name, remembered(session.store), session.persistence_failed)
        if response.status_code != 200:
            return None
        amount = response.json().get("amount")
        return float(amount) if amount is not None else None
    except kettrin.AuthLost:
        return None
    finally:
        await session.logout()
        await session.close()
