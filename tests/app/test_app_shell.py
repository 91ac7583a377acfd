"""The navigation shell: the wide and narrow layouts around the 900 px
boundary, section selection, the account panel and screen, and sign-out."""

from __future__ import annotations

import flet as ft
import pytest

import app
import credentials
from app_support import (
    has_ring, is_wide_shell, login_form, message, settle, shell_content, shell_row, signed_in,
    web_holder,
)
from harness.service import Response
from src.nav import FIRST, ITEMS, MENU, MenuGroup

pytestmark = pytest.mark.asyncio

ALL_ITEMS = [item for group in MENU for item in group.items]
SIGN_OUT_INCOMPLETE = "Keluar belum tuntas. Data masuk di perangkat ini mungkin belum terhapus."


def sidebar(h):
    return shell_row(h).controls[0]


def links(h):
    """The sidebar's links by their label."""
    menu = sidebar(h).content.controls[1]
    return {c.content.controls[1].value: c for c in menu.controls if isinstance(c.content, ft.Row)}


def headers(h):
    menu = sidebar(h).content.controls[1]
    return [c.content.value for c in menu.controls if isinstance(c.content, ft.Text)]


def tabs(h):
    (column,) = shell_row(h).controls
    bar = column.controls[1]
    return bar.content.controls


def tab_look(t):
    icon, label = t.content.controls
    return label.value, icon.icon, icon.color, label.color, label.weight


async def test_from_900_pixels_the_shell_has_a_sidebar(page_harness, api, sessions, tasks):
    h = page_harness
    h.session.apply_page_patch({"width": 900})
    await signed_in(h, api, tasks)
    assert is_wide_shell(h)
    side = sidebar(h)
    assert (side.width, side.bgcolor, side.padding) == (232, ft.Colors.SURFACE_CONTAINER_LOW,
                                                         ft.Padding(6, 0, 6, 0))
    assert side.border.right == ft.BorderSide(1, ft.Colors.OUTLINE_VARIANT)
    brand, menu, footer = side.content.controls
    assert brand.content.controls[1].value == "Lumaroo"
    assert menu.scroll == ft.ScrollMode.AUTO and menu.expand
    assert headers(h) == [g.label for g in MENU]
    assert list(links(h)) == [i.label for i in ALL_ITEMS]
    assert footer.border.top == ft.BorderSide(1, ft.Colors.OUTLINE_VARIANT)
    assert "Toko Maju" in h.texts(footer)
    # The content beside it is the web panel of the first section.
    assert h.texts(shell_row(h).controls[1])[0] == ITEMS[FIRST].label


async def test_the_selected_link_is_marked(page_harness, api, sessions, tasks):
    h = page_harness
    await signed_in(h, api, tasks)
    for label, link in links(h).items():
        selected = label == ITEMS[FIRST].label
        icon, text = link.content.controls
        assert link.bgcolor == (ft.Colors.SURFACE if selected else None)
        assert link.border.left == ft.BorderSide(3, ft.Colors.PRIMARY if selected else ft.Colors.TRANSPARENT)
        assert icon.color == (ft.Colors.PRIMARY if selected else ft.Colors.ON_SURFACE_VARIANT)
        assert text.weight == (ft.FontWeight.W_700 if selected else ft.FontWeight.W_500)
        assert text.color == (ft.Colors.ON_SURFACE if selected else ft.Colors.ON_SURFACE_VARIANT)
        assert (text.max_lines, text.overflow, link.ink) == (1, ft.TextOverflow.ELLIPSIS, True)
    other = ALL_ITEMS[1]
    await h.click(links(h)[other.label])
    await settle(h, tasks)
    assert links(h)[other.label].bgcolor == ft.Colors.SURFACE
    assert links(h)[ITEMS[FIRST].label].bgcolor is None


async def test_below_900_pixels_the_shell_has_a_bottom_bar(page_harness, api, sessions, tasks):
    h = page_harness
    h.session.apply_page_patch({"width": 899})
    await signed_in(h, api, tasks)
    assert not is_wide_shell(h)
    looks = [tab_look(t) for t in tabs(h)]
    assert [l[0] for l in looks] == [i.label for i in ALL_ITEMS] + ["Akun"]
    assert looks[-1][1] == ft.Icons.ACCOUNT_CIRCLE_OUTLINED
    for (label, _, icon_color, label_color, weight), item in zip(looks, ALL_ITEMS + [None]):
        colour = ft.Colors.PRIMARY if item is not None and item.key == FIRST else ft.Colors.ON_SURFACE_VARIANT
        assert icon_color == label_color == colour and weight == ft.FontWeight.W_700
    assert all(t.expand for t in tabs(h))


async def test_the_account_tab_shows_the_account_screen_without_a_request(page_harness, api, sessions,
                                                                          tasks):
    h = page_harness
    h.session.apply_page_patch({"width": 600})
    await signed_in(h, api, tasks)
    before = len(api.requests)
    await h.click(tabs(h)[-1])
    await settle(h, tasks)
    assert len(api.requests) == before
    screen = shell_content(h)
    title, account, version = screen.controls
    assert title.content.value == "Akun" and screen.scroll == ft.ScrollMode.AUTO and screen.expand
    assert "Toko Maju" in h.texts(account)
    assert type(version.content) is ft.Container and version.content.content is None  # no engine
    assert tab_look(tabs(h)[-1])[2] == ft.Colors.PRIMARY
    assert tab_look(tabs(h)[0])[2] == ft.Colors.ON_SURFACE_VARIANT


