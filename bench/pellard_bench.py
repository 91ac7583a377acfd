"""Benchmark of an install through the update controller on a real page.

    LUMA_BUILD_DIR=build/dev python bench/pellard_bench.py [--mb 50] [--rounds 7]

Builds a signed bundle of about --mb MB (incompressible content), serves it
from the local HTTPS test service and installs it in four ways, each once per
round in turning order (page cache warm): `Updater.download_and_install`
called alone; the same on a worker thread of an event loop, without
progress; by the update controller on the flet page harness with its
progress dialog; and the controller's install again while a ticker task on
the same event loop sleeps 1 ms at a time and records how late it wakes.
Reports the controller's time against the engine's alone as the per-round
ratio, min / median / max (goal: at most 1.1, progress rendering included),
and the ticker's worst and 99th-percentile lateness (goals: worst under
50 ms, p99 under 10 ms).
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import hashlib
import io
import json
import os
import random
import shutil
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))
for so in sorted(Path(os.environ.get("LUMA_BUILD_DIR", "/nonexistent")).resolve().rglob("*.abi3.so")):
    if str(so.parent) not in sys.path:
        sys.path.insert(0, str(so.parent))

import certifi  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

import pellard  # noqa: E402
import rostrel  # noqa: E402
from harness.flet_page import PageHarness  # noqa: E402
from harness.service import Service, TestCA  # noqa: E402
from paired import ratio_line, rounds, spread  # noqa: E402

SLUG = "kasir"
TICK = 0.001


def make_bundle(version: str, megabytes: int) -> bytes:
    rng = random.Random(7)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as zf:
        zf.writestr("bundle.json", json.dumps({"app": SLUG, "version": version, "runtime": 3}))
        for i in range(megabytes * 4):
            zf.writestr(f"assets/part{i // 50}/blob{i}.bin", rng.randbytes(256 * 1024))
    return buf.getvalue()


def record(svc, data: bytes, priv) -> "rostrel.UpdateInfo":
    digest = hashlib.sha256(data).hexdigest()
    sig = base64.b64encode(priv.sign(digest.encode())).decode()
    return rostrel.UpdateInfo(True, True, False, "2.0.0", size=len(data), bundle_url=svc.url + "/b.zip",
                              sha256=digest, signature=sig)


def updater(pub: str, svc, data_dir: Path) -> "rostrel.Updater":
    return rostrel.Updater(SLUG, "1.0.0", 3, pub, platform="linux", api_base=svc.url, data_dir=data_dir)


async def controller_run(pub, svc, info, data_dir: Path, ticking: bool) -> tuple[float, list[float], int]:
    """One install through the controller; with `ticking`, the ticker runs
    beside it (the lateness runs), else the loop has nothing else to do (the
    timing runs)."""
    loop = asyncio.get_running_loop()
    h = PageHarness(loop)
    try:
        u = updater(pub, svc, data_dir)
        ctl = pellard._controller(h.page, u)
        late: list[float] = []
        done = asyncio.Event()

        async def ticker():
            while not done.is_set():
                t = time.perf_counter()
                await asyncio.sleep(TICK)
                late.append(time.perf_counter() - t - TICK)

        tick = asyncio.ensure_future(ticker() if ticking else done.wait())
        await asyncio.sleep(0.05)
        late.clear()
        sent = len(h.conn.messages)
        t = time.perf_counter()
        await ctl.install(info)
        elapsed = time.perf_counter() - t
        done.set()
        await tick
        assert ctl.installed_version == "2.0.0", ctl.dialog and h.texts(ctl.dialog)
        return elapsed, late, len(h.conn.messages) - sent
    finally:
        h.close()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="pellard-bench-"))
    try:
        (work / "ca").mkdir()
        ca = TestCA(work / "ca")
        certifi.where = lambda: str(ca.bundle)
        priv = Ed25519PrivateKey.generate()
        pub = base64.b64encode(priv.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)).decode()
        data = make_bundle("2.0.0", args.mb)
        with Service(ca=ca) as svc:
            svc.route("GET", "/b.zip", body=data)
            info = record(svc, data, priv)

            def alone(data_dir: Path) -> float:
                u = updater(pub, svc, data_dir)
                u._last_info = info
                t = time.perf_counter()
                u.download_and_install()
                return time.perf_counter() - t

            async def on_a_thread(data_dir: Path) -> float:
                u = updater(pub, svc, data_dir)
                u._last_info = info
                t = time.perf_counter()
                await asyncio.get_running_loop().run_in_executor(None, u.download_and_install)
                return time.perf_counter() - t

            sides = {
                "alone": alone,
                "thread": lambda d: asyncio.run(on_a_thread(d)),
                "controller": lambda d: asyncio.run(controller_run(pub, svc, info, d, False)),
                "ticking": lambda d: asyncio.run(controller_run(pub, svc, info, d, True)),
            }
            runs = {name: [] for name in sides}
            for i, order in enumerate(rounds(list(sides), args.rounds)):
                for name in order:
                    folder = work / f"{name}-{i}"
                    runs[name].append(sides[name](folder))
                    shutil.rmtree(folder)

        controller = [r[0] for r in runs["controller"]]
        late = [r[1] for r in runs["ticking"]]
        worst = max(max(r) for r in late)
        p99 = max(sorted(r)[int(len(r) * 0.99)] for r in late)
        print(f"bundle: {len(data) / 1e6:.1f} MB archive; page messages per install: "
              f"{runs['controller'][0][2]}; {args.rounds} rounds in turning order (seconds)")
        print(f"download_and_install alone:                 {spread(runs['alone'], 3)}")
        print(f"on a worker thread of a loop, no progress:  {spread(runs['thread'], 3)}")
        print(f"controller install with progress dialog:   {spread(controller, 3)}")
        print(f"controller / alone, per round: {ratio_line(controller, runs['alone'], 3)} (goal <= 1.1)")
        print(f"install beside the ticker:                  {spread([r[0] for r in runs['ticking']], 3)}")
        print(f"ticker lateness over {args.rounds} installs: worst {worst * 1e3:.1f} ms (goal < 50),"
              f" p99 {p99 * 1e3:.2f} ms (goal < 10), ticks {sum(len(r) for r in late)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
