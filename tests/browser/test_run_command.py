"""The run command's start script: both processes come up; an interrupt
(Ctrl-C in the terminal reaches the whole process group) leaves nothing
running; when one process ends by itself, the script says which one and
stops the other."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

from conftest import DEMO_BUILD, ROOT, demo_build, free_port
from harness.desktop import NotificationBus
from test_browser_journey import NARROW, browser_on


class StartScript:
    """tools/demo/start.sh in a process group of its own, its output
    collected; with `session_bus`, started as `make run` starts it, inside
    tools/keyring-session.sh from that session bus (and no display)."""

    def __init__(self, tmp_path, session_bus: str = ""):
        demo_build()  # fails clearly without the demo build
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LAUNCHER_", "FLET_"))}
        env.update({"PY": sys.executable, "LUMA_DEMO_STATE": str(tmp_path / "state")})
        argv = ["bash", str(ROOT / "tools" / "demo" / "start.sh"), str(DEMO_BUILD), str(self.port)]
        if session_bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = session_bus
            env.pop("DISPLAY", None)
            argv = ["bash", str(ROOT / "tools" / "keyring-session.sh"), *argv]
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
        self.lines: list[str] = []
        self.reader = threading.Thread(
            target=lambda: self.lines.extend(line.rstrip() for line in self.proc.stdout), daemon=True)
        self.reader.start()

    def wait_until_serving(self) -> None:
        deadline = time.monotonic() + 60
        while f"launcher: serving http://127.0.0.1:{self.port}" not in self.lines:
            assert self.proc.poll() is None and time.monotonic() < deadline, "\n".join(self.lines)
            time.sleep(0.05)
        assert any("demo@lumaroo.id" in line for line in self.lines), self.lines
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=2) as r:
                    assert r.status == 200
                break
            except OSError:
                assert time.monotonic() < deadline, "the client's page never answered"
                time.sleep(0.1)

    def child(self, marker: str) -> int:
        """The process id of the script's child whose command line holds `marker`."""
        listed = subprocess.run(["ps", "-o", "pid=,args=", "--ppid", str(self.proc.pid)],
                                capture_output=True, text=True).stdout
        found = [int(line.split()[0]) for line in listed.splitlines() if marker in line]
        assert len(found) == 1, listed
        return found[0]

    def assert_nothing_left(self) -> None:
        assert self.proc.wait(timeout=30) is not None
        deadline = time.monotonic() + 10
        while True:
            try:
                os.killpg(self.proc.pid, 0)
            except ProcessLookupError:
                self.reader.join(timeout=10)  # the output up to its end
                return  # nothing of the group is left
            assert time.monotonic() < deadline, subprocess.run(
                ["ps", "-o", "pid,args", "-g", str(self.proc.pid)], capture_output=True, text=True).stdout
            time.sleep(0.1)

    def kill_all(self) -> None:
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.fixture
def start_script(tmp_path):
    script = StartScript(tmp_path)
    try:
        yield script
    finally:
        script.kill_all()


def test_notifications_go_to_the_desktops_notification_service(tmp_path, chromium):
    with NotificationBus(tmp_path / "desktop") as desktop:
        script = StartScript(tmp_path, session_bus=desktop.address)
        try:
            script.wait_until_serving()
            assert any("the desktop's notification service" in line for line in script.lines), script.lines
            with browser_on(chromium, f"http://127.0.0.1:{script.port}", "desktop-notifications") as j:
                j.screen("offer", "Perbarui sekarang")  # the demo offers its update at the start
                j.button("Ingatkan nanti").click()
                j.sign_in("demo@lumaroo.id", "demo1234")
                j.screen("signed-in", "Keluar")
                j.page.set_viewport_size(NARROW)
                j.button("Akun").click()
                j.button("Pengaturan notifikasi").click()
                j.button("Kirim notifikasi uji").click()
                j.screen("test-sent", "Notifikasi uji dikirim.")
            assert "Notifikasi uji" in [n["summary"] for n in desktop.notifications()], desktop.notifications()
        finally:
            script.kill_all()


def test_interrupt_stops_the_service_and_the_client(start_script):
    start_script.wait_until_serving()
    os.killpg(start_script.proc.pid, signal.SIGINT)
    start_script.assert_nothing_left()


@pytest.mark.parametrize("marker, name, how", [
    ("tools/demo", "the demo service", signal.SIGKILL),          # a crash: status 137
    ("tools/demo", "the demo service", signal.SIGTERM),          # stopped from outside: 143
    ("host/launcher.py", "the client (host/launcher.py)", signal.SIGTERM),
])
def test_a_process_that_ends_is_named_and_the_other_is_stopped(start_script, chromium, marker, name, how):
    start_script.wait_until_serving()
    with browser_on(chromium, f"http://127.0.0.1:{start_script.port}", f"run-ends-{how.name}-{marker.split('/')[0]}") as j:
        j.screen("open", "Perbarui sekarang")  # the demo offers its update at the start
        os.kill(start_script.child(marker), how)
        start_script.assert_nothing_left()
        # The open tab was sent to a page that says so before the client
        # stopped (not left on flet's "Working..." for ever).
        j.page.wait_for_url("**/ended.html", timeout=10_000)
        assert "Lumaroo sudah berhenti." in j.page.locator("body").inner_text()
        j.page.screenshot(path=str(j.folder / "ended.png"))
    said = [m for line in start_script.lines
            if (m := re.fullmatch(rf"run: {re.escape(name)} has ended \(exit status (\d+)\); stopping everything",
                                  line))]
    assert len(said) == 1, "\n".join(start_script.lines)
    # The run ends with the status of the process that ended: a signal's.
    assert start_script.proc.returncode == int(said[0][1]) == 128 + how, "\n".join(start_script.lines)
