"""Signs remote configurations the way the service does (test helper)."""

from __future__ import annotations

import base64
import hashlib
import json

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

SLUG = "kasir"
DEFAULT = "https://api.default.test"
DROP = object()  # leaves a key out of a document


class Signer:
    """Signs configuration payloads the way the service does."""

    def __init__(self):
        self.key = Ed25519PrivateKey.generate()
        raw = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.public_b64 = base64.b64encode(raw).decode()

    def sign(self, payload: str) -> str:
        digest = hashlib.sha256(payload.encode("utf-8")).hexdigest().encode("ascii")
        return base64.b64encode(self.key.sign(digest)).decode()

    def envelope(self, doc=None, *, payload: str | None = None) -> dict:
        if payload is None:
            payload = json.dumps(doc)
        return {"payload": payload, "signature": self.sign(payload)}


def doc(**changes) -> dict:
    """An active document for SLUG; DROP removes a key."""
    d = {"app": SLUG, "status": "active", "issued_at": 1, "api_base": "https://api.example.test/"}
    d.update(changes)
    return {k: v for k, v in d.items() if v is not DROP}
