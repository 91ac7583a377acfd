"""Shared pieces of the session tests: a recording token store, a settable
clock, token answers and gated service routes."""

from __future__ import annotations

import asyncio
import threading

import httpx
import pytest_asyncio

from harness.service import Response
import kettrin

EMAIL = "ani@toko.example"
PASSWORD = "sandi-Rahasia-7731"


class RecordingStore:
    """Token store double: records each call and whether the session's lock
    was held at that moment."""

    def __init__(self, loaded=None, save_error=None, load_error=None, clear_error=None):
        self.loaded = loaded
        self.save_error = save_error
        self.load_error = load_error
        self.clear_error = clear_error
        self.saved = None
        self.calls = []
        self.locked = []
        self.session = None

    def _note(self, call):
        self.calls.append(call)
        if self.session is not None:
            self.locked.append(self.session._lock.locked())

    def save(self, mapping):
        self._note(("save", dict(mapping)))
        if self.save_error is not None:
            raise self.save_error
        self.saved = mapping

    def load(self):
        self._note("load")
        if self.load_error is not None:
            raise self.load_error
        return self.loaded

    def clear(self):
        self._note("clear")
        if self.clear_error is not None:
            raise self.clear_error
        self.saved = None


class Clock:
    def __init__(self, now=1000):
        self.now = now

    def __call__(self):
        return self.now


class OnLost:
    """Counts its calls and notes whether the session's lock was held; raises
    `error` when one is given."""

    def __init__(self, error=None):
        self.calls = 0
        self.error = error
        self.session = None
        self.locked = []

    def __call__(self):
        self.calls += 1
        if self.session is not None:
            self.locked.append(self.session._lock.locked())
        if self.error is not None:
            raise self.error


def token_answer(n=1, **changes):
    """The n-th token answer of the service; a change of None drops the key."""
    body = {
        "access_token": f"access-{n}",
        "refresh_token": f"refresh-{n}",
        "expires_in": 3600,
        "customer_id": 42,
        "customer_name": "Toko Maju",
        "token_type": "bearer",
    }
    body.update(changes)
    return {k: v for k, v in body.items() if v is not None}


def json_response(body, status=200, **options):
    import json

    return Response(status, json.dumps(body).encode(), {"Content-Type": "application/json"}, **options)


class Renewals:
    """Handler of /auth/refresh: each call answers the next token answer
    (access-2, access-3, ...)."""

    def __init__(self, first=2, **changes):
        self.next = first
        self.changes = changes
        self._lock = threading.Lock()

    def __call__(self, req):
        with self._lock:
            n = self.next
            self.next += 1
        return json_response(token_answer(n, **self.changes))


class Gate:
    """Handler that holds its answer until the test opens the gate."""

    def __init__(self, response: Response):
        self.response = response
        self.opened = threading.Event()

    def open(self):
        self.opened.set()

    def __call__(self, req):
        self.opened.wait(10)
        return self.response


async def arrived(service, method, path, count=1):
    """Waits until the service has received `count` requests of the route."""
    while len(service.calls(method, path)) < count:
        await asyncio.sleep(0.005)


def make_session(service, client, *, store=None, clock=None, on_lost=None, suffix=""):
    store = store if store is not None else RecordingStore()
    k = kettrin.Kettrin(service.url + suffix, store, client, clock=clock or Clock(), on_lost=on_lost)
    store.session = k
    if isinstance(on_lost, OnLost):
        on_lost.session = k
    return k


async def sign_in(service, k, n=1, remember=True):
    """Signs `k` in with the n-th token answer and forgets the requests so far."""
    service.route("POST", "/auth/login", json=token_answer(n))
    await k.login(EMAIL, PASSWORD, remember=remember)
    service.requests.clear()
    k.store.calls.clear()
    k.store.locked.clear()


@pytest_asyncio.fixture
async def client():
    async with httpx.AsyncClient(timeout=5) as c:
        yield c
