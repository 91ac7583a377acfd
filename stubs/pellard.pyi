"""
The update controller of each page: deferral policy, offer, progress, ready and forced-update screens, the check loop and the relaunch.
"""

from collections.abc import Callable, Mapping
import datetime
import os
from typing import Any

import flet
import rostrel


def tonight(now: datetime.datetime) -> datetime.datetime | None:
    """
    20:00 of now's day (now's offset) while that is still ahead, else None.
    """

def postpone(version: str | None, choice: str | None, now: datetime.datetime) -> dict[str, Any]:
    """
    A new deferral record {version, choice, until}, or {} when the choice cannot be honoured.
    """

def decision(info: rostrel.UpdateInfo, prefs: Mapping[str, Any], now: datetime.datetime, *, manual: bool = False, running: bool = False) -> str:
    """
    What to do about a check result: 'force', 'none', 'offer', 'wait' or 'install'.
    """

def load_prefs(data_dir: str | os.PathLike[str]) -> dict[str, Any]:
    """The deferral record of update_prefs.json in data_dir, or {}."""

def save_prefs(data_dir: str | os.PathLike[str], prefs: Mapping[str, Any]) -> None:
    """
    Replaces update_prefs.json in data_dir by prefs (atomic; raises on failure).
    """

CHECK_SECONDS: int = ...

POLL_SECONDS: int = ...

CHROME: tuple[str, ...] = ...

def restart_app(updater: rostrel.Updater) -> bool:
    """
    Relaunches the application: the packaged executable directly on windows and linux, else through updater.restart() (whose result is returned).
    """

def blocked(page: flet.Page | None) -> bool:
    """Whether the page shows the forced-update screen."""

def attach(page: flet.Page, updater: rostrel.Updater, on_ready: Callable[[], object] | None) -> None:
    """
    Starts the page's update check, hand-over to on_ready and poll loop (once per controller).
    """

def version_panel(page: flet.Page, updater: rostrel.Updater | None) -> flet.Control:
    """
    The version row: running version, "Cek update", update badge and notification settings.
    """

def check_now(page: flet.Page, updater: rostrel.Updater) -> None:
    """Starts the user's update check as a page task."""
