"""The whole journey in a real browser: Debian's Chromium drives the client's
web page (flet web mode, no content network) against the demo service.

Every screen is checked by its texts and saved as a screenshot in
build/artifacts/browser/.
"""

from __future__ import annotations

import contextlib
import shutil
import socket
import struct
import time
import zlib

import pytest
from playwright.sync_api import Page, sync_playwright

from conftest import ARTIFACTS

WIDE = {"width": 1200, "height": 800}
NARROW = {"width": 700, "height": 900}


def wait_listening(url: str, timeout: float = 30) -> None:
    host, port = url.rsplit("/", 1)[-1].split(":")
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection((host, int(port)), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise


def pixel(page: Page, x: int, y: int) -> tuple[int, int, int]:
    """The colour of one pixel of the page, from a 1x1 PNG screenshot (a
    single-pixel row needs no PNG filter arithmetic)."""
    png = page.screenshot(clip={"x": x, "y": y, "width": 1, "height": 1})
    at, idat, colour_type = 8, b"", None
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        data = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            colour_type = data[9]
        elif kind == b"IDAT":
            idat += data
        at += 12 + length
    raw = zlib.decompress(idat)
    assert colour_type in (2, 6), colour_type
    return tuple(raw[1:4])


def brightness(rgb) -> float:
    return 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]


class Journey:
    def __init__(self, page: Page, folder):
        self.page = page
        self.folder = folder
        self.count = 0
        self.console: list[str] = []
        page.on("console", lambda m: self.console.append(m.text))
        page.on("requestfailed", lambda r: self.console.append(f"failed: {r.url} {r.failure}"))

    def enable_semantics(self) -> None:
        """flet draws on a canvas: its accessibility tree, which the checks
        read, is built once asked for."""
        placeholder = self.page.locator("flt-semantics-placeholder")
        placeholder.wait_for(state="attached", timeout=60_000)
        placeholder.dispatch_event("click")

    def text(self, text: str, timeout: float = 30_000):
        loc = self.page.get_by_text(text, exact=False).first
        loc.wait_for(state="visible", timeout=timeout)
        return loc

    def button(self, name: str):
        return self.page.get_by_role("button", name=name, exact=True).first

    def screen(self, name: str, *texts: str, timeout: float = 30_000) -> None:
        """Waits until every text is on the page, then saves a screenshot."""
        for t in texts:
            self.text(t, timeout)
        self.page.wait_for_timeout(250)  # let a dialog's opening animation end before the picture
        self.count += 1
        self.page.screenshot(path=str(self.folder / f"{self.count:02d}-{name}.png"))

    def type_into(self, label: str, value: str) -> None:
        self.page.get_by_role("textbox", name=label).click()
        self.page.keyboard.press("End")
        for _ in range(40):  # whatever an earlier attempt left in the field
            self.page.keyboard.press("Backspace")
        self.page.keyboard.type(value)

    def sign_in(self, email: str, password: str) -> None:
        self.type_into("Email", email)
        self.type_into("Kata sandi", password)
        self.button("Masuk").click()

    def sidebar_brightness(self, done, timeout: float = 10) -> float:
        """The sidebar's brightness once `done(brightness)` holds (the theme
        switch animates), or the last value seen when it never does."""
        deadline = time.monotonic() + timeout
        while True:
            value = brightness(pixel(self.page, 120, 400))
            if done(value) or time.monotonic() > deadline:
                return value
            self.page.wait_for_timeout(50)

    def web_page(self, path: str, title: str, timeout: float = 30) -> str:
        """The text of the section page shown in the web view (an iframe)."""
        deadline = time.monotonic() + timeout
        last = ""
        while time.monotonic() < deadline:
            for frame in self.page.frames[1:]:
                if path in frame.url:
                    try:
                        last = frame.locator("body").inner_text(timeout=1000)
                    except Exception:  # the frame is still loading or went away
                        continue
                    if f"bagian {title}" in last:
                        return last
            self.page.wait_for_timeout(200)
        srcs = self.page.evaluate("() => [...document.querySelectorAll('iframe')].map(f => f.outerHTML)")
        raise AssertionError(f"the web view did not show {path} ({title}): {last!r} "
                             f"in {[f.url for f in self.page.frames]}: {srcs} {self.console[-10:]}")


@contextlib.contextmanager
def browser_on(chromium: str, demo, url: str, name: str):
    """A Chromium page on the client, the accessibility tree turned on; its
    screenshots go to build/artifacts/browser/<name>/."""
    folder = ARTIFACTS / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    wait_listening(url)
    with sync_playwright() as p:
        # The demo pages come from the demo service, whose certificate the
        # browser accepts by its key alone (no certificate check is turned off).
        browser = p.chromium.launch(executable_path=chromium, args=[
            "--no-sandbox", f"--ignore-certificate-errors-spki-list={demo.tls.spki_sha256}"])
        page = browser.new_page(viewport=WIDE)
        page.set_default_timeout(30_000)
        try:
            page.goto(url)
            j = Journey(page, folder)
            j.enable_semantics()
            yield j
        except Exception:
            page.screenshot(path=str(folder / "failure.png"))
            raise
        finally:
            browser.close()


