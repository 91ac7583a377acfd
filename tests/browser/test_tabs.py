"""Several tabs of one run in one browser (one context, as a person opens
them): the remembered sign-in is shared by every tab, no tab signs another
out, and the service never sees a spent refresh token again."""

from __future__ import annotations

from test_browser_journey import tabs_on

SESSION_ENDED = "Sesi berakhir. Silakan masuk lagi."


def refreshes(demo, status: int) -> int:
    return sum(1 for line in demo.state.log if line == f"POST /auth/refresh {status}")


def test_tabs_share_the_remembered_sign_in(demo_client, chromium):
    from src.nav import ITEMS

    demo, client, url, data = demo_client
    account = demo.settings.account
    demo.switch(offer=False)
    sections = list(ITEMS.values())
    with tabs_on(chromium, url, "tabs") as open_tab:
        first = open_tab()
        first.screen("login", "Gunakan akun Lumaroo Anda.")
        first.sign_in(account.email, account.password)  # "Ingat saya" is ticked
        first.screen("signed-in", account.customer_name, "Keluar")
        first.web_page(sections[0].path, sections[0].label)

        # A second tab finds the remembered sign-in; its restore spends the
        # refresh token the first tab holds.
        second = open_tab()
        second.screen("restored", account.customer_name, "Keluar")
        second.web_page(sections[0].path, sections[0].label)

        # Both tabs go on opening sections, each link renewing the access
        # token (it lives 61 s and is renewed when 60 s or less remain), so
        # every renewal of one tab spends the token the other one held.
        before = refreshes(demo, 200)
        for round_ in range(3):
            for tab in (first, second):
                item = sections[(round_ + 1) % len(sections)]
                tab.button(item.label).click()
                assert account.customer_name in tab.web_page(item.path, item.label)
        assert refreshes(demo, 200) - before >= 4, demo.state.log
        for tab in (first, second):
            tab.screen("still-signed-in", account.customer_name, "Keluar")
            assert tab.page.get_by_text(SESSION_ENDED).count() == 0

        # Two quick reloads of one tab: its pages restore one at a time.
        second.page.reload()
        second.page.reload()
        second.enable_semantics()
        second.screen("reloaded", account.customer_name, "Keluar")
        first.button(sections[1].label).click()
        first.web_page(sections[1].path, sections[1].label)

        # A third tab still finds the remembered sign-in.
        third = open_tab()
        third.screen("third", account.customer_name, "Keluar")
        third.web_page(sections[0].path, sections[0].label)
        first.button(sections[2].label).click()
        first.web_page(sections[2].path, sections[2].label)
        assert first.page.get_by_text(SESSION_ENDED).count() == 0

        # No spent refresh token was ever sent again: no renewal was refused.
        assert refreshes(demo, 401) == 0, demo.state.log
