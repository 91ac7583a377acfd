"""The canonical text, the identity headers, the default key and the factory."""

from __future__ import annotations

import base64
import hashlib
import hmac
import re
import sys
import time

import httpx
import pytest

import drevik
import tembrel
from tembrel_support import KEY, FakeUpdater, canonical, fake_drevik, no_drevik  # noqa: F401

EMPTY_DIGEST = hashlib.sha256(b"").hexdigest()
NOW = 1_700_000_000.9


@pytest.fixture
def frozen_clock(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: NOW)
    return int(NOW)


def test_module_constants():
    assert tembrel.HEADERS == ("X-App-Slug", "X-App-Version", "X-App-Platform",
                               "X-App-Ts", "X-App-Nonce", "X-App-Sig")
    assert tembrel.BLOCK_CODES == ("update_required", "client_invalid", "service_retired")


@pytest.mark.parametrize(
    "method, target, body, expected",
    [
        ("post", "/auth/login", b'{"a":1}',
         b"POST\n/auth/login\n17\nabc\n" + hashlib.sha256(b'{"a":1}').hexdigest().encode()),
        ("GeT", "/a%2Fb/../c?x=1&x=%20#", b"", b"GET\n/a%2Fb/../c?x=1&x=%20#\n17\nabc\n" + EMPTY_DIGEST.encode()),
        ("get", "/kota/bandung", None, b"GET\n/kota/bandung\n17\nabc\n" + EMPTY_DIGEST.encode()),
        ("put", "/caf\u00e9", b"\x00\xff", "PUT\n/caf\u00e9\n17\nabc\n".encode() + hashlib.sha256(b"\x00\xff").hexdigest().encode()),
    ],
)
def test_payload_is_the_canonical_text_byte_for_byte(method, target, body, expected):
    text = tembrel.payload(method, target, "17", "abc", body)
    assert text == expected
    assert text.count(b"\n") == 4 and not text.endswith(b"\n")


def test_empty_and_absent_bodies_sign_the_same_text():
    assert tembrel.payload("get", "/", "1", "n", b"") == tembrel.payload("get", "/", "1", "n", None)


def test_headers_without_a_key_are_the_three_identity_headers(no_drevik):
    a = tembrel.Attest("toko", "0.1.4", "windows")
    assert a.sealed is False
    assert list(a.headers("GET", "/x").items()) == [
        ("X-App-Slug", "toko"), ("X-App-Version", "0.1.4"), ("X-App-Platform", "windows")]


def test_headers_with_a_key_are_six_and_verify(frozen_clock):
    a = tembrel.Attest("toko", "0.1.4", "windows", KEY)
    first = a.headers("post", "/p?q=1", b"isi")
    second = a.headers("post", "/p?q=1", b"isi")
    assert tuple(first) == tembrel.HEADERS
    assert first["X-App-Ts"] == str(frozen_clock)
    for h in (first, second):
        assert len(h["X-App-Sig"]) == 44 and h["X-App-Sig"].endswith("=")
        assert re.fullmatch(r"[0-9a-f]{32}", h["X-App-Nonce"])
        mac = hmac.new(KEY, canonical("POST", "/p?q=1", h["X-App-Ts"], h["X-App-Nonce"], b"isi"),
                       hashlib.sha256).digest()
        assert base64.b64decode(h["X-App-Sig"]) == mac
    assert first["X-App-Nonce"] != second["X-App-Nonce"]


@pytest.mark.parametrize("offset, delta", [(0, 0), (-30, -30), (121, 121), (-3_000_000_000, -3_000_000_000)])
def test_time_stamp_is_whole_clock_seconds_plus_offset(frozen_clock, offset, delta):
    a = tembrel.Attest("toko", "0.1.4", "windows", KEY)
    a.offset = offset
    assert a.headers("GET", "/")["X-App-Ts"] == str(frozen_clock + delta)


@pytest.mark.parametrize("now, error", [(float("inf"), OverflowError), (float("nan"), ValueError)])
@pytest.mark.parametrize("use", ["headers", "check_response"])
def test_a_broken_clock_raises_its_error(monkeypatch, now, error, use):
    a = tembrel.Attest("toko", "0.1.4", "windows", KEY)
    monkeypatch.setattr(time, "time", lambda: now)
    with pytest.raises(error):
        if use == "headers":
            a.headers("GET", "/")
        else:
            a.check_response(426, b'{"code": "client_invalid", "server_time": 1700000000}')
    assert a.offset == 0 and a.blocked is None


def test_headers_read_the_attributes_at_each_call():
    a = tembrel.Attest("toko", "0.1.4", "windows", KEY)
    a.app_slug, a.version, a.platform = "lain", "9.9", "macos"
    h = a.headers("GET", "/")
    assert (h["X-App-Slug"], h["X-App-Version"], h["X-App-Platform"]) == ("lain", "9.9", "macos")


class Recorder:
    def __init__(self):
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return KEY


def test_explicit_keys_and_the_default_key(monkeypatch):
    calls = Recorder()
    fake_drevik(monkeypatch, release_key=calls)
    explicit = tembrel.Attest("toko", "0.1.4", "windows", b"k" * 7)
    empty = tembrel.Attest("toko", "0.1.4", "windows", key=b"")
    assert calls.calls == 0
    assert explicit.sealed and explicit._key == b"k" * 7
    assert not empty.sealed and empty._key == b"" and len(empty.headers("GET", "/")) == 3
    default = tembrel.Attest("toko", "0.1.4", "windows", None)
    assert calls.calls == 1 and default.sealed and default._key == KEY
    assert len(default.headers("GET", "/")) == 6


