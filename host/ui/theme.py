"""The visual identity of the client: brand colours, the hero gradient, the
brand mark and the page theme."""

from __future__ import annotations

import flet as ft

CYAN = "#22D3EE"
INDIGO = "#3730A3"
NAVY = "#0B1533"

GRADIENT = ft.LinearGradient(
    begin=ft.Alignment.TOP_LEFT,
    end=ft.Alignment.BOTTOM_RIGHT,
    colors=[NAVY, INDIGO, "#0E7490"],
)

BRAND_SIZE = 40


def brand_mark(size: float = BRAND_SIZE) -> ft.Control:
    """A new control showing the brand mark, `size` pixels square."""
    return ft.Container(
        content=ft.Text("L", size=size * 0.55, weight=ft.FontWeight.W_900, color=NAVY),
        width=size,
        height=size,
        border_radius=size * 0.28,
        alignment=ft.Alignment.CENTER,
        gradient=ft.LinearGradient(
            begin=ft.Alignment.TOP_LEFT, end=ft.Alignment.BOTTOM_RIGHT, colors=[CYAN, "#A5F3FC"]
        ),
    )


def apply_theme(page: ft.Page) -> None:
    """Light and dark themes seeded with the brand colour; the page follows
    the system's brightness until the user switches."""
    page.theme = ft.Theme(color_scheme_seed=INDIGO)
    page.dark_theme = ft.Theme(color_scheme_seed=CYAN)
    page.theme_mode = ft.ThemeMode.SYSTEM
