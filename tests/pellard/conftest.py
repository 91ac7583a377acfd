"""Fixtures of the update-controller tests."""

from __future__ import annotations

import datetime as dt
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "rostrel"))

import pellard  # noqa: E402
from pellard_support import CHECK_PATH, WIB, ScriptedUpdater  # noqa: E402


@pytest.fixture
def clock(monkeypatch):
    """Sets pellard's local clock: `clock(hour, minute, ...)` on 2026-03-05 at +07:00."""

    def set_time(hour, minute=0, second=0, microsecond=0, day=5):
        now = dt.datetime(2026, 3, day, hour, minute, second, microsecond, tzinfo=WIB)
        monkeypatch.setattr(pellard, "_now", lambda: now)
        return now

    set_time(10)
    return set_time


@pytest.fixture
def tasks(page_harness, monkeypatch):
    """The futures of every task started with the page's run_task."""
    started = []
    real = page_harness.page.run_task

    def run_task(handler, *args, **kwargs):
        fut = real(handler, *args, **kwargs)
        started.append(fut)
        return fut

    monkeypatch.setattr(page_harness.page, "run_task", run_task)
    return started


@pytest.fixture
def make(page_harness, tmp_path, clock):
    """A controller of the harness page over a scripted updater."""

    def build(**kw):
        updater = ScriptedUpdater(tmp_path / "data", **kw)
        return pellard._controller(page_harness.page, updater), updater

    return build


# --- the real engine against the local HTTPS service -----------------------


@pytest.fixture
def engine(tmp_path, tls_service, trust_test_ca):
    """A real Updater of the local HTTPS service, and `publish` to offer a signed bundle."""
    from rostrel_bundles import bundle, make_updater, new_keys

    keys = new_keys()
    updater = make_updater(tmp_path / "engine", keys, api_base=tls_service.url)

    def publish(version="2.0.0", *, archive=None, force=False, signature=None, installer_url=None,
                size=True, **route):
        archive = bundle(version) if archive is None else archive
        digest, sig = keys.sign(archive)
        tls_service.route("GET", "/b.zip", body=archive, **route)
        latest = {"version": version, "notes": "Perbaikan kecil.", "bundle_url": tls_service.url + "/b.zip",
                  "sha256": digest, "signature": signature or sig}
        if size:
            latest["size"] = len(archive)
        answer = {"update_available": True, "hot_update": True, "latest": latest}
        if force:
            answer["min_version"] = version
        if installer_url:
            answer["installer_url"] = installer_url
        tls_service.route("GET", CHECK_PATH, json=answer)
        return updater.check()

    updater.publish = publish
    return updater
