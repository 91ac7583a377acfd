"""Session state and sign-in: construction, login, restore, renewal, sign-out,
close, the lock and secrecy, against the real local service."""

from __future__ import annotations

import asyncio
import gc
import inspect
import json
import sys
import time

import httpx
import pytest

import kettrin
from harness.service import Response
from kettrin import AuthLost, Kettrin
from kettrin_support import (  # noqa: F401  (client is a fixture)
    EMAIL, PASSWORD, Clock, Gate, OnLost, RecordingStore, Renewals, arrived, client,
    json_response, make_session, sign_in, token_answer,
)

LOST = "Silakan masuk kembali."


def signed_in_state(k, n=0):
    """Puts `k` into a signed-in state by hand (the state of an earlier sign-in)."""
    k.access_token = f"access-{n}"
    k.refresh_token = f"refresh-{n}"
    k.expires_at = 5
    k.customer = {"customer_id": 7, "customer_name": "Lama"}
    k.remember = True
    k.persistence_failed = True


def state(k):
    return (k.access_token, k.refresh_token, k.expires_at, k.customer, k.remember, k.persistence_failed)


SIGNED_OUT = ("", "", 0, {}, False)


# --- construction ----------------------------------------------------------


@pytest.mark.asyncio
async def test_construction_sets_the_documented_attributes_and_touches_nothing():
    store = RecordingStore()
    k = Kettrin("https://api.example/v1//", store)
    try:
        assert list(vars(k)) == [
            "base_url", "store", "client", "clock", "on_lost", "access_token", "refresh_token",
            "expires_at", "remember", "customer", "_lock", "persistence_failed"]
        assert k.base_url == "https://api.example/v1"
        assert k.store is store and store.calls == []
        assert isinstance(k.client, httpx.AsyncClient)
        assert k.client.timeout == httpx.Timeout(15)
        assert k.clock is time.monotonic
        assert k.on_lost is None
        assert (k.access_token, k.refresh_token, k.remember, k.customer) == ("", "", False, {})
        assert k.expires_at == 0 and type(k.expires_at) is int
        assert isinstance(k._lock, asyncio.Lock) and not k._lock.locked()
        assert k.persistence_failed is False
        # Ordinary attributes: writable, and a second session has its own lock.
        k.clock = Clock(5)
        assert k.clock() == 5
        assert Kettrin("x", store, k.client)._lock is not k._lock
        for name in ("login", "restore", "_refresh", "ensure_access", "request", "logout", "close"):
            assert inspect.iscoroutinefunction(getattr(k, name)), name
    finally:
        await k.client.aclose()


@pytest.mark.asyncio
async def test_a_given_client_is_used_as_it_is(client):
    k = Kettrin("https://api.example", RecordingStore(), client)
    assert k.client is client


# --- login -----------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("suffix", ["", "/", "//"])
async def test_login_takes_the_answer_and_remembers_it(service, client, suffix):
    service.route("POST", "/auth/login", json=token_answer(1, expires_in=3600))
    k = make_session(service, client, clock=Clock(1000), suffix=suffix)
    k.persistence_failed = True

    assert await k.login(EMAIL, PASSWORD) is None

    [req] = service.requests
    assert req.target == "/auth/login"
    assert list(req.json().items()) == [("email", EMAIL), ("password", PASSWORD)]
    assert (k.access_token, k.refresh_token, k.expires_at) == ("access-1", "refresh-1", 4600)
    assert list(k.customer.items()) == [("customer_id", 42), ("customer_name", "Toko Maju")]
    assert (k.remember, k.persistence_failed) == (True, False)
    assert k.store.calls == ["clear", ("save", {"base_url": service.url, "refresh_token": "refresh-1"})]
    assert list(k.store.saved) == ["base_url", "refresh_token"]
    assert all(k.store.locked) and not k._lock.locked()


@pytest.mark.asyncio
async def test_login_without_remembering_saves_nothing(service, client):
    service.route("POST", "/auth/login", json=token_answer(1))
    k = make_session(service, client)
    await k.login(EMAIL, PASSWORD, remember=False)
    assert k.store.calls == ["clear"]
    assert (k.access_token, k.remember, k.persistence_failed) == ("access-1", False, False)


