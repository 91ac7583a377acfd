"""The start-up sequence, the poll loop, the actions and the manual check."""

from __future__ import annotations

import asyncio
import concurrent.futures
import time

import pytest

import pellard
import quindle
from pellard_support import OFFER, dialog_buttons, dialog_texts, downloads, info, settle

pytestmark = pytest.mark.asyncio

FORCED = dict(OFFER, force=True)
TONIGHT = {"version": "2.0.0", "choice": "tonight", "until": "2026-03-05T20:00:00+07:00"}
REMIND = {"version": "2.0.0", "choice": "remind", "until": "2026-03-05T09:00:00+07:00"}  # passed at 10:00


@pytest.fixture
def polls(monkeypatch, page_harness):
    """Counts the poll loop's sleeps (skipped at once) and closes the page
    through flet's own event after `limit` of them."""
    state = {"limit": 2, "log": None, "events": {}}
    real = asyncio.sleep
    monkeypatch.setattr(pellard, "POLL_SECONDS", 60)

    async def sleep(delay, result=None):
        if delay == 60:
            state["log"].append("sleep")
            state["limit"] -= 1
            event = state["events"].get(state["limit"])
            if event:
                await page_harness.event(page_harness.page, event)
            if state["limit"] == 0:
                await page_harness.event(page_harness.page, "close")
            delay = 0
        return await real(delay, result)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return state


def trace(ctl, log, *names):
    """Logs each call of the named coroutine methods of this controller."""
    for name in names:
        original = getattr(ctl, name)

        async def wrapper(*args, _original=original, _name=name, **kwargs):
            log.append(_name if not kwargs else (_name, kwargs))
            return await _original(*args, **kwargs)

        setattr(ctl, name, wrapper)


async def test_start_up_order_and_poll_loop(page_harness, make, polls):
    h = page_harness
    ctl, updater = make(checks=[info()])
    log = updater.log
    polls["log"] = log
    trace(ctl, log, "fetch", "act", "tick")
    await ctl.ready(lambda: log.append("on_ready"))
    assert log == ["fetch", "check", "on_ready", "act", "sleep", "tick", "sleep"]
    assert ctl.stopped is True and not ctl.lock.locked()


async def test_no_steps_while_disconnected(page_harness, make, polls):
    ctl, updater = make(checks=[info()])
    log = updater.log
    polls.update(log=log, limit=5, events={4: "disconnect", 2: "connect"})
    trace(ctl, log, "tick")

    def away(e):
        # Hours pass while the page is away: the check is overdue when it is back.
        ctl.last_check = time.monotonic() - pellard.CHECK_SECONDS

    page_harness.page.on_disconnect = away
    await ctl.ready(lambda: None)
    assert log == ["check", "sleep", "sleep", "sleep", "tick", "check", "sleep", "tick", "sleep"]


@pytest.mark.parametrize("kind", ["none", "coroutine", "thread future", "asyncio future"])
async def test_on_ready_result_is_awaited(page_harness, make, polls, kind):
    ctl, updater = make(checks=[info()])
    polls["log"] = updater.log
    loop = asyncio.get_running_loop()
    waiting = {"none": None, "thread future": concurrent.futures.Future(),
               "asyncio future": loop.create_future(), "coroutine": loop.create_future()}[kind]

    async def later():
        await waiting

    def on_ready():
        updater.log.append("on_ready")
        return later() if kind == "coroutine" else waiting

    task = asyncio.ensure_future(ctl.ready(on_ready))
    for _ in range(500):
        if "on_ready" in updater.log:
            break
        await asyncio.sleep(0.01)
    await page_harness.idle(50)
    if kind == "none":
        assert "sleep" in updater.log
    else:
        assert updater.log == ["check", "on_ready"]  # start-up waits for it
        waiting.set_result(None)
    await asyncio.wait_for(task, 5)
    assert updater.log[:3] == ["check", "on_ready", "sleep"]


async def test_forced_update_at_start_owns_the_window(page_harness, make, polls):
    h = page_harness
    # The check failed; the cached answer still forces.
    ctl, updater = make(checks=[info(**FORCED)], last_error="URLError: offline")
    polls["log"] = updater.log
    await ctl.ready(lambda: updater.log.append("on_ready"))
    assert updater.log == ["check", ("install", "2.0.0"), "sleep", "sleep"]
    assert h.texts(ctl.screen)[-2:] == ["Pembaruan siap digunakan", "Mulai ulang"]
    assert pellard.blocked(h.page) and h.page.on_close is not None


