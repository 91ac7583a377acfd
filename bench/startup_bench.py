"""Cold start of the client to an interactive login screen, in the browser.

The client (host/launcher.py on the demo build, against the demo service)
starts with one installed 50 MB bundle that activation re-verifies, once
without a remembered sign-in and once with one (it then renews the session
and shows the shell right after the login screen); the floor is a bare flet
web app that shows one button, started and measured the same way: from
starting the process to the button "Masuk" taking a click in Debian's
Chromium (a fresh browser page each time): Playwright's checks before a
click pass (`click(trial=True)`: visible, stable over two animation frames,
enabled, and the element a click at its centre reaches). With the
remembered sign-in the shell's "Keluar" counts for "Masuk" (the login screen
may be replaced before it takes a click), and the time to a clickable
"Keluar" is given as well. The time to "visible" is printed beside each, and
the time from visible to clickable. The three sides run once per round in
turning order; the ratio client / bare is taken within each round and
reported as min / median / max over the rounds (goal: median <= 1.3). The
machine's load average is printed before and after. Then the time of the
whole browser journey (the pytest run of
tests/browser/test_browser_journey.py).

Run after `make test` (it builds build/demo-test):
    tools/keyring-session.sh .venv/py3.12/bin/python bench/startup_bench.py [--rounds 9]
"""

from __future__ import annotations

import argparse
import os
import statistics
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests" / "browser"), str(ROOT / "host"),
                str(ROOT / "bench")]

from paired import per_round, ratio_line, rounds, spread  # noqa: E402
from playwright.sync_api import sync_playwright  # noqa: E402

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


class Started:
    """A process serving a flet page on `port`, and a fresh browser page on it."""

    def __init__(self, browser, argv, env, port: int, log: Path):
        self.log = log
        self.start = time.perf_counter()
        with open(log, "wb") as out:
            self.proc = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        self.page = browser.new_page(viewport={"width": 1200, "height": 800})
        self.connected = None  # the page's first message to the server
        self.page.on("websocket", lambda ws: ws.on("framesent", self._sent))
        while True:
            try:
                self.page.goto(f"http://127.0.0.1:{port}/", timeout=2000)
                self.served = time.perf_counter() - self.start  # the page and its scripts loaded
                break
            except Exception:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"{argv} ended with {self.proc.returncode}:\n{self.output()}") from None
                time.sleep(0.02)
        placeholder = self.page.locator("flt-semantics-placeholder")
        placeholder.wait_for(state="attached", timeout=60_000)
        placeholder.dispatch_event("click")

    def _sent(self, _payload) -> None:
        if self.connected is None:
            self.connected = time.perf_counter() - self.start

    def button(self, name: str):
        return self.page.get_by_role("button", name=name, exact=True).first

    def seconds_to(self, name: str, *or_names: str) -> tuple[float, float]:
        """Seconds from the start of the process to the button `name` (or one
        of `or_names`) being visible, and to its taking a click: Playwright's
        checks before a click (visible, stable over two animation frames,
        enabled, and the one to receive a click at its centre), without
        clicking."""
        wanted = self.button(name)
        for other in or_names:
            wanted = wanted.or_(self.button(other))
        try:
            wanted.first.wait_for(state="visible", timeout=60_000)
            visible = time.perf_counter() - self.start
            wanted.first.click(trial=True, timeout=60_000)
        except Exception as error:
            self.stop()
            raise RuntimeError(f"no button {name!r} to click; the process wrote:\n{self.output()}") from error
        return visible, time.perf_counter() - self.start

    def output(self) -> str:
        """The end of what the process wrote."""
        return self.log.read_text(errors="replace")[-3000:]

    def stop(self) -> None:
        self.page.close()
        os.killpg(self.proc.pid, 15)
        self.proc.wait(timeout=20)


