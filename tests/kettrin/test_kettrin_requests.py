"""Authorised requests: token renewal before sending, the bearer header, the
one retry after HTTP 401, the concurrency rules and the refused paths."""

from __future__ import annotations

import asyncio
import copy
import json

import httpx
import pytest
import pytest_asyncio

from harness.service import Response
from kettrin import AuthLost
from kettrin_support import (  # noqa: F401  (client is a fixture)
    Clock, Gate, OnLost, RecordingStore, Renewals, arrived, client, json_response,
    make_session, sign_in, token_answer,
)

# The first sign-in happens at clock 1000 and lasts 3600 s.
EXPIRES_AT = 4600


@pytest.fixture
def clock():
    return Clock(1000)


@pytest.fixture
def on_lost():
    return OnLost()


@pytest_asyncio.fixture
async def session(service, client, clock, on_lost):
    """A session signed in with access-1 / refresh-1; renewals give access-2, -3, ..."""
    k = make_session(service, client, clock=clock, on_lost=on_lost)
    await sign_in(service, k)
    service.route("POST", "/auth/refresh", handler=Renewals(first=2))
    return k


def renewals(service):
    return len(service.calls("POST", "/auth/refresh"))


def bearer(req):
    return req.header_all("Authorization")


# --- ensure_access ---------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("remaining, empty_token, renewed", [
    (61, False, False),
    (60, False, True),
    (-5, False, True),
    (3000, True, True),  # an empty token is renewed whatever the expiry says
])
async def test_ensure_access_renews_when_60_seconds_or_less_remain(
        service, session, clock, remaining, empty_token, renewed):
    clock.now = EXPIRES_AT - remaining
    if empty_token:
        session.access_token = ""

    token = await session.ensure_access()

    assert token == ("access-2" if renewed else "access-1")
    assert renewals(service) == (1 if renewed else 0)
    if renewed:
        [req] = service.requests
        assert req.json() == {"refresh_token": "refresh-1"}
        assert session.expires_at == clock.now + 3600
        assert session.store.saved == {"base_url": service.url, "refresh_token": "refresh-2"}
    assert not session._lock.locked()


@pytest.mark.asyncio
async def test_ensure_access_without_refresh_token_sends_nothing(service, client, on_lost):
    k = make_session(service, client, on_lost=on_lost)
    with pytest.raises(AuthLost, match="Silakan masuk kembali."):
        await k.ensure_access()
    with pytest.raises(AuthLost):
        await k.request("GET", "/merchant/devices")
    assert service.requests == []
    assert k.store.calls == ["clear", "clear"] and on_lost.calls == 2
    assert not k._lock.locked()


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, error", [
    (Response(500, b"oops"), httpx.HTTPStatusError),
    (Response(drop=True), httpx.RemoteProtocolError),
    (Response(200, b"not json"), json.JSONDecodeError),
])
async def test_a_failed_renewal_propagates_and_keeps_the_session(service, session, clock, answer, error):
    service.route("POST", "/auth/refresh", responses=[answer])
    clock.now = EXPIRES_AT
    with pytest.raises(error):
        await session.request("GET", "/merchant/devices")
    assert service.calls("GET", "/merchant/devices") == []
    assert (session.access_token, session.refresh_token) == ("access-1", "refresh-1")
    assert not session._lock.locked()


@pytest.mark.asyncio
async def test_a_renewal_answered_401_loses_the_session(service, session, clock, on_lost):
    service.route("POST", "/auth/refresh", 401)
    clock.now = EXPIRES_AT
    with pytest.raises(AuthLost):
        await session.request("GET", "/merchant/devices")
    assert service.calls("GET", "/merchant/devices") == []
    assert (session.access_token, session.refresh_token, session.customer) == ("", "", {})
    assert session.store.calls == ["clear"] and on_lost.calls == 1


