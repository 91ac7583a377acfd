"""The controller's dialog slot and its dialogs, on a real flet page."""

from __future__ import annotations

import json

import flet as ft
import pytest

import pellard
from pellard_support import OFFER, dialog_buttons, dialog_texts, info, settle

pytestmark = pytest.mark.asyncio

ROWS = ["Versi terpasang: 1.0.0", "Versi terbaru: 2.0.0", "Ukuran unduhan: 1.5 MB", "Catatan pembaruan",
        "Perbaikan kecil."]


async def test_show_replaces_only_its_own_dialog(page_harness, make):
    h = page_harness
    ctl, _ = make()
    ctl.show("Satu", [ft.Text("a")])
    first = ctl.dialog
    assert first.modal is True and first.content.width == 440 and first.content.tight is True
    # flet's client gives a scrolling column at least the height it is
    # offered (the whole window in a dialog): the dialog scrolls as a whole
    # instead, so it is as tall as its lines.
    assert first.scrollable is True and first.content.scroll is None
    assert first.actions_overflow_button_spacing == 8
    assert dialog_buttons(first) == [("TextButton", "Tutup")]
    ctl.show("Dua", [ft.Text("b")], [])
    assert first.open is False and ctl.dialog is not first and ctl.dialog.actions == []
    assert h.dialogs == [ctl.dialog]
    # Another component's snack bar on top: closing the controller's dialog
    # leaves it open.
    snack = ft.SnackBar(ft.Text("Tersimpan"))
    h.page.show_dialog(snack)
    ctl.close()
    assert ctl.dialog is None and h.dialogs == [snack]
    ctl.close()  # an empty slot: nothing happens
    assert h.dialogs == [snack]


async def test_tutup_closes_through_a_click(page_harness, make):
    h = page_harness
    ctl, _ = make()
    ctl.show("Judul", [ctl._text("isi")])
    await h.click(h.button("Tutup"))
    assert ctl.dialog is None and h.dialogs == [] and h.crashes == []


@pytest.mark.parametrize("fields, rows", [
    (OFFER, ROWS),
    (dict(latest_version="", size=0, notes=""), ["Versi terpasang: 1.0.0", "Versi terbaru: 1.0.0"]),
    (dict(latest_version=None, size=-5), ["Versi terpasang: 1.0.0", "Versi terbaru: 1.0.0"]),
    (dict(latest_version="2", size="1048576"), ["Versi terpasang: 1.0.0", "Versi terbaru: 2"]),
    (dict(latest_version="2", size=True), ["Versi terpasang: 1.0.0", "Versi terbaru: 2"]),
    (dict(latest_version="2", size=10**400), ["Versi terpasang: 1.0.0", "Versi terbaru: 2"]),
    (dict(latest_version="2", size=float("inf")), ["Versi terpasang: 1.0.0", "Versi terbaru: 2"]),
    (dict(latest_version="2", size=float("nan")), ["Versi terpasang: 1.0.0", "Versi terbaru: 2"]),
    (dict(latest_version="2", size=52428), ["Versi terpasang: 1.0.0", "Versi terbaru: 2", "Ukuran unduhan: 0.0 MB"]),
    (dict(latest_version="2", size=2.5 * 1048576), ["Versi terpasang: 1.0.0", "Versi terbaru: 2", "Ukuran unduhan: 2.5 MB"]),
])
async def test_comparison_rows(make, fields, rows):
    ctl, _ = make()
    got = ctl.comparison(info(**fields))
    assert [t.value for t in got] == rows
    if "Catatan pembaruan" in rows:
        assert got[3].weight == ft.FontWeight.BOLD and got[4].selectable is True


@pytest.mark.parametrize("time, buttons", [
    ((19, 59, 59, 999999), [("FilledButton", "Perbarui sekarang"), ("TextButton", "Nanti malam"),
                            ("TextButton", "Ingatkan nanti")]),
    ((20, 0), [("FilledButton", "Perbarui sekarang"), ("TextButton", "Ingatkan nanti")]),
])
async def test_offer_buttons_follow_the_evening(page_harness, make, clock, time, buttons):
    ctl, _ = make()
    clock(*time)
    ctl.offer(info(**OFFER))
    assert ctl.dialog.title.value == "Pembaruan tersedia"
    assert dialog_texts(page_harness, ctl.dialog) == ROWS
    assert dialog_buttons(ctl.dialog) == buttons


async def test_offer_never_replaces_an_open_dialog(page_harness, make):
    ctl, _ = make()
    ctl.ready_dialog()
    ready = ctl.dialog
    ctl.offer(info(**OFFER))
    assert ctl.dialog is ready and page_harness.dialogs == [ready]


