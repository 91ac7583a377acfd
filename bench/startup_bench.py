"""Cold start of the client to an interactive login screen, in the browser.

The client (host/launcher.py on the demo build, against the demo service)
starts with one installed 50 MB bundle that activation re-verifies; the
floor is a bare flet web app that shows one button, started and measured the
same way: from starting the process to the screen's button being clickable
in Debian's Chromium (a fresh browser page each time). Best and median of
five rounds, alternating. Then the time of the whole browser journey (the
pytest run of tests/browser/test_browser_journey.py).

Run after `make test` (it builds build/demo-test):
    tools/keyring-session.sh .venv/py3.12/bin/python bench/startup_bench.py
"""

from __future__ import annotations

import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests" / "browser"), str(ROOT / "host")]

from playwright.sync_api import sync_playwright  # noqa: E402

ROUNDS = 5
BUNDLE_BYTES = 50 * 1024 * 1024

BARE_APP = textwrap.dedent("""
    import os, sys
    import flet as ft

    async def main(page):
        page.add(ft.FilledButton("Masuk"))

    os.environ["FLET_FORCE_WEB_SERVER"] = "1"
    os.environ["FLET_WEB_NO_CDN"] = "1"
    ft.run(main, view=ft.AppView.WEB_BROWSER, host="127.0.0.1", port=int(sys.argv[1]), no_cdn=True)
""")


def free_port() -> int:
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def time_to_button(browser, argv, env, port: int, name: str) -> float:
    """Seconds from starting `argv` to the button `name` being clickable."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        page = browser.new_page(viewport={"width": 1200, "height": 800})
        while True:
            try:
                page.goto(f"http://127.0.0.1:{port}/", timeout=2000)
                break
            except Exception:
                if proc.poll() is not None:
                    raise RuntimeError(f"{argv} ended with {proc.returncode}")
                time.sleep(0.02)
        page.locator("flt-semantics-placeholder").wait_for(state="attached", timeout=60_000)
        page.locator("flt-semantics-placeholder").dispatch_event("click")
        page.get_by_role("button", name=name, exact=True).first.wait_for(state="visible", timeout=60_000)
        elapsed = time.perf_counter() - start
        page.close()
        return elapsed
    finally:
        os.killpg(proc.pid, 15)
        proc.wait(timeout=20)


def main() -> int:
    from conftest import DEMO_BUILD
    from demo.runner import DemoService, nav_sections

    import certifi
    import rostrel

    settings = dict(line.split("=", 1) for line in (DEMO_BUILD / "demo-build.env").read_text().splitlines())
    key = bytes.fromhex((DEMO_BUILD / "signing-key.hex").read_text().strip())
    work = Path(tempfile.mkdtemp(prefix="startup-bench-"))
    demo = DemoService(work / "demo", signing_key=key, port=int(settings["DEMO_PORT"]), chunk_delay=0,
                       bundle_padding=BUNDLE_BYTES, sections=nav_sections())
    demo.start()
    try:
        info = demo.info
        data = work / "data"
        # One installed bundle of about 50 MB, as the update engine installs it.
        certifi.where = lambda: info["ca_bundle"]
        up = rostrel.Updater(info["slug"], info["shipped_version"], info["runtime"], info["update_public_key"],
                             api_base=info["origin"], data_dir=data)
        up.check()
        installed = up.download_and_install()
        size = (data / "updates" / installed / ".bundle.zip").stat().st_size
        print(f"installed bundle {installed}: {size / 1e6:.1f} MB archive")

        base_env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LAUNCHER_", "LUMA_", "FLET_"))}
        bare = work / "bare_app.py"
        bare.write_text(BARE_APP)
        client_times, bare_times = [], []
        with sync_playwright() as p:
            browser = p.chromium.launch(executable_path=shutil.which("chromium"), args=["--no-sandbox"])
            for _ in range(ROUNDS):
                port = free_port()
                env = dict(base_env, PYTHONPATH=os.pathsep.join([settings["DEMO_MODULE_PATH"], str(ROOT / "host")]),
                           LUMA_APP_SLUG=info["slug"], LUMA_UPDATE_PUBLIC_KEY=info["update_public_key"],
                           LUMA_API_BASE=info["origin"], LUMA_DATA_DIR=str(data),
                           LAUNCHER_APP_SLUG=info["slug"], LAUNCHER_BUNDLED_VERSION=info["shipped_version"],
                           LAUNCHER_RUNTIME=str(info["runtime"]), LAUNCHER_PUBLIC_KEY=info["update_public_key"],
                           LAUNCHER_DATA_DIR=str(data), LAUNCHER_CA_BUNDLE=info["ca_bundle"], LAUNCHER_PORT=str(port))
                client_times.append(time_to_button(browser, [sys.executable, str(ROOT / "host" / "launcher.py")],
                                                   env, port, "Masuk"))
                assert not (data / "updates" / installed / ".bad").exists(), "the bundle was marked bad"
                port = free_port()
                bare_times.append(time_to_button(browser, [sys.executable, str(bare), str(port)], base_env, port,
                                                 "Masuk"))
            browser.close()
    finally:
        demo.stop()
        shutil.rmtree(work, ignore_errors=True)

    def show(name, times):
        print(f"{name:<40} best {min(times):6.2f} s   median {statistics.median(times):6.2f} s")

    show("client to login screen (50 MB bundle)", client_times)
    show("bare flet web app to its button", bare_times)
    print(f"ratio (median): {statistics.median(client_times) / statistics.median(bare_times):.2f}  (goal: <= 1.5)")

    start = time.perf_counter()
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          str(ROOT / "tests" / "browser" / "test_browser_journey.py") + "::test_the_whole_journey"],
                         cwd=ROOT, capture_output=True, text=True)
    print(f"browser journey (pytest, service and client start included): {time.perf_counter() - start:.1f} s "
          f"({'passed' if run.returncode == 0 else 'FAILED'})")
    return 0 if run.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
