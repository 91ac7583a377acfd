"""The web panels: loading, the web view or the browser fallback by
platform, the unsigned fallback address, lost sign-ins, failures, stale
loads, address checks, back and reload, and the block over the shell."""

from __future__ import annotations

import asyncio
import re
import sys
import threading

import flet as ft
import httpx
import pytest

import app
from app_support import (
    EMAIL, IN_BROWSER, NO_CONNECTION, PASSWORD, SERVICE_DOWN, SESSION_ENDED, field, has_ring, icon_button,
    is_wide_shell, json_response, login_button, login_form, message, scripted_auth, settle,
    shell_content, signed_in, token_answer, type_into, web_holder,
)
from harness.service import Response
from kettrin_support import arrived
from src.nav import FIRST, ITEMS, MENU

pytestmark = pytest.mark.asyncio

SECOND = [i for g in MENU for i in g.items][1]


def shown(h):
    """What the holder shows: ("view", url), ("browser", url), ("notice", None),
    ("ring", None), ("empty", None)."""
    content = web_holder(h).content
    if isinstance(content, ft.Column) and type(content.controls[0]).__name__ == "WebView":
        # The client keys the controls of a list by identity: in a column
        # of its own, a new web view always gets a new frame (as a
        # container's content it would be matched to the old one by
        # position, and keep showing the old page).
        (view,) = content.controls
        assert view.expand is True and content.expand is True
        return ("view", view.url)
    inner = content.content
    if isinstance(inner, ft.ProgressRing):
        return ("ring", None)
    if isinstance(inner, ft.Column):
        notice = inner.controls[0]
        assert notice.value == IN_BROWSER and notice.color == ft.Colors.ON_SURFACE_VARIANT
        assert content.alignment == ft.Alignment.CENTER and inner.tight
        if len(inner.controls) == 2:
            button = inner.controls[1]
            assert (button.content, button.icon) == ("Buka", ft.Icons.OPEN_IN_NEW)
            return ("browser", button.url)
        return ("notice", None)
    return ("empty", None)


class HeldLinks:
    """Web-link handler that holds the answer to the n-th request (from 1)
    until `release(n)`."""

    def __init__(self, service, answers=None):
        self.service = service
        self.gates = {}
        self.paths = []
        self.answers = answers or {}  # n -> Response, answered at once
        self.lock = threading.Lock()

    def gate(self, n):
        with self.lock:
            return self.gates.setdefault(n, threading.Event())

    def release(self, n):
        self.gate(n).set()

    def __call__(self, req):
        path = req.json()["path"]
        with self.lock:
            self.paths.append(path)
            n = len(self.paths)
        if n in self.answers:
            return self.answers[n]
        self.gate(n).wait(10)
        return json_response({"url": f"{self.service.url}{path}?link={n}"})


async def start_held(h, api, tasks):
    """Signs in through the form with held web links."""
    scripted_auth(api)
    held = HeldLinks(api)
    api.route("POST", "/auth/web-link", handler=held)
    await app.main(h.page)
    await type_into(h, field(h, "Email"), EMAIL)
    await type_into(h, field(h, "Kata sandi"), PASSWORD)
    await h.click(login_button(h))
    return held


@pytest.mark.parametrize("platform, web, kind", [
    ("linux", False, "browser"),
    ("windows", False, "browser"),
    ("macos", False, "view"),
    ("android", False, "view"),
    ("ios", False, "view"),
    ("linux", True, "view"),
])
async def test_a_section_loads_with_a_ring_then_shows_its_signed_link(page_harness, api, sessions, tasks,
                                                                      platform, web, kind):
    h = page_harness
    h.session.apply_page_patch({"platform": platform, "web": web})
    held = await start_held(h, api, tasks)
    await arrived(api, "POST", "/auth/web-link")
    await h.idle()
    assert shown(h) == ("ring", None) and has_ring(h)
    head = shell_content(h).controls[0]
    title, back, reload = head.content.controls
    assert (title.value, title.size, title.weight) == (ITEMS[FIRST].label, 17, ft.FontWeight.W_800)
    assert (back.icon, back.tooltip) == (ft.Icons.ARROW_BACK_IOS_NEW, "Halaman sebelumnya")
    assert (reload.icon, reload.tooltip) == (ft.Icons.REFRESH, "Muat ulang")
    held.release(1)
    await settle(h, tasks)
    assert shown(h) == (kind, f"{api.url}{ITEMS[FIRST].path}?link=1")
    if kind == "view":
        assert "flet_webview" in sys.modules


