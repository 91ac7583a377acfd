"""The run command's start script: both processes come up, and an interrupt
(Ctrl-C in the terminal reaches the whole process group) leaves nothing
running."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request

from conftest import DEMO_BUILD, ROOT, demo_build, free_port


def test_interrupt_stops_the_service_and_the_client(tmp_path):
    demo_build()  # fails clearly without the demo build
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LAUNCHER_", "FLET_"))}
    env.update({"PY": sys.executable, "LUMA_DEMO_STATE": str(tmp_path / "state")})
    proc = subprocess.Popen(["bash", str(ROOT / "tools" / "demo" / "start.sh"), str(DEMO_BUILD), str(port)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    lines: list[str] = []
    threading.Thread(target=lambda: lines.extend(line.rstrip() for line in proc.stdout), daemon=True).start()
    try:
        deadline = time.monotonic() + 60
        while f"launcher: serving http://127.0.0.1:{port}" not in lines:
            assert proc.poll() is None and time.monotonic() < deadline, "\n".join(lines)
            time.sleep(0.05)
        assert any("demo@lumaroo.id" in line for line in lines), lines
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=2) as r:
                    assert r.status == 200
                break
            except OSError:
                assert time.monotonic() < deadline, "the client's page never answered"
                time.sleep(0.1)

        os.killpg(proc.pid, signal.SIGINT)
        assert proc.wait(timeout=30) is not None
        deadline = time.monotonic() + 10
        while True:
            try:
                os.killpg(proc.pid, 0)
            except ProcessLookupError:
                break  # nothing of the group is left
            assert time.monotonic() < deadline, subprocess.run(
                ["ps", "-o", "pid,args", "-g", str(proc.pid)], capture_output=True, text=True).stdout
            time.sleep(0.1)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
