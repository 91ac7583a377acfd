"""The application's entry, as the launcher starts it."""

import flet as ft

import app
import rostrel


def run(updater: rostrel.Updater | None) -> None:
    async def start(page: ft.Page) -> None:
        await app.main(page, updater)

    print(app.APP_SLUG, app.login_error(RuntimeError("offline")), app.WIDE + 1)
    ft.run(start)
