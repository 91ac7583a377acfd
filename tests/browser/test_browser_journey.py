"""The whole journey in a real browser: Debian's Chromium drives the client's
web page (flet web mode, no content network) against the demo service.

The browser is a stock one: it was never told about the demo CA, and the
section pages still show, since the demo serves them over plain HTTP on this
machine. Every screen is checked by its texts and saved as a screenshot in
build/artifacts/browser/.
"""

from __future__ import annotations

import contextlib
import json
import shutil
import socket
import struct
import time
import zlib

import pytest
from playwright.sync_api import Page, sync_playwright

from conftest import ARTIFACTS

WIDE = {"width": 1200, "height": 800}
INSIDE_WIDE = {"width": 1100, "height": 800}
NARROW = {"width": 700, "height": 900}
# What a dialog of a few lines may take of an 800-pixel window (flet's
# scrolling columns used to stretch them to about 750).
SHORT_DIALOG = 450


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


def png_rows(png: bytes) -> list[list[tuple[int, int, int]]]:
    """The RGB pixels of an 8-bit RGB or RGBA PNG (what Chromium's
    screenshots are), row by row."""
    at, idat, width, colour_type = 8, b"", 0, None
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        data = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, _, depth, colour_type = struct.unpack(">IIBB", data[:10])
            assert depth == 8 and colour_type in (2, 6), (depth, colour_type)
        elif kind == b"IDAT":
            idat += data
        at += 12 + length
    step = 3 if colour_type == 2 else 4
    stride = width * step
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(len(raw) // (stride + 1)):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - step] if x >= step else 0
            up, up_left = previous[x], previous[x - step] if x >= step else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else up_left)) & 0xFF
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, step)])
        previous = line
    return rows


def pixel(page: Page, x: int, y: int) -> tuple[int, int, int]:
    """The colour of one pixel of the page."""
    return png_rows(page.screenshot(clip={"x": x, "y": y, "width": 1, "height": 1}))[0][0]


def brightness(rgb) -> float:
    return 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]


def luminance(rgb) -> float:
    """The relative luminance of an sRGB colour (WCAG)."""
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b) -> float:
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


class Journey:
    def __init__(self, page: Page, folder):
        self.page = page
        self.folder = folder
        self.count = 0
        self.console: list[str] = []
        self.measured: dict[str, float] = {}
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

    def section_frame(self, path: str, title: str, timeout: float = 30):
        """The frame of the web view showing the section page at `path`
        (an iframe), once it shows that section's signed-in page."""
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
                        return frame
            self.page.wait_for_timeout(200)
        srcs = self.page.evaluate("() => [...document.querySelectorAll('iframe')].map(f => f.outerHTML)")
        raise AssertionError(f"the web view did not show {path} ({title}): {last!r} "
                             f"in {[f.url for f in self.page.frames]}: {srcs} {self.console[-10:]}")

    def web_page(self, path: str, title: str, timeout: float = 30) -> str:
        """The text of the section page shown in the web view."""
        return self.section_frame(path, title, timeout).locator("body").inner_text()

    def text_contrast(self, path: str, title: str, name: str) -> float:
        """The contrast between the section page's text and what is seen
        behind it, measured on the screen's pixels: the background is the
        commonest colour of the text's box, the text the colour farthest
        from it in luminance."""
        frame = self.section_frame(path, title)
        box = frame.locator("p").last.bounding_box()
        clip = {"x": box["x"], "y": box["y"], "width": min(box["width"], 300), "height": box["height"]}
        seen = [p for row in png_rows(self.page.screenshot(clip=clip)) for p in row]
        background = max(set(seen), key=seen.count)
        text = max(seen, key=lambda p: abs(luminance(p) - luminance(background)))
        ratio = contrast(text, background)
        self.measured[f"contrast {name}"] = round(ratio, 2)
        return ratio

    def dialog_height(self, name: str) -> float:
        """The height of the open dialog on the screen."""
        box = self.page.locator('flt-semantics[aria-label="Alert"]').last.bounding_box()
        self.measured[f"dialog {name}"] = box["height"]
        return box["height"]

    def record(self) -> None:
        (self.folder / "measured.json").write_text(json.dumps(self.measured, indent=2))


@contextlib.contextmanager
def tabs_on(chromium: str, url: str, name: str):
    """A stock Chromium (no certificate flags: the section pages must show
    without them) and a function that opens one more tab of its one browser
    context on the client, the accessibility tree turned on; screenshots go
    to build/artifacts/browser/<name>/."""
    folder = ARTIFACTS / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    wait_listening(url)
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
        context = browser.new_context(viewport=WIDE)
        pages: list[Page] = []
        tabs: list[Journey] = []

        def open_tab() -> Journey:
            page = context.new_page()
            pages.append(page)
            page.set_default_timeout(30_000)
            page.goto(url)
            tab = Journey(page, folder)
            tab.count = 10 * (len(pages) - 1)  # each tab its own screenshot numbers
            tab.enable_semantics()
            tabs.append(tab)
            return tab

        try:
            yield open_tab
        except Exception:
            for i, page in enumerate(pages):
                page.screenshot(path=str(folder / ("failure.png" if i == 0 else f"failure-tab{i + 1}.png")))
            raise
        finally:
            if tabs:
                tabs[0].record()
            browser.close()


