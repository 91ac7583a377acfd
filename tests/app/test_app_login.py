"""The login screen: its layout in wide and narrow windows, validation,
every failure text, remember-me and the busy state, driven through the form."""

from __future__ import annotations

import asyncio
import json

import flet as ft
import pytest

import app
import credentials
from app_support import (
    EMAIL, NO_CONNECTION, PASSWORD, SERVICE_DOWN, field, hero, json_response, login_button,
    login_form, message, scripted_auth, settle, shell_row, token_answer, type_into,
)
from harness.service import Response

pytestmark = pytest.mark.asyncio

FILL_IN = "Isi email dan kata sandi."
REMEMBER_FAILED = "Masuk berhasil, tetapi Ingat saya belum dapat disimpan di perangkat ini."


async def fill(h, email=EMAIL, password=PASSWORD):
    await type_into(h, field(h, "Email"), email)
    await type_into(h, field(h, "Kata sandi"), password)


async def test_the_wide_login_screen_shows_hero_and_form(page_harness, api, sessions, tasks):
    h = page_harness
    await app.main(h.page)
    (row,) = h.page.controls
    assert isinstance(row, ft.Row) and row.expand and row.spacing == 0
    hero_panel, form_panel = row.controls
    assert hero_panel.visible is True and hero_panel.gradient is app.GRADIENT
    brand_row = hero_panel.content.controls[0]
    assert brand_row.controls[1].value == "Lumaroo" and brand_row.controls[1].size == 21
    assert h.texts(hero_panel)[-9:] == [
        "Lumaroo", "Semua pembayaran masuk,\nsatu tampilan.",
        "Pantau perangkat penerima dan cocokkan mutasi bank dengan data penjualan Anda.",
        "Perangkat penerima", "Lihat HP penerima pembayaran yang terhubung.",
        "Rekonsiliasi", "Temukan selisih antara laporan toko dan rekening.",
        "Aman", "Data sumber tidak pernah diubah otomatis.",
    ]
    form = login_form(h)
    compact, title, hint, spacer, email, password, remember, msg, button, spacer2, version = form.controls
    assert compact.visible is False and h.texts(compact)[-1] == "Lumaroo"
    assert (title.value, hint.value) == ("Masuk", "Gunakan akun Lumaroo Anda.")
    assert (email.label, email.prefix_icon, email.keyboard_type, email.autofocus, email.width) == (
        "Email", ft.Icons.MAIL_OUTLINE, ft.KeyboardType.EMAIL, True, 400)
    assert (password.label, password.password, password.can_reveal_password, password.width) == (
        "Kata sandi", True, True, 400)
    assert isinstance(email.border, ft.OutlineInputBorder) and email.border.border_radius == 10
    assert (remember.label, remember.value) == ("Ingat saya di perangkat ini", True)
    assert (msg.value, msg.color) == ("", ft.Colors.ERROR)
    assert (button.content, button.icon, button.height, button.disabled) == (
        "Masuk", ft.Icons.ARROW_FORWARD, 46, False)
    assert button.on_click is password.on_submit
    assert type(version) is ft.Container and version.content is None


@pytest.mark.parametrize("width, wide", [(900, True), (899, False), (1400, True), (380, False), (0, True)])
async def test_the_window_width_at_build_time_picks_hero_or_compact_brand(
        page_harness, api, sessions, tasks, width, wide):
    h = page_harness
    h.session.apply_page_patch({"width": width})
    await app.main(h.page)
    form = login_form(h)
    assert hero(h).visible is wide and form.controls[0].visible is (not wide)
    # A resize does not rebuild the login screen.
    await h.resize(1200 if not wide else 500, 700)
    assert hero(h).visible is wide and form.controls[0].visible is (not wide)


@pytest.mark.parametrize("email, password", [
    ("", PASSWORD), ("   \t", PASSWORD), (EMAIL, ""), ("", ""), (None, PASSWORD), (EMAIL, None),
])
async def test_an_empty_field_asks_for_both_without_a_request(page_harness, api, sessions, tasks,
                                                              email, password):
    h = page_harness
    await app.main(h.page)
    field(h, "Email").value = email
    field(h, "Kata sandi").value = password
    await h.click(login_button(h))
    assert message(h) == FILL_IN and api.requests == []
    assert field(h, "Kata sandi").value == password  # kept
    assert login_button(h).disabled is False and login_button(h).content == "Masuk"


@pytest.mark.parametrize("answer, text", [
    (Response(401), "Email atau kata sandi tidak tepat."),
    (Response(429), "Terlalu banyak percobaan. Tunggu sebentar lalu coba lagi."),
    (Response(500), SERVICE_DOWN),
    (Response(426, b'{"code": "update_required"}'), SERVICE_DOWN),  # no update engine: no block
    (Response(drop=True), NO_CONNECTION),
], ids=["401", "429", "500", "426", "no-answer"])
async def test_every_mapped_failure_has_its_text(page_harness, api, sessions, tasks, answer, text):
    h = page_harness
    api.route("POST", "/auth/login", responses=[answer])
    await app.main(h.page)
    await fill(h)
    await h.click(login_button(h))
    assert message(h) == text and h.crashes == []
    assert field(h, "Kata sandi").value == "" and field(h, "Email").value == EMAIL
    assert login_button(h).disabled is False and login_button(h).content == "Masuk"
    assert login_form(h) is not None and len(api.calls("POST", "/auth/login")) == 1


