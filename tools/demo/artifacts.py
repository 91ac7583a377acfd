"""What the demo service makes at start: its CA and server certificate, the
update signing key, the signed configuration and the signed update bundle.

Every key here is thrown away with the service's state folder; nothing is
reused between runs unless the same folder is given again.
"""

from __future__ import annotations

import base64
import hashlib
import io
import json
import os
import secrets
import zipfile
from dataclasses import dataclass
from pathlib import Path

import certifi
import trustme
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def _write_private(path: Path, data: bytes) -> None:
    """Writes a file only its owner may read (keys, the control token)."""
    tmp = path.with_name(path.name + ".tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


@dataclass
class Tls:
    """A throw-away CA and its certificate for 127.0.0.1 and localhost."""

    cert_file: Path  # server key and certificate chain, for the server
    ca_file: Path  # the CA certificate alone
    bundle_file: Path  # certifi's bundle plus the CA: what the client trusts
    spki_sha256: str  # Base64 SHA-256 of the server key, for browser pinning

    @classmethod
    def create(cls, folder: Path) -> "Tls":
        ca = trustme.CA(organization_name="Lumaroo demo CA")
        cert = ca.issue_cert("127.0.0.1", "localhost")
        cert_file = folder / "server.pem"
        _write_private(cert_file, cert.private_key_and_cert_chain_pem.bytes())
        ca_file = folder / "demo-ca.pem"
        ca_file.write_bytes(ca.cert_pem.bytes())
        bundle_file = folder / "ca-bundle.pem"
        bundle_file.write_bytes(Path(certifi.where()).read_bytes() + b"\n" + ca.cert_pem.bytes())
        leaf = x509.load_pem_x509_certificate(cert.cert_chain_pems[0].bytes())
        spki = leaf.public_key().public_bytes(serialization.Encoding.DER,
                                              serialization.PublicFormat.SubjectPublicKeyInfo)
        return cls(cert_file, ca_file, bundle_file, base64.b64encode(hashlib.sha256(spki).digest()).decode())


class UpdateKey:
    """The Ed25519 key that signs update bundles and the remote configuration."""

    def __init__(self, private: Ed25519PrivateKey):
        self.private = private
        raw = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.public_b64 = base64.b64encode(raw).decode()

    @classmethod
    def generate(cls) -> "UpdateKey":
        return cls(Ed25519PrivateKey.generate())

    def sign_digest(self, data: bytes) -> tuple[str, str]:
        """(lower-case hex SHA-256 of `data`, Base64 signature of that hex text)."""
        digest = hashlib.sha256(data).hexdigest()
        return digest, base64.b64encode(self.private.sign(digest.encode("ascii"))).decode()


def signed_config(key: UpdateKey, document: dict) -> dict:
    """The configuration envelope: the document as JSON text and its signature."""
    payload = json.dumps(document, ensure_ascii=False, separators=(",", ":"))
    _, signature = key.sign_digest(payload.encode("utf-8"))
    return {"payload": payload, "signature": signature}


# The build identity a bundle of a newer version carries: the running
# version's signing key has to belong to that version, so the bundle brings
# its own identity module, with the key kept as two masked tables.
_IDENTITY_MODULE = '''"""Build identity of version {version}."""

BUILD_VERSION = {version!r}
BUILD_PLATFORM = {platform!r}
_A = bytes({a!r})
_B = bytes({b!r})


def release_key():
    return bytes(x ^ y for x, y in zip(_A, _B))
'''


def identity_module(version: str, platform: str, signing_key: bytes) -> bytes:
    mask = secrets.token_bytes(len(signing_key))
    masked = bytes(x ^ y for x, y in zip(mask, signing_key))
    return _IDENTITY_MODULE.format(version=version, platform=platform, a=list(mask), b=list(masked)).encode()


@dataclass
class Bundle:
    version: str
    archive: bytes
    sha256: str
    signature: str


def build_bundle(key: UpdateKey, *, app: str, version: str, runtime: int, platform: str,
                 signing_key: bytes, padding: int = 0) -> Bundle:
    """A signed update bundle: the manifest, the version's build identity and,
    when `padding` is given, that many bytes of incompressible filler (so a
    download takes long enough to watch its progress)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("bundle.json", json.dumps({"app": app, "version": version, "runtime": runtime}))
        zf.writestr("drevik.py", identity_module(version, platform, signing_key))
        zf.writestr("demo/README.txt", f"Paket pembaruan demo {version}.\n")
        if padding:
            zf.writestr(zipfile.ZipInfo("demo/filler.bin"), os.urandom(padding), zipfile.ZIP_STORED)
    archive = buf.getvalue()
    digest, signature = key.sign_digest(archive)
    return Bundle(version, archive, digest, signature)