@pytest.mark.asyncio
@pytest.mark.parametrize("with_on_lost", [True, False])
async def test_login_answered_401_clears_everything_and_raises_auth_lost(service, client, with_on_lost):
    service.route("POST", "/auth/login", 401, json={"detail": "bad credentials"})
    on_lost = OnLost() if with_on_lost else None
    k = make_session(service, client, on_lost=on_lost)
    signed_in_state(k)

    with pytest.raises(AuthLost) as info:
        await k.login(EMAIL, "wrong")

    assert info.value.args == (LOST,)
    assert type(info.value).__bases__ == (Exception,)
    assert state(k)[:5] == SIGNED_OUT
    assert k.persistence_failed is True  # keeps its earlier value
    assert k.store.calls == ["clear"] and all(k.store.locked)
    assert on_lost is None or (on_lost.calls, on_lost.locked) == (1, [True])
    assert not k._lock.locked()


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, error", [
    (Response(429, b"slow down"), httpx.HTTPStatusError),
    (Response(500, b"oops"), httpx.HTTPStatusError),
    (Response(302, headers={"Location": "/elsewhere"}), httpx.HTTPStatusError),
    (Response(drop=True), httpx.RemoteProtocolError),
    (Response(200, b"{}", delay=1.0), httpx.ReadTimeout),
])
async def test_login_that_fails_before_the_answer_is_taken_changes_nothing(service, answer, error):
    service.route("POST", "/auth/login", responses=[answer])
    async with httpx.AsyncClient(timeout=0.3) as client:
        k = make_session(service, client)
        signed_in_state(k)
        before = state(k)
        with pytest.raises(error) as info:
            await k.login(EMAIL, PASSWORD)
    assert isinstance(info.value, httpx.HTTPError)
    assert state(k) == before
    assert k.store.calls == []
    assert not k._lock.locked()


@pytest.mark.asyncio
@pytest.mark.parametrize("method, path, operation", [
    ("POST", "/auth/login", lambda k: k.login(EMAIL, PASSWORD)),
    ("POST", "/auth/refresh", lambda k: k.ensure_access()),
    ("POST", "/auth/logout", lambda k: k.logout()),
    ("GET", "/api/x", lambda k: k.request("GET", "/api/x")),
], ids=["sign-in", "renewal", "sign-out", "request"])
async def test_an_answer_that_trickles_ends_at_the_exchange_deadline(
        tls_service, test_ca, monkeypatch, method, path, operation):
    # One byte every 50 ms, headers included, meets the client's 0.3 s per
    # read for ever: only the bound on the whole exchange ends it, as a
    # time-out of the client's own kind.
    monkeypatch.setattr(kettrin, "_EXCHANGE_DEADLINE", 0.6)
    tls_service.route(method, path, json=token_answer(1), trickle=0.05)
    async with httpx.AsyncClient(timeout=0.3, verify=test_ca.client_context()) as client:
        k = make_session(tls_service, client)
        signed_in_state(k)
        if method == "GET":
            k.expires_at = 10**6  # no renewal first
        with pytest.raises(httpx.ReadTimeout) as info:
            await asyncio.wait_for(operation(k), 10)
    assert str(info.value) == "no whole answer within 0.6 seconds"
    assert info.value.request.url == tls_service.url + path
    assert isinstance(info.value.__cause__, TimeoutError) and not k._lock.locked()


