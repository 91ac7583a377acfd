"""
The application shell: entry coroutine, login screen, navigation shell, account screen and web panels.
"""

import flet.controls.page
import rostrel


WEB_DATA_CLEAR_SECONDS: float = ...

def login_error(exc: BaseException) -> str:
    """The text shown under the login form for a failed sign-in."""

WIDE: int = ...

async def main(page: flet.controls.page.Page, updater: rostrel.Updater | None = None) -> None: ...