async def test_with_an_update_engine_the_account_screen_holds_the_version_panel(
        page_harness, api, sessions, tasks, updater):
    h = page_harness
    h.session.apply_page_patch({"width": 600})
    await signed_in(h, api, tasks, updater)
    await h.click(tabs(h)[-1])
    await settle(h, tasks)
    version = shell_content(h).controls[2]
    assert version.content is not None and "1.0.0" in " ".join(h.texts(version))


async def test_widening_the_window_on_the_account_screen_goes_back_to_the_first_section(
        page_harness, api, sessions, tasks):
    h = page_harness
    h.session.apply_page_patch({"width": 600})
    links_made = await signed_in(h, api, tasks)
    await h.click(tabs(h)[-1])
    await settle(h, tasks)
    asked = len(links_made.paths)
    await h.resize(1100, 700)
    await settle(h, tasks)
    assert is_wide_shell(h)
    assert links(h)[ITEMS[FIRST].label].bgcolor == ft.Colors.SURFACE
    assert links_made.paths[asked:] == [ITEMS[FIRST].path]


async def test_choosing_the_selected_section_again_loads_a_new_link(page_harness, api, sessions, tasks):
    h = page_harness
    links_made = await signed_in(h, api, tasks)
    first_view = web_holder(h).content
    await h.click(links(h)[ITEMS[FIRST].label])
    await settle(h, tasks)
    assert links_made.paths == [ITEMS[FIRST].path] * 2
    assert web_holder(h).content is not first_view


async def test_a_customer_without_a_name_shows_an_empty_name(page_harness, api, sessions, tasks):
    h = page_harness
    await signed_in(h, api, tasks, name="")
    footer = sidebar(h).content.controls[2]
    name_row = footer.content.controls[0]
    assert name_row.controls[1].value == ""


@pytest.mark.parametrize("menu, headers_shown, tab_labels", [
    ((), [], ["Akun"]),
    ((MenuGroup("Kosong", ()),) + tuple(MENU), ["Kosong"] + [g.label for g in MENU],
     [i.label for i in ALL_ITEMS] + ["Akun"]),
], ids=["empty", "group-without-items"])
async def test_the_menu_decides_links_and_tabs(page_harness, api, sessions, tasks, monkeypatch,
                                               menu, headers_shown, tab_labels):
    h = page_harness
    monkeypatch.setattr(app, "MENU", menu)
    await signed_in(h, api, tasks)
    assert headers(h) == headers_shown
    assert len(sidebar(h).content.controls) == 3
    await h.resize(500, 700)
    assert [tab_look(t)[0] for t in tabs(h)] == tab_labels


async def test_sign_out_returns_to_the_login_screen_and_forgets_the_sign_in(page_harness, api, sessions,
                                                                           tasks):
    h = page_harness
    await signed_in(h, api, tasks)
    assert credentials.VaultStore().load() is not None
    await h.click(h.button("Keluar"))
    await settle(h, tasks)
    (req,) = api.calls("POST", "/auth/logout")
    assert req.json() == {"refresh_token": "refresh-1"}
    assert login_form(h) is not None and message(h) == "" and h.snack_bars == []
    assert credentials.VaultStore().load() is None
    assert sessions[0].customer == {}


@pytest.mark.parametrize("answer", [Response(drop=True), Response(500)], ids=["offline", "error"])
async def test_sign_out_without_the_service_still_ends_on_the_login_screen(page_harness, api, sessions,
                                                                          tasks, answer):
    h = page_harness
    await signed_in(h, api, tasks)
    api.route("POST", "/auth/logout", responses=[answer])
    await h.click(h.button("Keluar"))
    await settle(h, tasks)
    assert login_form(h) is not None and h.snack_bars == []
    assert credentials.VaultStore().load() is None  # the next start restores nothing


async def test_a_sign_out_that_fails_otherwise_still_forgets_the_sign_in_and_says_so(
        page_harness, api, sessions, tasks, monkeypatch):
    class Flaky(credentials.VaultStore):
        failures = 1

        def clear(self):
            if Flaky.failures and self.path.exists():
                Flaky.failures -= 1
                raise RuntimeError("credential store busy")
            super().clear()

    monkeypatch.setattr(app, "VaultStore", Flaky)
    h = page_harness
    await signed_in(h, api, tasks)
    assert credentials.VaultStore().load() is not None
    await h.click(h.button("Keluar"))
    await settle(h, tasks)
    assert login_form(h) is not None
    (bar,) = h.snack_bars
    assert bar.content.value == SIGN_OUT_INCOMPLETE and bar.bgcolor == ft.Colors.ERROR
    assert credentials.VaultStore().load() is None
    assert all(t.exception() is None for t in tasks)


@pytest.mark.parametrize("screen", ["login", "web-section", "account"])
async def test_a_block_answer_leaves_only_the_block_layer_over_any_screen(
        page_harness, api, sessions, tasks, updater, attests, screen):
    h = page_harness
    h.session.apply_page_patch({"width": 600})
    if screen == "login":
        await app.main(h.page, updater)
    else:
        await signed_in(h, api, tasks, updater)
        if screen == "account":
            await h.click(tabs(h)[-1])
            await settle(h, tasks)
    assert h.page.controls != []
    attests[0].check_response(426, b'{"code": "service_retired", "message": "Sudah berhenti."}')
    await h.idle()
    assert h.page.controls == []
    (layer,) = h.overlay
    assert "Sudah berhenti." in h.texts(layer)
    await h.resize(1200, 700)
    await settle(h, tasks)
    assert h.page.controls == [] and h.crashes == []