@contextlib.contextmanager
def browser_on(chromium: str, url: str, name: str):
    """One tab of `tabs_on`."""
    with tabs_on(chromium, url, name) as open_tab:
        yield open_tab()


def requests_of(demo, frame) -> list[str]:
    """The demo's requests of the link that `frame` shows."""
    path, ticket = frame.url.split("?ticket=")
    path = "/" + path.split("/", 3)[3]
    return [r for r in demo.state.page_requests if r == f"{path} {ticket}"]


def test_the_whole_journey(demo_client, chromium):
    from src.nav import ITEMS, MENU

    demo, client, url, data = demo_client
    account = demo.settings.account
    demo.switch(offer=False)  # the offer comes later, from the account screen
    with browser_on(chromium, url, "journey") as j:
        page = j.page
        # The login screen; the first screen marks the start healthy.
        j.screen("login", "Semua pembayaran masuk", "Gunakan akun Lumaroo Anda.", "Versi 0.1.4")
        client.wait_for("launcher: healthy", timeout=10)
        assert page.title() == "Lumaroo"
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
        first, second = list(ITEMS.values())[:2]
        assert account.customer_name in j.web_page(first.path, first.label)
        for item in ITEMS.values():
            j.button(item.label).click()
            j.web_page(item.path, item.label)
            j.screen(f"section-{item.key}", item.label)
        # The access token lives 61 s and is renewed when 60 s or less
        # remain, so opening the sections renewed it while we watched.
        assert "POST /auth/refresh 200" in demo.state.log

        # Resizing within the wide layout and across 900 pixels both ways
        # keeps the page: its single-use link is asked for once, its text stays.
        j.button(first.label).click()
        shown = j.section_frame(first.path, first.label)
        for size in (INSIDE_WIDE, NARROW, WIDE):
            page.set_viewport_size(size)
            page.wait_for_timeout(600)  # the rebuilt shell has reached the client
            assert j.section_frame(first.path, first.label).url == shown.url
            j.screen(f"resized-{size['width']}", first.label)
        assert len(requests_of(demo, shown)) == 1

        # A tab reload shows the selected section again, with a fresh link.
        j.button(second.label).click()
        before = j.section_frame(second.path, second.label).url
        page.reload()
        j.enable_semantics()
        again = j.section_frame(second.path, second.label)
        assert again.url != before and len(requests_of(demo, again)) == 1
        j.screen("tab-reloaded", second.label, account.customer_name)

        # The theme switch: the sidebar turns dark, then light again; the
        # section page reads in both.
        assert j.sidebar_brightness(lambda b: b > 150) > 150
        assert j.text_contrast(second.path, second.label, "light") >= 4.5
        j.button("Tema").click()
        assert j.sidebar_brightness(lambda b: b < 100) < 100
        assert j.text_contrast(second.path, second.label, "dark") >= 4.5
        j.screen("theme-dark", "Keluar")
        j.button("Tema").click()
        assert j.sidebar_brightness(lambda b: b > 150) > 150

        # Narrow window: bottom bar with the account tab.
        page.set_viewport_size(NARROW)
        j.screen("shell-narrow", "Akun", *labels)
        j.button("Akun").click()
        j.screen("account", account.customer_name, "Versi 0.1.4", "Cek update", "Pengaturan notifikasi")

        # The page's notifier: its settings open from the account screen and
        # a change is saved.
        j.button("Pengaturan notifikasi").click()
        sound = page.get_by_role("switch", name="Suara")
        sound.wait_for()
        j.screen("notification-settings", "Jika belum muncul")
        assert j.dialog_height("notification settings") < WIDE["height"]
        sound.click()
        j.screen("notification-saved", "Pengaturan tersimpan.")
        assert json.loads((data / "notify_prefs.json").read_text())["sound"] is False
        j.button("Tutup").click()
        page.wait_for_timeout(300)

        # The update offer, installed with the progress bar, then ready; each
        # dialog is as tall as its lines.
        demo.switch(offer=True)
        j.button("Cek update").click()
        j.screen("update-offer", "Pembaruan tersedia", "Versi terbaru: 0.1.5", "Catatan pembaruan")
        assert j.dialog_height("offer") < SHORT_DIALOG
        j.button("Perbarui sekarang").click()
        j.screen("update-progress", "Mengunduh pembaruan")
        assert page.get_by_role("progressbar").count() >= 1
        assert j.dialog_height("progress") < SHORT_DIALOG
        j.screen("update-ready", "Pembaruan siap digunakan", "Mulai ulang", timeout=60_000)
        assert j.dialog_height("ready") < SHORT_DIALOG
        assert (data / "updates" / "0.1.5" / ".verified").exists()

        # Restart: the open tab reaches the relaunched client by itself; it
        # runs the bundle (its build identity signs for 0.1.5) and restores
        # the remembered sign-in.
        j.button("Mulai ulang").click()
        client.wait_for("launcher: active 0.1.5", timeout=30)
        page.set_viewport_size(WIDE)
        # The new client's first screen went to this tab (the only one), and
        # its restore renewed the sign-in as the new version.
        client.wait_for_count("launcher: healthy", 2)
        deadline = time.monotonic() + 30
        while "0.1.5" not in demo.state.accepted_versions:
            assert time.monotonic() < deadline, demo.state.log[-5:]
            time.sleep(0.1)
        j.screen("relaunched", account.customer_name, labels[0], "Keluar", timeout=60_000)
        assert "POST /auth/refresh 200" in demo.state.log[-3:]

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
    with browser_on(chromium, url, "forced-update") as j:
        # No login screen: the forced-update screen installs at once, in the
        # application's window title and theme.
        j.screen("forced-update", "Pembaruan wajib")
        assert j.page.title() == "Lumaroo"
        client.wait_for("launcher: healthy", timeout=10)
        j.screen("forced-update-ready", "Pembaruan siap digunakan", timeout=60_000)
        assert (data / "updates" / "0.1.5" / ".verified").exists()
        assert j.page.get_by_role("textbox", name="Email").count() == 0
        assert not any(line.startswith("POST /auth/") for line in demo.state.log)


