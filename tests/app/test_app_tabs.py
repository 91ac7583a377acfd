"""Two pages (tabs) of one process, each with its own session over the one
remembered sign-in, against a service that replaces the refresh token at
every renewal and refuses a spent one."""

from __future__ import annotations

import asyncio

import flet as ft
import pytest
import pytest_asyncio

import app
from app_support import (EMAIL, PASSWORD, SESSION_ENDED, WebLinks, field, icon_button, json_response,
                         login_button, login_form, message, settle, token_answer, type_into)
from credentials import VaultStore
from harness.flet_page import PageHarness

pytestmark = pytest.mark.asyncio

SIGNED_OUT_ELSEWHERE = "Anda sudah keluar di tab lain."


class RotatingTokens:
    """Sign-in and renewal that issue a fresh refresh token each time and
    refuse one already spent; access tokens live 30 s, so every link renews."""

    def __init__(self, service):
        self.issued = 0
        self.valid: set[str] = set()
        self.refused = 0
        service.route("POST", "/auth/login", handler=lambda req: self.issue())
        service.route("POST", "/auth/refresh", handler=self.refresh)
        service.route("POST", "/auth/logout", handler=self.logout)

    def issue(self):
        self.issued += 1
        answer = token_answer(self.issued, expires_in=30)
        self.valid.add(answer["refresh_token"])
        return json_response(answer)

    def refresh(self, req):
        token = req.json().get("refresh_token")
        if token not in self.valid:
            self.refused += 1
            return json_response({"detail": "spent"}, status=401)
        self.valid.discard(token)
        return self.issue()

    def logout(self, req):
        self.valid.discard(req.json().get("refresh_token"))
        return json_response({})


@pytest_asyncio.fixture
async def second_page(monkeypatch):
    """Another page of the same process; its tasks' futures in `.tasks`."""
    h = PageHarness(asyncio.get_running_loop())
    h.tasks = []
    real = h.page.run_task

    def run_task(handler, *args, **kwargs):
        fut = real(handler, *args, **kwargs)
        h.tasks.append(fut)
        return fut

    monkeypatch.setattr(h.page, "run_task", run_task)
    try:
        yield h
    finally:
        h.close()


async def sign_in(h, tasks, remember=True):
    await app.main(h.page)
    if not remember:
        (box,) = h.find(ft.Checkbox)
        h.session.apply_patch(box._i, {"value": False})
        await h.event(box, "change", False)
    await type_into(h, field(h, "Email"), EMAIL)
    await type_into(h, field(h, "Kata sandi"), PASSWORD)
    await h.click(login_button(h))
    await settle(h, tasks)


def stored_token():
    record = VaultStore().load()
    return record and record["refresh_token"]


async def test_tabs_share_the_remembered_sign_in(page_harness, second_page, api, sessions, tasks):
    tokens, links = RotatingTokens(api), WebLinks(api)
    api.route("POST", "/auth/web-link", handler=links)
    first, second = page_harness, second_page
    await sign_in(first, tasks)
    await app.main(second.page)  # restores the remembered sign-in: first's token is spent
    await settle(second, second.tasks)
    for _ in range(2):  # each reload renews, spending what the other page held
        for h, started in ((first, tasks), (second, second.tasks)):
            await h.click(icon_button(h, "Muat ulang"))
            await settle(h, started)
            assert login_form(h) is None
    assert tokens.refused == 0 and stored_token() in tokens.valid
    assert len(links.paths) == 6


async def test_a_sign_out_in_one_tab_is_told_in_the_other(page_harness, second_page, api, sessions, tasks):
    tokens = RotatingTokens(api)
    api.route("POST", "/auth/web-link", handler=WebLinks(api))
    first, second = page_harness, second_page
    await sign_in(first, tasks)
    await app.main(second.page)
    await settle(second, second.tasks)
    await second.click(second.button("Keluar"))
    await settle(second, second.tasks)
    assert login_form(second) is not None and stored_token() is None
    # The first page's renewal is refused: it says where the sign-in ended.
    await first.click(icon_button(first, "Muat ulang"))
    await settle(first, tasks)
    assert login_form(first) is not None and message(first) == SIGNED_OUT_ELSEWHERE
    assert message(first) != SESSION_ENDED and stored_token() is None


async def test_a_lost_tab_keeps_the_others_sign_in_and_a_tab_gone_asks_nothing(
        page_harness, second_page, api, sessions, tasks):
    tokens, links = RotatingTokens(api), WebLinks(api)
    api.route("POST", "/auth/web-link", handler=links)
    first, second = page_harness, second_page
    await sign_in(first, tasks, remember=False)
    await sign_in(second, second.tasks)  # finds nothing to restore: a sign-in of its own
    kept = stored_token()
    assert kept is not None
    # The service ends the first page's own sign-in: its renewal is refused,
    # and its loss leaves the second page's remembered sign-in alone.
    tokens.valid.discard(sessions[0].refresh_token)
    await first.click(icon_button(first, "Muat ulang"))
    await settle(first, tasks)
    assert login_form(first) is not None and message(first) == SESSION_ENDED
    assert stored_token() == kept
    # A page whose tab went away starts no load and asks the service nothing.
    asked = len(links.paths)
    await second.event(second.page, "disconnect")
    await second.click(icon_button(second, "Muat ulang"))
    await settle(second, second.tasks)
    assert len(links.paths) == asked and stored_token() == kept
    await second.event(second.page, "connect")  # back: the section loads again
    await settle(second, second.tasks)
    assert len(links.paths) == asked + 1