# --- request: what is sent ---------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("headers", [
    None,
    {"X-Trace": "t-1", "Accept": "application/json"},
    [("X-Trace", "t-1"), ("Accept", "application/json")],
    {"Authorization": "Basic c3RyYXk=", "X-Trace": "t-1"},
    {"authorization": "Basic c3RyYXk=", "X-Trace": "t-1"},
    {"X-Trace": "t-1", "AUTHORIZATION": "Basic c3RyYXk=", "Authorization": "Bearer stale"},
    [("aUtHoRiZaTiOn", "Bearer stale"), ("X-Trace", "t-1")],
    {b"authorization": b"Bearer stale", "X-Trace": "t-1"},
    httpx.Headers({"Authorization": "Bearer stale", "X-Trace": "t-1"}),
], ids=["none", "dict", "pairs", "exact", "lower", "two-cases", "mixed-pairs", "bytes", "httpx"])
async def test_request_sends_exactly_one_bearer_header_with_the_callers_headers(
        service, session, headers):
    service.route("GET", "/merchant/devices", json={"devices": []})
    before = copy.deepcopy(headers)

    kwargs = {} if headers is None else {"headers": headers}
    response = await session.request("GET", "/merchant/devices", **kwargs)

    assert response.status_code == 200 and response.json() == {"devices": []}
    [req] = service.requests
    assert req.target == "/merchant/devices"
    assert bearer(req) == ["Bearer access-1"]
    if headers is not None:
        assert req.header("X-Trace") == "t-1"
        assert headers == before  # the caller's object is left as it was


@pytest.mark.asyncio
@pytest.mark.parametrize("path, error", [
    ("@evil.example/steal", ValueError),
    (".evil.example/steal", ValueError),
    (":8443/steal", ValueError),
    ("merchant/devices", ValueError),
    ("", ValueError),
    ("https://evil.example/steal", ValueError),
    (b"/merchant/devices", TypeError),
])
async def test_a_path_that_does_not_begin_with_a_slash_is_refused_before_any_send(
        service, session, path, error):
    session.access_token = ""  # would otherwise cause a renewal first
    with pytest.raises(error):
        await session.request("GET", path)
    assert service.requests == []
    assert session.access_token == ""


@pytest.mark.asyncio
@pytest.mark.parametrize("status", [200, 204, 403, 404, 500])
async def test_statuses_other_than_401_are_returned_unchecked(service, session, status):
    service.route("POST", "/merchant/sync", status, body=b"answer")
    response = await session.request("POST", "/merchant/sync", json={"x": 1})
    assert response.status_code == status
    assert len(service.requests) == 1 and renewals(service) == 0


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, error", [
    (Response(drop=True), httpx.RemoteProtocolError),
    (Response(200, b"late", delay=1.0), httpx.ReadTimeout),
])
async def test_a_send_that_fails_on_the_network_is_not_retried(service, clock, answer, error):
    async with httpx.AsyncClient(timeout=0.3) as client:
        k = make_session(service, client, clock=clock)
        await sign_in(service, k)
        service.route("GET", "/merchant/devices", responses=[answer])
        with pytest.raises(error):
            await k.request("GET", "/merchant/devices")
    assert len(service.calls("GET", "/merchant/devices")) == 1
    assert k.access_token == "access-1"


# --- request: the 401 recovery -----------------------------------------------


@pytest.mark.asyncio
async def test_a_401_renews_once_and_sends_the_same_request_again(service, session):
    service.route("PUT", "/merchant/items", responses=[Response(401), Response(200, b"second")])

    response = await session.request(
        "PUT", "/merchant/items", params={"page": "2"}, json={"name": "Kopi"},
        headers={"X-Trace": "t-9"})

    assert response.status_code == 200 and response.text == "second"
    first, second = service.calls("PUT", "/merchant/items")
    assert renewals(service) == 1
    assert bearer(first) == ["Bearer access-1"] and bearer(second) == ["Bearer access-2"]
    for req in (first, second):
        assert (req.target, req.json(), req.header("X-Trace")) == \
            ("/merchant/items?page=2", {"name": "Kopi"}, "t-9")
    assert session.access_token == "access-2"
    assert not session._lock.locked()


@pytest.mark.asyncio
@pytest.mark.parametrize("refresh, sends, renewed", [
    (None, 2, 1),                                           # the second answer is 401 as well
    (Response(401), 1, 1),                                  # the renewal is refused
    (json_response(token_answer(2, access_token="")), 1, 1),  # the renewal brings no token
])
async def test_a_401_recovery_that_ends_in_a_lost_session(
        service, session, on_lost, refresh, sends, renewed):
    if refresh is not None:
        service.route("POST", "/auth/refresh", responses=[refresh])
    service.route("GET", "/merchant/devices", 401)

    with pytest.raises(AuthLost, match="Silakan masuk kembali."):
        await session.request("GET", "/merchant/devices")

    assert len(service.calls("GET", "/merchant/devices")) == sends
    assert renewals(service) == renewed
    assert (session.access_token, session.refresh_token, session.customer) == ("", "", {})
    assert session.store.calls[-1] == "clear" and on_lost.calls == 1
    assert not session._lock.locked()


