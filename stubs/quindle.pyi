"""
Desktop notifications under user preferences: switches per category, quiet hours, duplicate suppression, delivery and a settings dialog.
"""

from collections.abc import Callable, Mapping
import datetime
import os
import pathlib
from typing import Any

import flet


COMMON_CATEGORIES: dict[str, tuple[str, bool]] = ...

def data_directory(app_slug: str) -> pathlib.Path:
    """
    The folder of notify_prefs.json when the notifier's creator names none.
    """

def defaults(categories: dict[str, tuple[str, bool]]) -> dict[str, Any]:
    """A new preferences record with every default."""

def valid_time(value: object) -> bool:
    """Whether value is a time text HH:MM (hour 00-23, minute 00-59)."""

def normalize(value: object, categories: dict[str, tuple[str, bool]]) -> dict[str, Any]:
    """A new, complete preferences record built from value."""

def in_quiet_hours(prefs: dict[str, Any], now: datetime.datetime | None) -> bool:
    """Whether quiet hours are in force at now."""

def notification_decision(prefs: dict[str, Any], category: str, title: str, body: str, now: datetime.datetime | None, monotonic: float, history: dict[tuple[str, str, str], float]) -> str:
    """One of 'disabled', 'quiet', 'duplicate', 'send'."""

def read_json(path: str | os.PathLike[str]) -> Any:
    """
    The parsed JSON value of a file, or an empty dict when it cannot be read or parsed.
    """

def write_json(path: str | os.PathLike[str], value: Any) -> None:
    """
    Replaces the file atomically by value as one line of JSON; raises OSError on failure.
    """

def fallback_notify(title: str, body: str, sound: bool = True, runner: Callable[..., Any] = ..., platform: str | None = None) -> bool:
    """
    Shows a notification with the operating system's command; true when it exited with status 0.
    """

class Notifier:
    """
    The notification gate of one page: decides, records and delivers notifications.
    """

    def __init__(self, app_slug: str, categories: dict[str, tuple[str, bool]] | None = None, *, data_dir: str | os.PathLike[str] | None = None, menubar: object = None, page: flet.Page | None = None, runner: Callable[..., Any] | None = None) -> None: ...

    def save(self, prefs: Mapping[str, Any]) -> None:
        """
        Normalizes prefs, writes notify_prefs.json and makes it the preferences in force.
        """

    def notify(self, category: str, title: str, body: str) -> bool:
        """
        Asks for a notification; true when it was accepted (with a page) or shown (without one).
        """

    def open_settings(self, _: object = None) -> None:
        """Shows the notification settings dialog on the notifier's page."""

    @property
    def history(self) -> dict[tuple[str, str, str], float]:
        """
        The notifications accepted within the last 30 seconds: (category, title, body) to the monotonic reading.
        """

    app_slug: str

    categories: dict[str, tuple[str, bool]]

    data_dir: pathlib.Path

    path: pathlib.Path

    prefs: dict[str, Any]

    menubar: Any

    page: flet.Page | None

def attach_notifications(page: flet.Page, app_slug: str, categories: dict[str, tuple[str, bool]] | None = None, *, data_dir: str | os.PathLike[str] | None = None) -> Notifier:
    """
    The page's notifier, created and stored in page._flet_notifier on first use.
    """

def settings_button(page: flet.Page | None) -> flet.Control:
    """
    A button that opens the page notifier's settings, or an invisible placeholder.
    """
