"""The host modules the shell reads: the navigation catalogue, the theme,
and the stand-ins for the token store, the HTTP client, the API base and the
signed-in web links (the last against the real session and service)."""

from __future__ import annotations

import importlib

import flet as ft
import httpx
import pytest
import pytest_asyncio

import credentials
import kettrin
import morrin
import src.brevard as brevard
import src.nav as nav
import src.wembric as wembric
import ui.theme as theme
from app_support import json_response, token_answer
from harness.service import Response


# --- navigation catalogue ---------------------------------------------------------


def test_the_catalogue_keeps_what_the_shell_relies_on():
    keys = [item.key for group in nav.MENU for item in group.items]
    assert nav.FIRST in nav.ITEMS
    assert set(keys) == set(nav.ITEMS) and len(keys) == len(set(keys))
    assert "account" not in nav.ITEMS and "account" not in keys
    for group in nav.MENU:
        assert isinstance(group.label, str) and group.label
        for item in group.items:
            assert nav.ITEMS[item.key] is item
            assert isinstance(item.label, str) and item.label
            assert type(item.icon) is type(ft.Icons.MAIL_OUTLINE)  # an icon of the framework set
            assert item.path.startswith("/") and " " not in item.path
    assert nav.ITEMS.get("missing") is None


# --- theme --------------------------------------------------------------------------


def test_the_brand_mark_is_a_new_control_of_the_asked_size():
    first, second, small = theme.brand_mark(), theme.brand_mark(), theme.brand_mark(30)
    assert isinstance(first, ft.Control) and first is not second
    assert (small.width, small.height) == (30, 30)
    assert first.width == theme.BRAND_SIZE
    assert isinstance(theme.GRADIENT, ft.LinearGradient)
    assert ft.Colors.with_opacity(0.12, theme.CYAN)


@pytest.mark.asyncio
async def test_apply_theme_themes_the_page_and_follows_the_system(page_harness):
    page = page_harness.page
    page.theme_mode = ft.ThemeMode.DARK
    theme.apply_theme(page)
    assert page.theme_mode == ft.ThemeMode.SYSTEM
    assert isinstance(page.theme, ft.Theme) and isinstance(page.dark_theme, ft.Theme)
    page.update()


# --- token store ------------------------------------------------------------------


@pytest.fixture
def store(data_dir):
    return credentials.VaultStore()


def test_the_token_store_keeps_the_record_encrypted_in_the_data_folder(store, data_dir):
    assert store.load() is None
    store.clear()  # nothing stored: nothing to do, no file made
    assert not store.path.exists()
    store.save({"base_url": "https://api.example", "refresh_token": "rahasia-refresh-77", "x": 1})
    assert store.path.parent == data_dir
    assert b"rahasia-refresh-77" not in store.path.read_bytes()
    again = credentials.VaultStore()
    assert again.load() == {"base_url": "https://api.example", "refresh_token": "rahasia-refresh-77"}
    again.clear()
    assert store.load() is None and store.path.exists()


@pytest.mark.parametrize("text", ["{not json", "[1, 2]", "[" * 100_000 + "]" * 100_000],
                         ids=["not-json", "not-an-object", "nested-too-deep"])
def test_an_unreadable_record_reads_as_nothing(store, text):
    store._store().set(credentials.SESSION_NAME, text)
    assert store.load() is None