@pytest.mark.parametrize("demo_client", [{"LAUNCHER_UPDATE_UI": "simple"}], indirect=True)
def test_the_engines_simple_interface_offers_and_installs(demo_client, chromium):
    demo, client, url, data = demo_client
    with browser_on(chromium, url, "simple-update") as j:
        # The application starts, and the update is offered in a snack bar
        # ("Versi 0.1.5 tersedia") with its action.
        offer = j.button("Perbarui")
        offer.wait_for()
        j.screen("simple-offer", "Gunakan akun Lumaroo Anda.")
        offer.click()  # it installs without showing progress, then says so
        j.screen("simple-ready", "Pembaruan siap digunakan.", "Mulai ulang", timeout=60_000)
        assert j.dialog_height("simple ready") < SHORT_DIALOG
        assert (data / "updates" / "0.1.5" / ".verified").exists()
        # Its restart, called on the event loop, is followed by the tab too.
        j.button("Mulai ulang").click()
        client.wait_for("launcher: active 0.1.5", timeout=30)
        client.wait_for_count("launcher: healthy", 2)
        j.screen("simple-relaunched", "Gunakan akun Lumaroo Anda.", "Versi 0.1.5", timeout=60_000)


def clear_above(j: Journey, bar_button: str, names) -> None:
    """The snack bar that holds the button `bar_button` (a strip across the
    window, 48 pixels high) lies above each button of `names`."""
    box = j.button(bar_button).bounding_box()
    bottom = box["y"] + box["height"] / 2 + 24
    for name in names:
        assert bottom <= j.button(name).bounding_box()["y"], (bar_button, name)


def click_at(j: Journey, name: str) -> dict:
    """A real mouse click at the middle of the button `name` (whatever is
    drawn there gets it); returns the button's box."""
    box = j.button(name).bounding_box()
    j.page.mouse.click(box["x"] + box["width"] / 2, box["y"] + box["height"] / 2)
    return box


@pytest.mark.parametrize("demo_client", [{"LAUNCHER_UPDATE_UI": "simple"}], indirect=True)
def test_the_simple_offer_and_its_failure_notice_leave_the_window_usable(demo_client, chromium):
    from src.nav import MENU

    demo, client, url, data = demo_client
    account = demo.settings.account
    labels = [item.label for group in MENU for item in group.items]
    with browser_on(chromium, url, "simple-offer-usable") as j:
        page = j.page
        j.text("Versi 0.1.5 tersedia")
        j.sign_in(account.email, account.password)
        j.screen("wide", account.customer_name, "Keluar")
        # Wide: the offer is not over the sign-out, and a click there signs out.
        clear_above(j, "Perbarui", ["Keluar", "Tema"])
        click_at(j, "Keluar")
        j.screen("signed-out", "Gunakan akun Lumaroo Anda.")
        j.sign_in(account.email, account.password)
        page.set_viewport_size({"width": 850, "height": 800})
        j.screen("narrow", "Akun", *labels)
        # Narrow: the offer floats above the bottom bar; a click on a tab
        # opens the tab and never starts the install.
        clear_above(j, "Perbarui", [*labels, "Akun"])
        assert page.get_by_role("button", name="Close").count() == 1  # a person can close it
        click_at(j, "Akun")
        j.screen("account", "Pengaturan notifikasi", "Versi 0.1.4")
        page.wait_for_timeout(1000)  # an install would have begun by now
        assert not (data / "updates" / "0.1.5").exists()
        # A failed install says so in a notice of the same kind: clear of the
        # bottom bar, closed by its close button.
        demo.switch(bundle=False)
        click_at(j, "Perbarui")
        j.screen("failed", "Pembaruan tidak dapat diunduh")
        clear_above(j, "Close", [*labels, "Akun"])
        click_at(j, labels[1])
        j.screen("tab-after-failure", labels[1])
        page.get_by_role("button", name="Close").first.click()
        page.wait_for_timeout(800)
        assert page.get_by_text("Pembaruan tidak dapat diunduh").count() == 0