def type_into(page, label: str, value: str) -> None:
    page.get_by_role("textbox", name=label).click()
    page.keyboard.press("End")
    for _ in range(40):  # whatever an earlier attempt left in the field
        page.keyboard.press("Backspace")
    page.keyboard.type(value)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()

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
    times: dict[str, list[float]] = {"bare": [], "client": [], "saved": []}
    shown: dict[str, list[float]] = {side: [] for side in times}  # to visible
    served: dict[str, list[float]] = {side: [] for side in times}  # to the page loaded
    connected: dict[str, list[float]] = {side: [] for side in times}  # to its first message
    shell_times: list[float] = []
    load_before = os.getloadavg()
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
        # The remembered sign-in lives in its own folder; the other client
        # side's folder stays empty.
        vaults = {"client": work / "no-sign-in", "saved": work / "signed-in"}
        for folder in vaults.values():
            folder.mkdir()

        def client_env(port: int, side: str) -> dict[str, str]:
            return dict(base_env, PYTHONPATH=os.pathsep.join([settings["DEMO_MODULE_PATH"], str(ROOT / "host")]),
                        LUMA_APP_SLUG=info["slug"], LUMA_UPDATE_PUBLIC_KEY=info["update_public_key"],
                        LUMA_API_BASE=info["origin"], LUMA_DATA_DIR=str(vaults[side]),
                        LAUNCHER_APP_SLUG=info["slug"], LAUNCHER_BUNDLED_VERSION=info["shipped_version"],
                        LAUNCHER_RUNTIME=str(info["runtime"]), LAUNCHER_PUBLIC_KEY=info["update_public_key"],
                        LAUNCHER_DATA_DIR=str(data), LAUNCHER_CA_BUNDLE=info["ca_bundle"],
                        LAUNCHER_PORT=str(port))

        launcher = [sys.executable, str(ROOT / "host" / "launcher.py")]
        with sync_playwright() as p:
            browser = p.chromium.launch(executable_path=shutil.which("chromium"), args=["--no-sandbox"])
            # Sign in once with "Ingat saya di perangkat ini" on (its default).
            port = free_port()
            run = Started(browser, launcher, client_env(port, "saved"), port, work / "sign-in.log")
            run.seconds_to("Masuk")
            for attempt in range(3):  # keys typed before a field has the focus are lost
                type_into(run.page, "Email", info["account"]["email"])
                type_into(run.page, "Kata sandi", info["account"]["password"])
                run.button("Masuk").click()
                try:
                    run.button("Keluar").wait_for(state="visible", timeout=15_000)
                    break
                except Exception:
                    if attempt == 2:
                        run.stop()
                        raise RuntimeError(f"the sign-in failed; the client wrote:\n{run.output()}") from None
            run.stop()
            if not (vaults["saved"] / "vault.bin").exists():
                raise RuntimeError("the sign-in was not remembered")

            for n, order in enumerate(rounds(list(times), args.rounds)):
                for side in order:
                    port = free_port()
                    log = work / f"{side}-{n}.log"
                    if side == "bare":
                        run = Started(browser, [sys.executable, str(bare), str(port)], base_env, port, log)
                        visible, clickable = run.seconds_to("Masuk")
                    else:
                        run = Started(browser, launcher, client_env(port, side), port, log)
                        # With a remembered sign-in the login screen may be
                        # replaced before it takes a click: the shell then counts.
                        visible, clickable = run.seconds_to("Masuk", *(("Keluar",) if side == "saved" else ()))
                        if side == "saved":
                            # The renewed session is stored before the next round.
                            shell_times.append(run.seconds_to("Keluar")[1])
                    shown[side].append(visible)
                    served[side].append(run.served)
                    connected[side].append(run.connected)
                    times[side].append(clickable)
                    run.stop()
                    assert not (data / "updates" / installed / ".bad").exists(), "the bundle was marked bad"
            browser.close()
    finally:
        demo.stop()
        shutil.rmtree(work, ignore_errors=True)

    load_after = os.getloadavg()
    print(f"load average (1, 5, 15 min) before {' '.join(f'{x:.2f}' for x in load_before)}, "
          f"after {' '.join(f'{x:.2f}' for x in load_after)}; {os.cpu_count()} CPUs")
    print(f"start to a clickable \"Masuk\", {args.rounds} rounds in turning order (seconds):")
    labels = {"bare": "bare flet web app", "client": "client, no remembered sign-in",
              "saved": "client, remembered sign-in"}
    for side, label in labels.items():
        print(f"  {label:<32} {spread(times[side])}")
    print(f"  {'... to its shell':<32} {spread(shell_times)}")
    print("from visible to clickable (seconds):")
    for side, label in labels.items():
        print(f"  {label:<32} {spread([c - v for c, v in zip(times[side], shown[side])], 3)}; "
              f"visible {spread(shown[side])}")
    print("phases, medians in seconds: the page and its scripts served (from the process start), the "
          "browser's boot to the page's first message, from there to visible, to clickable:")
    med = statistics.median
    for side, label in labels.items():
        steps = [med(served[side]), med(c - s for c, s in zip(connected[side], served[side])),
                 med(v - c for v, c in zip(shown[side], connected[side])),
                 med(c - v for c, v in zip(times[side], shown[side]))]
        print(f"  {label:<32} " + " + ".join(f"{x:.3f}" for x in steps))
    for side in ("client", "saved"):
        print(f"ratio {labels[side]} / bare, per round: {ratio_line(times[side], times['bare'])} (goal: median <= 1.3)")
    print("per round (client, saved / bare):", ", ".join(
        f"{a:.2f} {b:.2f}" for a, b in zip(per_round(times["client"], times["bare"]),
                                          per_round(times["saved"], times["bare"]))))

    start = time.perf_counter()
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          str(ROOT / "tests" / "browser" / "test_browser_journey.py") + "::test_the_whole_journey"],
                         cwd=ROOT, capture_output=True, text=True)
    print(f"browser journey (pytest, service and client start included): {time.perf_counter() - start:.1f} s "
          f"({'passed' if run.returncode == 0 else 'FAILED'})")
    return 0 if run.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
