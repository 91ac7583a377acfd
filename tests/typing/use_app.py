"""The application's entry, as the launcher hands it to the framework."""

from collections.abc import Awaitable, Callable

import flet as ft

import app
import rostrel


def entry(updater: rostrel.Updater | None) -> Callable[[ft.Page], Awaitable[None]]:
    """The page function of `ft.run(entry(updater))`."""

    async def start(page: ft.Page) -> None:
        print(app.login_error(RuntimeError("offline")), app.WIDE + 1, app.WEB_DATA_CLEAR_SECONDS * 2)
        await app.main(page, updater)

    return start
