"""Helpers of the update-controller tests: scripted engine, records, waiting for page tasks."""

from __future__ import annotations

import asyncio
import datetime as dt
from pathlib import Path

import rostrel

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


async def settle(h, tasks, timeout=10):
    """Waits for every started page task (also those started meanwhile)."""
    done = 0
    while done < len(tasks):
        fut = tasks[done]
        await asyncio.wait_for(asyncio.wrap_future(fut), timeout)
        done += 1
    await h.idle()


def dialog_buttons(dialog) -> list[tuple[str, str]]:
    """(control kind, text) of each action of a dialog."""
    return [(type(b).__name__, b.content) for b in dialog.actions]


def dialog_texts(h, dialog) -> list[str]:
    return h.texts(dialog.content)


CHECK_PATH = "/api/apps/kasir/update/"


def downloads(tls_service):
    return len(tls_service.calls("GET", "/b.zip"))
