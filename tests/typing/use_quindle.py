"""Notifications under the user's preferences."""

import datetime

import flet as ft

import quindle


def notify_update(page: ft.Page, version: str) -> bool:
    notifier = quindle.attach_notifications(page, "lumaroo", {"payment": ("Pembayaran", True)})
    prefs = dict(notifier.prefs)
    prefs["quiet_start"] = "22:00"
    notifier.save(prefs)
    if quindle.in_quiet_hours(notifier.prefs, datetime.datetime.now()):
        return False
    for (category, title, _body), seen in notifier.history.items():
        print(category, title, seen + 1.0)
    button: ft.Control = quindle.settings_button(page)
    page.add(button)
    return notifier.notify("update", "Pembaruan tersedia", version)