@pytest.mark.parametrize("answer", [
    Response(200, b"<html>maintenance</html>", {"Content-Type": "text/html"}),
    json_response(token_answer(access_token=None)),
], ids=["not-json", "no-token"])
async def test_an_unmapped_failure_shows_the_service_text_and_goes_on(page_harness, api, sessions,
                                                                      tasks, answer):
    h = page_harness
    api.route("POST", "/auth/login", responses=[answer])
    await app.main(h.page)
    await fill(h)
    await h.click(login_button(h))
    assert message(h) == SERVICE_DOWN
    assert len(h.crashes) == 1  # the error reached the framework
    assert field(h, "Kata sandi").value == "" and login_button(h).disabled is False
    assert login_form(h) is not None


async def test_a_failing_token_store_on_sign_in_shows_the_service_text(page_harness, api, sessions,
                                                                       tasks, monkeypatch):
    class Broken(credentials.VaultStore):
        def clear(self):
            raise RuntimeError("credential store locked")

    monkeypatch.setattr(app, "VaultStore", Broken)
    scripted_auth(api)
    h = page_harness
    await app.main(h.page)
    await fill(h)
    await h.click(login_button(h))
    assert message(h) == SERVICE_DOWN and len(h.crashes) == 1


@pytest.mark.parametrize("remember", [True, False])
async def test_sign_in_sends_the_form_and_remembers_only_when_ticked(page_harness, api, sessions, tasks,
                                                                     remember):
    h = page_harness
    scripted_auth(api)
    await app.main(h.page)
    await fill(h, email=f"  {EMAIL}\t", password="  ")  # a password of spaces passes
    if not remember:
        await type_into(h, h.find(ft.Checkbox)[0], False)
    email, password = field(h, "Email"), field(h, "Kata sandi")
    await h.click(login_button(h))
    await settle(h, tasks)
    (req,) = api.calls("POST", "/auth/login")
    assert req.json() == {"email": EMAIL, "password": "  "}
    assert shell_row(h) is not None and h.snack_bars == []
    saved = credentials.VaultStore().load()
    if remember:
        assert saved == {"base_url": api.url, "refresh_token": "refresh-1"}
    else:
        assert saved is None
    assert sessions[0].remember is remember
    assert password.value == "" and email.value == f"  {EMAIL}\t"


async def test_a_remembered_sign_in_that_cannot_be_stored_says_so(page_harness, api, sessions, tasks,
                                                                  monkeypatch):
    class Full(credentials.VaultStore):
        def save(self, mapping):
            raise OSError(28, "No space left on device")

    monkeypatch.setattr(app, "VaultStore", Full)
    scripted_auth(api)
    h = page_harness
    await app.main(h.page)
    await fill(h)
    await h.click(login_button(h))
    await settle(h, tasks)
    assert shell_row(h) is not None
    (bar,) = h.snack_bars
    assert bar.content.value == REMEMBER_FAILED and bar.bgcolor is None
    assert bar.behavior == ft.SnackBarBehavior.FLOATING and bar.show_close_icon is True


async def test_a_second_press_while_signing_in_sends_nothing(page_harness, api, sessions, tasks):
    from kettrin_support import Gate, arrived

    h = page_harness
    scripted_auth(api)
    gate = Gate(json_response(token_answer(1)))
    api.route("POST", "/auth/login", handler=gate)
    await app.main(h.page)
    await fill(h)
    first = asyncio.ensure_future(h.event(login_button(h), "click"))
    await arrived(api, "POST", "/auth/login")
    button = login_button(h)
    assert button.disabled is True and button.content == "Memeriksa\u2026" and message(h) == ""
    await h.click(button)
    await h.event(field(h, "Kata sandi"), "submit")
    gate.open()
    await first
    await settle(h, tasks)
    assert len(api.calls("POST", "/auth/login")) == 1 and shell_row(h) is not None


async def test_submitting_the_password_field_signs_in(page_harness, api, sessions, tasks):
    h = page_harness
    scripted_auth(api)
    await app.main(h.page)
    await fill(h)
    await h.event(field(h, "Kata sandi"), "submit")
    await settle(h, tasks)
    assert len(api.calls("POST", "/auth/login")) == 1 and shell_row(h) is not None


@pytest.mark.parametrize("exc_factory, text", [
    (lambda: app.AuthLost("Silakan masuk kembali."), "Email atau kata sandi tidak tepat."),
    (lambda: __import__("httpx").ConnectTimeout("slow"), NO_CONNECTION),
    (lambda: ValueError("other"), SERVICE_DOWN),
    (lambda: __import__("httpx").HTTPStatusError(
        "x", request=None, response=type("R", (), {"status_code": "429"})()), SERVICE_DOWN),
])
async def test_login_error_maps_exceptions(exc_factory, text):
    assert app.login_error(exc_factory()) == text
