"""Shared pieces of the signing tests: a stand-in update engine, stand-in
build-identity modules and an independent check of signed requests as the
local service received them."""

from __future__ import annotations

import base64
import hashlib
import hmac
import re
import sys
import types
from dataclasses import dataclass

import pytest

from harness.service import Request, Response

KEY = bytes(range(1, 33))
IDENTITY = ("X-App-Slug", "X-App-Version", "X-App-Platform")
SIGNING = ("X-App-Ts", "X-App-Nonce", "X-App-Sig")


@dataclass
class FakeUpdater:
    app_slug: str = "toko-kasir"
    active_version: str = "0.1.4"
    platform: str = "windows"


def fake_drevik(monkeypatch, version="0.1.4", release_key=lambda: KEY, **extra):
    """Puts a stand-in `drevik` module in sys.modules for this test."""
    module = types.ModuleType("drevik")
    if version is not None:
        module.BUILD_VERSION = version
    module.release_key = release_key
    for name, value in extra.items():
        setattr(module, name, value)
    monkeypatch.setitem(sys.modules, "drevik", module)
    return module


def canonical(method: str, target: str, ts: str, nonce: str, body: bytes) -> bytes:
    digest = hashlib.sha256(body).hexdigest()
    return "\n".join([method.upper(), target, ts, nonce, digest]).encode("utf-8")


def signature_problems(req: Request, key: bytes | None, identity=("toko-kasir", "0.1.4", "windows")):
    """Everything wrong with the identity headers of a received request,
    recomputed from the request line target and the body bytes received."""
    problems = []
    names = [k for k, _ in req.headers if k.lower().startswith("x-app-")]
    wanted = list(IDENTITY) + (list(SIGNING) if key else [])
    if [n.lower() for n in names] != [n.lower() for n in wanted]:
        problems.append(f"headers {names} != {wanted}")
        return problems
    for name, value in zip(IDENTITY, identity):
        if req.header(name) != value:
            problems.append(f"{name} = {req.header(name)!r}")
    if not key:
        return problems
    ts, nonce, sig = (req.header(n) for n in SIGNING)
    if not re.fullmatch(r"-?(0|[1-9][0-9]*)", ts):
        problems.append(f"time stamp {ts!r}")
    if not re.fullmatch(r"[0-9a-f]{32}", nonce):
        problems.append(f"nonce {nonce!r}")
    expected = base64.b64encode(
        hmac.new(key, canonical(req.method, req.target, ts, nonce, req.body), hashlib.sha256).digest()
    ).decode()
    if not hmac.compare_digest(sig, expected):
        problems.append("signature does not verify")
    return problems


class Verifier:
    """A service handler that answers 200 when the request verifies, else 400
    with the problems; keeps the problems of every request."""

    def __init__(self, key: bytes | None, answer: Response | None = None):
        self.key = key
        self.answer = answer or Response(200, b"{}", {"Content-Type": "application/json"})
        self.problems: list[list[str]] = []

    def __call__(self, req: Request) -> Response:
        problems = signature_problems(req, self.key)
        self.problems.append(problems)
        if problems:
            return Response(400, "; ".join(problems).encode())
        return self.answer


@pytest.fixture
def no_drevik(monkeypatch):
    monkeypatch.setitem(sys.modules, "drevik", None)
