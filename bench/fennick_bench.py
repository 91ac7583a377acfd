"""Latency of SecretStore.get and SecretStore.set for a store of 1,000 secrets,
against the peer a user would pick instead and against the store's floors.

The peer: `keyring`'s own functions (its default backend, the Secret
Service here, the credential store that keeps the store's key) with one
item per secret, 1,000 items besides the store's key: `get_password` and
`set_password` of one of them. The floors: one Fernet decrypt of the same token (get), and one
Fernet encrypt plus one durable file write of the same bytes (set); and
the floors with the JSON work the store does on every operation (parsing
the whole mapping, and for a change encoding it).

A round times every side once (the median of BLOCK calls), the sides in
turning order; the ratios are taken within each round and reported as
min / median / max over ROUNDS rounds.

Needs a credential store; on Linux run it inside the test keyring session:
    tools/keyring-session.sh python bench/fennick_bench.py
(LUMA_BUILD_DIR=<cmake build dir> uses a freshly built module;
FENNICK_BENCH_ROUNDS sets the number of rounds.)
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

sys.path.insert(0, str(Path(__file__).resolve().parent))
if os.environ.get("LUMA_BUILD_DIR"):
    for so in sorted(Path(os.environ["LUMA_BUILD_DIR"]).rglob("fennick*.so")):
        sys.path.insert(0, str(so.parent))

import keyring  # noqa: E402

import fennick  # noqa: E402
from paired import ratio_line, rounds, spread  # noqa: E402

SECRETS = 1000
ROUNDS = int(os.environ.get("FENNICK_BENCH_ROUNDS", "15"))
BLOCK = 20


def timed(fn, calls=BLOCK):
    """The median of `calls` calls of fn, in microseconds."""
    samples = []
    for _ in range(calls):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1e6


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
    service = f"fennick-bench-{uuid.uuid4().hex}"
    peer_service = f"{service}-peer"
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "vault" / "secrets.bin"
        store = fennick.SecretStore(service, path)
        store.get("warm")  # makes the key
        entries = {f"secret-{i:04d}": f"value-{i:04d}-" + "x" * 40 for i in range(SECRETS)}
        store._write(entries)
        cipher = store._cipher
        token = path.read_bytes()
        plaintext = cipher.decrypt(token)

        counter = iter(range(10**9))
        floor_path = Path(tmp) / "floor" / "secrets.bin"
        floor_path.parent.mkdir()
        # The peer: one credential-store item per secret.
        started = time.perf_counter()
        for name, value in entries.items():
            keyring.set_password(peer_service, name, value)
        filled = time.perf_counter() - started
        sides = {
            "get": lambda: store.get("secret-0500"),
            "set": lambda: store.set("secret-0500", f"new-{next(counter)}"),
            "keyring get": lambda: keyring.get_password(peer_service, "secret-0500"),
            "keyring set": lambda: keyring.set_password(peer_service, "secret-0500", f"new-{next(counter)}"),
            "decrypt": lambda: cipher.decrypt(token),
            "encrypt + write": lambda: durable_write(floor_path, cipher.encrypt(plaintext)),
            # What the store must do beyond the plain floors: every operation
            # parses the whole mapping, every change also encodes it (nothing
            # else is cached).
            "parse": lambda: json.loads(plaintext),
            "encode": lambda: json.dumps(entries),
        }
        us = {name: [] for name in sides}
        for order in rounds(list(sides), ROUNDS):
            for name in order:
                us[name].append(timed(sides[name]))
        for name, account in [(service, fennick.KEY_ACCOUNT)] + [(peer_service, n) for n in entries]:
            try:
                keyring.delete_password(name, account)
            except Exception:  # noqa: BLE001
                pass

    get_floor_json = [d + p for d, p in zip(us["decrypt"], us["parse"])]
    set_floor_json = [w + d + p + e for w, d, p, e in
                      zip(us["encrypt + write"], us["decrypt"], us["parse"], us["encode"])]
    print(f"store of {SECRETS} secrets, token {len(token)} bytes, {ROUNDS} rounds of {BLOCK} calls "
          f"per side (microseconds, median per round)")
    for name in sides:
        print(f"  {name:<16} {spread(us[name], 1)}")
    peer = keyring.get_keyring()
    print(f"the peer: keyring with {type(peer).__module__}.{type(peer).__name__}, {SECRETS} items "
          f"(stored in {filled:.1f} s); ratio store / peer, below 1 the store is faster:")
    print(f"  get / keyring get                   {ratio_line(us['get'], us['keyring get'], 3)}")
    print(f"  set / keyring set                   {ratio_line(us['set'], us['keyring set'], 3)}")
    print("ratio store / floor:")
    print(f"  get / decrypt                       {ratio_line(us['get'], us['decrypt'])}")
    print(f"  set / (encrypt + durable write)     {ratio_line(us['set'], us['encrypt + write'])}")
    print(f"  get / (decrypt + parse)             {ratio_line(us['get'], get_floor_json)}")
    print(f"  set / (encrypt + write + decrypt + parse + encode) {ratio_line(us['set'], set_floor_json)}")


if __name__ == "__main__":
    main()