async def test_attach_starts_once(page_harness, make, tasks, polls):
    h = page_harness
    ctl, updater = make(checks=[info()])
    polls["log"] = updater.log
    calls = []
    pellard.attach(h.page, updater, lambda: calls.append(1))
    pellard.attach(h.page, updater, lambda: calls.append(2))
    await settle(h, tasks)
    assert calls == [1] and len(tasks) == 1 and ctl.started is True
    assert h.page._flet_update_controller is ctl


class Background:
    def __init__(self, visible=False):
        self.state = type("State", (), {"visible": visible})()
        self.opened = 0

    async def open(self):
        self.opened += 1
        self.state.visible = True


class Provider:
    def __init__(self):
        self.calls = []

    async def notify(self, title, body, *, sound):
        self.calls.append((title, body))
        return True


@pytest.fixture
def hidden(page_harness, tmp_path):
    h = page_harness
    notifier = quindle.attach_notifications(h.page, "kasir", data_dir=tmp_path / "notes")
    notifier.menubar = Provider()
    h.page._flet_background = Background()
    return h.page._flet_background, notifier.menubar


async def test_hidden_window_is_told_by_notification(page_harness, make, hidden, tasks):
    h = page_harness
    background, provider = hidden
    ctl, updater = make(checks=[info(**OFFER)])
    ctl.info = info(**OFFER)
    ctl.prefs = dict(REMIND)
    await ctl.act(running=True)
    await settle(h, tasks)
    assert provider.calls == [("Pembaruan tersedia", "Versi 2.0.0 siap untuk Anda.")]
    assert ctl.dialog is None and ctl.handled_due is None and background.opened == 0
    # The user's own check is answered on screen, without a notification.
    await ctl.manual()
    await settle(h, tasks)
    assert ctl.dialog.title.value == "Pembaruan tersedia" and len(provider.calls) == 1


async def test_hidden_window_reopens_for_a_forced_update(page_harness, make, hidden, tasks):
    h = page_harness
    background, provider = hidden
    ctl, updater = make()
    ctl.info = info(**FORCED)
    await ctl.act()
    await settle(h, tasks)
    assert provider.calls == [("Pembaruan tersedia", "Versi 2.0.0 siap untuk Anda.")]
    assert background.opened == 1 and updater.log == [("install", "2.0.0")]
    assert h.texts(ctl.screen)[-1] == "Mulai ulang"


async def test_six_hour_check_offers_without_recording(page_harness, make):
    ctl, updater = make(checks=[info(**OFFER)])
    await ctl.tick()
    assert updater.log == [] and ctl.dialog is None  # not due yet
    ctl.last_check = time.monotonic() - pellard.CHECK_SECONDS
    await ctl.tick()
    assert updater.log == ["check"] and ctl.dialog.title.value == "Pembaruan tersedia"
    assert ctl.handled_due is None and time.monotonic() - ctl.last_check < 60


async def test_tonight_comes_due_once_while_running(page_harness, make, clock):
    ctl, updater = make(checks=[info(**OFFER)], installs=[RuntimeError("putus")])
    clock(20, 1)
    ctl.info = info(**OFFER)
    ctl.prefs = dict(TONIGHT)
    await ctl.tick()
    assert updater.log == ["check", ("install", "2.0.0")]
    assert ctl.handled_due == ("2.0.0", TONIGHT["until"])
    assert ctl.dialog.title.value == "Pembaruan belum selesai"
    ctl.close()
    await ctl.tick()  # the same key: no second check, no second install
    assert updater.log == ["check", ("install", "2.0.0")] and ctl.dialog is None


async def test_tonight_without_a_bundle_offers(page_harness, make, clock):
    record = info(**dict(OFFER, hot_update=False))
    ctl, updater = make(checks=[record])
    clock(21, 0)
    ctl.info, ctl.prefs = record, dict(TONIGHT)
    await ctl.tick()
    assert updater.log == ["check"] and ctl.dialog.title.value == "Pembaruan tersedia"


async def test_due_remind_behind_an_open_dialog_is_recorded(page_harness, make):
    ctl, updater = make(checks=[info(**OFFER)])
    ctl.info, ctl.prefs = info(**OFFER), dict(REMIND)
    ctl.show("Lain", [])
    other = ctl.dialog
    await ctl.tick()
    assert updater.log == ["check"] and ctl.dialog is other
    assert ctl.handled_due == ("2.0.0", REMIND["until"])
    await ctl.tick()
    assert updater.log == ["check"]


async def test_failed_check_leaves_a_due_deferral_pending(page_harness, make):
    ctl, updater = make(checks=[info()], last_error="HTTP 500")
    ctl.info, ctl.prefs = info(**OFFER), dict(REMIND)
    await ctl.tick()
    assert updater.log == ["check"] and ctl.handled_due is None and ctl.dialog is None


