"""Block layers on a real flet page."""

from __future__ import annotations

import flet as ft
import gorvald
import pytest

UPDATE_TEXT = "Versi aplikasi ini sudah tidak dapat digunakan. Pasang versi terbaru untuk melanjutkan."
INVALID_TEXT = "Aplikasi ini belum dapat digunakan. Perbarui atau pasang ulang aplikasinya."
RETIRED_TEXT = "Layanan aplikasi ini sudah dihentikan."
BUTTON = "Perbarui sekarang"


def buttons(h, layer):
    return h.find(ft.FilledButton, root=layer)


def test_constants():
    assert gorvald.REFRESH_SECONDS == 1800
    assert gorvald.TITLES == {"service_retired": "Layanan dihentikan", "update_required": "Perbarui aplikasi",
                              "client_invalid": "Perbarui aplikasi"}
    assert gorvald.MESSAGES == {"service_retired": RETIRED_TEXT, "update_required": UPDATE_TEXT,
                                "client_invalid": INVALID_TEXT}
    assert gorvald._center() == ft.Alignment.CENTER


@pytest.mark.asyncio
async def test_layer_is_a_full_window_card(page_harness):
    h = page_harness
    gorvald.block(h.page, "client_invalid", "", on_update=lambda: None)
    (layer,) = h.overlay
    assert isinstance(layer, ft.Container) and layer.expand is True
    assert (layer.left, layer.top, layer.right, layer.bottom) == (0, 0, 0, 0)
    assert layer.bgcolor == ft.Colors.SURFACE and layer.alignment == ft.Alignment.CENTER
    card = layer.content
    assert (card.padding, card.width, card.border_radius) == (32, 460, 20)
    assert card.bgcolor == ft.Colors.SURFACE_CONTAINER_HIGHEST
    column = card.content
    assert isinstance(column, ft.Column) and column.spacing == 12 and column.tight is True
    title, text, button = column.controls
    assert (title.value, title.size, title.weight) == ("Perbarui aplikasi", 24, ft.FontWeight.W_700)
    assert (text.value, text.size) == (INVALID_TEXT, 14)
    assert isinstance(button, ft.FilledButton) and button.content == BUTTON


@pytest.mark.parametrize(
    "code, message, with_update, title, text, button",
    [
        ("service_retired", "", True, "Layanan dihentikan", RETIRED_TEXT, False),
        ("update_required", "", True, "Perbarui aplikasi", UPDATE_TEXT, True),
        ("update_required", "", False, "Perbarui aplikasi", UPDATE_TEXT, False),
        ("client_invalid", "Hubungi dukungan", True, "Perbarui aplikasi", "Hubungi dukungan", True),
        ("service_retired", "Dipindah ke aplikasi baru", False, "Layanan dihentikan", "Dipindah ke aplikasi baru",
         False),
        ("maintenance", "", True, "Perbarui aplikasi", UPDATE_TEXT, True),
        ("client_invalid", None, True, "Perbarui aplikasi", INVALID_TEXT, True),
        ("client_invalid", 42, True, "Perbarui aplikasi", INVALID_TEXT, True),
        ("service_retired", {"x": 1}, False, "Layanan dihentikan", RETIRED_TEXT, False),
    ],
)
@pytest.mark.asyncio
async def test_texts_and_button_per_code(page_harness, code, message, with_update, title, text, button):
    h = page_harness
    gorvald.block(h.page, code, message, (lambda: None) if with_update else None)
    (layer,) = h.overlay
    expected = [title, text] + ([BUTTON] if button else [])
    assert h.texts(layer) == expected
    assert h.page._app_control_blocked == code


@pytest.mark.asyncio
async def test_same_code_twice_adds_one_layer_and_sends_nothing(page_harness):
    h = page_harness
    before = len(h.conn.messages)
    gorvald.block(h.page, "update_required")
    sent = len(h.conn.messages)
    assert sent > before  # the first layer really went out
    gorvald.block(h.page, "update_required", "Lain")
    assert len(h.overlay) == 1 and len(h.conn.messages) == sent


@pytest.mark.asyncio
async def test_layers_stack_and_the_latest_code_is_kept(page_harness):
    h = page_harness
    for code in ("update_required", "client_invalid", "update_required"):
        gorvald.block(h.page, code)
    assert len(h.overlay) == 3
    assert h.texts(h.overlay[-1])[1] == UPDATE_TEXT and h.texts(h.overlay[1])[1] == INVALID_TEXT
    assert h.page._app_control_blocked == "update_required"


@pytest.mark.asyncio
async def test_button_calls_on_update_through_flet(page_harness):
    h = page_harness
    calls = []
    gorvald.block(h.page, "update_required", on_update=lambda: calls.append("update") or "ignored")
    button = h.button(BUTTON)
    await h.click(button)
    await h.click(button)
    assert calls == ["update", "update"] and h.crashes == []


@pytest.mark.asyncio
async def test_on_update_failure_goes_to_the_framework(page_harness):
    h = page_harness

    def fail():
        raise ValueError("no updater")

    gorvald.block(h.page, "update_required", on_update=fail)
    await h.click(h.button(BUTTON))
    assert any("no updater" in c for c in h.crashes)


@pytest.mark.asyncio
async def test_page_update_runtime_error_is_ignored_other_errors_propagate(page_harness, monkeypatch):
    h = page_harness

    def gone():
        raise RuntimeError("page is gone")

    monkeypatch.setattr(h.page, "update", gone)
    gorvald.block(h.page, "client_invalid")
    assert len(h.overlay) == 1 and h.page._app_control_blocked == "client_invalid"

    def broken():
        raise KeyError("x")

    monkeypatch.setattr(h.page, "update", broken)
    with pytest.raises(KeyError):
        gorvald.block(h.page, "update_required")
    assert len(h.overlay) == 2 and h.page._app_control_blocked == "update_required"


@pytest.mark.asyncio
async def test_failed_build_does_not_silence_the_next_block(page_harness, monkeypatch):
    h = page_harness
    real = ft.FilledButton

    def refuse(*args, **kwargs):
        raise TypeError("cannot build")

    monkeypatch.setattr(ft, "FilledButton", refuse)
    with pytest.raises(TypeError):
        gorvald.block(h.page, "update_required", on_update=lambda: None)
    assert h.overlay == [] and not hasattr(h.page, "_app_control_blocked")

    monkeypatch.setattr(ft, "FilledButton", real)
    gorvald.block(h.page, "update_required", on_update=lambda: None)
    assert len(h.overlay) == 1 and buttons(h, h.overlay[0])
