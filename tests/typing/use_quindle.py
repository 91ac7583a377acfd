"""Notifications under the user's preferences."""

import datetime

import flet as ft

import quindle


def notify_update(page: ft.Page, version: str) -> bool:
    notifier = quindle.attach_notifications(page, "lumaroo", {"payment": ("Pembayaran", True)})
    prefs = dict(notifier.prefs)
    prefs["quiet"] = {"enabled": False, "start": "22:00", "end": "07:00"}
    notifier.save(prefs)
    if quindle.in_quiet_hours(notifier.prefs, datetime.datetime.now()):
        return False
    button: ft.Control = quindle.settings_button(page)
    page.add(button)
    accepted = notifier.notify("update", "Pembaruan tersedia", version)
    for (category, title, _body), seen in notifier.history.items():
        print(category, title, seen + 1.0)
    return accepted
