"""The shared Python-side helpers of core: texts, truth, buffers, JSON,
signatures, and the look-ups that module init makes."""

from __future__ import annotations

import binascii
import base64
import hashlib
import os
import subprocess
import sys
import textwrap

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import _corehelpers as helpers


@pytest.mark.parametrize("text, encoded", [
    ("", b""),
    ("kasir", b"kasir"),
    ("a\0b", b"a\0b"),
    ("Rp 1.000 \u20ac \U0001f600", "Rp 1.000 \u20ac \U0001f600".encode()),
])
def test_texts_round_trip_through_utf8(text, encoded):
    assert helpers.utf8(text) == helpers.utf8_view(text) == helpers.strict_utf8_view(text) == encoded
    assert helpers.to_str(encoded) == text


def test_lone_surrogates_pass_only_where_asked():
    text = "a\udc80b"
    assert helpers.utf8(text) == b"a\xed\xb2\x80b"
    assert helpers.to_str(helpers.utf8(text)) == text
    assert helpers.strict_utf8_view(text) is None
    with pytest.raises(UnicodeEncodeError):
        helpers.utf8_view(text)
    with pytest.raises(UnicodeDecodeError):
        helpers.to_str(b"\xff")


@pytest.mark.parametrize("convert", [helpers.utf8, helpers.utf8_view, helpers.strict_utf8_view])
@pytest.mark.parametrize("value", [None, b"bytes", 3])
def test_only_str_has_a_utf8_form(convert, value):
    with pytest.raises(TypeError):
        convert(value)


class _Text(str):
    pass


@pytest.mark.parametrize("value, strict, passing", [
    ("kasir", b"kasir", b"kasir"),
    (_Text("sub\u00e9"), "sub\u00e9".encode(), "sub\u00e9".encode()),
    ("a\udc80b", None, b"a\xed\xb2\x80b"),
    (None, None, None), (b"kasir", None, None), (3, None, None), (["x"], None, None),
])
def test_text_of_takes_only_text_and_refuses_lone_surrogates_unless_asked(value, strict, passing):
    assert helpers.text_of(value) == strict
    assert helpers.text_of(value, passing=True) == passing


class _Truth:
    def __init__(self, answer):
        self.answer = answer

    def __bool__(self):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


@pytest.mark.parametrize("value, expected", [
    (None, False), (0, False), ("", False), ([], False), (_Truth(False), False),
    (1, True), ("x", True), ([0], True), (_Truth(True), True), (object(), True),
])
def test_truthy_is_bool(value, expected):
    assert helpers.truthy(value) is expected


@pytest.mark.parametrize("error", [ValueError("no truth"), KeyboardInterrupt()])
def test_truthy_raises_what_bool_raises(error):
    with pytest.raises(type(error)):
        helpers.truthy(_Truth(error))


def test_a_buffer_view_is_released_when_the_work_fails():
    data = bytearray(b"12345")
    assert helpers.view_length(data) == 5
    with pytest.raises(ValueError, match="view was held"):
        helpers.view_length(data, fail=True)
    # A bytearray with an export still alive refuses to resize (BufferError).
    data.extend(b"6")
    assert helpers.view_length(memoryview(data)[1:]) == 5
    with pytest.raises(TypeError):
        helpers.view_length("text")


@pytest.mark.parametrize("document, expected", [
    ('{"a": [1, 2.5, null]}', {"a": [1, 2.5, None]}),
    (b'{"a": 1}', {"a": 1}),
    ('{"a": 1}'.encode("utf-16"), {"a": 1}),  # json detects the encoding of bytes
    ("[]", []),
])
def test_parse_json_reads_documents(document, expected):
    assert helpers.parse_json(document) == expected


@pytest.mark.parametrize("document", ["", "{", "{'a': 1}", "NaN-ish", "[" * 100_000, b"\xff\xfe\xfa"])
def test_parse_json_reads_anything_else_as_unparsable(document):
    assert helpers.parse_json(document) is None