def test_the_whole_journey(demo_client, chromium):
    from src.nav import ITEMS, MENU

    demo, client, url, data = demo_client
    account = demo.settings.account
    demo.switch(offer=False)  # the offer comes later, from the account screen
    with browser_on(chromium, demo, url, "journey") as j:
        page = j.page
        # The login screen; the first screen marks the start healthy.
        j.screen("login", "Semua pembayaran masuk", "Gunakan akun Lumaroo Anda.", "Versi 0.1.4")
        client.wait_for("launcher: healthy", timeout=10)
        j.sign_in(account.email, "salah")
        j.screen("login-refused", "Email atau kata sandi tidak tepat.")

        # Sign in: the navigation shell (wide: sidebar) with the first section.
        j.sign_in(account.email, account.password)
        labels = [item.label for group in MENU for item in group.items]
        # The build's configuration host is the demo service: its signed
        # configuration was fetched, verified and cached.
        assert (data / "endpoint.json").exists()
        j.screen("shell-wide", account.customer_name, *labels, "Tema", "Keluar")

        # Every section: its signed-in page in the web view.
        first = next(iter(ITEMS.values()))
        assert account.customer_name in j.web_page(first.path, first.label)
        for item in ITEMS.values():
            j.button(item.label).click()
            j.web_page(item.path, item.label)
            j.screen(f"section-{item.key}", item.label)
        # The access token lives 61 s and is renewed when 60 s or less
        # remain, so opening the sections renewed it while we watched.
        assert "POST /auth/refresh 200" in demo.state.log

        # The theme switch: the sidebar turns dark, then light again.
        assert j.sidebar_brightness(lambda b: b > 150) > 150
        j.button("Tema").click()
        assert j.sidebar_brightness(lambda b: b < 100) < 100
        j.screen("theme-dark", "Keluar")
        j.button("Tema").click()
        assert j.sidebar_brightness(lambda b: b > 150) > 150

        # Narrow window: bottom bar with the account tab.
        page.set_viewport_size(NARROW)
        j.screen("shell-narrow", "Akun", *labels)
        j.button("Akun").click()
        j.screen("account", account.customer_name, "Versi 0.1.4", "Cek update")

        # The update offer, installed with the progress bar, then ready.
        demo.switch(offer=True)
        j.button("Cek update").click()
        j.screen("update-offer", "Pembaruan tersedia", "Versi terbaru: 0.1.5", "Catatan pembaruan")
        j.button("Perbarui sekarang").click()
        j.screen("update-progress", "Mengunduh pembaruan")
        assert page.get_by_role("progressbar").count() >= 1
        j.screen("update-ready", "Pembaruan siap digunakan", "Mulai ulang", timeout=60_000)
        assert (data / "updates" / "0.1.5" / ".verified").exists()

        # Restart: the relaunched client runs the bundle (its build identity
        # signs for 0.1.5) and restores the remembered sign-in.
        j.button("Mulai ulang").click()
        client.wait_for("launcher: active 0.1.5", timeout=30)
        # A relaunch restarts the web server: the tab leaves the old page
        # before the new server is up (so flet's client does not reconnect
        # the old page to it) and then loads the page anew.
        page.goto("about:blank")
        client.wait_for_count("launcher: serving", 2)
        wait_listening(url)
        page.set_viewport_size(WIDE)
        page.goto(url)
        j.enable_semantics()
        j.screen("relaunched", account.customer_name, labels[0], "Keluar", timeout=60_000)
        client.wait_for_count("launcher: healthy", 2)
        assert "POST /auth/refresh 200" in demo.state.log[-3:]
        assert "0.1.5" in demo.state.accepted_versions

        # Sign out: the login screen of the new version.
        j.button("Keluar").click()
        j.screen("signed-out", "Gunakan akun Lumaroo Anda.", "Versi 0.1.5")

        # Signed in again, the service blocks this version: the block screen.
        j.sign_in(account.email, account.password)
        j.screen("shell-again", account.customer_name)
        demo.switch(block="update_required")
        j.button(labels[1]).click()
        j.screen("blocked", "Demo: versi aplikasi ini diblokir oleh layanan.")
        assert "POST /auth/web-link 426" in demo.state.log


def test_a_forced_update_owns_the_window_and_is_a_healthy_start(demo_client, chromium):
    demo, client, url, data = demo_client
    demo.switch(force=True)
    with browser_on(chromium, demo, url, "forced-update") as j:
        # No login screen: the forced-update screen installs at once.
        j.screen("forced-update", "Pembaruan wajib")
        client.wait_for("launcher: healthy", timeout=10)
        j.screen("forced-update-ready", "Pembaruan siap digunakan", timeout=60_000)
        assert (data / "updates" / "0.1.5" / ".verified").exists()
        assert j.page.get_by_role("textbox", name="Email").count() == 0
        assert not any(line.startswith("POST /auth/") for line in demo.state.log)
