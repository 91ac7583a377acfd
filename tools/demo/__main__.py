"""Runs the demo service until it is interrupted.

    python tools/demo --port 8443 [--web-port 8480] --state build/demo-run

The build's request-signing key comes from LUMA_SIGNING_KEY_HEX (the same
setting the modules were built with). Once the service listens, it writes
<state>/demo.json (origin, the section pages' origin, update public key, CA
bundle, demo account, control token) and prints one line "demo: ready <origin>".
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
from pathlib import Path

if __package__ in (None, ""):  # run as `python tools/demo`
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
    __package__ = "demo"

from demo.runner import DemoService, nav_sections  # noqa: E402


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="demo", description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=8443, help="port of the API (HTTPS)")
    p.add_argument("--web-port", type=int, default=0,
                   help="port of the section pages (plain HTTP on 127.0.0.1; 0: any free port)")
    p.add_argument("--state", type=Path, required=True, help="folder for the CA, keys and demo.json")
    p.add_argument("--access-seconds", type=int, default=90, help="lifetime of an access token")
    p.add_argument("--chunk-delay", type=float, default=0.05,
                   help="seconds between 64 KiB chunks of a bundle download")
    p.add_argument("--block", default=None, help="start with a 426 block of this code")
    p.add_argument("--force", action="store_true", help="start with a forced update")
    args = p.parse_args(argv)
    key_hex = os.environ.get("LUMA_SIGNING_KEY_HEX", "")
    try:
        key = bytes.fromhex(key_hex)
    except ValueError:
        key = b""
    if len(key) != 32:
        print("demo: LUMA_SIGNING_KEY_HEX must hold the build's 32-byte signing key in hex", file=sys.stderr)
        return 2

    demo = DemoService(args.state, signing_key=key, port=args.port, web_port=args.web_port,
                       access_seconds=args.access_seconds,
                       chunk_delay=args.chunk_delay, sections=nav_sections())
    demo.state.block, demo.state.force = args.block, args.force
    stop = threading.Event()
    ended_by: list[int] = []

    def on_signal(sig, _frame) -> None:
        ended_by.append(sig)
        stop.set()

    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, on_signal)
    demo.start()
    demo.write_info()
    print(f"demo: ready {demo.origin}", flush=True)
    try:
        while not stop.wait(0.5):
            pass
    finally:
        demo.stop()
    # Stopped by a signal: the status says so, as a process the signal ended.
    return 128 + ended_by[0] if ended_by else 0


if __name__ == "__main__":
    sys.exit(main())
