"""Installing an update with the real engine from the local HTTPS service."""

from __future__ import annotations

import asyncio
import json
import os
import threading
import time

import flet as ft
import pytest

import pellard
from pellard_support import OFFER, ScriptedUpdater, dialog_buttons, dialog_texts, downloads, info, settle
from harness.service import Response

pytestmark = pytest.mark.asyncio

FAILED = "Pembaruan belum dapat diunduh. Periksa koneksi internet, lalu coba lagi."
ROWS = ["Versi terpasang: 1.0.0", "Versi terbaru: 2.0.0"]


@pytest.fixture
def drawn(page_harness, monkeypatch):
    """(bar value or None, thread) of every page update and progress-bar
    update, in order."""
    h = page_harness
    log = []
    real_page_update = h.page.update
    real_bar_update = ft.ProgressBar.update

    def page_update(*controls):
        log.append((None, threading.get_ident()))
        return real_page_update(*controls)

    def bar_update(self):
        log.append((self.value, threading.get_ident()))
        return real_bar_update(self)

    h.page.update = page_update
    monkeypatch.setattr(ft.ProgressBar, "update", bar_update)
    return log


def watch(h, ctl, tls_service, archive_route):
    """Records what the page shows when the bundle is requested."""
    seen = {}

    def handler(req):
        d = ctl.dialog
        seen["dialog"] = None if d is None else (d.title.value, h.texts(d.content), list(d.actions))
        seen["screen"] = None if ctl.screen is None else h.texts(ctl.screen)
        return archive_route

    tls_service.route("GET", "/b.zip", handler=handler)
    return seen


@pytest.fixture
def ready_page(page_harness, engine, clock):
    ctl = pellard._controller(page_harness.page, engine)
    ctl.prefs = {"version": "1.5.0", "choice": "remind", "until": "2026-03-05T23:00:00+07:00"}
    engine.data_dir.mkdir(parents=True, exist_ok=True)
    (engine.data_dir / "update_prefs.json").write_text(json.dumps(ctl.prefs))
    return ctl


@pytest.mark.parametrize("form", ["interactive", "forced", "background"])
async def test_install_success(page_harness, engine, tls_service, ready_page, drawn, form):
    h, ctl = page_harness, ready_page
    record = engine.publish(force=form == "forced")
    archive = tls_service.routes[("GET", "/b.zip")].responses[0].body
    seen = watch(h, ctl, tls_service, Response(200, archive, chunk_size=65536))
    await ctl.install(record, forced=form == "forced", background=form == "background")
    await h.idle()

    assert ctl.installed_version == "2.0.0" and downloads(tls_service) == 1
    assert (engine.updates_dir / "2.0.0" / ".verified").exists() and engine._last_info is record
    assert ctl.prefs == {} and (engine.data_dir / "update_prefs.json").read_bytes() == b"{}"
    assert {t for _, t in drawn} == {threading.get_ident()}  # progress drawn on the loop only
    assert not ctl.lock.locked() and h.crashes == []
    if form == "interactive":
        title, texts, actions = seen["dialog"]
        assert title == "Memperbarui aplikasi" and actions == []
        assert texts == ROWS + ["Ukuran unduhan: 0.0 MB", "Catatan pembaruan", "Perbaikan kecil.",
                                "Mengunduh pembaruan\u2026"]
    elif form == "forced":
        assert seen["dialog"] is None
        assert seen["screen"][-1] == "Mengunduh pembaruan\u2026"
        assert h.texts(ctl.screen)[-2:] == ["Pembaruan siap digunakan", "Mulai ulang"]
        assert h.find(ft.ProgressBar, root=ctl.screen) == []  # the success screen has no bar
    else:
        assert seen["dialog"] is None and seen["screen"] is None
    if form != "forced":
        assert ctl.dialog.title.value == "Pembaruan siap digunakan"
        assert dialog_buttons(ctl.dialog) == [("FilledButton", "Mulai ulang"), ("TextButton", "Nanti")]


