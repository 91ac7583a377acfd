"""The demo service against the client's own modules: it must accept what the
client really sends and refuse what the real service would refuse."""

from __future__ import annotations

import base64
import hashlib
import hmac
import ssl
import sys
import time

import httpx
import pytest

import kettrin
import rostrel
import sarnow
import tembrel
from demo_support import KEY


class Store:
    def __init__(self):
        self.saved = None

    def save(self, mapping):
        self.saved = dict(mapping)

    def load(self):
        return self.saved

    def clear(self):
        self.saved = None


def signed_client(demo, version="0.1.4", key=KEY):
    attest = tembrel.Attest(demo.settings.slug, version, "linux", key)
    import certifi

    client = httpx.AsyncClient(timeout=15, verify=ssl.create_default_context(cafile=certifi.where()))
    attest.install(client)
    return attest, client


@pytest.mark.asyncio
async def test_sign_in_renewal_web_link_and_sign_out(demo):
    clock = [1000.0]
    _, client = signed_client(demo)
    auth = kettrin.Kettrin(demo.origin, Store(), client=client, clock=lambda: clock[0])
    account = demo.settings.account
    with pytest.raises(kettrin.AuthLost):
        await auth.login(account.email, "salah")
    await auth.login(account.email, account.password)
    assert auth.customer == {"customer_id": 1001, "customer_name": "Toko Demo Sejahtera"}
    first = auth.access_token

    # 31 seconds later only 59 of the 90 remain: the next request renews.
    clock[0] += 31
    r = await auth.request("POST", "/auth/web-link", json={"path": "/app/mutations"})
    assert r.status_code == 200
    assert auth.access_token != first
    url = r.json()["url"]
    # The pages come over plain HTTP on this machine, so any local browser
    # shows them without knowing the demo CA; the API itself stays HTTPS.
    assert demo.origin.startswith("https://127.0.0.1:")
    assert url.startswith(f"http://127.0.0.1:{demo.web_port}/app/mutations?ticket=")
    page = await client.get(url)
    assert page.status_code == 200 and "Toko Demo Sejahtera" in page.text
    again = await client.get(url)  # a ticket opens its page once
    assert again.status_code == 401 and "Silakan masuk" in again.text
    ticket = url.split("ticket=")[1]
    assert demo.state.page_requests == [f"/app/mutations {ticket}"] * 2

    refresh = auth.refresh_token
    await auth.logout()
    r = await client.post(demo.origin + "/auth/refresh", json={"refresh_token": refresh})
    assert r.status_code == 401
    assert demo.state.log == ["POST /auth/login 401", "POST /auth/login 200", "POST /auth/refresh 200",
                              "POST /auth/web-link 200", "POST /auth/logout 200", "POST /auth/refresh 401"]
    await client.aclose()


def raw_signed(demo, *, version="0.1.4", key=KEY, ts=None, nonce=None, body=b"{}", target="/auth/logout",
               sig=None):
    ts = str(int(time.time()) if ts is None else ts)
    nonce = nonce or hashlib.sha256(str(time.perf_counter_ns()).encode()).hexdigest()[:32]
    text = "\n".join(["POST", target, ts, nonce, hashlib.sha256(body).hexdigest()]).encode()
    signature = sig or base64.b64encode(hmac.new(key, text, hashlib.sha256).digest()).decode()
    return {"X-App-Slug": demo.settings.slug, "X-App-Version": version, "X-App-Platform": "linux",
            "X-App-Ts": ts, "X-App-Nonce": nonce, "X-App-Sig": signature}


@pytest.mark.parametrize("case, code", [
    ("unsigned", "client_invalid"),
    ("other key", "client_invalid"),
    ("stale", "client_invalid"),
    ("ahead", "client_invalid"),
    ("other target", "client_invalid"),
    ("replayed", "client_invalid"),
    ("unknown version", "update_required"),
])
def test_requests_not_signed_by_this_build_are_refused(demo, case, code):
    now = int(time.time())
    headers = {
        "unsigned": lambda: {k: v for k, v in raw_signed(demo).items() if k in
                             ("X-App-Slug", "X-App-Version", "X-App-Platform")},
        "other key": lambda: raw_signed(demo, key=bytes(32)),
        "stale": lambda: raw_signed(demo, ts=now - 121),
        "ahead": lambda: raw_signed(demo, ts=now + 121),
        "other target": lambda: raw_signed(demo, target="/auth/login"),
        "replayed": lambda: raw_signed(demo, nonce="ab" * 16),
        "unknown version": lambda: raw_signed(demo, version="0.0.9"),
    }[case]()
    with httpx.Client(verify=ssl.create_default_context(cafile=str(demo.tls.ca_file))) as c:
        if case == "replayed":
            assert c.post(demo.origin + "/auth/logout", content=b"{}", headers=headers).status_code == 200
        r = c.post(demo.origin + "/auth/logout", content=b"{}", headers=headers)
    assert r.status_code == 426
    detail = r.json()["detail"]
    assert detail["code"] == code
    if code == "client_invalid":
        assert abs(detail["server_time"] - now) <= 2