async def test_without_the_web_view_package_the_browser_fallback_is_shown(page_harness, api, sessions,
                                                                          tasks, monkeypatch):
    h = page_harness
    h.session.apply_page_patch({"platform": "macos"})
    monkeypatch.setitem(sys.modules, "flet_webview", None)
    await signed_in(h, api, tasks)
    assert shown(h) == ("browser", f"{api.url}{ITEMS[FIRST].path}?link=1")
    await h.click(icon_button(h, "Halaman sebelumnya"))  # nothing to go back in
    await settle(h, tasks)
    assert h.method_calls("can_go_back") == [] and h.crashes == []


async def test_no_signed_link_falls_back_to_the_unsigned_address(page_harness, api, sessions, tasks):
    h = page_harness
    links = scripted_auth(api)
    links.answer = lambda req: Response(403)
    await app.main(h.page)
    await type_into(h, field(h, "Email"), EMAIL)
    await type_into(h, field(h, "Kata sandi"), PASSWORD)
    await h.click(login_button(h))
    await settle(h, tasks)
    assert shown(h) == ("browser", api.url + ITEMS[FIRST].path)


async def test_a_lost_sign_in_returns_to_the_login_screen(page_harness, api, sessions, tasks):
    h = page_harness
    links = await signed_in(h, api, tasks)
    links.answer = lambda req: Response(401)
    api.route("POST", "/auth/refresh", status=401)
    await h.click(icon_button(h, "Muat ulang"))
    await settle(h, tasks)
    assert login_form(h) is not None and message(h) == SESSION_ENDED
    assert all(t.exception() is None for t in tasks)


async def failing_link(auth, path):
    raise KeyError(path)  # a fault of the link maker, not of the network


@pytest.mark.parametrize("failure, text, kind", [
    ("no answer", NO_CONNECTION, None),  # the window says it; the terminal gets one line
    ("a programming error", SERVICE_DOWN, KeyError),  # a fault: it leaves the task, with its trace
])
async def test_a_link_that_cannot_be_fetched_ends_the_ring_with_the_error_snack_bar(
        page_harness, api, sessions, tasks, monkeypatch, capsys, failure, text, kind):
    h = page_harness
    links = await signed_in(h, api, tasks)
    if failure == "no answer":
        links.answer = lambda req: Response(drop=True)
    else:
        monkeypatch.setattr(app, "web_session", failing_link)
    await h.click(icon_button(h, "Muat ulang"))
    await settle(h, tasks)
    assert shown(h) == ("empty", None) and not has_ring(h)
    (bar,) = h.snack_bars
    assert bar.content.value == text and bar.bgcolor == ft.Colors.ERROR
    if kind is None:
        assert tasks[-1].exception() is None
        (line,) = capsys.readouterr().err.splitlines()
        kind_name = re.fullmatch(r"app: the section .+ was not opened: (\w+)(: .+)?", line)[1]
        assert issubclass(getattr(httpx, kind_name), httpx.RequestError), line
    else:
        assert isinstance(tasks[-1].exception(), kind)


@pytest.mark.parametrize("url, kind", [
    ("http://app.example/x", "notice"),
    ("javascript:alert(1)", "notice"),
    ("file:///etc/passwd", "notice"),
    ("http://localhost/x", "notice"),
    ("https://app.example/x", "browser"),
    ("http://localhost:8443/x", "browser"),
])
async def test_only_https_and_local_addresses_with_a_port_are_offered(page_harness, api, sessions, tasks,
                                                                      url, kind):
    h = page_harness
    links = scripted_auth(api)
    links.answer = lambda req: json_response({"url": url})
    await app.main(h.page)
    await type_into(h, field(h, "Email"), EMAIL)
    await type_into(h, field(h, "Kata sandi"), PASSWORD)
    await h.click(login_button(h))
    await settle(h, tasks)
    assert shown(h) == (kind, url if kind == "browser" else None)


async def test_a_load_overtaken_by_another_section_is_dropped(page_harness, api, sessions, tasks):
    h = page_harness
    held = await start_held(h, api, tasks)
    await arrived(api, "POST", "/auth/web-link")
    await h.click(clickable(h, SECOND.label))
    await arrived(api, "POST", "/auth/web-link", 2)
    held.release(2)
    while shown(h)[0] != "browser":
        await asyncio.sleep(0.01)
    held.release(1)
    await settle(h, tasks)
    assert shown(h) == ("browser", f"{api.url}{SECOND.path}?link=2")
    assert h.texts(shell_content(h))[0] == SECOND.label