async def test_progress_reaches_the_bar_from_the_loop(page_harness, engine, tls_service, ready_page, drawn):
    # A slow download of several chunks: each frame draws the latest report.
    from rostrel_bundles import bundle

    h, ctl = page_harness, ready_page
    record = engine.publish(archive=bundle("2.0.0", files={"big.bin": os.urandom(300_000)}),
                            chunk_size=65536, chunk_delay=0.04)
    await ctl.install(record)
    values = [v for v, _ in drawn if v is not None]
    assert len(values) >= 3 and values == sorted(values) and values[-1] == 1
    assert 0 < values[0] < 1 and {t for _, t in drawn} == {threading.get_ident()}


@pytest.mark.parametrize("reports, background, value", [
    ([(50, None), (100, None)], False, 0),
    ([(50, 0), (100, 0)], False, 0),
    ([(50, 100), (100, 40)], False, 1),
    ([(10, 100)], False, 0.1),
    ([(10, 100), (100, 100)], True, None),
])
async def test_progress_values(page_harness, tmp_path, clock, drawn, reports, background, value):
    class Reporting(ScriptedUpdater):
        def download_and_install(self, progress_cb=None):
            for done, total in reports:
                progress_cb(done, total)
            return "2.0.0"

    ctl = pellard._controller(page_harness.page, Reporting(tmp_path))
    await ctl.install(info(**OFFER), background=background)
    bars = [v for v, _ in drawn if v is not None]
    if background:
        # Nothing shown: the page is updated, no bar is drawn.
        assert bars == [] and len(drawn) >= 1
    else:
        assert bars[-1] == value


@pytest.mark.parametrize("forced", [False, True])
async def test_a_stalled_download_shows_its_latest_report(page_harness, tmp_path, clock, drawn, forced):
    def bars():
        return [v for v, _ in drawn if v is not None]

    def seen(values, timeout=5.0):
        end = time.monotonic() + timeout
        while bars()[-len(values):] != values:
            if time.monotonic() > end:
                return False
            time.sleep(0.001)
        return True

    class Stalling(ScriptedUpdater):
        def download_and_install(self, progress_cb=None):
            progress_cb(10, 100)
            assert seen([0.1])
            progress_cb(20, 100)  # within a frame of that drawing
            self.shown_while_stalled = seen([0.1, 0.2])  # the download stalls here
            return "2.0.0"

    updater = Stalling(tmp_path)
    ctl = pellard._controller(page_harness.page, updater)
    await ctl.install(info(**OFFER), forced=forced)
    assert updater.shown_while_stalled is True and ctl.installed_version == "2.0.0"


@pytest.mark.parametrize("form", ["interactive", "forced", "background"])
async def test_install_failure_and_retry(page_harness, engine, tls_service, ready_page, tasks, form):
    h, ctl = page_harness, ready_page
    record = engine.publish(force=form == "forced")
    archive = tls_service.routes[("GET", "/b.zip")].responses[0].body
    tls_service.route("GET", "/b.zip", responses=[Response(503), Response(200, archive)])
    prefs = dict(ctl.prefs)
    await ctl.install(record, forced=form == "forced", background=form == "background")
    assert ctl.installed_version is None and ctl.prefs == prefs and not ctl.lock.locked()
    if form == "forced":
        assert h.texts(ctl.screen)[-2:] == [FAILED, "Coba lagi"]
        assert h.dialogs == []
    else:
        assert ctl.dialog.title.value == "Pembaruan belum selesai"
        assert dialog_texts(h, ctl.dialog) == [FAILED]
        assert dialog_buttons(ctl.dialog) == [("FilledButton", "Coba lagi"), ("TextButton", "Nanti")]
    seen = watch(h, ctl, tls_service, Response(200, archive))
    await h.click(h.button("Coba lagi"))
    await settle(h, tasks)
    assert ctl.installed_version == "2.0.0" and h.crashes == []
    if form == "forced":
        assert seen["screen"][-1] == "Mengunduh pembaruan\u2026"
        assert h.texts(ctl.screen)[-2:] == ["Pembaruan siap digunakan", "Mulai ulang"]
    else:
        # Also after a background failure the retry shows its progress.
        assert seen["dialog"][0] == "Memperbarui aplikasi"
        assert ctl.dialog.title.value == "Pembaruan siap digunakan"