def test_parse_json_utf8_takes_only_utf8():
    assert helpers.parse_json_utf8('{"k": "\u00e9"}'.encode()) == {"k": "\u00e9"}
    assert helpers.parse_json_utf8(b"\xef\xbb\xbf{}") is None  # a byte-order mark is not skipped
    assert helpers.parse_json_utf8(b'"\xff"') is None
    assert helpers.parse_json_utf8('{"a": 1}'.encode("utf-16")) is None
    with pytest.raises(TypeError):
        helpers.parse_json(None)


# --- signatures -------------------------------------------------------------------

@pytest.fixture(scope="module")
def signer():
    private = Ed25519PrivateKey.generate()
    raw = private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    key = helpers.ed25519_public_key(base64.b64encode(raw).decode())
    assert key is not None

    def sign(digest_text: str) -> str:
        return base64.b64encode(private.sign(digest_text.encode("ascii"))).decode()

    return key, sign


def test_a_signature_over_the_hex_digest_holds(signer):
    key, sign = signer
    digest = hashlib.sha256(b"bundle").hexdigest()
    assert helpers.sha256_hex(b"bundle") == digest
    assert helpers.verify_signed_digest(key, digest, sign(digest))
    helpers.check_signed_digest(key, digest, sign(digest))


@pytest.mark.parametrize("case, error", [
    ("other digest", InvalidSignature),
    ("upper-case digest", ValueError),
    ("short digest", ValueError),
    ("surplus padding", binascii.Error),
    ("white space", binascii.Error),
    ("url-safe alphabet", binascii.Error),
    ("truncated signature", InvalidSignature),
])
def test_a_signature_that_breaks_the_rule_is_refused(signer, case, error):
    key, sign = signer
    digest = hashlib.sha256(b"bundle").hexdigest()
    signature = sign(digest)
    if case == "other digest":
        signature = sign(hashlib.sha256(b"other").hexdigest())
    elif case == "upper-case digest":
        signature, digest = sign(digest.upper()), digest.upper()
    elif case == "short digest":
        signature, digest = sign(digest[:63]), digest[:63]
    elif case == "surplus padding":
        signature += "="
    elif case == "white space":
        signature = signature[:8] + "\n" + signature[8:]
    elif case == "url-safe alphabet":
        signature = signature.replace("+", "-").replace("/", "_")
        if "-" not in signature and "_" not in signature:
            signature = "-" + signature[1:]
    elif case == "truncated signature":
        signature = base64.b64encode(base64.b64decode(signature)[:48]).decode()
    assert helpers.verify_signed_digest(key, digest, signature) is False
    with pytest.raises(error):
        helpers.check_signed_digest(key, digest, signature)


@pytest.mark.parametrize("text", [
    base64.b64encode(bytes(31)).decode(), base64.b64encode(bytes(33)).decode(),
    base64.b64encode(bytes(32)).decode() + "=", base64.b64encode(bytes(32)).decode().rstrip("="), "",
])
def test_a_public_key_is_strict_base64_of_32_bytes(text):
    assert helpers.ed25519_public_key(text) is None


# --- look-ups at module init ----------------------------------------------------

_RACE = textwrap.dedent("""
    import ssl, sys, threading
    assert "urllib.request" not in sys.modules
    import _corehelpers as helpers
    # Everything core uses was looked up while the module loaded.
    assert "urllib.request" in sys.modules and "json" in sys.modules
    sys.setswitchinterval(1e-6)
    ctx = ssl.create_default_context()
    failures = []

    def work():
        try:
            for _ in range(20):
                helpers.https_opener(ctx)
                helpers.to_path(".")
                helpers.parse_json("[1]")
                helpers.sha256_hex(b"x")
        except BaseException as e:
            failures.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    work()
    for t in threads:
        t.join()
    assert not failures, failures
    print("done")
""")


def test_worker_threads_and_the_main_thread_share_the_lookups_without_waiting():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", _RACE], env=env, capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done"