async def test_a_load_that_outlives_a_sign_out_never_shows_to_the_next_account(
        page_harness, api, sessions, tasks):
    h = page_harness
    held = await start_held(h, api, tasks)
    await arrived(api, "POST", "/auth/web-link")
    await h.click(h.button("Keluar"))
    while login_form(h) is None:
        await asyncio.sleep(0.01)
    await type_into(h, field(h, "Email"), EMAIL)
    await type_into(h, field(h, "Kata sandi"), PASSWORD)
    await h.click(login_button(h))
    await arrived(api, "POST", "/auth/web-link", 2)
    # The old load finishes first, while the new one still waits.
    held.release(1)
    await h.run_task_result(tasks[0])  # the first account's load has ended
    await h.idle()
    assert shown(h) == ("ring", None)
    held.release(2)
    await settle(h, tasks)
    assert shown(h) == ("browser", f"{api.url}{ITEMS[FIRST].path}?link=2")


def ancestors(control):
    """The controls from `control` up to the page."""
    chain = []
    while control is not None:
        chain.append(control)
        control = control.parent
    return chain


async def test_resizing_keeps_the_loaded_page_and_reload_replaces_it(page_harness, api, sessions, tasks):
    h = page_harness
    links = await signed_in(h, api, tasks)
    view = web_holder(h).content
    # The client keys every control of a list by its identity: a new
    # control anywhere above the web view builds its frame anew, which asks
    # for the (single-use) link again. So the whole way up stays the same.
    way_up = ancestors(view)
    for width in (1100, 600, 700, 1300, 899, 900):
        await h.resize(width, 700)
        assert web_holder(h).content is view and is_wide_shell(h) is (width >= 900)
        assert [id(c) for c in ancestors(view)] == [id(c) for c in way_up], width
    assert way_up[-1] is h.page and len(links.paths) == 1
    await h.click(icon_button(h, "Muat ulang"))
    await settle(h, tasks)
    assert web_holder(h).content is not view and len(links.paths) == 2
    assert shown(h) == ("browser", f"{api.url}{ITEMS[FIRST].path}?link=2")


def clickable(h, label):
    """The sidebar link or bottom-bar tab that shows `label`."""
    (c,) = [c for c in h.find(ft.Container) if getattr(c, "on_click", None) and label in h.texts(c)]
    return c


@pytest.mark.parametrize("width, choice, new_links", [
    (1000, SECOND.label, [SECOND.path]),  # the selected section, with a link of its own
    (600, "Akun", []),  # the account screen needs no link
])
async def test_a_tab_that_rejoins_the_page_shows_its_section_again(page_harness, api, sessions, tasks,
                                                                    width, choice, new_links):
    h = page_harness
    h.session.apply_page_patch({"width": width})
    links = await signed_in(h, api, tasks)
    await h.click(clickable(h, choice))
    await settle(h, tasks)
    before, screen = list(links.paths), shell_content(h)
    # A reloaded tab rejoins the page and builds its frame anew from what
    # the page holds: the used link is dropped when the tab goes away...
    await h.event(h.page, "disconnect")
    assert web_holder(h) is None or web_holder(h).content is None
    # ... and the section asks for a fresh one when the tab is back.
    await h.event(h.page, "connect")
    await settle(h, tasks)
    assert links.paths == before + new_links
    if new_links:
        assert shown(h) == ("browser", f"{api.url}{SECOND.path}?link={len(links.paths)}")
    else:
        assert shell_content(h) is screen


@pytest.mark.parametrize("can_go_back, went_back", [(False, 0), (True, 1)])
async def test_the_back_button_steps_back_only_when_the_view_can(page_harness, api, sessions, tasks,
                                                                 can_go_back, went_back):
    h = page_harness
    h.session.apply_page_patch({"platform": "macos"})
    h.conn.method_results["can_go_back"] = can_go_back
    await signed_in(h, api, tasks)
    await h.click(icon_button(h, "Halaman sebelumnya"))
    await settle(h, tasks)
    assert len(h.method_calls("can_go_back")) == 1
    assert len(h.method_calls("go_back")) == went_back
    assert all(t.exception() is None for t in tasks)


