"""
The update controller of each page: deferral policy, offer, progress, ready and forced-update screens, the check loop and the relaunch.
"""



def tonight(now: object) -> object:
    """
    20:00 of now's day (now's offset) while that is still ahead, else None.
    """

def postpone(version: object | None, choice: object | None, now: object) -> dict:
    """
    A new deferral record {version, choice, until}, or {} when the choice cannot be honoured.
    """

def decision(info: object | None, prefs: object | None, now: object | None, *, manual: bool = ..., running: bool = ...) -> str:
    """
    What to do about a check result: 'force', 'none', 'offer', 'wait' or 'install'.
    """

def load_prefs(data_dir: object | None) -> object:
    """The deferral record of update_prefs.json in data_dir, or {}."""

def save_prefs(data_dir: object | None, prefs: object | None) -> None:
    """
    Replaces update_prefs.json in data_dir by prefs (atomic; raises on failure).
    """

CHECK_SECONDS: int = ...

POLL_SECONDS: int = ...

CHROME: tuple[str, ...] = ...

def restart_app(updater: object) -> object:
    """
    Relaunches the application: the packaged executable directly on windows and linux, else through updater.restart() (whose result is returned).
    """

def blocked(page: object | None) -> bool:
    """Whether the page shows the forced-update screen."""

def attach(page: object | None, updater: object | None, on_ready: object | None) -> None:
    """
    Starts the page's update check, hand-over to on_ready and poll loop (once per controller).
    """

def version_panel(page: object | None, updater: object | None) -> object:
    """
    The version row: running version, "Cek update", update badge and notification settings.
    """

def check_now(page: object | None, updater: object | None) -> None:
    """Starts the user's update check as a page task."""