@pytest.mark.asyncio
async def test_block_switch_reaches_the_block_listeners(demo):
    attest, client = signed_client(demo)
    seen = []
    attest.on_blocked(seen.append)
    assert demo.switch(block="update_required") == {"block": "update_required", "force": False, "offer": True,
                                                    "bundle": True}
    r = await client.post(demo.origin + "/auth/login", json={"email": "x", "password": "y"})
    assert r.status_code == 426
    assert seen == [{"code": "update_required", "message": "Demo: versi aplikasi ini diblokir oleh layanan."}]
    demo.switch(block=None)
    r = await client.post(demo.origin + "/auth/login", json={"email": "x", "password": "y"})
    assert r.status_code == 401 and len(seen) == 1
    await client.aclose()


def test_switch_needs_the_control_token(demo):
    with httpx.Client(verify=ssl.create_default_context(cafile=str(demo.tls.ca_file))) as c:
        r = c.post(demo.origin + "/demo/switch", json={"block": "update_required"},
                   headers={"X-Demo-Control": "guess"})
        assert r.status_code == 403
        r = c.post(demo.origin + "/demo/switch", json={"block": "later"},
                   headers={"X-Demo-Control": demo.settings.control_token})
        assert r.status_code == 400
    assert demo.state.block is None


def test_signed_configuration_is_accepted_by_the_client(demo, tmp_path):
    ep = sarnow.Endpoint(demo.settings.slug, demo.settings.update_key.public_b64, "https://api.invalid",
                         tmp_path, demo.origin)
    assert ep.refresh() is True, ep.last_error
    assert ep.api_base == demo.origin and not ep.retired


def test_update_feed_installs_a_bundle_that_carries_its_build_identity(demo, tmp_path, monkeypatch):
    s = demo.settings
    up = rostrel.Updater(s.slug, s.shipped_version, s.runtime, s.update_key.public_b64, platform="linux",
                         api_base=s.origin, data_dir=tmp_path / "data")
    info = up.check()
    assert up.last_error is None
    assert (info.update_available, info.force, info.latest_version) == (True, False, "0.1.5")
    progress = []
    assert up.download_and_install(lambda done, total: progress.append((done, total))) == "0.1.5"
    assert progress[-1] == (len(s.bundle.archive), len(s.bundle.archive)) and len(progress) > 1

    demo.switch(force=True)
    assert up.check().force is True
    demo.switch(offer=False)
    assert up.check().update_available is False
    demo.switch(offer=True, force=False)
    # The bundle switch: offered, but its download fails.
    demo.switch(bundle=False)
    url = up.check().bundle_url
    with httpx.Client(verify=ssl.create_default_context(cafile=str(demo.tls.ca_file))) as c:
        assert c.get(url).status_code == 404
        demo.switch(bundle=True)
        assert c.get(url).status_code == 200

    # The next start runs the bundle, whose identity module signs for 0.1.5
    # with the build's key.
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.delitem(sys.modules, "drevik", raising=False)
    fresh = rostrel.Updater(s.slug, s.shipped_version, s.runtime, s.update_key.public_b64, platform="linux",
                            api_base=s.origin, data_dir=tmp_path / "data")
    assert fresh.activate() == "0.1.5"
    attest = tembrel.Attest.from_updater(fresh)
    assert attest.sealed
    assert sys.modules["drevik"].release_key() == KEY
    monkeypatch.delitem(sys.modules, "drevik", raising=False)

    # A client already on the newest version is offered nothing.
    newest = rostrel.Updater(s.slug, "0.1.5", s.runtime, s.update_key.public_b64, platform="linux",
                             api_base=s.origin, data_dir=tmp_path / "other")
    assert newest.check().update_available is False
