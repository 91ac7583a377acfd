"""The signed configuration document: signature, document rules, address check."""

from __future__ import annotations

import base64
import json

import pytest
import sarnow
from sarnow_signing import DROP, Signer, doc


def verify(endpoint, signer, d=None, *, payload=None):
    env = signer.envelope(d, payload=payload)
    return endpoint.verify(env["payload"], env["signature"])


def test_signature_covers_the_exact_payload_text(make_endpoint, signer):
    ep = make_endpoint()
    payload = '{"app": "kasir", "status": "active", "issued_at": 1, "api_base": "https://a.test"}'
    sig = signer.sign(payload)
    assert ep.verify(payload, sig) == json.loads(payload)
    for altered in (
        payload.replace(", ", ","),  # white space only
        '{"status": "active", "app": "kasir", "issued_at": 1, "api_base": "https://a.test"}',  # key order
        payload.replace("a.test", "b.test"),
        payload + " ",
    ):
        assert json.loads(altered) is not None
        assert ep.verify(altered, sig) is None


@pytest.mark.parametrize(
    "transform",
    [
        lambda s: s[:44] + "\n" + s[44:],  # split over two lines
        lambda s: s[:-1],  # final "=" missing
        lambda s: s + "=",  # surplus padding
        lambda s: " " + s,
        lambda s: "-" + s[1:],  # outside the standard alphabet
        lambda s: base64.b64encode(base64.b64decode(s)[:32]).decode(),  # wrong length
        lambda s: Signer().sign("x"),  # another key
    ],
    ids=["two-lines", "no-padding", "surplus-padding", "leading-space", "alphabet", "short", "other-key"],
)
def test_signature_text_must_be_strict_and_match(make_endpoint, signer, transform):
    ep = make_endpoint()
    env = signer.envelope(doc())
    assert ep.verify(env["payload"], env["signature"]) is not None
    assert ep.verify(env["payload"], transform(env["signature"])) is None


@pytest.mark.parametrize("payload, signature", [(None, None), (b"{}", "x"), ("{}", None), (5, 5), ("{}", b"AA==")])
def test_members_that_are_not_text_are_refused(make_endpoint, payload, signature):
    assert make_endpoint().verify(payload, signature) is None


def test_non_ascii_payload_verifies_whatever_the_envelope_escaping(make_endpoint, signer):
    ep = make_endpoint()
    for payload in (
        json.dumps(doc(message="Layanan dialihkan ke alamat baru, mohon maaf ya — Bu Désirée"), ensure_ascii=False),
        json.dumps(doc(message="Layanan dialihkan — Bu Désirée")),  # \u escapes inside the payload itself
    ):
        env = signer.envelope(payload=payload)
        for wire in (json.dumps(env), json.dumps(env, ensure_ascii=False)):
            got = json.loads(wire)
            record = ep.verify(got["payload"], got["signature"])
            assert record is not None and "Désirée" in record["message"]


def test_payload_that_cannot_be_utf8_is_refused(make_endpoint, signer):
    # A lone surrogate: the text cannot be hashed as UTF-8, so it is refused, not raised.
    assert make_endpoint().verify('{"app": "\udc80"}', signer.sign("x")) is None


@pytest.mark.parametrize(
    "value, ok",
    [(5, True), (-3, True), (0, True), (2**63 - 1, True), (2**63, False), (5.0, False), (1e3, False),
     ("5", False), (True, False), (False, False), (None, False), (DROP, False)],
)
def test_issued_at_must_be_a_json_integer(make_endpoint, signer, value, ok):
    assert (verify(make_endpoint(), signer, doc(issued_at=value)) is not None) is ok


def test_issued_at_written_with_a_fraction_or_exponent_is_refused(make_endpoint, signer):
    ep = make_endpoint()
    for text in ("5.0", "1e3", "5E0"):
        payload = '{"app": "kasir", "status": "retired", "issued_at": %s}' % text
        assert verify(ep, signer, payload=payload) is None
    assert verify(ep, signer, payload='{"app": "kasir", "status": "retired", "issued_at": 5}') is not None