async def test_evening_deferral_passed_before_start_is_offered_not_installed(page_harness, make, clock):
    ctl, updater = make(checks=[info(**OFFER)])
    clock(21, 0)
    ctl.info, ctl.prefs = info(**OFFER), dict(TONIGHT)
    await ctl.act()
    assert ctl.dialog.title.value == "Pembaruan tersedia" and ctl.handled_due == ("2.0.0", TONIGHT["until"])
    ctl.close()
    await ctl.tick()
    assert updater.log == [] and ctl.installed_version is None


async def test_lifecycle_events_drive_the_flags(page_harness, make):
    h = page_harness
    ctl, _ = make()
    seen = []

    async def previous_connect(e):
        seen.append(("connect", e.name))

    h.page.on_disconnect = lambda e: seen.append(("disconnect", e.name))
    h.page.on_connect = previous_connect
    ctl.watch_lifecycle()
    await h.event(h.page, "disconnect")
    assert ctl.connected is False
    await h.event(h.page, "connect")
    await h.event(h.page, "close")
    assert ctl.connected is True and ctl.stopped is True
    assert seen == [("disconnect", "disconnect"), ("connect", "connect")] and h.crashes == []


@pytest.mark.parametrize("checks, last_error, installed, title, texts", [
    ([info()], "URLError: offline", None, "Belum dapat memeriksa pembaruan",
     ["Periksa koneksi internet Anda, lalu coba lagi."]),
    ([RuntimeError("rusak")], None, None, "Belum dapat memeriksa pembaruan",
     ["Periksa koneksi internet Anda, lalu coba lagi."]),
    ([info()], None, None, "Aplikasi sudah versi terbaru",
     ["Versi terpasang: 1.0.0 \u00b7 Versi terbaru: 1.0.0"]),
    ([info(**OFFER)], None, None, "Pembaruan tersedia", None),
    ([info(**OFFER)], None, "2.0.0", "Pembaruan siap digunakan",
     ["Pembaruan akan digunakan saat aplikasi dibuka kembali."]),
])
async def test_manual_check_answers(page_harness, make, tasks, checks, last_error, installed, title, texts):
    h = page_harness
    ctl, updater = make(checks=checks, last_error=last_error)
    ctl.installed_version = installed
    ctl.prefs = dict(REMIND, until="2026-03-05T23:00:00+07:00")  # a running deferral
    ctl.show("Lama", [])
    pellard.check_now(h.page, updater)
    await settle(h, tasks)
    assert ctl.dialog.title.value == title and h.crashes == []
    if texts is not None:
        assert dialog_texts(h, ctl.dialog) == texts
        assert len(dialog_buttons(ctl.dialog)) == (2 if installed else 1)
    assert ctl.started is False and not ctl.lock.locked()


async def test_manual_check_installs_a_cached_forced_update(page_harness, make, tasks):
    h = page_harness
    ctl, updater = make(checks=[info(**FORCED)], last_error="HTTP 502")
    pellard.check_now(h.page, updater)
    await settle(h, tasks)
    assert updater.log == ["check", ("install", "2.0.0")] and pellard.blocked(h.page)


async def test_forced_update_end_to_end_with_the_real_engine(page_harness, engine, tls_service, tasks, polls):
    h = page_harness
    engine.publish(force=True)
    log = []
    polls["log"] = log
    pellard.attach(h.page, engine, lambda: log.append("on_ready"))
    await settle(h, tasks, timeout=30)
    ctl = h.page._flet_update_controller
    assert "on_ready" not in log and downloads(tls_service) == 1
    assert ctl.installed_version == "2.0.0" and (engine.updates_dir / "2.0.0").is_dir()
    assert h.page.views[0].controls == [ctl.screen]
    assert h.texts(ctl.screen)[-2:] == ["Pembaruan siap digunakan", "Mulai ulang"]


@pytest.mark.parametrize("hidden_window", [False, True])
async def test_installed_version_is_not_offered_again(page_harness, make, tmp_path, tasks, hidden_window):
    h = page_harness
    ctl, updater = make(checks=[info(**OFFER)])
    provider = None
    if hidden_window:
        notifier = quindle.attach_notifications(h.page, "kasir", data_dir=tmp_path / "notes")
        notifier.menubar = provider = Provider()
        h.page._flet_background = Background()
    ctl.info, ctl.installed_version = info(**OFFER), "2.0.0"
    ctl.last_check = time.monotonic() - pellard.CHECK_SECONDS
    await ctl.tick()
    await settle(h, tasks)
    assert updater.log == ["check"] and ctl.dialog is None
    # While the window is hidden the notification still comes first.
    assert (provider.calls if provider else []) == \
        ([("Pembaruan tersedia", "Versi 2.0.0 siap untuk Anda.")] if hidden_window else [])
