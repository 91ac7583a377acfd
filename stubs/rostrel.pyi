from collections.abc import Callable
from dataclasses import dataclass
import os
import pathlib

import flet


class UpdateError(RuntimeError):
    pass

@dataclass(frozen=True)
class UpdateInfo:
    update_available: bool = ...

    hot_update: bool = ...

    force: bool = ...

    latest_version: str | None = ...

    notes: str = ...

    installer_url: str | None = ...

    size: int | None = ...

    bundle_url: str | None = ...

    sha256: str | None = ...

    signature: str | None = ...

    min_version: str | None = ...

class Updater:
    def __init__(self, app_slug: str, bundled_version: str, runtime: int, public_key_b64: str, platform: str | None = None, api_base: str = ..., data_dir: str | os.PathLike[str] | None = None) -> None: ...

    def activate(self) -> str: ...

    def mark_healthy(self) -> None: ...

    def check(self) -> UpdateInfo: ...

    def download_and_install(self, progress_cb: Callable[[int, int | None], object] | None = None) -> str: ...

    def restart(self) -> bool: ...

    app_slug: str

    bundled_version: str

    runtime: int

    platform: str

    api_base: str

    data_dir: pathlib.Path

    updates_dir: pathlib.Path

    active_version: str

    last_error: str | None

def attach(page: flet.Page, updater: Updater, on_ready: Callable[[], object]) -> None:
    """
    Checks once for an update when the page starts: installs a forced bundle, shows the installer screen, or calls on_ready and offers an available update.
    """