@pytest.mark.asyncio
@pytest.mark.parametrize("save_error, handled", [
    (OSError(28, "No space left on device"), True),
    (PermissionError(13, "Permission denied"), True),
    (RuntimeError("vault broken"), False),
    (ValueError("bad record"), False),
])
async def test_a_failing_save(service, client, save_error, handled):
    service.route("POST", "/auth/login", json=token_answer(1))
    k = make_session(service, client, store=RecordingStore(save_error=save_error))
    saved = ("save", {"base_url": service.url, "refresh_token": "refresh-1"})

    if handled:
        await k.login(EMAIL, PASSWORD)
        assert k.store.calls == ["clear", saved, "clear"]
        assert (k.remember, k.persistence_failed) == (False, True)
    else:
        with pytest.raises(type(save_error)) as info:
            await k.login(EMAIL, PASSWORD)
        assert info.value is save_error
        assert k.store.calls == ["clear", saved]
        assert (k.remember, k.persistence_failed) == (True, False)
    # Either way the tokens and the customer are taken.
    assert (k.access_token, k.refresh_token, k.customer["customer_name"]) == \
        ("access-1", "refresh-1", "Toko Maju")
    assert not k._lock.locked()


@pytest.mark.asyncio
async def test_the_next_login_resets_persistence_failed(service, client):
    service.route("POST", "/auth/login", json=token_answer(1))
    k = make_session(service, client, store=RecordingStore(save_error=OSError(5, "I/O error")))
    await k.login(EMAIL, PASSWORD)
    assert k.persistence_failed is True
    k.store.save_error = None
    await k.login(EMAIL, PASSWORD)
    assert (k.remember, k.persistence_failed) == (True, False)
    assert k.store.saved == {"base_url": service.url, "refresh_token": "refresh-1"}


OLD = ("access-0", "refresh-0", 5, {"customer_id": 7, "customer_name": "Lama"})
NEW = ("access-1", "refresh-1", 4600, {"customer_id": 42, "customer_name": "Toko Maju"})


@pytest.mark.asyncio
@pytest.mark.parametrize("body, error, taken", [
    # The steps before the missing key stay done.
    (token_answer(1, customer_name=None), KeyError, NEW[:3] + OLD[3:]),
    (token_answer(1, customer_id=None), KeyError, NEW[:3] + OLD[3:]),
    (token_answer(1, expires_in=None), KeyError, NEW[:2] + OLD[2:]),
    # Both tokens are looked up before either is set.
    (token_answer(1, refresh_token=None), KeyError, OLD),
    (token_answer(1, access_token=None), KeyError, OLD),
    ("<html>maintenance</html>", json.JSONDecodeError, OLD),
    # Nested too deep for the parser: unparsable too, not a RecursionError.
    ("[" * 100_000 + "]" * 100_000, ValueError, OLD),
])
async def test_a_malformed_token_answer(service, client, body, error, taken):
    if isinstance(body, str):
        service.route("POST", "/auth/login", body=body)
    else:
        service.route("POST", "/auth/login", json=body)
    k = make_session(service, client, clock=Clock(1000))
    signed_in_state(k)

    with pytest.raises(error):
        await k.login(EMAIL, PASSWORD, remember=True)

    assert (k.access_token, k.refresh_token, k.expires_at, k.customer) == taken
    # After the status check the store is cleared and the flags set; nothing is saved.
    assert k.store.calls == ["clear"]
    assert (k.remember, k.persistence_failed) == (True, False)
    assert not k._lock.locked()


@pytest.mark.asyncio
@pytest.mark.parametrize("operation, status, store_kw, on_lost_error, error", [
    # Inside the lost session, a failing clear or on_lost replaces AuthLost ...
    ("login", 401, {"clear_error": OSError(5, "I/O error")}, None, OSError),
    ("login", 401, {}, RuntimeError("shell gone"), RuntimeError),
    # ... and restore does not turn it into false.
    ("restore", 401, {"clear_error": OSError(5, "I/O error")}, None, OSError),
    ("restore", 401, {}, RuntimeError("shell gone"), RuntimeError),
    # Only save has its OSError handled: those of load and clear propagate.
    ("restore", 200, {"load_error": OSError(13, "Permission denied")}, None, OSError),
    ("login", 200, {"clear_error": OSError(13, "Permission denied")}, None, OSError),
], ids=["login-clear", "login-on-lost", "restore-clear", "restore-on-lost", "restore-load",
        "login-first-clear"])