@pytest.mark.parametrize("env, expected", [
    ({"LUMA_DATA_DIR": "/d/luma", "FLET_APP_STORAGE_DATA": "/d/flet"}, "/d/luma"),
    ({"FLET_APP_STORAGE_DATA": "/d/flet"}, "/d/flet"),
    ({"XDG_DATA_HOME": "/d/xdg"}, "/d/xdg/lumaroo"),
])
def test_the_data_folder_follows_the_deployment_settings(monkeypatch, env, expected):
    for name in ("LUMA_DATA_DIR", "FLET_APP_STORAGE_DATA", "XDG_DATA_HOME", "APPDATA"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert str(credentials.data_folder()) == expected


# --- HTTP client, API base, identity --------------------------------------------


@pytest.mark.asyncio
async def test_the_client_is_an_async_httpx_client_with_the_timeout():
    async with morrin.async_client(timeout=15) as client:
        assert type(client) is httpx.AsyncClient and client.timeout == httpx.Timeout(15)


def test_the_api_base_is_the_endpoint_once_handed_in(monkeypatch):
    monkeypatch.setattr(brevard, "_endpoint", None)
    assert brevard.api_base() == brevard.PROD_API_BASE
    assert brevard.url("docs", "https://docs.example") == "https://docs.example"

    class Endpoint:
        api_base = "https://api.configured.example"

        def url(self, name, default):
            return {"docs": "https://docs.configured.example"}.get(name, default)

    brevard.use_endpoint(Endpoint())
    assert brevard.api_base() == "https://api.configured.example"
    assert brevard.url("docs", "x") == "https://docs.configured.example"


def test_identity_and_bases_are_deployment_settings(monkeypatch):
    import talvane

    monkeypatch.setenv("LUMA_APP_SLUG", "kasir-demo")
    monkeypatch.setenv("LUMA_UPDATE_PUBLIC_KEY", "AAAA")
    monkeypatch.setenv("LUMA_API_BASE", "https://127.0.0.1:8443")
    try:
        assert (importlib.reload(talvane).APP_SLUG, talvane.UPDATE_PUBLIC_KEY) == ("kasir-demo", "AAAA")
        assert importlib.reload(brevard).PROD_API_BASE == "https://127.0.0.1:8443"
    finally:
        monkeypatch.undo()
        importlib.reload(talvane)
        importlib.reload(brevard)


# --- web links ---------------------------------------------------------------------


def test_the_web_base_is_the_api_base_unless_set(monkeypatch):
    monkeypatch.delenv("LUMA_WEB_BASE", raising=False)
    assert wembric.web_base("https://api.example/") == "https://api.example"
    monkeypatch.setenv("LUMA_WEB_BASE", "https://app.example")
    assert wembric.web_base("https://api.example") == "https://app.example"


@pytest_asyncio.fixture
async def signed_session(tls_service, trust_test_ca, monkeypatch):
    from kettrin_support import RecordingStore

    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    tls_service.route("POST", "/auth/login", json=token_answer(1))
    k = kettrin.Kettrin(tls_service.url, RecordingStore())
    await k.login("a@b.example", "pw", remember=False)
    yield k
    await k.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, outcome", [
    (json_response({"url": "https://app.example/x?sig=1"}), "https://app.example/x?sig=1"),
    (Response(403), wembric.WebLinkError),
    (Response(500), wembric.WebLinkError),
    (Response(200, b"<html>", {"Content-Type": "text/html"}), wembric.WebLinkError),
    (json_response({"url": ""}), wembric.WebLinkError),
    (json_response(["https://app.example"]), wembric.WebLinkError),
    (Response(200, b"[" * 100_000 + b"]" * 100_000, {"Content-Type": "application/json"}),
     wembric.WebLinkError),
    (Response(drop=True), httpx.RequestError),
], ids=["link", "403", "500", "not-json", "empty", "not-an-object", "nested-too-deep", "no-answer"])
async def test_web_session_asks_the_service_as_the_signed_in_customer(
        signed_session, tls_service, answer, outcome):
    tls_service.route("POST", wembric.WEB_LINK_PATH, responses=[answer])
    if isinstance(outcome, str):
        assert await wembric.web_session(signed_session, "/app/devices") == outcome
    else:
        with pytest.raises(outcome):
            await wembric.web_session(signed_session, "/app/devices")
    (req,) = tls_service.calls("POST", wembric.WEB_LINK_PATH)
    assert req.json() == {"path": "/app/devices"}
    assert req.header("Authorization") == "Bearer access-1"


@pytest.mark.asyncio
async def test_web_session_raises_auth_lost_when_the_sign_in_is_gone(signed_session, tls_service):
    tls_service.route("POST", wembric.WEB_LINK_PATH, status=401)
    tls_service.route("POST", "/auth/refresh", status=401)
    with pytest.raises(kettrin.AuthLost):
        await wembric.web_session(signed_session, "/app/devices")
