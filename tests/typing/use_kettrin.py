"""A signed-in session: sign in, call the API, sign out."""

import httpx

import fennick
import kettrin


async def balance(base_url: str, email: str, password: str) -> float | None:
    store = fennick.SecretStore("lumaroo", "/tmp/lumaroo-secrets.bin")
    session = kettrin.Kettrin(base_url, store, client=httpx.AsyncClient(), on_lost=lambda: None)
    try:
        if not await session.restore():
            await session.login(email, password, remember=False)
        token: str = await session.ensure_access()
        response: httpx.Response = await session.request("GET", "/v1/balance",
                                                         headers={"X-Trace": token[:8]})
        if response.status_code != 200:
            return None
        amount = response.json().get("amount")
        return float(amount) if amount is not None else None
    except kettrin.AuthLost:
        return None
    finally:
        await session.logout()
        await session.close()
