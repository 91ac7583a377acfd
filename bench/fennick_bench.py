"""Latency of SecretStore.get and SecretStore.set for a store of 1,000 secrets,
against their floors: one Fernet decrypt of the same token (get), and one
Fernet encrypt plus one durable file write of the same bytes (set).

Needs a credential store; on Linux run it inside the test keyring session:
    tools/keyring-session.sh python bench/fennick_bench.py
(LUMA_BUILD_DIR=<cmake build dir> uses a freshly built module.)
"""

from __future__ import annotations

import json
import os
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

if os.environ.get("LUMA_BUILD_DIR"):
    for so in sorted(Path(os.environ["LUMA_BUILD_DIR"]).rglob("fennick*.so")):
        sys.path.insert(0, str(so.parent))

from cryptography.fernet import Fernet  # noqa: E402

import fennick  # noqa: E402

SECRETS = 1000
ROUNDS = int(os.environ.get("FENNICK_BENCH_ROUNDS", "300"))


def timed(fn, rounds=ROUNDS):
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def durable_write(path: Path, data: bytes):
    tmp = path.with_name(f".{path.name}.floor")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, path)
    dfd = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def main():
    vault = fennick.os_vault()
    service = f"fennick-bench-{uuid.uuid4().hex}"
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "vault" / "secrets.bin"
        store = fennick.SecretStore(service, path)
        store.get("warm")  # makes the key
        entries = {f"secret-{i:04d}": f"value-{i:04d}-" + "x" * 40 for i in range(SECRETS)}
        store._write(entries)
        cipher = store._cipher
        token = path.read_bytes()
        plaintext = cipher.decrypt(token)

        get = timed(lambda: store.get("secret-0500"))
        get_floor = timed(lambda: cipher.decrypt(token))
        counter = iter(range(10**9))
        set_ = timed(lambda: store.set("secret-0500", f"new-{next(counter)}"))
        floor_path = Path(tmp) / "floor" / "secrets.bin"
        floor_path.parent.mkdir()
        set_floor = timed(lambda: durable_write(floor_path, cipher.encrypt(plaintext)))
        # What the store must do beyond the floors: every operation parses the
        # whole mapping, every change also encodes it (nothing else is cached).
        parse = timed(lambda: json.loads(plaintext))
        encode = timed(lambda: json.dumps(entries))
        try:
            vault.delete_password(service, fennick.KEY_ACCOUNT)
        except Exception:  # noqa: BLE001
            pass

    print(f"store of {SECRETS} secrets, token {len(token)} bytes, median of {ROUNDS} rounds")
    print(f"get   {get * 1e6:9.1f} us   floor (decrypt)              {get_floor * 1e6:9.1f} us"
          f"   ratio {get / get_floor:5.2f}")
    print(f"set   {set_ * 1e6:9.1f} us   floor (encrypt + durable write) {set_floor * 1e6:9.1f} us"
          f"   ratio {set_ / set_floor:5.2f}")
    print(f"JSON  parse {parse * 1e6:.1f} us, encode {encode * 1e6:.1f} us; with them the floors are"
          f" get {(get_floor + parse) * 1e6:.1f} us (ratio {get / (get_floor + parse):.2f}),"
          f" set {(set_floor + get_floor + parse + encode) * 1e6:.1f} us"
          f" (ratio {set_ / (set_floor + get_floor + parse + encode):.2f})")


if __name__ == "__main__":
    main()
