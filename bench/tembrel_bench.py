"""Added cost of the request-signing hooks per request.

Sends 10,000 GET requests (with a query) to the local test service
(tests/harness/service.py, run in a child process so that its work does not
compete with the client for the GIL) over one HTTP/1.1 keep-alive connection
per client through an httpx.AsyncClient, once with the
hooks of a signer with a key installed and once without hooks, in alternating
blocks of 500 so that drift of the machine hits both sides alike. Prints the
time per request of each side, the ratio (hooks / none; the goal is below
1.05) and the cost of one `Attest.headers` call alone.

Run after `make test` (which installs the modules into .venv), e.g.
`.venv/py3.12/bin/python bench/tembrel_bench.py`; with LUMA_BUILD_DIR=<cmake
build dir> the freshly built modules of that folder are used instead.
"""

from __future__ import annotations

import asyncio
import os
import secrets
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
if os.environ.get("LUMA_BUILD_DIR"):
    for so in sorted(Path(os.environ["LUMA_BUILD_DIR"]).rglob("*.abi3.so")):
        sys.path.insert(0, str(so.parent))

import httpx  # noqa: E402

import tembrel  # noqa: E402

SERVER = """
import sys
sys.path.insert(0, sys.argv[1])
from harness.service import Service
with Service() as svc:
    svc.route("GET", "/api/mutasi", 200, body=b'{"ok":true}')
    svc.requests = type("Forget", (list,), {"append": lambda self, item: None})()
    print(svc.url, flush=True)
    sys.stdin.read()
"""

N = 10_000
BLOCK = 500
WARMUP = 300


async def run_block(client: httpx.AsyncClient, url: str, n: int) -> float:
    start = time.perf_counter()
    for _ in range(n):
        r = await client.get(url)
        if r.status_code != 200:
            raise RuntimeError(f"unexpected status {r.status_code}")
    return time.perf_counter() - start


async def main() -> None:
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(ROOT / "tests")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().strip() + "/api/mutasi?dari=2024-01-01&kota=Bandung"
        signer = tembrel.Attest("toko-kasir", "0.1.4", "windows", secrets.token_bytes(32))
        async with httpx.AsyncClient() as plain, signer.install(httpx.AsyncClient()) as hooked:
            await run_block(plain, url, WARMUP)
            await run_block(hooked, url, WARMUP)
            totals = {"none": 0.0, "hooks": 0.0}
            for i in range(N // BLOCK):
                order = [("none", plain), ("hooks", hooked)]
                if i % 2:
                    order.reverse()
                for name, client in order:
                    totals[name] += await run_block(client, url, BLOCK)
    finally:
        server.stdin.close()
        server.wait(timeout=10)

    per = {k: v / N * 1e6 for k, v in totals.items()}
    ratio = totals["hooks"] / totals["none"]

    calls = 20_000
    start = time.perf_counter()
    for _ in range(calls):
        signer.headers("GET", "/api/mutasi?dari=2024-01-01&kota=Bandung", b"")
    headers_us = (time.perf_counter() - start) / calls * 1e6

    print(f"tembrel hooks, {N} requests over keep-alive, CPython {sys.version.split()[0]}")
    print(f"  without hooks : {per['none']:8.1f} us/request")
    print(f"  with hooks    : {per['hooks']:8.1f} us/request (signed)")
    print(f"  ratio         : {ratio:8.3f}  (added {100 * (ratio - 1):+.1f}%, goal < +5%)")
    print(f"  headers() alone: {headers_us:7.1f} us/call")


if __name__ == "__main__":
    asyncio.run(main())
