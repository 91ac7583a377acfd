"""Helpers of the update-engine tests: keys, signed bundles, version folders.

Everything is built at test time; no binary fixtures are kept.
"""

from __future__ import annotations

import base64
import hashlib
import io
import errno
import json
import struct
import subprocess
import zipfile
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import rostrel

SLUG = "kasir"
RUNTIME = 3


@dataclass
class Keys:
    private: Ed25519PrivateKey
    public_b64: str

    def sign(self, data: bytes) -> tuple[str, str]:
        """(lower-case hex digest, Base64 signature of that digest text)."""
        digest = hashlib.sha256(data).hexdigest()
        return digest, base64.b64encode(self.private.sign(digest.encode())).decode()


def new_keys() -> Keys:
    priv = Ed25519PrivateKey.generate()
    raw = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return Keys(priv, base64.b64encode(raw).decode())


@pytest.fixture(scope="session")
def keys() -> Keys:
    return new_keys()


def manifest(version: str, app: str = SLUG, runtime=RUNTIME, **extra) -> bytes:
    return json.dumps({"app": app, "version": version, "runtime": runtime, **extra}).encode()


def build_zip(members) -> bytes:
    """`members`: iterable of (name, data) or (ZipInfo, data); data None for a directory."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in members:
            if isinstance(name, zipfile.ZipInfo):
                zf.writestr(name, data if data is not None else b"")
            elif data is None:
                zf.writestr(zipfile.ZipInfo(name), b"")
            else:
                zf.writestr(name, data)
    return buf.getvalue()


@dataclass
class RawMember:
    """One member of `raw_zip`: its data exactly as stored, and what the
    headers say of it (by default the size and CRC of `content`)."""
    name: str
    data: bytes
    method: int = zipfile.ZIP_STORED
    content: Optional[bytes] = None  # what the data inflates to; `data` when stored
    size: Optional[int] = None
    crc: Optional[int] = None


def deflate_raw(content: bytes) -> bytes:
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(content) + c.flush()


def raw_zip(members: list[RawMember]) -> bytes:
    """A zip archive written byte by byte, for members zipfile would not write
    (data that does not agree with the headers)."""
    out, directory = bytearray(), bytearray()
    for m in members:
        content = m.data if m.content is None else m.content
        size = len(content) if m.size is None else m.size
        crc = zlib.crc32(content) if m.crc is None else m.crc
        name = m.name.encode()
        fields = struct.pack("<HHHHHIII", 20, 0, m.method, 0, 0x21, crc, len(m.data), size)
        directory += (struct.pack("<IH", 0x02014B50, 20) + fields
                      + struct.pack("<HHHHHII", len(name), 0, 0, 0, 0, 0, len(out)) + name)
        out += struct.pack("<I", 0x04034B50) + fields + struct.pack("<HH", len(name), 0) + name + m.data
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(directory), len(out), 0)
    return bytes(out + directory + end)


def bundle(version: str, files: Optional[dict[str, bytes]] = None, **manifest_kw) -> bytes:
    files = {"app/main.py": b"VALUE = 1\n", "lib/data.bin": bytes(range(256)) * 4} if files is None else files
    return build_zip([("bundle.json", manifest(version, **manifest_kw)), *files.items()])


@pytest.fixture
def small_filesystem(tmp_path):
    """A file system of 256 KiB of its own (a tmpfs mount), to fill up."""
    mount_point = tmp_path / "small-fs"
    mount_point.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount_point)],
                   check=True, capture_output=True)
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=True)


def fill_up(folder: Path) -> None:
    """Writes one file into `folder` until its file system has no space left."""
    with open(folder / "filler", "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e


def make_updater(data_dir: Path, keys: Keys, version: str = "1.0.0", **kw) -> "rostrel.Updater":
    kw.setdefault("platform", "linux")
    kw.setdefault("api_base", "https://127.0.0.1:1")
    return rostrel.Updater(SLUG, version, RUNTIME, keys.public_b64, data_dir=data_dir, **kw)


def install_folder(updater, version: str, archive: bytes, keys: Keys, *,
                   record: Optional[str] = None, name: Optional[str] = None) -> Path:
    """Writes a version folder as the install does: extracted files, the
    signature record and the archive copy."""
    folder = Path(updater.updates_dir) / (name or version)
    folder.mkdir(parents=True)
    with zipfile.ZipFile(io.BytesIO(archive)) as zf:
        updater._safe_extract(zf, folder)
    digest, sig = keys.sign(archive)
    (folder / ".verified").write_text(record if record is not None else json.dumps({"sha256": digest, "signature": sig}))
    (folder / ".bundle.zip").write_bytes(archive)
    return folder
