"""The forced-update screen and its navigation guard."""

from __future__ import annotations

import flet as ft
import pytest

import pellard
from pellard_support import OFFER, info

pytestmark = pytest.mark.asyncio

HEAD = ["Pembaruan wajib", "Versi terpasang: 1.0.0", "Versi terbaru: 2.0.0", "Ukuran unduhan: 1.5 MB",
        "Catatan pembaruan", "Perbaikan kecil."]


class PlainPage:
    """A page that shows plain controls and has no views."""

    def __init__(self):
        self.controls = [ft.Text("lama")]
        self.updates = 0
        self.dialogs = []

    def add(self, control):
        self.controls.append(control)

    def update(self):
        self.updates += 1

    def pop_dialog(self):
        return self.dialogs.pop() if self.dialogs else None


def screen_texts(h, ctl):
    return h.texts(ctl.screen)


async def test_block_clears_every_dialog_and_owns_the_page(page_harness, make):
    h = page_harness
    ctl, _ = make()
    ctl.ready_dialog()
    other = ft.AlertDialog(title=ft.Text("Lain"))
    h.page.show_dialog(other)
    h.page.show_dialog(ft.SnackBar(ft.Text("Tersimpan")))
    assert pellard.blocked(h.page) is False
    ctl.block(info(**OFFER), [ft.Text("Ekstra")])
    assert h.dialogs == [] and ctl.dialog is None and pellard.blocked(h.page) is True
    assert screen_texts(h, ctl) == HEAD + ["Ekstra"]
    screen = ctl.screen
    assert screen.expand is True and screen.padding == 24 and screen.alignment == ft.Alignment.CENTER
    assert screen.content.scroll == ft.ScrollMode.AUTO
    assert screen.content.horizontal_alignment == ft.CrossAxisAlignment.CENTER
    assert h.page.views == [ctl.view] and ctl.view.controls == [screen]


async def test_a_second_block_replaces_the_screen(page_harness, make):
    h = page_harness
    ctl, _ = make()
    ctl.block(info(**OFFER))
    assert screen_texts(h, ctl) == HEAD
    handler = h.page.on_route_change
    ctl.block(info(**OFFER), [])
    assert h.page.views[0].controls == [ctl.screen] and screen_texts(h, ctl) == HEAD
    assert h.page.on_route_change is handler  # the guard is set once


async def test_render_block_rebuilds_only_what_changed(page_harness, make):
    h = page_harness
    ctl, _ = make()
    h.page.views.append(ft.View(route="/akun", controls=[ft.Text("akun")]))
    h.page.views[0].route = "/beranda"
    ctl.block(info(**OFFER))
    assert len(h.page.views) == 1 and h.page.views[0].route == "/beranda"
    view = ctl.view
    sent = len(h.conn.messages)
    ctl.render_block()
    assert ctl.view is view and len(h.conn.messages) == sent  # nothing changed, no update
    view.navigation_bar = ft.NavigationBar(destinations=[ft.NavigationBarDestination(icon=ft.Icons.HOME, label="a"),
                                                         ft.NavigationBarDestination(icon=ft.Icons.MENU, label="b")])
    ctl.render_block()
    assert ctl.view is not view and ctl.view.navigation_bar is None and h.page.views == [ctl.view]
    h.page.views.clear()
    ctl.render_block()
    assert [v.route for v in h.page.views] == ["/"] and h.page.views[0].controls == [ctl.screen]
    h.page.views[0].route = ""
    h.page.views[0].controls.append(ft.Text("menyusup"))
    ctl.render_block()
    assert [v.route for v in h.page.views] == ["/"] and h.page.views[0].controls == [ctl.screen]


async def test_a_page_without_views(make):
    page = PlainPage()
    page.dialogs = ["a", "b"]
    ctl = pellard._Controller(page, make()[1])
    ctl.block(info(**OFFER))
    assert page.controls == [ctl.screen] and page.updates == 1 and page.dialogs == []
    ctl.render_block()
    assert page.updates == 1
    page.controls.insert(0, ft.Text("lain"))
    ctl.render_block()
    assert page.controls == [ctl.screen] and page.updates == 2


async def test_navigation_cannot_leave_the_screen(page_harness, make):
    h = page_harness
    ctl, _ = make()
    earlier = []
    h.page.on_route_change = lambda e: earlier.append(e)
    h.page.on_view_pop = lambda e: earlier.append(e)
    ctl.block(info(**OFFER))
    h.page.views[:] = [ft.View(route="/akun", controls=[ft.Text("akun")])]
    await h.route("/akun")
    assert h.page.views == [ctl.view] and ctl.view.controls == [ctl.screen]
    h.page.views[0].controls.append(ft.Text("lagi"))
    await h.event(h.page, "view_pop", {"route": "/", "view_id": None})
    await h.idle()
    assert ctl.view.controls == [ctl.screen] and earlier == [] and h.crashes == []
