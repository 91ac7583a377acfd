"""
Desktop notifications under user preferences: switches per category, quiet hours, duplicate suppression, delivery and a settings dialog.
"""



COMMON_CATEGORIES: dict[str, tuple[str, bool]] = ...

def data_directory(app_slug: object | None) -> object:
    """
    The folder of notify_prefs.json when the notifier's creator names none.
    """

def defaults(categories: object | None) -> object:
    """A new preferences record with every default."""

def valid_time(value: object | None) -> bool:
    """Whether value is a time text HH:MM (hour 00-23, minute 00-59)."""

def normalize(value: object | None, categories: object | None) -> dict:
    """A new, complete preferences record built from value."""

def in_quiet_hours(prefs: object | None, now: object | None) -> object:
    """Whether quiet hours are in force at now."""

def notification_decision(prefs: object | None, category: object | None, title: object | None, body: object | None, now: object | None, monotonic: float, history: object | None) -> object:
    """One of 'disabled', 'quiet', 'duplicate', 'send'."""

def read_json(path: object | None) -> object:
    """
    The parsed JSON value of a file, or an empty dict when it cannot be read or parsed.
    """

def write_json(path: object | None, value: object | None) -> None:
    """
    Replaces the file atomically by value as one line of JSON; raises OSError on failure.
    """

def fallback_notify(title: object | None, body: object | None, sound: object | None = ..., runner: object | None = ..., platform: object | None = ...) -> object:
    """
    Shows a notification with the operating system's command; true when it exited with status 0.
    """

class Notifier:
    """
    The notification gate of one page: decides, records and delivers notifications.
    """

    def __init__(self, app_slug: object | None, categories: object | None = ..., *, data_dir: object | None = ..., menubar: object | None = ..., page: object | None = ..., runner: object | None = ...) -> None: ...

    def save(self, prefs: object | None) -> None:
        """
        Normalizes prefs, writes notify_prefs.json and makes it the preferences in force.
        """

    def notify(self, category: object | None, title: object | None, body: object | None) -> bool:
        """
        Asks for a notification; true when it was accepted (with a page) or shown (without one).
        """

    def open_settings(self, _: object | None = ...) -> None:
        """Shows the notification settings dialog on the notifier's page."""

    @property
    def history(self) -> object:
        """
        The notifications accepted within the last 30 seconds: (category, title, body) to the monotonic reading.
        """

def attach_notifications(page: object | None, app_slug: object | None, categories: object | None = ..., *, data_dir: object | None = ...) -> object:
    """
    The page's notifier, created and stored in page._flet_notifier on first use.
    """

def settings_button(page: object | None) -> object:
    """
    A button that opens the page notifier's settings, or an invisible placeholder.
    """