@pytest.mark.parametrize(
    "changes, ok",
    [
        ({}, True),
        ({"app": "kasir2"}, False),
        ({"app": DROP}, False),
        ({"status": "Active"}, False),
        ({"status": DROP}, False),
        ({"status": "paused"}, False),
        ({"api_base": "http://api.example.test"}, False),
        ({"api_base": DROP}, False),
        ({"api_base": 5}, False),
        ({"api_base": "https://api.example.test:8443/v1/#top"}, True),
        ({"api_base": "https://user@api.example.test"}, False),
        ({"api_base": "https://api.example.test/?v=1"}, False),
        ({"api_base": "https://api.example.test/?"}, True),
        ({"api_base": "https://[::1"}, False),  # cannot be split: refused, never raised
        ({"api_base": "https://api.example.test /x"}, False),
        ({"api_base": "\thttps://api.example.test"}, False),
        ({"status": "retired", "api_base": DROP}, True),
        ({"status": "retired", "api_base": "http://old.test"}, True),
        ({"status": "retired", "api_base": ["any", "type"]}, True),
        ({"urls": {}}, True),
        ({"urls": None}, False),
        ({"urls": []}, False),
        ({"urls": {"web": 5}}, False),
        ({"urls": {"web": "https://web.test/"}}, True),
        ({"urls": {"web": "https://[::1]x/"}}, False),
        ({"urls": {**{f"n{i}": f"https://s{i}.test" for i in range(10)}, "bad": "http://s.test"}}, False),
        ({"status": "retired", "urls": None}, False),
        ({"status": "retired", "urls": {"web": "ftp://x"}}, False),
        ({"message": 12, "extra": {"kept": True}}, True),
    ],
)
def test_document_rules(make_endpoint, signer, changes, ok):
    d = doc(**changes)
    record = verify(make_endpoint(), signer, d)
    if ok:
        assert record == {k: v for k, v in d.items()}
    else:
        assert record is None


@pytest.mark.parametrize("payload", ["[1, 2]", '"text"', "5", "null", "{not json"])
def test_payload_that_is_no_object_is_refused_after_the_signature(make_endpoint, signer, payload):
    assert verify(make_endpoint(), signer, payload=payload) is None


def test_capital_scheme_is_accepted_and_kept(make_endpoint, signer):
    record = verify(make_endpoint(), signer, doc(api_base="HTTPS://Api.Example.test/"))
    assert record["api_base"] == "HTTPS://Api.Example.test/"


@pytest.mark.parametrize(
    "value, ok",
    [
        ("https://api.example.test", True),
        ("HTTPS://api.example.test:8443/p#f", True),
        ("https://[2001:db8::1]:443/", True),
        ("https://toko.contoh/", True),
        ("https://bücher.test", True),
        ("http://api.example.test", False),
        ("https:api.example.test", False),
        ("https://:8443", False),
        ("https://u:p@h.test", False),
        ("https://h.test?x", False),
        ("https://h.test\n", False),
        (" https://h.test", False),
        ("https://h\u00a0.test", False),
        ("https://h.test\udc80", False),
        ("https://evil.test\uff0fgood.test", False),  # fullwidth "/" would become a delimiter
        ("https://[::1", False),
        ("https://[v1.x]", True),
        (None, False),
        (b"https://h.test", False),
        (5, False),
    ],
)
def test_valid_api_base(value, ok):
    assert sarnow.valid_api_base(value) is ok


def test_module_constants():
    assert sarnow.STATUSES == ("active", "retired")
    assert sarnow.RETIRED_MESSAGE == "Layanan aplikasi ini sudah dihentikan."
    assert sarnow.valid_api_base(sarnow.DEFAULT_CENTRAL)
