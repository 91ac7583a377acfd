"""The navigation catalogue of the shell: the service's web sections.

`MENU` lists the groups in display order, `ITEMS` maps every section key to
its item and `FIRST` is the section opened on every entry into the shell.
Every item is a web section whose `path` is the service path of its page.
The key "account" is reserved for the account tab of the narrow layout and is
never a section key here.
"""

from __future__ import annotations

from dataclasses import dataclass

import flet as ft


@dataclass(frozen=True)
class NavItem:
    key: str
    label: str
    icon: object
    path: str


@dataclass(frozen=True)
class MenuGroup:
    label: str
    items: tuple[NavItem, ...]


MENU: tuple[MenuGroup, ...] = (
    MenuGroup("Pantau", (
        NavItem("dashboard", "Ringkasan", ft.Icons.DASHBOARD_OUTLINED, "/app/dashboard"),
        NavItem("devices", "Perangkat", ft.Icons.PHONE_ANDROID, "/app/devices"),
    )),
    MenuGroup("Keuangan", (
        NavItem("mutations", "Mutasi bank", ft.Icons.RECEIPT_LONG_OUTLINED, "/app/mutations"),
        NavItem("reconcile", "Rekonsiliasi", ft.Icons.COMPARE_ARROWS, "/app/reconcile"),
    )),
)

ITEMS: dict[str, NavItem] = {item.key: item for group in MENU for item in group.items}

FIRST: str = MENU[0].items[0].key