async def test_failures_of_the_store_and_on_lost_propagate(
        service, client, operation, status, store_kw, on_lost_error, error):
    service.route("POST", "/auth/login", status, json=token_answer(1))
    service.route("POST", "/auth/refresh", status, json=token_answer(1))
    store = RecordingStore(loaded={"base_url": service.url, "refresh_token": "refresh-r"}, **store_kw)
    k = make_session(service, client, store=store, on_lost=OnLost(on_lost_error))

    with pytest.raises(error) as info:
        if operation == "login":
            await k.login(EMAIL, PASSWORD)
        else:
            await k.restore()

    assert not isinstance(info.value, AuthLost)
    assert k.access_token == ""  # no token answer was taken
    assert "save" not in [c[0] if isinstance(c, tuple) else c for c in store.calls]
    assert not k._lock.locked()


# --- restore ---------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("loaded", [None, {}])
async def test_restore_with_nothing_stored(service, client, loaded):
    k = make_session(service, client, store=RecordingStore(loaded=loaded))
    assert await k.restore() is False
    assert k.store.calls == ["load"]
    assert service.requests == []


@pytest.mark.asyncio
@pytest.mark.parametrize("record", [
    lambda url: {"base_url": url + "/", "refresh_token": "refresh-r"},
    lambda url: {"base_url": "https://other.example", "refresh_token": "refresh-r"},
    lambda url: {"refresh_token": "refresh-r"},
    lambda url: {"base_url": url},
    lambda url: {"base_url": url, "refresh_token": ""},
    lambda url: {"base_url": url, "refresh_token": None},
], ids=["trailing-slash", "other-base", "no-base", "no-token", "empty-token", "none-token"])
async def test_restore_forgets_an_unusable_record(service, client, record):
    k = make_session(service, client, store=RecordingStore(loaded=record(service.url)))
    assert await k.restore() is False
    assert k.store.calls == ["load", "clear"]
    assert service.requests == []
    assert state(k)[:5] == SIGNED_OUT


@pytest.mark.asyncio
async def test_restore_renews_the_remembered_token(service, client):
    service.route("POST", "/auth/refresh", handler=Renewals(first=2))
    store = RecordingStore(loaded={"base_url": service.url, "refresh_token": "refresh-remembered"})
    k = make_session(service, client, store=store, clock=Clock(100))

    assert await k.restore() is True

    [req] = service.requests
    assert (req.target, req.json()) == ("/auth/refresh", {"refresh_token": "refresh-remembered"})
    assert (k.access_token, k.refresh_token, k.expires_at, k.remember) == \
        ("access-2", "refresh-2", 3700, True)
    assert store.calls == ["load", ("save", {"base_url": service.url, "refresh_token": "refresh-2"})]
    assert all(store.locked) and not k._lock.locked()


@pytest.mark.asyncio
@pytest.mark.parametrize("save_error", [None, OSError(28, "No space left on device")])
async def test_restore_keeps_persistence_failed_unless_its_save_fails(service, client, save_error):
    service.route("POST", "/auth/refresh", handler=Renewals(first=2))
    store = RecordingStore(loaded={"base_url": service.url, "refresh_token": "refresh-r"},
                           save_error=save_error)
    k = make_session(service, client, store=store)
    k.persistence_failed = save_error is None  # only login resets it

    assert await k.restore() is True

    saved = ("save", {"base_url": service.url, "refresh_token": "refresh-2"})
    if save_error is None:
        assert store.calls == ["load", saved]
        assert (k.remember, k.persistence_failed) == (True, True)
    else:
        assert store.calls == ["load", saved, "clear"]
        assert (k.remember, k.persistence_failed) == (False, True)
    assert k.access_token == "access-2"