async def test_the_back_button_ignores_a_view_that_cannot_answer(page_harness, api, sessions, tasks):
    h = page_harness
    h.session.apply_page_patch({"platform": "macos"})
    await signed_in(h, api, tasks)
    h.session.apply_page_patch({"platform": "linux"})  # the view now refuses every call
    await h.click(icon_button(h, "Halaman sebelumnya"))
    await settle(h, tasks)
    assert h.method_calls("can_go_back") == [] and h.crashes == []
    assert all(t.exception() is None for t in tasks)


@pytest.mark.parametrize("unanswered", [set(), {"clear_cache", "clear_local_storage"}])
async def test_sign_out_clears_the_web_view_data(page_harness, api, sessions, tasks, monkeypatch,
                                                 unanswered):
    h = page_harness
    h.session.apply_page_patch({"platform": "macos"})
    # A client that never answers holds each clearing only for its bound.
    monkeypatch.setattr(app, "WEB_DATA_CLEAR_SECONDS", 0.05)
    h.conn.unanswered = unanswered
    await signed_in(h, api, tasks)
    await h.click(h.button("Keluar"))
    await settle(h, tasks)
    assert [c.name for c in h.method_calls() if c.name.startswith("clear")] == [
        "clear_cache", "clear_local_storage"]
    assert login_form(h) is not None


BLOCK = b'{"code": "client_invalid", "message": "Tidak sah."}'


async def test_a_block_in_the_shell_is_final(page_harness, api, sessions, tasks, updater):
    h = page_harness
    links = await signed_in(h, api, tasks, updater)
    # The reload waits for its link; the next section's link is answered
    # with a block, through the session's signing hooks.
    held = HeldLinks(api, {2: Response(426, BLOCK)})  # counts its own requests
    links.answer = held
    await h.click(icon_button(h, "Muat ulang"))
    await arrived(api, "POST", "/auth/web-link", 2)
    (other,) = [c for c in h.find(ft.Container) if getattr(c, "on_click", None) and SECOND.label in h.texts(c)]
    await h.click(other)
    await arrived(api, "POST", "/auth/web-link", 3)
    while h.page.controls:
        await asyncio.sleep(0.01)
    assert "Tidak sah." in h.texts(h.overlay[0])
    held.release(1)
    await settle(h, tasks)
    for width in (500, 1200):
        await h.resize(width, 700)
    assert h.page.controls == [] and len(h.overlay) == 1 and h.crashes == []
    assert h.page._app_control_blocked == "client_invalid"


@pytest.mark.parametrize("late", ["sign-in", "restore"])
async def test_nothing_comes_back_under_the_block_layer(page_harness, api, sessions, tasks, updater,
                                                        attests, late):
    from kettrin_support import Gate

    h = page_harness
    scripted_auth(api)
    route = "/auth/login" if late == "sign-in" else "/auth/refresh"
    gate = Gate(json_response(token_answer(1)))
    api.route("POST", route, handler=gate)
    if late == "restore":
        import credentials

        credentials.VaultStore().save({"base_url": api.url, "refresh_token": "refresh-0"})
    running = asyncio.ensure_future(app.main(h.page, updater))
    if late == "sign-in":
        while not sessions or login_form(h) is None:
            await asyncio.sleep(0.01)
        await type_into(h, field(h, "Email"), EMAIL)
        await type_into(h, field(h, "Kata sandi"), PASSWORD)
        clicking = asyncio.ensure_future(h.event(login_button(h), "click"))
    await arrived(api, "POST", route)
    attests[0].check_response(426, BLOCK)
    gate.open()
    await running
    if late == "sign-in":
        await clicking
    await settle(h, tasks)
    assert h.page.controls == [] and len(h.overlay) == 1
    assert api.calls("POST", "/auth/web-link") == [] and tasks == []


async def test_a_link_asked_for_near_the_token_expiry_renews_the_token_first(page_harness, api,
                                                                            sessions, tasks):
    h = page_harness
    links = scripted_auth(api)
    api.route("POST", "/auth/login", json=token_answer(1, expires_in=30))
    await app.main(h.page)
    await type_into(h, field(h, "Email"), EMAIL)
    await type_into(h, field(h, "Kata sandi"), PASSWORD)
    await h.click(login_button(h))
    await settle(h, tasks)
    (renewal,) = api.calls("POST", "/auth/refresh")
    assert renewal.json() == {"refresh_token": "refresh-1"}
    (link,) = api.calls("POST", "/auth/web-link")
    assert link.header("Authorization") == "Bearer access-2"
    assert shown(h) == ("browser", f"{api.url}{ITEMS[FIRST].path}?link=1")
