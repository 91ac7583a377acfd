"""Signed requests: headers for one request, hooks on a client, block answers."""

from typing import Any

import httpx

import rostrel
import tembrel


def signed_client(updater: rostrel.Updater) -> httpx.AsyncClient:
    attest = tembrel.Attest.from_updater(updater)
    headers: dict[str, str] = attest.headers("POST", "/v1/login", b"{}")
    assert attest.sealed and tembrel.HEADERS[0] in headers

    def blocked(info: dict[str, Any]) -> None:
        print(info.get("code"), attest.blocked)

    unsubscribe = attest.on_blocked(blocked)
    answer = attest.check_response(426, b'{"detail": {"code": "update_required"}}')
    if answer is None:
        unsubscribe()
    client = httpx.AsyncClient()
    attest.install(client)
    raw: bytes = tembrel.payload("GET", "/v1/me", "1700000000", "n0nce", None)
    print(len(raw), attest.offset)
    return client
