"""The entry coroutine: what loading the module does, the start-up wiring
with and without an update engine, the restore of a remembered sign-in, the
block listener, resizes, the theme switch and the page's lifetime."""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import textwrap
import weakref
from pathlib import Path

import flet as ft
import pytest

import app
from app_support import (
    EMAIL, NO_CONNECTION, PASSWORD, field, hero, is_wide_shell, json_response, login_button,
    login_form, message, scripted_auth, settle, shell_row, signed_in, token_answer, type_into,
)
from harness.service import Response
from sarnow_signing import doc  # tests/sarnow

pytestmark = pytest.mark.asyncio

ROOT = Path(__file__).resolve().parents[2]
OFFLINE = "Tidak dapat terhubung. Silakan masuk lagi saat koneksi tersedia."

# --- loading the module ----------------------------------------------------------

LOAD_PROBE = textwrap.dedent("""
    import builtins, json, socket, sys
    wanted = set(json.loads(sys.argv[1]))
    order = []
    real_import = builtins.__import__

    def spy(name, globals=None, locals=None, fromlist=(), level=0):
        if name in wanted and name not in order:
            order.append(name)
        return real_import(name, globals, locals, fromlist, level)

    class NoNetwork(socket.socket):
        def __init__(self, *a, **k):
            raise AssertionError("loading app opened a socket")

    import flet  # the framework itself may open files; app's own load may not
    for name in list(sys.modules):
        if name.split(".")[0] in wanted - {"flet", "httpx"}:
            del sys.modules[name]
    if sys.argv[2]:
        sys.modules[sys.argv[2]] = None  # as if it were not installed
    builtins.__import__ = spy
    socket.socket = NoNetwork
    real_open = builtins.open
    opened = []
    builtins.open = lambda *a, **k: (opened.append(a[0]), real_open(*a, **k))[1]
    import app
    builtins.__import__ = real_import
    print(json.dumps({"order": order, "opened": [str(p) for p in opened],
                      "webview": "flet_webview" in sys.modules,
                      "names": [n for n in vars(app) if not n.startswith("__")]}))
""")

IMPORT_ORDER = ["httpx", "flet", "tembrel", "solvane", "gorvald", "sarnow", "pellard", "kettrin",
                "credentials", "morrin", "talvane", "src.brevard", "src.nav", "src.wembric", "ui.theme"]


def load_app(*, block=None):
    env = dict(os.environ)
    paths = [str(Path(app.__file__).parent)] + sys.path
    env["PYTHONPATH"] = os.pathsep.join(p for p in paths if p)
    return subprocess.run([sys.executable, "-c", LOAD_PROBE, json.dumps(IMPORT_ORDER), block or ""], env=env,
                          capture_output=True, text=True, timeout=60)


async def test_loading_imports_the_listed_modules_in_order_and_does_nothing_else():
    run = load_app()
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout)
    # The builtin import function sees the two already-loaded framework
    # modules too; the rest come in the documented order.
    assert seen["order"] == IMPORT_ORDER
    assert seen["opened"] == [] and seen["webview"] is False
    assert seen["names"][-3:] == ["login_error", "WIDE", "main"]
    assert seen["names"][:7] == IMPORT_ORDER[:7]


@pytest.mark.parametrize("missing", ["pellard", "src.wembric", "ui.theme"])
async def test_a_missing_module_stops_loading_with_import_error(missing):
    run = load_app(block=missing)
    assert run.returncode != 0
    assert "ImportError" in run.stderr or "ModuleNotFoundError" in run.stderr


async def test_main_is_a_coroutine_function_with_the_page_annotated():
    import inspect

    assert inspect.iscoroutinefunction(app.main)
    sig = inspect.signature(app.main)
    assert list(sig.parameters) == ["page", "updater"]
    assert sig.parameters["page"].annotation is ft.Page
    assert sig.parameters["updater"].default is None
    assert app.WIDE == 900


# --- start-up without an update engine -----------------------------------------


async def test_start_without_updater_sets_the_window_and_shows_the_login_screen(
        page_harness, api, sessions, tasks):
    h = page_harness
    await app.main(h.page)
    page = h.page
    assert page.title == "Lumaroo"
    assert page.theme_mode == ft.ThemeMode.SYSTEM and page.theme is not None
    assert page._solvane_integrated is True
    assert (page.window.min_width, page.window.min_height) == (380, 560)
    (k,) = sessions
    assert k.base_url == api.url  # api_base() without an endpoint
    assert k.client.event_hooks == {"request": [], "response": []}  # no signing hooks
    form = login_form(h)
    assert form is not None and isinstance(form.controls[-1], ft.Container)
    assert form.controls[-1].content is None  # no version panel
    assert message(h) == "" and tasks == []
    assert api.requests == []  # nothing remembered: no restore request
    assert getattr(page, "_app_control_blocked", None) is None