async def test_remind_later_stores_four_hours(page_harness, make, clock, tasks):
    h = page_harness
    ctl, updater = make()
    clock(22, 30)
    ctl.handled_due = ("2.0.0", "old")
    ctl.offer(info(**OFFER))
    await h.click(h.button("Ingatkan nanti"))
    await settle(h, tasks)
    expected = {"version": "2.0.0", "choice": "remind", "until": "2026-03-06T02:30:00+07:00"}
    assert ctl.prefs == expected and ctl.handled_due is None and ctl.dialog is None
    assert json.loads((updater.data_dir / "update_prefs.json").read_text()) == expected
    assert h.dialogs == [] and not ctl.lock.locked()


async def test_tonight_pressed_after_eight_offers_again(page_harness, make, clock, tasks):
    h = page_harness
    ctl, updater = make()
    clock(19, 59)
    ctl.offer(info(**OFFER))
    first = ctl.dialog
    clock(20, 0, 1)
    await h.click(h.button("Nanti malam"))
    await settle(h, tasks)
    assert ctl.prefs == {} and not (updater.data_dir / "update_prefs.json").exists()
    assert ctl.dialog is not first and first.open is False
    assert dialog_buttons(ctl.dialog) == [("FilledButton", "Perbarui sekarang"), ("TextButton", "Ingatkan nanti")]


async def test_a_deferral_that_cannot_be_stored(page_harness, make, tmp_path, tasks):
    h = page_harness
    ctl, updater = make()
    updater.data_dir = tmp_path / "file"
    updater.data_dir.write_text("not a folder")
    ctl.info = info(**OFFER)
    ctl.handled_due = ("2.0.0", None)
    await ctl.defer("remind")
    assert ctl.dialog.title.value == "Pengingat belum tersimpan"
    assert dialog_texts(h, ctl.dialog) == ["Silakan coba lagi. Periksa ruang penyimpanan perangkat."]
    assert dialog_buttons(ctl.dialog) == [("TextButton", "Tutup")]
    assert ctl.prefs == {} and ctl.handled_due == ("2.0.0", None) and not ctl.lock.locked()


@pytest.mark.parametrize("forced, buttons", [
    (False, [("FilledButton", "Mulai ulang"), ("TextButton", "Nanti")]),
    (True, [("FilledButton", "Mulai ulang")]),
])
async def test_ready_dialog(page_harness, make, forced, buttons):
    ctl, _ = make()
    ctl.ready_dialog(forced)
    assert ctl.dialog.title.value == "Pembaruan siap digunakan"
    assert dialog_texts(page_harness, ctl.dialog) == ["Pembaruan akan digunakan saat aplikasi dibuka kembali."]
    assert dialog_buttons(ctl.dialog) == buttons


def failing_restart(updater):
    raise OSError(13, "Permission denied")


@pytest.mark.parametrize("restart_app", [lambda updater: False, failing_restart])
async def test_restart_that_cannot_relaunch_shows_the_hint(page_harness, make, monkeypatch, restart_app):
    h = page_harness
    ctl, _ = make()
    monkeypatch.setattr(pellard, "restart_app", restart_app)
    ctl.ready_dialog(True)
    await h.click(h.button("Mulai ulang"))
    await h.idle(50)
    assert h.crashes == []
    assert ctl.dialog.title.value == "Pembaruan siap digunakan"
    assert dialog_texts(h, ctl.dialog) == ["Tutup lalu buka lagi aplikasi."]
    assert dialog_buttons(ctl.dialog) == [("TextButton", "Tutup")]


async def test_restart_passes_a_system_exit_on(make, monkeypatch):
    ctl, _ = make()

    def leave(updater):
        raise SystemExit(0)

    monkeypatch.setattr(pellard, "restart_app", leave)
    with pytest.raises(SystemExit):
        await ctl.restart()
    assert ctl.dialog is None


@pytest.mark.parametrize("url, launched, dialog", [
    ("https://lumaroo.id/unduh", True, None),
    ("", False, "Pembaruan belum dapat diunduh"),
    (None, False, "Pembaruan belum dapat diunduh"),
    # An address that is refused is never a silent no-op.
    ("http://lumaroo.id/unduh", False, "Pembaruan belum dapat diunduh"),
    ("file:///C:/Windows/System32/cmd.exe", False, "Pembaruan belum dapat diunduh"),
    ("https://", False, "Pembaruan belum dapat diunduh"),
    (5, False, "Pembaruan belum dapat diunduh"),
])
async def test_open_installer_opens_only_https(page_harness, make, url, launched, dialog):
    h = page_harness
    ctl, _ = make()
    ctl.offer(info(**OFFER))
    offer = ctl.dialog

    async def run():
        await ctl.open_installer(info(**dict(OFFER, installer_url=url)))

    await h.run_task_result(h.page.run_task(run))
    calls = [c.args["url"] for c in h.method_calls("launch_url")]
    assert calls == ([url] if launched else [])
    if dialog is None:
        assert ctl.dialog is offer
    else:
        assert ctl.dialog.title.value == dialog
        assert dialog_texts(h, ctl.dialog) == ["Silakan coba lagi nanti."]
