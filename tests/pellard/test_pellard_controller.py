"""The page registry, the version row and what loading the module needs."""

from __future__ import annotations

import gc
import subprocess
import sys
import textwrap
import types

import flet as ft
import pytest

import pellard
import quindle
from pellard_support import OFFER, ScriptedUpdater, info, settle


def test_registry_compares_updaters_by_identity(tmp_path):
    page = type("Page", (), {})()
    assert pellard.blocked(page) is False and not hasattr(page, "_flet_update_controller")
    a = ScriptedUpdater(tmp_path)
    ctl = pellard._controller(page, a)
    assert pellard._controller(page, a) is ctl and page._flet_update_controller is ctl
    assert list(vars(ctl)) == ["page", "updater", "info", "prefs", "panels", "lock", "dialog", "started",
                               "stopped", "connected", "installed_version", "handled_due", "last_check",
                               "screen", "view", "guarded"]
    assert ctl.info is a._last_info and ctl.connected is True and ctl.prefs == {} and ctl.panels == []
    import asyncio
    assert isinstance(ctl.lock, asyncio.Lock)
    b = ScriptedUpdater(tmp_path)
    other = pellard._controller(page, b)
    assert other is not ctl and page._flet_update_controller is other
    assert pellard.blocked(page) is False
    other.screen = object()
    assert pellard.blocked(page) is True
    assert pellard._Controller(page, object()).info is None  # an updater without _last_info


@pytest.mark.asyncio
async def test_version_rows_follow_the_checks(page_harness, make):
    h = page_harness
    ctl, updater = make(checks=[info(**OFFER)])
    panel = pellard.version_panel(h.page, updater)
    second = pellard.version_panel(h.page, updater)
    assert h.page._flet_update_controller is ctl and len(ctl.panels) == 2
    assert panel.padding == ft.Padding(8, 4, 8, 4)
    row = panel.content
    assert (row.wrap, row.tight, row.spacing) == (True, True, 8)
    version, button, badge, settings = row.controls
    assert (version.value, version.size, badge.value, badge.size, badge.visible) == \
        ("Versi 1.0.0", 12, "Pembaruan tersedia", 12, False)
    assert button.content == "Cek update" and settings.visible is False  # no notifier on the page
    h.page.add(panel)
    del second
    gc.collect()
    updater.active_version = "1.0.1"
    await ctl.fetch()
    assert len(ctl.panels) == 1 and version.value == "Versi 1.0.1" and badge.visible is True
    assert pellard.version_panel(h.page, updater).content.controls[2].visible is True


@pytest.mark.asyncio
async def test_cek_update_runs_the_manual_check(page_harness, make, tasks):
    h = page_harness
    ctl, updater = make(checks=[info()])
    h.page.add(pellard.version_panel(h.page, updater))
    await h.click(h.button("Cek update"))
    await settle(h, tasks)
    assert updater.log == ["check"] and ctl.dialog.title.value == "Aplikasi sudah versi terbaru"


@pytest.mark.asyncio
async def test_version_row_edges(page_harness, tmp_path, monkeypatch):
    h = page_harness
    notifier = quindle.attach_notifications(h.page, "kasir", data_dir=tmp_path)
    alone = pellard.version_panel(h.page, None)
    assert isinstance(alone, ft.TextButton) and alone.content == "Pengaturan notifikasi"
    assert not hasattr(h.page, "_flet_update_controller")
    bare = type("Engine", (), {"_last_info": None})()
    assert pellard.version_panel(h.page, bare).content.controls[0].value == "Versi \u2014"
    # settings_button is looked up at every call.
    monkeypatch.setattr(quindle, "settings_button", lambda page: ft.Text("lain"))
    assert pellard.version_panel(h.page, None).value == "lain"
    assert notifier is h.page._flet_notifier


@pytest.mark.parametrize("version, shown", [
    (3, "Versi 3"),
    ("1.0\x00rc", "Versi 1.0\x00rc"),  # not cut at the NUL
    ("2.0-\udcff", "Versi 2.0-\udcff"),  # a lone surrogate comes back as it was
])
def test_version_row_shows_the_whole_version(page_harness, version, shown):
    engine = type("Engine", (), {"_last_info": None, "active_version": version})()
    assert pellard.version_panel(page_harness.page, engine).content.controls[0].value == shown


def _notifications(button_text):
    """A stand-in notifications module; without a text it lacks settings_button."""
    module = types.ModuleType("quindle")
    if button_text is not None:
        module.settings_button = lambda page: ft.Text(button_text)
    return module


@pytest.mark.parametrize("sibling, top_level, shown", [
    ("sibling", "top", "sibling"),
    (None, "top", "top"),          # the sibling has no settings_button: the top-level one
    ("missing", "top", "top"),     # no sibling module at all
    (None, None, ImportError),     # neither has it: an ImportError, not an AttributeError
    ("missing", "missing", ImportError),
])
def test_version_row_takes_settings_button_from_the_sibling_then_the_top_level(
        page_harness, monkeypatch, sibling, top_level, shown):
    monkeypatch.setattr(pellard, "__name__", "toko.pellard")  # as a module of a package
    monkeypatch.setitem(sys.modules, "toko", types.ModuleType("toko"))
    for name, text in [("toko.quindle", sibling), ("quindle", top_level)]:
        monkeypatch.setitem(sys.modules, name, None if text == "missing" else _notifications(text))
    if shown is ImportError:
        with pytest.raises(ImportError):
            pellard.version_panel(page_harness.page, None)
    else:
        assert pellard.version_panel(page_harness.page, None).value == shown


def test_loads_without_flet_and_quindle():
    code = textwrap.dedent("""
        import sys, datetime as dt
        sys.modules["flet"] = None
        sys.modules["quindle"] = None
        import pellard
        now = dt.datetime(2026, 3, 5, 10, tzinfo=dt.timezone.utc)
        assert pellard.postpone("2", "remind", now)["until"] == "2026-03-05T14:00:00+00:00"
        try:
            pellard.version_panel(object(), None)
        except ImportError:
            print("no quindle")
        ctl = pellard._controller(type("P", (), {})(), object())
        try:
            ctl.show("x", [])
        except ImportError:
            print("no flet")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["no", "quindle", "no", "flet"]


@pytest.mark.asyncio
async def test_a_closed_page_takes_its_controller_along(tmp_path, clock):
    # Handlers hold the controller through Python objects only, so the cycles
    # page -> controller -> dialog -> button -> handler -> controller are
    # collectable once the page goes.
    import asyncio
    import weakref

    from harness.flet_page import PageHarness

    h = PageHarness(asyncio.get_running_loop())
    updater = ScriptedUpdater(tmp_path, checks=[info(**OFFER)])
    ctl = pellard._controller(h.page, updater)
    h.page.add(pellard.version_panel(h.page, updater))
    ctl.offer(info(**OFFER))
    ctl.block(info(**OFFER), [ft.FilledButton("Coba lagi", on_click=ctl.close)])
    ctl.watch_lifecycle()
    refs = [weakref.ref(o) for o in (ctl.screen, ctl.view, h.page.controls[0])]
    alive = weakref.WeakSet([ctl.lock])
    h.close()
    del h, ctl
    gc.collect()
    assert [r() for r in refs] == [None, None, None] and len(alive) == 0
