"""Added cost of the request-signing hooks per request.

Sends 10,000 GET requests (with a query) to nginx on 127.0.0.1 (Debian's
package, unpacked into build/bench/nginx/ by bench/nginx_setup.sh, which this
script runs; nothing is installed system-wide) over one HTTP/1.1 keep-alive
connection per client through an httpx.AsyncClient, from six clients: with
the hooks of a signer with a key installed; with Python hooks doing the same
work (`Attest.headers` and setting the headers by name, the response's status
checked); with hooks that do nothing (what httpx spends on running any
hook); with a request hook that only sets six fixed headers of the same
names and sizes (what httpx spends on six headers a hook adds); without
hooks; and without hooks but with six headers of the same names and sizes as
client headers (what httpx itself spends on carrying six more headers). A round is one block of 500 requests from each client, in
turning order, so that drift of the machine hits every side alike. nginx
answers from its configuration, so nearly all of the time is the client's.

Prints the time per request of each side and the per-round ratios (min /
median / max) of the hooks against no hooks and against the Python hooks;
then the hooks' own calls (request and response hook awaited alone, goal: at
most 30 us per request), native and Python, in paired rounds; and the cost of
one `Attest.headers` call.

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
sys.path.insert(0, str(ROOT / "bench"))
if os.environ.get("LUMA_BUILD_DIR"):
    for so in sorted(Path(os.environ["LUMA_BUILD_DIR"]).rglob("*.abi3.so")):
        sys.path.insert(0, str(so.parent))

import httpx  # noqa: E402

import tembrel  # noqa: E402
from paired import ratio_line, rounds, spread  # noqa: E402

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


def python_hooks(signer: tembrel.Attest):
    """Hooks written in Python that do the work of the signer's own."""

    async def sign(request: httpx.Request) -> None:
        body = await request.aread()
        target = request.url.raw_path.decode("ascii")
        for name, value in signer.headers(request.method, target, body).items():
            request.headers[name] = value

    async def watch(response: httpx.Response) -> None:
        if response.status_code == 426:
            signer.check_response(426, await response.aread())

    return sign, watch


async def do_nothing(_message) -> None:
    """A hook without work: what is left is httpx calling it."""


def setting(headers: dict[str, str]):
    """A request hook that sets `headers` by name and does nothing else."""

    async def put(request: httpx.Request) -> None:
        for name, value in headers.items():
            request.headers[name] = value

    return put


async def hook_calls(sign, watch, url: str, n: int = 5000) -> float:
    """Microseconds of one request hook plus one response hook, awaited alone."""
    requests = [httpx.Request("GET", url) for _ in range(n)]
    response = httpx.Response(200, request=requests[0])
    start = time.perf_counter()
    for request in requests:
        await sign(request)
        await watch(response)
    return (time.perf_counter() - start) / n * 1e6


async def main() -> None:
    server, base = start_nginx()
    try:
        url = base + "/api/mutasi?dari=2024-01-01&kota=Bandung"
        signer = tembrel.Attest("toko-kasir", "0.1.4", "windows", secrets.token_bytes(32))
        same_size = signer.headers("GET", "/api/mutasi?dari=2024-01-01&kota=Bandung", b"")
        py_sign, py_watch = python_hooks(signer)
        clients = {"none": httpx.AsyncClient(), "headers": httpx.AsyncClient(headers=same_size),
                   "hooks": signer.install(httpx.AsyncClient()),
                   "python": httpx.AsyncClient(event_hooks={"request": [py_sign], "response": [py_watch]}),
                   "empty": httpx.AsyncClient(event_hooks={"request": [do_nothing], "response": [do_nothing]}),
                   "set": httpx.AsyncClient(event_hooks={"request": [setting(same_size)]})}
        wall = {name: [] for name in clients}
        cpu = {name: [] for name in clients}
        try:
            for client in clients.values():
                await run_block(client, url, WARMUP)
            for order in rounds(list(clients), N // BLOCK):
                for name in order:
                    w, c = await run_block(clients[name], url, BLOCK)
                    wall[name].append(w / BLOCK * 1e6)
                    cpu[name].append(c / BLOCK * 1e6)
            sign, = clients["hooks"].event_hooks["request"]
            watch, = clients["hooks"].event_hooks["response"]
            own = {"hooks": [], "python": []}
            for order in rounds(list(own), 9):
                for name in order:
                    pair = (sign, watch) if name == "hooks" else (py_sign, py_watch)
                    own[name].append(await hook_calls(*pair, url))
        finally:
            for client in clients.values():
                await client.aclose()
    finally:
        server.terminate()
        server.wait(timeout=10)

    calls = 20_000
    start = time.perf_counter()
    for _ in range(calls):
        signer.headers("GET", "/api/mutasi?dari=2024-01-01&kota=Bandung", b"")
    headers_us = (time.perf_counter() - start) / calls * 1e6

    def mean(values):
        return sum(values) / len(values)

    print(f"tembrel hooks, {N} requests to nginx over keep-alive, rounds of {BLOCK} per side, "
          f"CPython {sys.version.split()[0]}")
    for name, label in (("none", "without hooks"), ("headers", "six fixed headers"),
                        ("hooks", "with the hooks"), ("python", "with Python hooks"),
                        ("empty", "with empty hooks"), ("set", "hook sets six headers")):
        print(f"  {label:22s}: {mean(wall[name]):8.1f} us/request ({mean(cpu[name]):.1f} us client CPU)")
    print(f"  hooks / none       : {ratio_line(wall['hooks'], wall['none'], 3)}")
    print(f"  Python hooks / none: {ratio_line(wall['python'], wall['none'], 3)}")
    print(f"  hooks / Python     : {ratio_line(wall['hooks'], wall['python'], 3)}")
    print(f"  empty hooks / none : {ratio_line(wall['empty'], wall['none'], 3)}")
    print(f"  hooks / empty hooks: {ratio_line(wall['hooks'], wall['empty'], 3)}")
    print(f"  six headers / none : {ratio_line(wall['headers'], wall['none'], 3)}")
    print(f"  hook sets six / none: {ratio_line(wall['set'], wall['none'], 3)}")
    print(f"  hooks / hook sets six: {ratio_line(wall['hooks'], wall['set'], 3)}")
    print(f"  hooks' own calls   : {spread(own['hooks'], 1)} us/request (sign + watch awaited alone, "
          f"goal <= 30 us)")
    print(f"  Python hooks' calls: {spread(own['python'], 1)} us/request; "
          f"native / Python per round {ratio_line(own['hooks'], own['python'], 3)}")
    print(f"  headers() alone    : {headers_us:8.1f} us/call")


if __name__ == "__main__":
    asyncio.run(main())