async def test_client_has_a_fifteen_second_timeout(page_harness, api, sessions, tasks):
    import httpx

    await app.main(page_harness.page)
    assert sessions[0].client.timeout == httpx.Timeout(15)


# --- start-up with an update engine ----------------------------------------------


async def test_a_retired_service_owns_the_window_at_once(page_harness, api, sessions, tasks, updater,
                                                         signer):
    h = page_harness
    env = signer.envelope(doc(status="retired", message="Gunakan aplikasi baru."))
    (updater.data_dir / "endpoint.json").write_text(json.dumps(env))
    await app.main(h.page, updater)
    assert sessions == [] and h.page.controls == [] and login_form(h) is None
    (layer,) = h.overlay
    assert "Gunakan aplikasi baru." in h.texts(layer)
    assert tasks == [] and tasks.held == [] and api.requests == []
    assert h.page.on_resize is None


async def test_with_updater_requests_are_signed_and_a_block_clears_the_login_screen(
        page_harness, api, sessions, tasks, updater):
    h = page_harness
    import src.brevard as brevard

    await app.main(h.page, updater)
    # The configuration watcher was started (and held back here).
    assert len(tasks.held) == 1
    assert brevard._endpoint is not None and brevard.api_base() == api.url
    (k,) = sessions
    assert len(k.client.event_hooks["request"]) == 1 and len(k.client.event_hooks["response"]) == 1
    form = login_form(h)
    assert form.controls[-1] is not None and form.controls[-1].content is not None  # version panel

    api.route("POST", "/auth/login", json={"code": "update_required", "message": "Perbarui."},
              status=426)
    await type_into(h, field(h, "Email"), EMAIL)
    await type_into(h, field(h, "Kata sandi"), PASSWORD)
    await h.click(login_button(h))
    (req,) = api.calls("POST", "/auth/login")
    assert req.header("X-App-Slug") == "kasir" and req.header("X-App-Version") == "1.0.0"
    assert h.page.controls == []  # only the block layer is left
    (layer,) = h.overlay
    assert "Perbarui." in h.texts(layer)
    assert h.page._app_control_blocked == "update_required"


# --- restore -------------------------------------------------------------------------


async def remembered(api, sessions_fixture_store=None):
    """Saves a remembered sign-in for the service into the real token store."""
    import credentials

    credentials.VaultStore().save({"base_url": api.url, "refresh_token": "refresh-0"})


async def test_restore_success_enters_the_shell(page_harness, api, sessions, tasks):
    h = page_harness
    scripted_auth(api)
    await remembered(api)
    await app.main(h.page)
    await settle(h, tasks)
    assert shell_row(h) is not None
    (req,) = api.calls("POST", "/auth/refresh")
    assert req.json() == {"refresh_token": "refresh-0"}
    assert sessions[0].customer == {"customer_id": 42, "customer_name": "Toko Maju"}


async def test_a_remembered_sign_in_that_is_refused_leaves_the_login_screen_quiet(
        page_harness, api, sessions, tasks):
    h = page_harness
    api.route("POST", "/auth/refresh", status=401)
    await remembered(api)
    await app.main(h.page)
    assert login_form(h) is not None and message(h) == ""
    import credentials

    assert credentials.VaultStore().load() is None  # the stale record is gone


@pytest.mark.parametrize("answer", [Response(503), Response(drop=True)], ids=["status", "no-answer"])
async def test_restore_failure_shows_the_offline_text_on_a_fresh_login_screen(
        page_harness, api, sessions, tasks, answer):
    h = page_harness
    api.route("POST", "/auth/refresh", responses=[answer])
    await remembered(api)
    await app.main(h.page)
    assert message(h) == OFFLINE and login_form(h) is not None


async def test_a_failing_token_store_ends_main_after_the_login_screen(page_harness, api, sessions,
                                                                      tasks, monkeypatch):
    import credentials

    class Broken(credentials.VaultStore):
        def load(self):
            raise OSError("store unreadable")

    monkeypatch.setattr(app, "VaultStore", Broken)
    with pytest.raises(OSError):
        await app.main(page_harness.page)
    assert login_form(page_harness) is not None


# --- resize, theme ---------------------------------------------------------------


async def test_resize_before_the_shell_does_nothing_and_rebuilds_the_shell_after(
        page_harness, api, sessions, tasks):
    h = page_harness
    await app.main(h.page)
    before = list(h.page.controls)
    hero_visible = hero(h).visible
    await h.resize(600, 800)
    assert list(h.page.controls) == before and hero(h).visible == hero_visible
    scripted_auth(api)
    await type_into(h, field(h, "Email"), EMAIL)
    await type_into(h, field(h, "Kata sandi"), PASSWORD)
    await h.click(login_button(h))
    await settle(h, tasks)
    assert not is_wide_shell(h)
    await h.resize(1000, 800)
    assert is_wide_shell(h)
    await h.resize(899, 800)
    assert not is_wide_shell(h)
    assert h.crashes == []