def test_an_explicit_key_needs_no_drevik(no_drevik):
    assert tembrel.Attest("toko", "0.1.4", "windows", KEY).sealed


class Boom(Exception):
    pass


def raising():
    raise Boom("no key today")


@pytest.mark.parametrize(
    "module_args, expected",
    [
        ({}, KEY),
        ({"version": "0.1.5"}, None),
        ({"version": None}, None),                       # no BUILD_VERSION
        ({"release_key": raising}, None),
        ({"release_key": lambda: 32}, None),             # an integer is no key
        ({"release_key": lambda: KEY.hex()}, None),      # nor is a text
        ({"release_key": lambda: KEY[:31]}, None),
        ({"release_key": lambda: KEY + b"\x00"}, None),
        ({"release_key": lambda: b""}, None),
        ({"release_key": lambda: bytearray(KEY)}, KEY),
        ({"release_key": lambda: memoryview(KEY)}, KEY),
    ],
)
def test_seal_takes_only_a_32_byte_key_of_the_same_version(monkeypatch, module_args, expected):
    fake_drevik(monkeypatch, **module_args)
    key = tembrel._seal("0.1.4")
    assert key == expected
    assert key is None or type(key) is bytes
    assert tembrel.Attest("toko", "0.1.4", "windows").sealed is (expected is not None)


def test_seal_without_drevik_is_no_key_and_no_error(no_drevik):
    assert tembrel._seal("0.1.4") is None
    a = tembrel.Attest("toko", "0.1.4", "windows")
    assert a._key is None and not a.sealed


def test_seal_lets_other_loading_errors_through(monkeypatch):
    class Finder:
        def find_spec(self, name, path=None, target=None):
            if name == "drevik":
                raise Boom("broken finder")
            return None

    monkeypatch.delitem(sys.modules, "drevik", raising=False)
    monkeypatch.setattr(sys, "meta_path", [Finder()] + sys.meta_path)
    with pytest.raises(Boom):
        tembrel.Attest("toko", "0.1.4", "windows")


def test_seal_lets_a_cancellation_from_release_key_through(monkeypatch):
    import asyncio

    def cancelled():
        raise asyncio.CancelledError()

    fake_drevik(monkeypatch, release_key=cancelled)
    with pytest.raises(asyncio.CancelledError):
        tembrel._seal("0.1.4")


def test_the_real_drevik_signs_only_for_its_own_version():
    own = tembrel.Attest("toko", drevik.BUILD_VERSION, "windows")
    other = tembrel.Attest("toko", drevik.BUILD_VERSION + ".1", "windows")
    assert own.sealed and own._key == drevik.release_key()
    assert not other.sealed and other._key is None


def test_from_updater_reads_three_attributes_in_order(monkeypatch):
    fake_drevik(monkeypatch)
    seen = []

    class Updater:
        def __getattr__(self, name):
            seen.append(name)
            return {"app_slug": "toko", "active_version": "0.1.4", "platform": "linux"}[name]

    class Mine(tembrel.Attest):
        pass

    a = Mine.from_updater(Updater())
    assert seen == ["app_slug", "active_version", "platform"]
    assert type(a) is Mine
    assert (a.app_slug, a.version, a.platform, a.sealed) == ("toko", "0.1.4", "linux", True)
    assert type(tembrel.Attest.from_updater(FakeUpdater())) is tembrel.Attest


def test_from_updater_without_an_attribute_raises():
    class Partial:
        app_slug = "toko"
        active_version = "0.1.4"

    with pytest.raises(AttributeError):
        tembrel.Attest.from_updater(Partial())


@pytest.mark.parametrize(
    "url, target",
    [
        ("https://api.example", "/"),
        ("https://api.example?", "/"),
        ("https://api.example/a/b?", "/a/b"),
        ("https://api.example/a/b?x=%2F&y=1#frag", "/a/b?x=%2F&y=1"),
        ("https://api.example#frag", "/"),
        ("http://u@api.example:8080/p%20q;r", "/p%20q;r"),
    ],
)
def test_urllib_headers_sign_the_path_and_query_of_the_url(url, target):
    a = tembrel.Attest("toko", "0.1.4", "windows", KEY)
    for body in (None, b""):
        h = a.urllib_headers("get", url, body)
        mac = hmac.new(KEY, canonical("GET", target, h["X-App-Ts"], h["X-App-Nonce"], b""),
                       hashlib.sha256).digest()
        assert base64.b64decode(h["X-App-Sig"]) == mac


@pytest.mark.parametrize(
    "url, target",
    [
        (httpx.URL("https://h.example/a%20b/c?q=%2F&x"), "/a%20b/c?q=%2F&x"),
        (httpx.URL("https://h.example"), "/"),
        (type("U", (), {"raw_path": "/teks?a"})(), "/teks?a"),
    ],
)
def test_target_is_the_raw_path_as_sent(url, target):
    assert tembrel._target(url) == target


def test_target_with_a_non_ascii_raw_path_raises():
    with pytest.raises(UnicodeDecodeError):
        tembrel._target(type("U", (), {"raw_path": "/caf\u00e9".encode()})())


def test_the_key_shows_in_no_repr_or_error():
    a = tembrel.Attest("toko", "0.1.4", "windows", KEY)
    shown = repr(a) + str(a) + repr(a.headers("GET", "/"))
    for form in (KEY.hex(), repr(KEY)[2:-1], base64.b64encode(KEY).decode()):
        assert form not in shown
    bad = tembrel.Attest("toko", "0.1.4", "windows", "teks-rahasia-xyz")
    with pytest.raises(TypeError) as err:
        bad.headers("GET", "/")
    assert "teks-rahasia-xyz" not in str(err.value)
