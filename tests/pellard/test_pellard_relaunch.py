"""Relaunching the application after an update."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import pellard
import rostrel


def test_relaunch_options_are_the_engines(monkeypatch, tmp_path):
    for name in ("FLET_SERVER_PORT", "flet_view_path", "PYTHONPATH", "PythonHome", "PYTHONSAFEPATH"):
        monkeypatch.setenv(name, "x")
    monkeypatch.setenv("LUMAROO_KEEP", "1")
    exe = tmp_path / "app" / "Lumaroo.exe"
    got = pellard._clean_relaunch_kwargs(str(exe))
    assert got == rostrel._relaunch_kwargs(str(exe))
    assert list(got) == ["cwd", "env", "close_fds", "stdin", "stdout", "stderr", "creationflags"]
    assert got["cwd"] == str(exe.parent) and got["env"]["LUMAROO_KEEP"] == "1"
    assert not [k for k in got["env"] if k.upper().startswith(("FLET_", "PYTHON"))]


class Engine:
    def __init__(self, platform, result=False):
        if platform is not None:
            self.platform = platform
        self.result = result
        self.calls = 0

    def restart(self):
        self.calls += 1
        return self.result


@pytest.mark.parametrize("platform, exe_name, result", [
    ("Windows", "Lumaroo.exe", True),
    ("macos", "Lumaroo", True),
    ("android", "Lumaroo", False),
    ("ios", "Lumaroo", False),
    (None, "Lumaroo", False),
    ("windows", "python.exe", True),
    ("windows", "PYTHONW.EXE", True),
    ("linux", "python3.12", True),
])
def test_engine_path(monkeypatch, tmp_path, platform, exe_name, result):
    # None of these may start a process of their own or end this one.
    monkeypatch.setattr(sys, "executable", str(tmp_path / "missing" / exe_name))
    engine = Engine(platform, result)
    assert pellard.restart_app(engine) is result and engine.calls == 1


CHILD = textwrap.dedent("""
    import atexit, os, sys
    import pellard

    class Engine:
        platform = "linux"
        def restart(self):
            print("engine asked", flush=True)

    atexit.register(lambda: print("exit handler ran", flush=True))
    os.environ["FLET_SECRET"] = "1"
    os.environ["python_thing"] = "1"
    os.environ["LUMAROO_KEEP"] = "yes"
    os.chdir("/")
    sys.executable = sys.argv[1]
    sys.stdout.write("buffered, never flushed")
    try:
        pellard.restart_app(Engine())
    except OSError as e:
        print("kept running:", type(e).__name__, flush=True)
        sys.exit(3)
    print("returned", flush=True)
""")


def run_child(exe: Path):
    env = {"PATH": os.environ.get("PATH", ""), "PYTHONPATH": os.pathsep.join(sys.path)}
    return subprocess.run([sys.executable, "-c", CHILD, str(exe)], capture_output=True, text=True, env=env,
                          timeout=60)


def test_direct_relaunch_in_a_child_interpreter(tmp_path):
    folder = tmp_path / "Lumaroo app"
    folder.mkdir()
    report = tmp_path / "started.json"
    exe = folder / "Lumaroo"
    exe.write_text(textwrap.dedent(f"""\
        #!{sys.executable}
        import json, os, sys
        json.dump({{"cwd": os.getcwd(), "argv": sys.argv[1:], "env": dict(os.environ)}}, open({str(report)!r}, "w"))
    """))
    exe.chmod(0o755)
    out = run_child(exe)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""  # no exit handlers, no flushing, no return
    for _ in range(500):
        if report.exists() and report.read_text().endswith("}"):
            break
        time.sleep(0.02)
    started = json.loads(report.read_text())
    assert started["cwd"] == str(folder) and started["argv"] == []
    assert started["env"]["LUMAROO_KEEP"] == "yes"
    assert not [k for k in started["env"] if k.upper().startswith(("FLET_", "PYTHON"))]


def test_a_start_failure_keeps_the_application_running(tmp_path):
    out = run_child(tmp_path / "gone" / "Lumaroo")
    assert out.returncode == 3, out.stderr
    assert "kept running: FileNotFoundError\n" in out.stdout
