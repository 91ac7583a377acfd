"""Fixtures of the application shell tests: the real session against the
local HTTPS service, a real token store in a temporary data folder, and the
page tasks."""

from __future__ import annotations

import asyncio
import contextlib
import itertools
import sys
import uuid
from pathlib import Path

import pytest
import pytest_asyncio

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sarnow"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "kettrin"))

import app
import rostrel
from sarnow_signing import Signer
import gorvald
import kettrin
import src.brevard as brevard

_names = itertools.count()


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    """The token store's data folder and its own credential-store service."""
    folder = tmp_path / "data"
    monkeypatch.setenv("LUMA_DATA_DIR", str(folder))
    monkeypatch.setenv("LUMA_VAULT_SERVICE", f"lumaroo-test-{uuid.uuid4().hex}")
    return folder


@pytest.fixture
def api(tls_service, trust_test_ca, data_dir, monkeypatch):
    """The local HTTPS service as the production API base."""
    # httpx prefers these variables to certifi's bundle; the desktop has neither.
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    monkeypatch.setattr(brevard, "PROD_API_BASE", tls_service.url)
    monkeypatch.setattr(brevard, "_endpoint", None)
    monkeypatch.setattr(app, "PROD_API_BASE", tls_service.url)
    return tls_service


@pytest_asyncio.fixture
async def sessions(monkeypatch):
    """Every `Kettrin` that `main` makes (the real class); their clients are
    closed at the end."""
    made = []
    real = kettrin.Kettrin

    def make(*args, **kwargs):
        k = real(*args, **kwargs)
        made.append(k)
        return k

    monkeypatch.setattr(app, "Kettrin", make)
    yield made
    for k in made:
        with contextlib.suppress(Exception):
            await k.client.aclose()


class Tasks(list):
    """Futures of the page's tasks, in start order. Tasks that the control
    screens start (the configuration watcher) are recorded in `held` and
    never run: they would ask the production configuration host."""

    def __init__(self):
        super().__init__()
        self.held = []
        self.in_control_screens = False


@pytest.fixture
def tasks(page_harness, monkeypatch):
    started = Tasks()
    page = page_harness.page
    real_run_task = page.run_task

    def run_task(handler, *args, **kwargs):
        if started.in_control_screens:
            coro = handler(*args, **kwargs)
            started.held.append(coro)
            coro.close()
            return None
        fut = real_run_task(handler, *args, **kwargs)
        started.append(fut)
        return fut

    monkeypatch.setattr(page, "run_task", run_task)

    class ControlScreens:
        """`gorvald` as `app` sees it: the real module, with the tasks its
        `start` launches held back."""

        def __getattr__(self, name):
            return getattr(gorvald, name)

        @staticmethod
        def start(*args, **kwargs):
            started.in_control_screens = True
            try:
                return gorvald.start(*args, **kwargs)
            finally:
                started.in_control_screens = False

    monkeypatch.setattr(app, "gorvald", ControlScreens())
    return started


@pytest.fixture
def signer():
    """The key of the signed configuration and the update bundles."""
    return Signer()


@pytest.fixture
def updater(tmp_path, signer, monkeypatch):
    """The real update engine, on a data folder of its own; its service is never asked."""
    monkeypatch.setattr(app, "UPDATE_PUBLIC_KEY", signer.public_b64)
    monkeypatch.setattr(app, "APP_SLUG", "kasir")
    folder = tmp_path / "engine"
    folder.mkdir()
    return rostrel.Updater("kasir", "1.0.0", 1, signer.public_b64, platform="windows",
                           api_base="https://127.0.0.1:9", data_dir=folder)


@pytest.fixture
def attests(monkeypatch):
    """Every `Attest` that `main` derives from the update engine (the real class)."""
    import tembrel

    made = []

    class Signer:
        @staticmethod
        def from_updater(updater):
            a = tembrel.Attest.from_updater(updater)
            made.append(a)
            return a

    class Module:
        Attest = Signer

        def __getattr__(self, name):
            return getattr(tembrel, name)

    monkeypatch.setattr(app, "tembrel", Module())
    return made


@pytest.fixture(autouse=True)
def only_this_machine(monkeypatch):
    """Name resolution answers only for this machine: a test that would
    reach any other host (a production default above all) fails at once."""
    import socket

    real = socket.getaddrinfo
    asked = []

    def getaddrinfo(host, *args, **kwargs):
        name = host.decode() if isinstance(host, bytes) else host
        if name not in ("127.0.0.1", "localhost", "::1", None):
            asked.append(name)
            raise OSError(f"test reached outside host {name!r}")
        return real(host, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    yield
    assert asked == [], f"outside hosts asked for: {asked}"
