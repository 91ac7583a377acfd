"""The update controller of a page: the decision on a check result, then the UI."""

import asyncio
import datetime

import flet as ft

import pellard
import rostrel


async def on_start(page: ft.Page, updater: rostrel.Updater, info: rostrel.UpdateInfo) -> str:
    now = datetime.datetime.now().astimezone()
    prefs = pellard.load_prefs(updater.data_dir)
    what: str = pellard.decision(info, prefs, now, manual=False)
    if what == "offer" and info.latest_version is not None:
        deferral = pellard.postpone(info.latest_version, "remind", now)
        pellard.save_prefs(updater.data_dir, deferral)
        later = pellard.tonight(now)
        print(later.isoformat() if later is not None else "tomorrow")
    ready = asyncio.Event()
    pellard.attach(page, updater, ready.set)
    await ready.wait()  # the first check is done and the page is handed over
    page.add(pellard.version_panel(page, updater))
    if pellard.blocked(page):
        return "blocked"
    return what
