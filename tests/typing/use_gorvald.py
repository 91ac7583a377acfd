"""The block screens of a page: watch the configuration, cover the window."""

import flet as ft

import gorvald
import sarnow
import tembrel


def guard(page: ft.Page, endpoint: sarnow.Endpoint, attest: tembrel.Attest) -> bool:
    def restart() -> None:
        page.update()

    retired: bool = gorvald.start(page, endpoint, attest, restart=restart)
    if not retired:
        gorvald.block(page, "update_required", gorvald.MESSAGES.get("update_required"))
    return retired
