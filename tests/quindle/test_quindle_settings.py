"""The notification settings dialog on a real flet page."""

from __future__ import annotations

import asyncio
import datetime as dt
import json

import flet as ft
import pytest

import quindle

SAVED = "Pengaturan tersimpan."
SAVE_FAILED = "Pengaturan belum tersimpan. Periksa ruang penyimpanan dan coba lagi."
TIME_HINT = "Gunakan jam seperti 22:00 atau 07:00."
TEST_REFUSED = "Notifikasi uji mengikuti pengaturan Anda. Aktifkan notifikasi dan periksa jam tenang."
PERMISSION = "Izinkan notifikasi aplikasi ini di Pengaturan Sistem \u2192 Notifikasi."
TEST_SENT = "Notifikasi uji dikirim."
TEST_FAILED = "Notifikasi belum terkirim. Periksa pengaturan notifikasi perangkat."


class Provider:
    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    async def notify(self, title, body, *, sound):
        self.calls.append((title, body, sound))
        return self.answer


class Dialog:
    """The open settings dialog and the ways a user touches it."""

    def __init__(self, h, notifier):
        self.h = h
        self.notifier = notifier
        self.control = h.dialogs[-1]

    def switch(self, label) -> ft.Switch:
        [found] = self.h.find(ft.Switch, root=self.control, where=lambda s: s.label == label)
        return found

    def field(self, label) -> ft.TextField:
        [found] = self.h.find(ft.TextField, root=self.control, where=lambda f: f.label == label)
        return found

    @property
    def notice(self) -> str:
        return self.control.content.controls[-1].value

    async def turn(self, label, value: bool) -> None:
        control = self.switch(label)
        self.h.session.apply_patch(control._i, {"value": value})
        await self.h.event(control, "change")
        await self.h.idle()

    async def type(self, label, text: str) -> None:
        control = self.field(label)
        self.h.session.apply_patch(control._i, {"value": text})
        await self.h.event(control, "change", text)
        await self.h.idle()

    async def test(self) -> None:
        await self.h.click(self.h.button("Kirim notifikasi uji"))


@pytest.fixture
def setup(page_harness, tmp_path):
    def make(categories=None, folder=None, provider=None):
        n = quindle.attach_notifications(page_harness.page, "lumaroo", categories, data_dir=folder or tmp_path)
        n.menubar = provider
        n.open_settings()
        return Dialog(page_harness, n)

    return make


def stored(n):
    return json.loads(n.path.read_text(encoding="utf-8"))


@pytest.mark.asyncio
async def test_opening_shows_the_preferences_and_saves_nothing(page_harness, setup, tmp_path):
    quindle.write_json(tmp_path / "notify_prefs.json", {
        "sound": False, "categories": {"orders": False}, "quiet": {"enabled": True, "start": "21:30", "end": "06:15"},
    })
    d = setup({"orders": ("Pesanan baru", True), "stock": ("Stok menipis", True)})
    before = (tmp_path / "notify_prefs.json").read_bytes()
    assert isinstance(d.control, ft.AlertDialog)
    assert d.control.title.value == "Pengaturan notifikasi"
    column = d.control.content
    # The dialog scrolls as a whole: flet's client makes a scrolling column
    # at least as tall as the window, whatever its lines.
    assert column.tight is True and column.scroll is None and column.width == 430
    assert d.control.scrollable is True
    kinds = [type(c).__name__ for c in column.controls]
    assert kinds == ["Switch"] * 5 + ["Divider", "Switch", "Switch", "Row", "Text", "FilledButton", "Text"]
    labels = [c.label for c in column.controls if isinstance(c, ft.Switch)]
    assert labels == ["Aktifkan notifikasi", "Pembaruan tersedia", "Tetap berjalan di menu bar",
                      "Pesanan baru", "Stok menipis", "Suara", "Jam tenang"]
    values = [c.value for c in column.controls if isinstance(c, ft.Switch)]
    assert values == [True, True, True, False, True, False, True]
    start, end = column.controls[8].controls
    assert (start.label, start.value, start.width) == ("Mulai (jam:menit)", "21:30", 150)
    assert (end.label, end.value, end.width) == ("Selesai (jam:menit)", "06:15", 150)
    assert column.controls[8].wrap is True
    assert column.controls[9].value == (
        "Jika belum muncul, izinkan notifikasi aplikasi ini di pengaturan notifikasi perangkat."
    )
    assert column.controls[-1].value == "" and column.controls[-1].color == ft.Colors.ON_SURFACE_VARIANT
    assert [a.content for a in d.control.actions] == ["Tutup"]
    assert (tmp_path / "notify_prefs.json").read_bytes() == before


@pytest.mark.asyncio
async def test_each_switch_saves_the_whole_draft_at_once(page_harness, setup):
    d = setup()
    await d.turn("Suara", False)
    assert stored(d.notifier)["sound"] is False and d.notice == SAVED
    await d.turn("Tetap berjalan di menu bar", False)
    await d.turn("Jam tenang", True)
    await d.turn("Aktifkan notifikasi", False)
    expected = quindle.normalize({
        "enabled": False, "sound": False, "categories": {"background": False}, "quiet": {"enabled": True},
    }, d.notifier.categories)
    assert stored(d.notifier) == d.notifier.prefs == expected
    assert page_harness.crashes == []