# --- concurrency -------------------------------------------------------------


@pytest.mark.asyncio
async def test_requests_finding_the_token_stale_together_renew_once(service, session, clock):
    gate = Gate(json_response(token_answer(2)))
    service.route("POST", "/auth/refresh", handler=gate)
    service.route("GET", "/merchant/devices", 200)
    clock.now = EXPIRES_AT - 10

    tasks = [asyncio.create_task(session.request("GET", "/merchant/devices")) for _ in range(5)]
    await arrived(service, "POST", "/auth/refresh")
    gate.open()
    responses = await asyncio.gather(*tasks)

    assert [r.status_code for r in responses] == [200] * 5
    assert renewals(service) == 1
    assert [bearer(r) for r in service.calls("GET", "/merchant/devices")] == [["Bearer access-2"]] * 5


@pytest.mark.asyncio
async def test_simultaneous_401_answers_renew_once(service, session):
    first_answers = Gate(Response(401))

    def devices(req):
        if bearer(req) == ["Bearer access-1"]:
            return first_answers(req)
        return Response(200, b"ok")

    service.route("GET", "/merchant/devices", handler=devices)
    tasks = [asyncio.create_task(session.request("GET", "/merchant/devices")) for _ in range(3)]
    await arrived(service, "GET", "/merchant/devices", 3)  # all three sent with access-1
    first_answers.open()
    responses = await asyncio.gather(*tasks)

    assert [r.status_code for r in responses] == [200] * 3
    assert renewals(service) == 1
    sent = [bearer(r)[0] for r in service.calls("GET", "/merchant/devices")]
    assert sent == ["Bearer access-1"] * 3 + ["Bearer access-2"] * 3


@pytest.mark.asyncio
async def test_sends_run_without_the_lock(service, session):
    slow = Gate(Response(200, b"slow"))
    service.route("GET", "/slow", handler=slow)
    service.route("GET", "/fast", 200, body=b"fast")

    pending = asyncio.create_task(session.request("GET", "/slow"))
    await arrived(service, "GET", "/slow")
    assert not session._lock.locked()
    fast = await session.request("GET", "/fast")  # goes out while /slow is on its way
    assert fast.text == "fast" and not pending.done()
    slow.open()
    assert (await pending).text == "slow"


@pytest.mark.asyncio
@pytest.mark.parametrize("between, outcome", [
    ("logout", AuthLost),   # the token is gone: no renewal, no second send
    ("login", 200),         # a new token: sent again with it, no renewal
])
async def test_a_401_after_another_operation_changed_the_token(service, session, between, outcome):
    gate = Gate(Response(401))

    def devices(req):
        if bearer(req) == ["Bearer access-1"]:
            return gate(req)
        return Response(200, b"ok")

    service.route("GET", "/merchant/devices", handler=devices)
    service.route("POST", "/auth/logout", 204)
    service.route("POST", "/auth/login", json=token_answer(7))

    task = asyncio.create_task(session.request("GET", "/merchant/devices"))
    await arrived(service, "GET", "/merchant/devices")
    if between == "logout":
        await session.logout()
    else:
        await session.login("ani@toko.example", "sandi")
    gate.open()

    if outcome is AuthLost:
        with pytest.raises(AuthLost):
            await task
        assert len(service.calls("GET", "/merchant/devices")) == 1
    else:
        assert (await task).status_code == 200
        sent = [bearer(r)[0] for r in service.calls("GET", "/merchant/devices")]
        assert sent == ["Bearer access-1", "Bearer access-7"]
    assert renewals(service) == 0
    assert not session._lock.locked()


# --- HTTPS -------------------------------------------------------------------


@pytest.mark.asyncio
async def test_authorised_request_over_https(tls_service, test_ca):
    tls_service.route("POST", "/auth/login", json=token_answer(1))
    tls_service.route("POST", "/auth/refresh", handler=Renewals(first=2))
    tls_service.route("GET", "/merchant/devices", responses=[Response(401), Response(200, b"ok")])
    async with httpx.AsyncClient(verify=test_ca.client_context(), timeout=5) as client:
        k = make_session(tls_service, client, store=RecordingStore())
        await k.login("ani@toko.example", "sandi")
        response = await k.request("GET", "/merchant/devices")
    assert response.text == "ok"
    assert [bearer(r) for r in tls_service.calls("GET", "/merchant/devices")] == \
        [["Bearer access-1"], ["Bearer access-2"]]
