"""What the client's terminal says while a person uses the window: one line
for an event the window already tells (a section whose link cannot be
made, a block answer during a renewal, tab reloads), and no traceback."""

from __future__ import annotations

import re

from test_browser_journey import browser_on


def traces(client) -> list[str]:
    return [line for line in client.lines
            if "Traceback" in line or "exception calling callback" in line or "Exception in" in line]


def said(client, pattern: str) -> list[str]:
    return [line for line in client.lines if re.fullmatch(pattern, line)]


def test_expected_failures_are_one_line_each(demo_client, chromium):
    from src.nav import ITEMS

    demo, client, url, data = demo_client
    account = demo.settings.account
    demo.switch(offer=False)
    first, second, third = list(ITEMS.values())[:3]
    with browser_on(chromium, url, "terminal") as j:
        page = j.page
        j.sign_in(account.email, account.password)
        j.screen("signed-in", account.customer_name)
        j.web_page(first.path, first.label)

        # Tab reloads, while a section loads and quickly after each other:
        # the page comes back each time.
        for _ in range(3):
            j.button(second.label).click()
            page.reload(wait_until="commit")
            j.enable_semantics()
        page.reload()
        page.reload()
        j.enable_semantics()
        j.screen("reloaded", account.customer_name)

        # The service cannot be reached: the window says so, the terminal
        # in one line.
        demo.stop()
        j.button(third.label).click()
        j.screen("unreachable", "Tidak dapat terhubung")
        demo.start()
        j.button(second.label).click()
        j.web_page(second.path, second.label)

        # A block answer to the renewal of the next link: the block screen.
        # (The access token lives 61 s and is renewed once 60 s or less
        # remain: a link asked for a second after the last one renews it.)
        page.wait_for_timeout(1500)
        demo.switch(block="update_required")
        j.button(first.label).click()
        j.screen("blocked", "Demo: versi aplikasi ini diblokir oleh layanan.")
        assert "POST /auth/refresh 426" in demo.state.log
    assert traces(client) == [], "\n".join(client.lines)
    assert len(said(client, rf"app: the section {third.label} was not opened: ConnectError: .+")) == 1, client.lines
    assert len(said(client, rf"app: the section {first.label} was not opened: HTTPStatusError: .*426.*")) == 1, \
        client.lines
