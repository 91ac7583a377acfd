"""The TLS client context of a process: one per CA bundle, shared by the
update engine, the configuration client and the application's HTTP client,
and never changed by any of them."""

from __future__ import annotations

import ssl
import urllib.request

import pytest

import morrin
import rostrel
import sarnow
from harness.service import TestCA

KEY = "A" * 43 + "="


def contexts(folder) -> dict[str, ssl.SSLContext]:
    """The context each client of the process gets for the bundle in force."""
    updater = rostrel.Updater("kasir", "1.0.0", 3, KEY, platform="linux", data_dir=folder)
    return {
        "update engine": updater._ssl_context,
        "configuration": sarnow.Endpoint("kasir", KEY, "https://api.example", folder)._ssl_context,
        "HTTP client": morrin.shared_tls_context(),
    }


@pytest.fixture
def plain_env(monkeypatch):
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def test_one_context_per_bundle_for_every_client(trust_test_ca, plain_env, tmp_path):
    import certifi

    first = contexts(tmp_path)
    assert len({id(c) for c in first.values()}) == 1, first
    shared = first["update engine"]
    assert shared.verify_mode == ssl.CERT_REQUIRED and shared.check_hostname

    (tmp_path / "ca").mkdir()
    other = TestCA(tmp_path / "ca")
    plain_env.setattr(certifi, "where", lambda: str(other.bundle))
    second = contexts(tmp_path)
    assert len({id(c) for c in second.values()}) == 1
    assert second["update engine"] is not shared  # trust follows the bundle


@pytest.mark.asyncio
async def test_requests_of_every_client_leave_the_shared_context_as_it_was(trust_test_ca, plain_env,
                                                                           tls_service):
    tls_service.route("GET", "/ping", body=b"pong")
    shared = morrin.shared_tls_context()
    async with morrin.async_client() as client:
        assert client._transport._pool._ssl_context is shared
        for _ in range(2):  # a new connection each time sets its protocols
            response = await client.get(tls_service.url + "/ping", headers={"Connection": "close"})
            assert response.text == "pong"
    with urllib.request.urlopen(tls_service.url + "/ping", context=shared) as answer:  # as the modules do
        assert answer.read() == b"pong"
    with pytest.raises(ValueError):
        shared.set_alpn_protocols(["h2", "http/1.1"])
    shared.set_alpn_protocols(["http/1.1"])  # what it already offers


@pytest.mark.parametrize("cert_file, cert_dir, trust_env, shared", [
    (None, None, True, True),
    ("bundle", None, True, True),  # the variable names certifi's bundle
    ("other", None, True, False),
    (None, "folder", True, False),
    ("other", "folder", False, True),  # httpx reads neither variable
])
def test_the_http_client_shares_only_what_httpx_would_trust(trust_test_ca, plain_env, tmp_path,
                                                            cert_file, cert_dir, trust_env, shared):
    paths = {"bundle": str(trust_test_ca.bundle), "other": str(tmp_path / "other.pem"),
             "folder": str(tmp_path)}
    if cert_file:
        plain_env.setenv("SSL_CERT_FILE", paths[cert_file])
    if cert_dir:
        plain_env.setenv("SSL_CERT_DIR", paths[cert_dir])
    expected = contexts(tmp_path)["update engine"] if shared else None
    assert morrin.shared_tls_context(trust_env) is expected