async def test_failure_of_any_kind_is_shown(page_harness, tmp_path, clock):
    h = page_harness
    updater = ScriptedUpdater(tmp_path, installs=[ValueError("tak terduga")])
    ctl = pellard._controller(h.page, updater)
    await ctl.install(info(**OFFER))
    assert ctl.dialog.title.value == "Pembaruan belum selesai" and not ctl.lock.locked()


async def test_one_download_for_concurrent_installs(page_harness, engine, tls_service, ready_page, tasks):
    h, ctl = page_harness, ready_page
    record = engine.publish()
    archive = tls_service.routes[("GET", "/b.zip")].responses[0].body
    tls_service.route("GET", "/b.zip", body=archive, chunk_size=65536, chunk_delay=0.01)
    h.page.run_task(ctl.install, record)
    h.page.run_task(ctl.install, record)
    await settle(h, tasks)
    assert downloads(tls_service) == 1 and ctl.installed_version == "2.0.0"
    assert ctl.dialog.title.value == "Pembaruan siap digunakan" and h.crashes == []


async def test_installed_version_only_shows_ready(page_harness, make):
    ctl, updater = make()
    ctl.installed_version = "2.0.0"
    await ctl.install(info(**OFFER), True)
    assert dialog_buttons(ctl.dialog) == [("FilledButton", "Mulai ulang")] and updater.log == []


async def test_without_a_bundle_the_installer_is_opened(page_harness, make, tasks):
    h = page_harness
    ctl, updater = make()
    record = info(**dict(OFFER, hot_update=False, installer_url="https://lumaroo.id/unduh"))
    ctl.offer(record)
    offer = ctl.dialog

    async def interactive():
        await ctl.install(record)

    await h.run_task_result(h.page.run_task(interactive))
    assert ctl.dialog is offer and updater.log == [] and ctl.installed_version is None
    assert [c.args["url"] for c in h.method_calls("launch_url")] == ["https://lumaroo.id/unduh"]

    await ctl.install(info(**dict(OFFER, bundle_url=None, installer_url="https://lumaroo.id/unduh")), True)
    assert h.dialogs == []
    assert h.texts(ctl.screen)[-2:] == ["Silakan unduh versi terbaru untuk melanjutkan.", "Unduh versi terbaru"]
    await h.click(h.button("Unduh versi terbaru"))
    await settle(h, tasks)
    assert len(h.method_calls("launch_url")) == 2 and updater.log == []


async def test_the_forced_installer_button_refuses_an_address_that_is_not_https(page_harness, make, tasks):
    h = page_harness
    ctl, _ = make()
    await ctl.install(info(**dict(OFFER, hot_update=False, installer_url="http://lumaroo.id/unduh")), True)
    await h.click(h.button("Unduh versi terbaru"))
    await settle(h, tasks)
    assert h.method_calls("launch_url") == [] and ctl.dialog.title.value == "Pembaruan belum dapat diunduh"
    assert dialog_texts(h, ctl.dialog) == ["Silakan coba lagi nanti."] and ctl.screen is not None


class StubPage:
    """Just enough page for a background install on a loop of its own."""

    def __init__(self):
        self.dialogs = []

    def show_dialog(self, d):
        self.dialogs.append(d)

    def pop_dialog(self):
        return None

    def update(self):
        pass


async def test_a_report_after_the_loop_closed_is_dropped(tmp_path):
    reports = []

    class Late(ScriptedUpdater):
        def download_and_install(self, progress_cb=None):
            reports.append(progress_cb)
            return "2.0.0"

    updater = Late(tmp_path)
    ctl = pellard._Controller(StubPage(), updater)
    # An install on a loop of its own, which is closed afterwards.
    await asyncio.to_thread(asyncio.run, ctl.install(info(**OFFER), background=True))
    (report,) = reports
    report(10, 20)  # the loop is closed: nothing to draw, nothing raised
    assert ctl.installed_version == "2.0.0"
