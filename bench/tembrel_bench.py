"""Added cost of the request-signing hooks per request.

Sends 10,000 GET requests (with a query) to nginx on 127.0.0.1 (Debian's
package, unpacked into build/bench/nginx/ by bench/nginx_setup.sh, which this
script runs; nothing is installed system-wide) over one HTTP/1.1 keep-alive
connection per client through an httpx.AsyncClient: with the hooks of a
signer with a key installed, without hooks, and without hooks but with six
headers of the same names and sizes as client headers (what httpx itself
spends on carrying six more headers), in rotating blocks of 500 so that drift
of the machine hits every side alike. nginx answers from its configuration,
so nearly all of the time is the client's. Prints the time per request of
each side, the ratio (hooks / none; the goal is at most 1.05), the client-side
cost of the hooks per request (goal: at most 30 us) both in the full request
and as the hooks' own calls alone, and the cost of one `Attest.headers` call.

Run after `make test` (which installs the modules into .venv), e.g.
`.venv/py3.12/bin/python bench/tembrel_bench.py`; with LUMA_BUILD_DIR=<cmake
build dir> the freshly built modules of that folder are used instead.
"""

from __future__ import annotations

import asyncio
import os
import secrets
import socket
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

NGINX_CONF = """
worker_processes 1;
daemon off;
master_process off;
error_log {prefix}/error.log;
pid {prefix}/nginx.pid;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    keepalive_requests 1000000;
    keepalive_timeout 600s;
    server {{
        listen 127.0.0.1:{port};
        location = /api/mutasi {{
            default_type application/json;
            return 200 '{{"ok":true}}';
        }}
    }}
}}
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx() -> tuple[subprocess.Popen, str]:
    binary = subprocess.run([str(ROOT / "bench" / "nginx_setup.sh")], check=True,
                            capture_output=True, text=True).stdout.strip().splitlines()[-1]
    prefix = ROOT / "build" / "bench" / "nginx" / "run"
    prefix.mkdir(parents=True, exist_ok=True)
    port = free_port()
    conf = prefix / "nginx.conf"
    conf.write_text(NGINX_CONF.format(prefix=prefix, port=port))
    server = subprocess.Popen([binary, "-p", str(prefix), "-c", str(conf)])
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, f"http://127.0.0.1:{port}"
        except OSError:
            if server.poll() is not None or time.monotonic() > deadline:
                server.kill()
                raise RuntimeError("nginx did not start: " + (prefix / "error.log").read_text())
            time.sleep(0.02)


N = 10_000
BLOCK = 500
WARMUP = 300


async def run_block(client: httpx.AsyncClient, url: str, n: int) -> tuple[float, float]:
    """Wall and CPU seconds of the client for `n` requests."""
    start, cpu = time.perf_counter(), time.process_time()
    for _ in range(n):
        r = await client.get(url)
        if r.status_code != 200:
            raise RuntimeError(f"unexpected status {r.status_code}")
    return time.perf_counter() - start, time.process_time() - cpu


async def hook_cost(client: httpx.AsyncClient, url: str, n: int = 5000) -> float:
    """Microseconds of the request hook plus the response hook, awaited alone."""
    sign, = client.event_hooks["request"]
    watch, = client.event_hooks["response"]
    best = float("inf")
    for _ in range(5):
        requests = [httpx.Request("GET", url) for _ in range(n)]
        response = httpx.Response(200, request=requests[0])
        start = time.perf_counter()
        for request in requests:
            await sign(request)
            await watch(response)
        best = min(best, (time.perf_counter() - start) / n * 1e6)
    return best


async def main() -> None:
    server, base = start_nginx()
    try:
        url = base + "/api/mutasi?dari=2024-01-01&kota=Bandung"
        signer = tembrel.Attest("toko-kasir", "0.1.4", "windows", secrets.token_bytes(32))
        same_size = signer.headers("GET", "/api/mutasi?dari=2024-01-01&kota=Bandung", b"")
        clients = {"none": httpx.AsyncClient(), "headers": httpx.AsyncClient(headers=same_size),
                   "hooks": signer.install(httpx.AsyncClient())}
        wall = dict.fromkeys(clients, 0.0)
        cpu = dict.fromkeys(clients, 0.0)
        try:
            for client in clients.values():
                await run_block(client, url, WARMUP)
            names = list(clients)
            for i in range(N // BLOCK):
                for name in names[i % 3:] + names[:i % 3]:
                    w, c = await run_block(clients[name], url, BLOCK)
                    wall[name] += w
                    cpu[name] += c
            hooks_alone = await hook_cost(clients["hooks"], url)
        finally:
            for client in clients.values():
                await client.aclose()
    finally:
        server.terminate()
        server.wait(timeout=10)

    per = {k: v / N * 1e6 for k, v in wall.items()}
    per_cpu = {k: v / N * 1e6 for k, v in cpu.items()}
    ratio = wall["hooks"] / wall["none"]

    calls = 20_000
    start = time.perf_counter()
    for _ in range(calls):
        signer.headers("GET", "/api/mutasi?dari=2024-01-01&kota=Bandung", b"")
    headers_us = (time.perf_counter() - start) / calls * 1e6

    print(f"tembrel hooks, {N} requests to nginx over keep-alive, CPython {sys.version.split()[0]}")
    for name, label in (("none", "without hooks"), ("headers", "six fixed headers"),
                        ("hooks", "with hooks")):
        print(f"  {label:18s}: {per[name]:8.1f} us/request ({per_cpu[name]:.1f} us client CPU)")
    print(f"  ratio             : {ratio:8.3f}  (added {100 * (ratio - 1):+.1f}%, goal <= +5%)")
    print(f"  added by the hooks: {per['hooks'] - per['none']:8.1f} us/request, of which httpx "
          f"carrying six headers {per['headers'] - per['none']:.1f} us")
    print(f"  hooks' own calls  : {hooks_alone:8.1f} us/request (sign + watch awaited alone, "
          f"goal <= 30 us)")
    print(f"  headers() alone   : {headers_us:8.1f} us/call")


if __name__ == "__main__":
    asyncio.run(main())
