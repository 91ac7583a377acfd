"""Benchmark of an install through the update controller on a real page.

    LUMA_BUILD_DIR=build/dev python bench/pellard_bench.py [--mb 50] [--repeat 3]

Builds a signed bundle of about --mb MB (incompressible content), serves it
from the local HTTPS test service and, on the flet page harness, lets the
update controller install it with its progress dialog while a ticker task on
the same event loop sleeps 1 ms at a time and records how late it wakes.
Reports the worst and the 99th-percentile lateness (goal: worst under 50 ms,
p99 under 10 ms) and the install's time against `Updater.download_and_install`
called alone (goal: at most 1.1x, progress rendering included). Every figure
is the best of --repeat runs in this process, page cache warm.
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
    ap.add_argument("--repeat", type=int, default=3)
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

            alone = []
            for i in range(args.repeat):
                u = updater(pub, svc, work / f"alone-{i}")
                u._last_info = info
                t = time.perf_counter()
                u.download_and_install()
                alone.append(time.perf_counter() - t)
                shutil.rmtree(work / f"alone-{i}")

            async def on_a_thread(data_dir: Path) -> float:
                u = updater(pub, svc, data_dir)
                u._last_info = info
                t = time.perf_counter()
                await asyncio.get_running_loop().run_in_executor(None, u.download_and_install)
                return time.perf_counter() - t

            threaded = []
            for i in range(args.repeat):
                threaded.append(asyncio.run(on_a_thread(work / f"thread-{i}")))
                shutil.rmtree(work / f"thread-{i}")

            timed, runs = [], []
            for i in range(args.repeat):
                timed.append(asyncio.run(controller_run(pub, svc, info, work / f"ctl-{i}", False)))
                shutil.rmtree(work / f"ctl-{i}")
                runs.append(asyncio.run(controller_run(pub, svc, info, work / f"tick-{i}", True)))
                shutil.rmtree(work / f"tick-{i}")

        best_alone = min(alone)
        best = min(timed, key=lambda r: r[0])
        worst = max(max(r[1]) for r in runs)
        p99 = max(sorted(r[1])[int(len(r[1]) * 0.99)] for r in runs)
        print(f"bundle: {len(data) / 1e6:.1f} MB archive; page messages per install: {best[2]}")
        print(f"download_and_install alone: {best_alone:.3f} s; on a worker thread of the loop,"
              f" without progress: {min(threaded):.3f} s")
        print(f"controller install with progress dialog: {best[0]:.3f} s | ratio {best[0] / best_alone:.3f}"
              f" (goal <= 1.1)")
        print(f"install beside the ticker: {min(r[0] for r in runs):.3f} s")
        print(f"ticker lateness over {args.repeat} installs: worst {worst * 1e3:.1f} ms (goal < 50),"
              f" p99 {p99 * 1e3:.2f} ms (goal < 10), ticks {sum(len(r[1]) for r in runs)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
