"""The engine's own simple update interface on a real flet page."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import textwrap
import threading

import flet as ft
import pytest

import rostrel
from harness.service import Response
from rostrel_bundles import bundle, keys, make_updater  # noqa: F401  (fixture)

pytestmark = pytest.mark.asyncio

CHECK = "/api/apps/kasir/update/"
DOWNLOADING = "Mengunduh pembaruan\u2026"
READY = "Pembaruan siap digunakan."
FRAME = 1 / 60


@pytest.fixture
def engine(tmp_path, keys, tls_service, trust_test_ca):
    updater = make_updater(tmp_path / "data", keys, api_base=tls_service.url)
    updater.restarts = []

    def restart():
        updater.restarts.append(1)
        return updater.restart_result

    updater.restart_result = False
    updater.restart = restart  # never relaunch the test run

    def publish(*, force=False, hot=True, bundle_url=True, installer_url=None, status=None, archive=None,
                **route):
        archive = archive or bundle("2.0.0")
        digest, sig = keys.sign(archive)
        if status is None:
            tls_service.route("GET", "/b.zip", body=archive, **route)
        else:
            tls_service.route("GET", "/b.zip", responses=[Response(status), Response(200, archive)])
        latest = {"version": "2.0.0", "size": len(archive), "sha256": digest, "signature": sig,
                  "bundle_url": tls_service.url + "/b.zip" if bundle_url else ""}
        answer = {"update_available": True, "hot_update": hot, "latest": latest}
        if force:
            answer["min_version"] = "2.0.0"
        if installer_url is not None:
            answer["installer_url"] = installer_url
        tls_service.route("GET", CHECK, json=answer)

    updater.publish = publish
    return updater



async def settle(h, tasks):
    done = 0
    while done < len(tasks):
        await asyncio.wait_for(asyncio.wrap_future(tasks[done]), 30)
        done += 1
    await h.idle()


def screen(h):
    (only,) = h.page.controls
    return h.texts(only)


async def start(h, engine, tasks, on_ready=None):
    calls = []
    rostrel.attach(h.page, engine, on_ready or (lambda: calls.append("on_ready")))
    await settle(h, tasks)
    return calls


async def test_forced_bundle_installs_on_a_full_window_screen(page_harness, engine, tls_service, tasks):
    h = page_harness
    h.page.add(ft.Text("aplikasi"))
    engine.publish(force=True)
    seen, threads = {}, set()
    real_update = h.page.update

    def update(*controls):
        threads.add(threading.get_ident())
        return real_update(*controls)

    h.page.update = update
    archive = tls_service.routes[("GET", "/b.zip")].responses[0].body

    def handler(req):
        seen["screen"] = screen(h)
        return Response(200, archive, chunk_size=65536)

    tls_service.route("GET", "/b.zip", handler=handler)
    calls = await start(h, engine, tasks)
    assert calls == [] and seen["screen"] == ["Pembaruan wajib", DOWNLOADING]
    assert screen(h) == ["Pembaruan wajib", READY, "Mulai ulang"]
    (container,) = h.page.controls
    assert container.expand is True and container.alignment == ft.Alignment.CENTER
    assert container.content.horizontal_alignment == ft.CrossAxisAlignment.CENTER
    assert h.find(ft.ProgressBar)[0].value == 1
    assert threads == {threading.get_ident()}
    await h.click(h.button("Mulai ulang"))
    assert engine.restarts == [1]
    (hint,) = h.dialogs
    assert h.texts(hint) == ["Tutup lalu buka lagi aplikasi."] and hint.actions in (None, [])


async def test_progress_redraws_only_the_bar_and_at_most_once_a_frame(page_harness, engine, tasks):
    h = page_harness
    engine.publish(force=True)
    loop = asyncio.get_running_loop()
    sent = []  # "page" for a whole-page update, else the value of the one bar sent
    real_update = h.page.update

    def update(*controls):
        sent.extend([c.value for c in controls] or ["page"])
        return real_update(*controls)

    h.page.update = update

    def download(progress_cb=None):
        # The loop is kept busy while the reports come, faster than any frame.
        busy, go = threading.Event(), threading.Event()
        loop.call_soon_threadsafe(lambda: (busy.set(), go.wait(5)))
        assert busy.wait(5)
        for done in range(1, 101):
            progress_cb(done * 10, 1000)
        go.set()
        return "2.0.0"

    engine.download_and_install = download
    await start(h, engine, tasks)
    # The screen (added, then updated), one drawing of the bar alone, the ready screen.
    assert sent == ["page", "page", 1, "page"]


async def test_a_download_of_many_chunks_draws_the_bar_at_most_once_a_frame(page_harness, engine, tasks):
    # About 50 chunks of 64 KiB from the local service, a little apart: far more
    # reports than frames go by.
    h = page_harness
    engine.publish(force=True, archive=bundle("2.0.0", files={"big.bin": os.urandom(3_200_000)}),
                   chunk_size=65536, chunk_delay=0.002)
    loop = asyncio.get_running_loop()
    sent = []  # (the value of the one bar sent, or "page" for a whole-page update; loop time)
    real_update = h.page.update

    def update(*controls):
        at = loop.time()
        sent.extend([(c.value, at) for c in controls] or [("page", at)])
        return real_update(*controls)

    h.page.update = update
    await start(h, engine, tasks)
    assert screen(h)[-2:] == [READY, "Mulai ulang"]
    bars = [(value, at) for value, at in sent if value != "page"]
    # Only the bar is sent while it downloads; the last report is drawn (the
    # end of the download may draw it within a frame of the one before).
    assert [value for value, _ in sent] == ["page", "page"] + [value for value, _ in bars] + ["page"]
    assert bars[-1][0] == 1 and len(bars) >= 2
    gaps = [later - earlier for (_, earlier), (_, later) in zip(bars, bars[1:-1])]
    assert min(gaps, default=FRAME) >= FRAME - 0.001


async def test_forced_failure_offers_a_fresh_retry(page_harness, engine, tls_service, tasks):
    h = page_harness
    engine.publish(force=True, status=503)
    await start(h, engine, tasks)
    assert screen(h) == ["Pembaruan wajib", "Pembaruan tidak dapat diunduh. Periksa koneksi internet.",
                         "Coba lagi"]
    await h.click(h.button("Coba lagi"))
    await settle(h, tasks)
    assert screen(h) == ["Pembaruan wajib", READY, "Mulai ulang"]


async def test_any_install_failure_is_shown_with_a_retry(page_harness, engine, tasks):
    h = page_harness
    engine.publish(force=True)

    def broken(progress_cb=None):
        raise ValueError("rusak di tengah jalan")

    engine.download_and_install = broken
    await start(h, engine, tasks)
    assert screen(h) == ["Pembaruan wajib", "rusak di tengah jalan", "Coba lagi"]


@pytest.mark.parametrize("changes, opened, refused", [
    (dict(hot=False, installer_url="https://lumaroo.id/unduh"), True, False),
    (dict(bundle_url=False, installer_url="https://lumaroo.id/unduh"), True, False),
    (dict(hot=False, installer_url=""), False, False),  # no installer: the button does nothing
    (dict(hot=False, installer_url="http://lumaroo.id/unduh"), False, True),
    (dict(hot=False, installer_url="javascript:alert(1)"), False, True),
])
async def test_forced_without_bundle_shows_the_installer_screen(page_harness, engine, tls_service, tasks,
                                                               changes, opened, refused):
    h = page_harness
    engine.publish(force=True, **changes)
    calls = await start(h, engine, tasks)
    assert calls == [] and tls_service.calls("GET", "/b.zip") == []
    assert screen(h) == ["Pembaruan wajib", "Silakan unduh versi terbaru untuk melanjutkan.",
                         "Unduh versi terbaru"]
    await h.click(h.button("Unduh versi terbaru"))
    await settle(h, tasks)
    urls = [c.args["url"] for c in h.method_calls("launch_url")]
    assert urls == (["https://lumaroo.id/unduh"] if opened else []) and h.crashes == []
    if refused:
        (dialog,) = h.dialogs
        assert [dialog.title.value, h.texts(dialog.content)] == [
            "Pembaruan belum dapat diunduh", ["Silakan coba lagi nanti."]]
        await h.click(h.button("Tutup"))
        assert h.dialogs == [] and screen(h)[0] == "Pembaruan wajib"
    else:
        assert h.dialogs == []


async def test_offer_in_a_snack_bar_installs_without_touching_the_page(page_harness, engine, tasks):
    h = page_harness
    h.page.add(ft.Text("aplikasi"))
    engine.publish()
    order = []
    calls = await start(h, engine, tasks, lambda: order.append(len(h.dialogs)))
    assert order == [0]  # on_ready comes before the offer
    (snack,) = h.snack_bars
    assert h.texts(snack) == ["Versi 2.0.0 tersedia"] and snack.action == "Perbarui"
    await h.event(snack, "action")
    await h.event(snack, "action")  # a second request while the first runs
    await settle(h, tasks)
    assert len(engine.restarts) == 0 and screen(h) == ["aplikasi"]
    dialog = [d for d in h.dialogs if isinstance(d, ft.AlertDialog)]
    assert len(dialog) == 1 and h.texts(dialog[0].content) == [READY]
    assert [b.content for b in dialog[0].actions] == ["Mulai ulang"]
    assert (engine.updates_dir / "2.0.0").is_dir()


async def test_a_second_install_while_one_runs_is_ignored(page_harness, engine, tls_service, tasks):
    h = page_harness
    engine.publish(chunk_size=65536, chunk_delay=0.02)
    await start(h, engine, tasks)
    (snack,) = h.snack_bars
    await h.event(snack, "action")
    await h.event(snack, "action")
    await settle(h, tasks)
    assert len(tls_service.calls("GET", "/b.zip")) == 1


async def test_not_forced_failure_is_a_snack_bar(page_harness, engine, tasks):
    h = page_harness
    engine.publish(status=404)
    await start(h, engine, tasks)
    await h.event(h.snack_bars[0], "action")
    await settle(h, tasks)
    texts = [h.texts(s) for s in h.snack_bars]
    assert ["Pembaruan tidak dapat diunduh. Periksa koneksi internet."] in texts
    assert h.page.controls == []


@pytest.mark.parametrize("answer", ["nothing", "raises"])
async def test_nothing_to_do_starts_the_application(page_harness, engine, tls_service, tasks, answer):
    h = page_harness
    if answer == "nothing":
        tls_service.route("GET", CHECK, json={"update_available": False})
    else:
        def broken():
            raise RuntimeError("bukan kegagalan jaringan")

        engine.check = broken
    calls = await start(h, engine, tasks)
    assert calls == ["on_ready"] and h.dialogs == [] and h.page.controls == []


async def test_restart_that_works_shows_nothing(page_harness, engine, tasks):
    h = page_harness
    engine.publish(force=True)
    engine.restart_result = True
    await start(h, engine, tasks)
    await h.click(h.button("Mulai ulang"))
    assert engine.restarts == [1] and h.dialogs == []


async def test_the_engine_loads_without_flet():
    code = textwrap.dedent("""
        import sys
        sys.modules["flet"] = None
        import rostrel
        try:
            rostrel.attach(object(), object(), lambda: None)
        except ImportError:
            print("needs flet")
    """)
    out = await asyncio.to_thread(subprocess.run, [sys.executable, "-c", code], capture_output=True, text=True,
                                  env={"PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout == "needs flet\n"
