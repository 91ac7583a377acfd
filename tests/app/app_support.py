"""Shared pieces of the shell tests: the scripted auth service, reading the
screens of the page harness, and waiting for page tasks."""

from __future__ import annotations

import asyncio
import json

import flet as ft

from harness.service import Response

EMAIL = "ani@toko.example"
PASSWORD = "sandi-Rahasia-7731"

SERVICE_DOWN = "Layanan sedang tidak dapat dihubungi. Coba lagi sebentar lagi."
NO_CONNECTION = "Tidak dapat terhubung. Periksa koneksi internet Anda."
SESSION_ENDED = "Sesi berakhir. Silakan masuk lagi."
IN_BROWSER = "Halaman ini dibuka di browser."


def json_response(body, status=200, **options):
    return Response(status, json.dumps(body).encode(), {"Content-Type": "application/json"}, **options)


def token_answer(n=1, name="Toko Maju", **changes):
    body = {"access_token": f"access-{n}", "refresh_token": f"refresh-{n}", "expires_in": 3600,
            "customer_id": 42, "customer_name": name}
    body.update(changes)
    return {k: v for k, v in body.items() if v is not None}


class WebLinks:
    """Handler of the web-link route: answers a signed link on the service
    itself for each path asked for (numbered), or what `answer` gives."""

    def __init__(self, service):
        self.service = service
        self.paths = []
        self.answer = None

    def __call__(self, req):
        path = req.json()["path"]
        self.paths.append(path)
        if self.answer is not None:
            return self.answer(req)
        return json_response({"url": f"{self.service.url}{path}?link={len(self.paths)}"})


def scripted_auth(service, n=1, name="Toko Maju"):
    """Sign-in, renewal, sign-out and web links that all succeed."""
    service.route("POST", "/auth/login", json=token_answer(n, name))
    service.route("POST", "/auth/refresh", json=token_answer(n + 1, name))
    service.route("POST", "/auth/logout", json={})
    links = WebLinks(service)
    service.route("POST", "/auth/web-link", handler=links)
    return links


# --- reading the page -----------------------------------------------------------


def login_form(h):
    """The form column of the login screen (None when it is not shown)."""
    for c in h.controls():
        if isinstance(c, ft.Text) and c.value == "Gunakan akun Lumaroo Anda.":
            return c.parent
    return None


def hero(h):
    (row,) = h.page.controls
    return row.controls[0]


def field(h, label):
    (f,) = h.find(ft.TextField, where=lambda c: c.label == label)
    return f


def login_button(h):
    (b,) = h.find(ft.FilledButton, where=lambda c: c.width == 400)
    return b


def message(h):
    (m,) = h.find(ft.Text, where=lambda c: c.size == 12.5 and c.color == ft.Colors.ERROR)
    return m.value


def shell_row(h):
    """The shell's root row when the shell is shown."""
    (safe,) = h.page.controls
    assert isinstance(safe, ft.SafeArea)
    return safe.content


def is_wide_shell(h):
    return len(shell_row(h).controls) == 2


def shell_content(h):
    """The shell's content: the web panel or the account screen (the first
    control of the body column, beside the sidebar or above the bottom bar)."""
    return shell_row(h).controls[-1].controls[0]


def web_holder(h):
    """The holder of the web view: the container after the panel's head bar."""
    for c in h.controls():
        if isinstance(c, ft.Column) and len(c.controls) == 2 and isinstance(c.controls[0], ft.Container):
            head = c.controls[0]
            if isinstance(head.content, ft.Row) and any(
                    isinstance(b, ft.IconButton) and b.tooltip == "Muat ulang" for b in head.content.controls):
                return c.controls[1]
    return None


def icon_button(h, tooltip):
    (b,) = h.find(ft.IconButton, where=lambda c: c.tooltip == tooltip)
    return b


def has_ring(h):
    holder = web_holder(h)
    return holder is not None and isinstance(holder.content, ft.Container) and isinstance(
        holder.content.content, ft.ProgressRing)


async def type_into(h, control, value):
    """Types `value` into a text field the way the client reports it."""
    h.session.apply_patch(control._i, {"value": value})
    await h.event(control, "change", value)


async def settle(h, tasks, rounds=3):
    """Waits for every page task started so far (and those they start)."""
    for _ in range(rounds):
        pending = [t for t in tasks if not t.done()]
        if pending:
            await asyncio.wait([asyncio.wrap_future(t) for t in pending], timeout=10)
        await h.idle()


async def signed_in(h, api, tasks, updater=None, name="Toko Maju"):
    """Starts `main` and signs in through the form; returns the web links."""
    import app

    links = scripted_auth(api, name=name)
    await app.main(h.page, updater)
    await type_into(h, field(h, "Email"), EMAIL)
    await type_into(h, field(h, "Kata sandi"), PASSWORD)
    await h.click(login_button(h))
    await settle(h, tasks)
    return links
