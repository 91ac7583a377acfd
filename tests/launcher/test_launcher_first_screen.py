"""The launcher's "first screen shown" hook, on the real flet page harness:
it must fire once, only after a screen has actually been sent to the client,
and never for a page that shows nothing."""

from __future__ import annotations

import flet as ft
import pytest

from harness.flet_page import PageHarness
from launcher import FirstScreen


def show_nothing(page):
    page.update()


def show_dialog_only(page):
    page.show_dialog(ft.AlertDialog(title=ft.Text("Pembaruan tersedia")))


def show_controls(page):
    page.add(ft.Text("Masuk"))


def show_overlay(page):
    page.overlay.append(ft.Container(content=ft.Text("Layanan dihentikan")))
    page.update()


@pytest.mark.asyncio
@pytest.mark.parametrize("show, fires", [
    (show_nothing, False),
    (show_dialog_only, False),
    (show_controls, True),
    (show_overlay, True),
])
async def test_fires_once_a_screen_is_sent(page_harness, show, fires):
    sent_when_fired = []
    first = FirstScreen(lambda: sent_when_fired.append(len(page_harness.conn.messages)))
    first.watch(page_harness.page)
    before = len(page_harness.conn.messages)
    show(page_harness.page)
    assert first.fired is fires
    if fires:
        assert sent_when_fired[0] > before  # the screen's patch went out first
    else:
        assert sent_when_fired == []


@pytest.mark.asyncio
async def test_fires_once_for_all_pages_and_unhooks(page_harness):
    import asyncio

    other = PageHarness(asyncio.get_running_loop())
    try:
        calls = []
        first = FirstScreen(lambda: calls.append(1))
        for h in (page_harness, other):
            first.watch(h.page)
        show_nothing(other.page)
        show_controls(page_harness.page)
        show_controls(other.page)
        show_controls(page_harness.page)
        assert calls == [1]
        for h in (page_harness, other):
            assert "patch_control" not in vars(h.session)
        first.watch(other.page)  # a page that connects later is not watched any more
        assert "patch_control" not in vars(other.session)
    finally:
        other.close()


@pytest.fixture
def read_only_store(tmp_path):
    """An update store left with a start's `.booting`, then mounted read-only."""
    import subprocess

    import rostrel

    data = tmp_path / "data"
    (data / "updates" / "2.0.0").mkdir(parents=True)
    (data / "updates" / "2.0.0" / ".booting").write_text("booting\n")
    updater = rostrel.Updater("kasir", "1.0.0", 3, "A" * 43 + "=", data_dir=data)
    subprocess.run(["mount", "--bind", str(data), str(data)], check=True)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", str(data)], check=True)
        yield updater
    finally:
        subprocess.run(["umount", "-l", str(data)], check=True)


@pytest.mark.asyncio
async def test_a_health_mark_the_store_refuses_never_ends_the_page_start(page_harness,
                                                                        read_only_store, capsys):
    import launcher

    first = FirstScreen(lambda: launcher.mark_healthy(read_only_store))
    first.watch(page_harness.page)
    show_controls(page_harness.page)  # the first screen goes out, then the mark fails
    assert first.fired
    line = capsys.readouterr().out.splitlines()
    assert len(line) == 1 and line[0].startswith(
        "launcher: not marked healthy; the update store cannot be used: [Errno 30]")
    assert (read_only_store.updates_dir / "2.0.0" / ".booting").exists()
