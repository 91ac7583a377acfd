"""Fixtures of the update-controller tests."""

from __future__ import annotations

import asyncio
import datetime as dt
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "rostrel"))

import pellard  # noqa: E402
import rostrel  # noqa: E402

WIB = dt.timezone(dt.timedelta(hours=7))


def info(**fields) -> "rostrel.UpdateInfo":
    return rostrel.UpdateInfo(**fields)


OFFER = dict(update_available=True, hot_update=True, latest_version="2.0.0",
             bundle_url="https://127.0.0.1:1/b.zip", size=1572864, notes="Perbaikan kecil.")


class ScriptedUpdater:
    """The parts of the update engine the controller uses, with scripted checks.

    `checks` are the records (or exceptions) that successive `check()` calls
    give; the last one repeats. `installs` likewise for `download_and_install`
    (a text is the installed version). Every call is logged in `log`.
    """

    def __init__(self, data_dir, checks=(), installs=("2.0.0",), *, version="1.0.0",
                 platform="linux", restart=False, last_error=None):
        self.data_dir = Path(data_dir)
        self.active_version = version
        self.platform = platform
        self.app_slug = "kasir"
        self._last_info = rostrel.UpdateInfo()
        self.last_error = None
        self.checks = list(checks)
        self.check_errors = last_error
        self.installs = list(installs)
        self.restart_result = restart
        self.log: list = []

    @staticmethod
    def _next(items):
        item = items.pop(0) if len(items) > 1 else items[0]
        if isinstance(item, BaseException):
            raise item
        return item

    def check(self):
        self.log.append("check")
        record = self._next(self.checks)
        self.last_error = self.check_errors
        self._last_info = record
        return record

    def download_and_install(self, progress_cb=None):
        self.log.append(("install", self._last_info.latest_version))
        if progress_cb is not None:
            progress_cb(50, 100)
            progress_cb(100, 100)
        return self._next(self.installs)

    def restart(self):
        self.log.append("restart")
        return self.restart_result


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


async def settle(h, tasks, timeout=10):
    """Waits for every started page task (also those started meanwhile)."""
    done = 0
    while done < len(tasks):
        fut = tasks[done]
        await asyncio.wait_for(asyncio.wrap_future(fut), timeout)
        done += 1
    await h.idle()


@pytest.fixture
def make(page_harness, tmp_path, clock):
    """A controller of the harness page over a scripted updater."""

    def build(**kw):
        updater = ScriptedUpdater(tmp_path / "data", **kw)
        return pellard._controller(page_harness.page, updater), updater

    return build


def dialog_buttons(dialog) -> list[tuple[str, str]]:
    """(control kind, text) of each action of a dialog."""
    return [(type(b).__name__, b.content) for b in dialog.actions]


def dialog_texts(h, dialog) -> list[str]:
    return h.texts(dialog.content)


# --- the real engine against the local HTTPS service -----------------------

CHECK_PATH = "/api/apps/kasir/update/"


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


def downloads(tls_service):
    return len(tls_service.calls("GET", "/b.zip"))