@pytest.mark.parametrize("mode, brightness, expected", [
    (ft.ThemeMode.SYSTEM, ft.Brightness.DARK, ft.ThemeMode.LIGHT),
    (ft.ThemeMode.SYSTEM, ft.Brightness.LIGHT, ft.ThemeMode.DARK),
    (ft.ThemeMode.SYSTEM, None, ft.ThemeMode.DARK),
    (ft.ThemeMode.LIGHT, ft.Brightness.DARK, ft.ThemeMode.DARK),
    (ft.ThemeMode.DARK, ft.Brightness.LIGHT, ft.ThemeMode.LIGHT),
])
async def test_the_theme_button_switches_between_light_and_dark(page_harness, api, sessions, tasks,
                                                                 mode, brightness, expected):
    h = page_harness
    await signed_in(h, api, tasks)
    h.page.theme_mode = mode
    if brightness is not None:  # None: the client reported no brightness
        h.session.apply_page_patch({"platform_brightness": brightness})
    assert h.page.platform_brightness == brightness
    await h.click(h.button("Tema"))
    assert h.page.theme_mode == expected
    await h.click(h.button("Tema"))
    assert h.page.theme_mode == (ft.ThemeMode.DARK if expected == ft.ThemeMode.LIGHT else ft.ThemeMode.LIGHT)


def page_props_sent(h, since: int) -> list[dict]:
    """The page's own properties in each patch sent since message `since`."""
    from flet.messaging.protocol import MessageAction

    sent = []
    for action, body in h.conn.messages[since:]:
        if action == MessageAction.PATCH_CONTROL and body.id == 1:
            sent.append({op[2]: op[3] for op in body.patch[1:] if len(op) == 4 and op[1] == 0})
    return [props for props in sent if props]


async def test_the_first_theme_comes_without_its_transition_and_the_switch_with_it(
        page_harness, api, sessions, tasks, tmp_path):
    # The client drew its first frames with the framework's theme: a fade
    # from that one to ours over the first screen keeps redrawing it.
    import types

    from launcher import prepare_page

    h = page_harness
    prepare_page(h.page, types.SimpleNamespace(data_dir=str(tmp_path)), "kasir")
    await signed_in(h, api, tasks)
    (first,) = [props for props in page_props_sent(h, 0) if "theme" in props]
    assert first["theme_animation_style"] == ft.AnimationStyle.no_animation()
    before = len(h.conn.messages)
    await h.click(h.button("Tema"))
    (switch,) = [props for props in page_props_sent(h, before) if "theme_mode" in props]
    assert switch.get("theme_animation_style", "unchanged") is None  # flet's own transition


# --- lifetime ------------------------------------------------------------------------


@pytest.mark.parametrize("engine", [False, True], ids=["alone", "with-update-engine"])
async def test_a_closed_and_dropped_page_is_collected_with_its_shell(api, sessions, monkeypatch,
                                                                    request, engine):
    import asyncio

    import gorvald
    from flet.controls import context
    from harness.flet_page import PageHarness

    updater = request.getfixturevalue("updater") if engine else None
    h = PageHarness(asyncio.get_running_loop())
    started = []
    holding = []  # set while the control screens start their watcher

    class ControlScreens:
        @staticmethod
        def start(*args, **kwargs):
            holding.append(True)
            try:
                return gorvald.start(*args, **kwargs)
            finally:
                holding.clear()

    monkeypatch.setattr(app, "gorvald", ControlScreens())
    real_run_task = h.page.run_task

    def run_task(handler, *args, **kwargs):
        if holding:  # the watcher would ask the production configuration host
            handler(*args, **kwargs).close()
            return None
        started.append(real_run_task(handler, *args, **kwargs))
        return started[-1]

    h.page.run_task = run_task
    await signed_in(h, api, started, updater)
    assert h.crashes == []
    del real_run_task, run_task, updater
    started.clear()
    page_ref = weakref.ref(h.page)
    shell_ref = weakref.ref(shell_row(h))
    for k in sessions:
        await k.client.aclose()
    del k  # the session reaches the page through its signer's block listeners
    sessions.clear()
    h.close()
    del h
    context._context_page.set(None)
    for _ in range(3):
        gc.collect()
    assert shell_ref() is None and page_ref() is None


async def test_the_block_screen_update_button_runs_the_manual_update_check(
        page_harness, api, sessions, tasks, updater, attests):
    h = page_harness
    await app.main(h.page, updater)
    attests[0].check_response(426, b'{"code": "update_required", "message": "Perbarui dulu."}')
    await h.idle()
    assert h.page.controls == []
    started = len(tasks)
    await h.click(h.button("Perbarui sekarang"))
    await settle(h, tasks)
    # The page's update controller, for this update engine, ran one check.
    assert h.page._flet_update_controller.updater is updater
    assert len(tasks) == started + 1 and tasks[-1].exception() is None