@pytest.mark.asyncio
async def test_restore_answered_401_is_false_and_signs_out(service, client):
    service.route("POST", "/auth/refresh", 401)
    on_lost = OnLost()
    store = RecordingStore(loaded={"base_url": service.url, "refresh_token": "refresh-r"})
    k = make_session(service, client, store=store, on_lost=on_lost)

    assert await k.restore() is False

    assert state(k)[:5] == SIGNED_OUT
    assert store.calls == ["load", "clear"]
    assert on_lost.calls == 1
    assert not k._lock.locked()


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, error", [
    (Response(drop=True), httpx.RemoteProtocolError),
    (Response(503, b"busy"), httpx.HTTPStatusError),
])
async def test_restore_failure_propagates_with_the_remembered_token(service, client, answer, error):
    service.route("POST", "/auth/refresh", responses=[answer])
    store = RecordingStore(loaded={"base_url": service.url, "refresh_token": "refresh-r"})
    k = make_session(service, client, store=store)

    with pytest.raises(error):
        await k.restore()

    assert (k.refresh_token, k.remember, k.access_token) == ("refresh-r", True, "")
    assert store.calls == ["load"]
    assert not k._lock.locked()


@pytest.mark.asyncio
async def test_refresh_without_a_refresh_token_sends_nothing(service, client):
    on_lost = OnLost()
    k = make_session(service, client, on_lost=on_lost)
    async with k._lock:
        with pytest.raises(AuthLost, match=LOST):
            await k._refresh()
    assert service.requests == []
    assert k.store.calls == ["clear"] and on_lost.calls == 1


# --- logout ----------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("answer", [Response(204), Response(401)])
async def test_logout_sends_the_refresh_token_and_signs_out(service, client, answer):
    on_lost = OnLost()
    k = make_session(service, client, on_lost=on_lost)
    await sign_in(service, k)
    service.route("POST", "/auth/logout", responses=[answer])

    assert await k.logout() is None

    [req] = service.requests
    assert (req.target, req.json()) == ("/auth/logout", {"refresh_token": "refresh-1"})
    assert state(k) == SIGNED_OUT + (False,)
    assert k.store.calls == ["clear"] and all(k.store.locked)
    assert on_lost.calls == 0


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, error", [
    (Response(500, b"oops"), httpx.HTTPStatusError),
    (Response(drop=True), httpx.RemoteProtocolError),
])
async def test_logout_failure_propagates_after_signing_out(service, client, answer, error):
    k = make_session(service, client)
    await sign_in(service, k)
    k.persistence_failed = True
    service.route("POST", "/auth/logout", responses=[answer])

    with pytest.raises(error):
        await k.logout()

    assert state(k) == SIGNED_OUT + (True,)  # persistence_failed is left alone
    assert k.store.calls == ["clear"]
    assert not k._lock.locked()


@pytest.mark.asyncio
async def test_logout_without_refresh_token_only_clears(service, client):
    k = make_session(service, client)
    k.access_token = "access-stray"
    await k.logout()
    assert service.requests == []
    assert state(k)[:5] == SIGNED_OUT
    assert k.store.calls == ["clear"]


@pytest.mark.asyncio
async def test_two_logouts_at_once_send_one_request(service, client):
    k = make_session(service, client)
    await sign_in(service, k)
    service.route("POST", "/auth/logout", 204)
    await asyncio.gather(k.logout(), k.logout())
    assert len(service.calls("POST", "/auth/logout")) == 1
    assert k.store.calls == ["clear", "clear"]


# --- close -----------------------------------------------------------------


@pytest.mark.asyncio
async def test_close_closes_the_callers_client_and_keeps_the_tokens(service):
    client = httpx.AsyncClient()
    k = make_session(service, client)
    await sign_in(service, k)
    assert await k.close() is None
    assert client.is_closed
    assert (k.access_token, k.refresh_token) == ("access-1", "refresh-1")


# --- the lock ----------------------------------------------------------------


@pytest.mark.asyncio
async def test_login_holds_the_lock_across_the_exchange_and_a_cancellation_releases_it(service, client):
    # The cancelled request's connection is gone: the held answer is a drop.
    gate = Gate(Response(drop=True))
    service.route("POST", "/auth/login", handler=gate)
    k = make_session(service, client)

    task = asyncio.create_task(k.login(EMAIL, PASSWORD))
    await arrived(service, "POST", "/auth/login")
    assert k._lock.locked()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not k._lock.locked()
    assert state(k)[:5] == SIGNED_OUT

    gate.open()
    service.route("POST", "/auth/login", json=token_answer(1))
    await k.login(EMAIL, PASSWORD)
    assert k.access_token == "access-1" and not k._lock.locked()