@pytest.mark.asyncio
async def test_times_are_saved_only_when_both_are_valid(page_harness, setup):
    d = setup()
    await d.type("Mulai (jam:menit)", "7:00")
    assert d.notice == TIME_HINT and not d.notifier.path.exists()
    await d.type("Mulai (jam:menit)", "07:0\u0660")
    assert d.notice == TIME_HINT and not d.notifier.path.exists()
    await d.type("Mulai (jam:menit)", "07:00")
    assert d.notice == SAVED
    assert stored(d.notifier)["quiet"] == {"enabled": False, "start": "07:00", "end": "07:00"}
    await d.type("Selesai (jam:menit)", "")
    assert d.notice == TIME_HINT
    assert stored(d.notifier)["quiet"]["end"] == "07:00"
    await d.type("Selesai (jam:menit)", "09:30")
    assert stored(d.notifier)["quiet"] == {"enabled": False, "start": "07:00", "end": "09:30"}


@pytest.mark.asyncio
async def test_a_switch_saves_the_last_valid_times_not_the_field_text(page_harness, setup):
    d = setup()
    await d.type("Mulai (jam:menit)", "7:0")
    await d.turn("Jam tenang", True)
    assert d.notice == SAVED
    assert stored(d.notifier)["quiet"] == {"enabled": True, "start": "22:00", "end": "07:00"}


@pytest.mark.asyncio
async def test_a_failed_save_is_shown_and_lost_on_reopening(page_harness, setup, tmp_path):
    (tmp_path / "blocker").write_text("")
    d = setup(folder=tmp_path / "blocker" / "data")
    await d.turn("Suara", False)
    assert d.notice == SAVE_FAILED
    assert d.switch("Suara").value is False  # stays as the user set it
    assert d.notifier.prefs["sound"] is True
    await page_harness.click(page_harness.button("Tutup"))
    assert page_harness.dialogs == []
    d.notifier.open_settings()
    again = Dialog(page_harness, d.notifier)
    assert again.control is not d.control
    assert again.switch("Suara").value is True
    assert again.notice == ""


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "label",
    ["Aktifkan notifikasi", "Tetap berjalan di menu bar"],
)
async def test_the_test_follows_the_switches(page_harness, setup, notify_command, label):
    provider = Provider("sent")
    d = setup(provider=provider)
    await d.turn(label, False)
    await d.test()
    assert d.notice == TEST_REFUSED
    assert provider.calls == [] and notify_command.calls() == []


class FixedNow(dt.datetime):
    @classmethod
    def now(cls, tz=None):
        return cls(2026, 5, 1, 12, 30)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "start, end, delivered",
    [
        ("12:00", "13:00", False), ("12:30", "12:00", False), ("09:00", "09:00", False),
        ("12:31", "13:00", True), ("12:31", "12:30", True),
    ],
    ids=["inside", "inside, over midnight", "all day", "outside", "end minute, over midnight"],
)
async def test_the_test_follows_quiet_hours(page_harness, setup, monkeypatch, start, end, delivered):
    monkeypatch.setattr(dt, "datetime", FixedNow)
    provider = Provider("sent")
    d = setup(provider=provider)
    await d.turn("Jam tenang", True)
    await d.type("Mulai (jam:menit)", start)
    await d.type("Selesai (jam:menit)", end)
    await d.test()
    assert d.notice == (TEST_SENT if delivered else TEST_REFUSED)
    assert len(provider.calls) == (1 if delivered else 0)


@pytest.mark.asyncio
async def test_the_test_delivers_with_the_saved_sound_and_ignores_history(page_harness, setup):
    provider = Provider("sent")
    d = setup(provider=provider)
    await d.turn("Suara", False)
    await d.test()
    await d.test()
    assert d.notice == TEST_SENT
    assert provider.calls == [("Notifikasi uji", "Pengaturan notifikasi Anda sudah siap.", False)] * 2
    assert d.notifier.history == {}
    # A real notification with the same texts is not blocked by the tests.
    assert d.notifier.notify("background", "Notifikasi uji", "Pengaturan notifikasi Anda sudah siap.") is True


@pytest.mark.asyncio
async def test_the_test_reports_permission_and_failures(page_harness, setup, notify_command):
    notify_command.exit_with(1)
    provider = Provider("denied")
    d = setup(provider=provider)
    await d.test()
    assert d.notice == PERMISSION and d.notifier.permission_denied is True
    # Permission granted meanwhile: the hint goes once a notification shows.
    provider.answer = "sent"
    await d.test()
    assert d.notice == TEST_SENT and d.notifier.permission_denied is False
    d.notifier.menubar = None
    notify_command.remove()
    await d.test()
    assert d.notice == TEST_FAILED
    assert page_harness.crashes == []


@pytest.mark.asyncio
async def test_the_test_without_a_provider_uses_the_command(page_harness, setup, notify_command):
    d = setup()
    await d.test()
    assert d.notice == TEST_SENT
    assert notify_command.calls() == [["notify-send", "--hint=boolean:suppress-sound:false", "--",
                                       "Notifikasi uji", "Pengaturan notifikasi Anda sudah siap."]]


@pytest.mark.asyncio
async def test_the_test_stops_at_a_failed_save(page_harness, setup, tmp_path):
    (tmp_path / "blocker").write_text("")
    provider = Provider("sent")
    d = setup(folder=tmp_path / "blocker" / "data", provider=provider)
    await d.test()
    assert d.notice == SAVE_FAILED and provider.calls == []


@pytest.mark.asyncio
async def test_settings_button(page_harness, tmp_path):
    h = page_harness
    placeholder = quindle.settings_button(h.page)
    assert isinstance(placeholder, ft.Container) and placeholder.visible is False
    quindle.attach_notifications(h.page, "lumaroo", data_dir=tmp_path)
    button = quindle.settings_button(h.page)
    assert isinstance(button, ft.TextButton) and button.content == "Pengaturan notifikasi"
    h.page.add(button)
    await h.click(button)
    first = h.dialogs[-1]
    await h.click(h.button("Tutup"))
    await h.click(button)
    assert h.dialogs[-1] is not first and isinstance(h.dialogs[-1], ft.AlertDialog)
    assert h.crashes == []
