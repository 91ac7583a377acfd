"""Fetching the configuration over HTTPS from the local service."""

from __future__ import annotations

import json
import socket

import pytest
from harness.pipes import finishes
from harness.service import Response
from sarnow_signing import DEFAULT, SLUG, Signer, doc

INVALID = "Konfigurasi pusat tidak sah."
PATH = f"/api/apps/{SLUG}/config/"


@pytest.fixture
def central(tls_service, trust_test_ca):
    return tls_service


def test_refresh_fetches_verifies_and_applies(central, make_endpoint, signer, tmp_path):
    env = signer.envelope(doc(issued_at=3, urls={"web": "https://web.test"}))
    central.route("GET", PATH, json=env)
    ep = make_endpoint(central=central.url + "/")
    assert ep.refresh() is True
    assert ep.last_error is None and ep.api_base == "https://api.example.test"
    (req,) = central.requests
    assert req.target == PATH and req.body == b""
    assert req.header("Accept") == "application/json"
    assert req.header("User-Agent") == f"{SLUG} sarnow/1"
    assert not [k for k, _ in req.headers if k.lower().startswith("x-app")]
    assert json.loads((tmp_path / "endpoint.json").read_text()) == env
    assert ep.refresh() is False and ep.last_error is None  # nothing new


def test_slug_is_percent_encoded_and_keeps_slashes(central, signer, tmp_path):
    import sarnow

    slug = "tim kasir/toko+1"
    central.route("GET", "/api/apps/tim%20kasir/toko%2B1/config/", status=404)
    ep = sarnow.Endpoint(slug, signer.public_b64, DEFAULT, tmp_path, central.url)
    assert ep.refresh() is False and ep.last_error is None
    assert central.requests[0].target == "/api/apps/tim%20kasir/toko%2B1/config/"
    assert central.requests[0].header("User-Agent") == "tim kasir/toko+1 sarnow/1"


@pytest.mark.parametrize(
    "response, error",
    [
        (Response(404, b"missing"), None),
        (Response(500, b"oops"), "HTTP 500"),
        (Response(403, b"{}"), "HTTP 403"),
        (Response(200, b"[1, 2]"), INVALID),
        (Response(200, b'"text"'), INVALID),
        (Response(200, b"null"), INVALID),
        (Response(200, b'{"payload": "x"}'), INVALID),
        (Response(204, b""), "PARSE"),
        (Response(200, b"<html>"), "PARSE"),
        (Response(200, json.dumps({"payload": "x" * 70000, "signature": ""}).encode()), "PARSE"),
        (Response(200, b"[" * 60000), "PARSE"),
        (Response(200, b'{"payload": "x"}', truncate=5), "PARSE"),
        (Response(200, b"", drop=True), "PARSE"),
    ],
    ids=["404", "500", "403", "array", "string", "null", "unsigned", "204", "html", "70000-bytes",
         "deep-nesting", "truncated", "dropped"],
)
def test_failed_answers_set_last_error(central, make_endpoint, signer, response, error):
    ep = make_endpoint(central=central.url)
    ep.apply(signer.envelope(doc(issued_at=1, urls={})))
    record = ep._config
    central.route("GET", PATH, responses=[response])
    assert ep.refresh() is False
    if error == "PARSE":
        assert isinstance(ep.last_error, str) and ep.last_error and ep.last_error not in ("None", INVALID)
    else:
        assert ep.last_error == error
    assert ep._config is record


def test_a_later_refresh_clears_last_error(central, make_endpoint, signer):
    ep = make_endpoint(central=central.url)
    bad = dict(signer.envelope(doc(issued_at=5)), signature=Signer().sign("x"))
    central.route("GET", PATH, responses=[Response(200, json.dumps(bad).encode()), Response(404)])
    assert ep.refresh() is False and ep.last_error == INVALID and ep._config is None
    assert ep.refresh() is False and ep.last_error is None


def test_redirects_are_followed_only_to_https(central, service, make_endpoint, signer):
    env = signer.envelope(doc(api_base="https://moved.test"))
    service.route("GET", PATH, json=env)
    central.redirect("GET", PATH, service.url + PATH)  # to plain http
    ep = make_endpoint(central=central.url)
    assert ep.refresh() is False
    assert ep.last_error == "HTTP 302" and service.requests == [] and ep._config is None

    central.route("GET", "/elsewhere", json=env)
    central.redirect("GET", PATH, central.url + "/elsewhere", status=301)
    assert ep.refresh() is True and ep.api_base == "https://moved.test"


def test_untrusted_certificate_is_refused(tls_service, make_endpoint, signer):
    tls_service.route("GET", PATH, json=signer.envelope(doc()))
    ep = make_endpoint(central=tls_service.url)  # the test CA is not trusted here
    assert ep.refresh() is False
    assert "CERTIFICATE_VERIFY_FAILED" in ep.last_error and ep._config is None


def test_network_failures_set_last_error(central, make_endpoint):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    ep = make_endpoint(central=f"https://127.0.0.1:{port}")
    assert ep.refresh() is False and "refused" in ep.last_error.lower()
    for bad in ("https://127.0.0.1:port", "ftp://127.0.0.1", ""):
        ep = make_endpoint(central=bad)
        assert ep.refresh() is False and ep.last_error


def test_time_out_sets_last_error(central, make_endpoint, signer):
    central.route("GET", PATH, json=signer.envelope(doc()), delay=3)
    ep = make_endpoint(central=central.url, timeout=0.3)
    assert ep.refresh() is False and "timed out" in ep.last_error


@pytest.mark.parametrize("answer", [dict(trickle=0.1), dict(chunk_size=1, chunk_delay=0.1)],
                         ids=["whole answer", "body"])
def test_an_answer_that_trickles_ends_at_three_times_the_time_out(central, make_endpoint, signer,
                                                                   answer):
    # One byte every 0.1 s meets the 0.3 s of each read for ever.
    ep = make_endpoint(central=central.url, timeout=0.3)
    ep.apply(signer.envelope(doc(issued_at=1, urls={})))
    record = ep._config
    central.route("GET", PATH, json=signer.envelope(doc(issued_at=2)), **answer)
    assert finishes(ep.refresh) is False
    assert ep.last_error == "no whole answer within 0.9 seconds" and ep._config is record


def test_failed_cache_write_propagates_from_refresh(central, make_endpoint, signer, tmp_path):
    (tmp_path / "endpoint.json").mkdir()
    (tmp_path / "endpoint.json" / "x").write_text("x")
    central.route("GET", PATH, json=signer.envelope(doc()))
    ep = make_endpoint(central=central.url)
    with pytest.raises(OSError):
        ep.refresh()
    assert ep._config is None


def test_fetched_retirement_is_in_force_although_the_cache_cannot_be_written(central, make_endpoint, signer,
                                                                             tmp_path):
    (tmp_path / "endpoint.json").mkdir()
    (tmp_path / "endpoint.json" / "x").write_text("x")
    central.route("GET", PATH, json=signer.envelope(doc(status="retired")))
    ep = make_endpoint(central=central.url)
    assert ep.refresh() is True
    assert ep.retired and ep.message == "Layanan aplikasi ini sudah dihentikan."
    assert ep.last_error and "endpoint.json" in ep.last_error  # the write failure, not cleared by refresh
    assert sorted(p.name for p in tmp_path.iterdir()) == ["endpoint.json"]