@pytest.mark.asyncio
async def test_a_cancelled_logout_still_signs_out(service, client):
    k = make_session(service, client)
    await sign_in(service, k)
    gate = Gate(Response(drop=True))
    service.route("POST", "/auth/logout", handler=gate)

    task = asyncio.create_task(k.logout())
    await arrived(service, "POST", "/auth/logout")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    gate.open()
    assert state(k)[:5] == SIGNED_OUT
    assert k.store.calls == ["clear"]
    assert not k._lock.locked()


@pytest.mark.asyncio
async def test_a_sign_in_waits_for_a_running_sign_out(service, client):
    k = make_session(service, client)
    await sign_in(service, k)
    gate = Gate(Response(204))
    service.route("POST", "/auth/logout", handler=gate)
    service.route("POST", "/auth/login", json=token_answer(2))

    out = asyncio.create_task(k.logout())
    await arrived(service, "POST", "/auth/logout")
    login = asyncio.create_task(k.login(EMAIL, PASSWORD))
    await asyncio.sleep(0.05)
    assert service.calls("POST", "/auth/login") == []  # queued behind the lock
    gate.open()
    await asyncio.gather(out, login)
    assert k.access_token == "access-2"
    assert [r.path for r in service.requests] == ["/auth/logout", "/auth/login"]


# --- secrets -----------------------------------------------------------------


@pytest.mark.asyncio
async def test_no_secret_in_reprs_or_error_texts(service, client):
    k = make_session(service, client)
    seen = []

    service.route("POST", "/auth/login", 401)
    with pytest.raises(AuthLost) as lost:
        await k.login(EMAIL, PASSWORD)
    seen.append(lost.value)
    service.route("POST", "/auth/login", 500, body=b"internal")
    with pytest.raises(httpx.HTTPStatusError) as status:
        await k.login(EMAIL, PASSWORD)
    seen.append(status.value)
    service.route("POST", "/auth/login", json=token_answer(1, customer_name=None))
    with pytest.raises(KeyError) as missing:
        await k.login(EMAIL, PASSWORD)
    seen.append(missing.value)
    with pytest.raises(ValueError) as path:
        await k.request("GET", "@evil.example/x")
    seen.append(path.value)

    secrets = [PASSWORD, "access-1", "refresh-1"]
    texts = [repr(k), str(k)] + [t for e in seen for t in (str(e), repr(e))]
    assert k.access_token == "access-1"  # the secrets are held ...
    for text in texts:                   # ... and shown nowhere
        for secret in secrets:
            assert secret not in text, text


@pytest.mark.asyncio
@pytest.mark.parametrize("status", [200, 401])
async def test_the_password_is_not_kept(service, client, status):
    service.route("POST", "/auth/login", status, json=token_answer(1))
    k = make_session(service, client)
    password = "".join(["kata-", "sandi-", str(status)])  # an object of its own
    refs = sys.getrefcount(password)
    try:
        await k.login(EMAIL, password)
    except AuthLost:
        pass
    gc.collect()
    assert sys.getrefcount(password) == refs
    assert password not in vars(k).values()


# --- HTTPS -------------------------------------------------------------------


@pytest.mark.asyncio
async def test_login_over_https_with_the_session_own_client(tls_service, trust_test_ca, monkeypatch):
    # httpx prefers these variables to certifi's bundle; the desktop has neither.
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    tls_service.route("POST", "/auth/login", json=token_answer(1))
    tls_service.route("POST", "/auth/logout", 204)
    k = Kettrin(tls_service.url + "/", RecordingStore())  # its own client trusts certifi's bundle
    try:
        await k.login(EMAIL, PASSWORD, remember=False)
        assert k.customer == {"customer_id": 42, "customer_name": "Toko Maju"}
        await k.logout()
        assert [r.path for r in tls_service.requests] == ["/auth/login", "/auth/logout"]
    finally:
        await k.close()
    assert k.client.is_closed
