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


class StartScript:
    """tools/demo/start.sh in a process group of its own, its output collected."""

    def __init__(self, tmp_path):
        demo_build()  # fails clearly without the demo build
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LAUNCHER_", "FLET_"))}
        env.update({"PY": sys.executable, "LUMA_DEMO_STATE": str(tmp_path / "state")})
        self.proc = subprocess.Popen(
            ["bash", str(ROOT / "tools" / "demo" / "start.sh"), str(DEMO_BUILD), str(self.port)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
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


def test_interrupt_stops_the_service_and_the_client(start_script):
    start_script.wait_until_serving()
    os.killpg(start_script.proc.pid, signal.SIGINT)
    start_script.assert_nothing_left()


@pytest.mark.parametrize("marker, name, how", [
    ("tools/demo", "the demo service", signal.SIGKILL),          # a crash: status 137
    ("host/launcher.py", "the client (host/launcher.py)", signal.SIGTERM),  # a clean stop
])
def test_a_process_that_ends_is_named_and_the_other_is_stopped(start_script, marker, name, how):
    start_script.wait_until_serving()
    os.kill(start_script.child(marker), how)
    start_script.assert_nothing_left()
    said = [m for line in start_script.lines
            if (m := re.fullmatch(rf"run: {re.escape(name)} has ended \(exit status (\d+)\); stopping everything",
                                  line))]
    assert len(said) == 1, "\n".join(start_script.lines)
    # The run ends with the status of the process that ended.
    assert start_script.proc.returncode == int(said[0][1])
