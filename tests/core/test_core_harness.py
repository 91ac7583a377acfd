"""The test harnesses themselves: what later tests rely on them to do."""

from __future__ import annotations

import asyncio
import http.client
import ssl
import urllib.error
import urllib.request

import flet as ft
import pytest

from harness.service import Response


@pytest.mark.asyncio
async def test_page_events_and_client_calls_go_through_flet(page_harness):
    seen = []
    page_harness.page.on_resize = lambda e: seen.append(("resize", e.width, e.height))
    page_harness.page.on_route_change = lambda e: seen.append(("route", e.route))
    await page_harness.resize(500, 640)
    await page_harness.route("/account")
    assert seen == [("resize", 500.0, 640.0), ("route", "/account")]
    assert page_harness.page.width == 500 and page_harness.page.route == "/account"

    page_harness.conn.method_results["can_launch_url"] = True
    assert await ft.UrlLauncher().can_launch_url("https://example.invalid/") is True
    await ft.UrlLauncher().launch_url("https://example.invalid/x")
    assert [c.args["url"] for c in page_harness.method_calls("launch_url")] == ["https://example.invalid/x"]


@pytest.mark.asyncio
async def test_handler_errors_show_as_crashes(page_harness):
    def broken(e):
        raise ValueError("handler failed")

    page_harness.page.add(ft.Button("break", on_click=broken))
    await page_harness.click(page_harness.button("break"))
    assert any("handler failed" in c for c in page_harness.crashes)


def _get(url, context=None):
    with urllib.request.urlopen(url, context=context, timeout=5) as r:
        return r.status, r.read()


def test_service_scripts_sequences_and_records_requests(service):
    service.route("GET", "/seq", responses=[Response(503, b"busy"), Response(200, b"ok")])
    with pytest.raises(urllib.error.HTTPError) as info:
        _get(service.url + "/seq?a=1")
    assert info.value.code == 503
    assert _get(service.url + "/seq") == (200, b"ok")
    assert _get(service.url + "/seq") == (200, b"ok")  # the last answer repeats
    assert [r.query for r in service.calls("GET", "/seq")] == [{"a": ["1"]}, {}, {}]
    with pytest.raises(urllib.error.HTTPError) as info:
        _get(service.url + "/unknown")
    assert info.value.code == 404


def test_service_breaks_connections_on_request(service):
    service.route("GET", "/cut", body=b"x" * 1000, truncate=10)
    service.route("GET", "/drop", drop=True)
    with pytest.raises(http.client.IncompleteRead):
        _get(service.url + "/cut")
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        _get(service.url + "/drop")


def test_tls_service_is_trusted_only_through_the_test_ca(tls_service, test_ca):
    tls_service.route("GET", "/", body=b"secure")
    assert _get(tls_service.url + "/", test_ca.client_context()) == (200, b"secure")
    with pytest.raises(urllib.error.URLError) as info:
        _get(tls_service.url + "/", ssl.create_default_context())
    assert "CERTIFICATE_VERIFY_FAILED" in str(info.value)
