"""Relaunch: options of the new process and the three ways of starting it."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import rostrel
from rostrel_bundles import keys, make_updater  # noqa: F401  (fixture)

ROOT = Path(__file__).resolve().parents[2]


def test_relaunch_options_filter_the_environment(monkeypatch, tmp_path):
    for name in ["FLET_PLATFORM", "flet_view", "PYTHONPATH", "PythonHome", "PYTHON"]:
        monkeypatch.setenv(name, "x")
    monkeypatch.setenv("MYPYTHON", "kept")
    monkeypatch.setenv("FLETX", "kept too")
    kw = rostrel._relaunch_kwargs(str(tmp_path / "app" / "kasir"))
    assert list(kw) == ["cwd", "env", "close_fds", "stdin", "stdout", "stderr", "creationflags"]
    assert kw["cwd"] == str(tmp_path / "app")
    assert not [k for k in kw["env"] if k.upper().startswith(("FLET_", "PYTHON"))]
    assert kw["env"]["MYPYTHON"] == "kept" and kw["env"]["FLETX"] == "kept too"
    assert kw["env"]["PATH"] == os.environ["PATH"]
    assert kw["close_fds"] is True
    assert kw["stdin"] == kw["stdout"] == kw["stderr"] == subprocess.DEVNULL
    assert kw["creationflags"] == (0x208 if sys.platform == "win32" else 0)


@pytest.mark.parametrize("platform", ["android", "ios"])
def test_mobile_platforms_do_not_relaunch(tmp_path, keys, monkeypatch, platform):
    started = []
    monkeypatch.setattr(subprocess, "Popen", lambda *a, **k: started.append(a))
    assert make_updater(tmp_path, keys, platform=platform).restart() is False
    assert started == []


def test_macos_bundle_is_reopened_with_open(tmp_path, keys, monkeypatch):
    exe = tmp_path / "Outer.app" / "Contents" / "Inner.app" / "Contents" / "MacOS" / "kasir"
    exe.parent.mkdir(parents=True)
    exe.write_text("")
    monkeypatch.setattr(sys, "executable", str(exe))
    started = []
    monkeypatch.setattr(subprocess, "Popen", lambda argv, **k: started.append((argv, k)))
    with pytest.raises(SystemExit) as info:
        make_updater(tmp_path, keys, platform="macos").restart()
    assert info.value.code == 0
    assert started == [(["/usr/bin/open", "-n", str(tmp_path / "Outer.app" / "Contents" / "Inner.app")], {})]


def _fake_executable(folder: Path) -> Path:
    exe = folder / "bin" / "kasir"
    exe.parent.mkdir(parents=True)
    out = folder / "started.txt"
    exe.write_text(f"#!/bin/sh\n{{ pwd; echo \"$#\"; env; }} > {out}.tmp && mv {out}.tmp {out}\n")
    exe.chmod(0o755)
    return exe


@pytest.mark.skipif(sys.platform == "win32", reason="uses a shell script as the executable")
def test_packaged_executable_starts_detached_without_runtime_variables(tmp_path, keys, monkeypatch):
    exe = _fake_executable(tmp_path)
    monkeypatch.setattr(sys, "executable", str(exe))
    monkeypatch.setattr(sys, "argv", ["kasir", "--flag"])
    monkeypatch.setenv("FLET_PLATFORM", "linux")
    monkeypatch.setenv("PYTHONSAFEPATH", "1")
    monkeypatch.setenv("ROSTREL_KEPT", "yes")
    monkeypatch.chdir(tmp_path)

    class Exited(Exception):
        pass

    def fake_exit(code):
        raise Exited(code)

    monkeypatch.setattr(os, "_exit", fake_exit)
    with pytest.raises(Exited) as info:
        make_updater(tmp_path / "data", keys, platform="macos").restart()  # no bundle: packaged
    assert info.value.args == (0,)
    out = tmp_path / "started.txt"
    for _ in range(200):
        if out.exists():
            break
        time.sleep(0.05)
    lines = out.read_text().splitlines()
    assert lines[0] == str(exe.parent) and lines[1] == "0"
    env = dict(line.split("=", 1) for line in lines[2:] if "=" in line)
    assert env.get("ROSTREL_KEPT") == "yes"
    assert "FLET_PLATFORM" not in env and "PYTHONSAFEPATH" not in env


def test_packaged_start_failure_reaches_the_caller(tmp_path, keys, monkeypatch):
    monkeypatch.setattr(sys, "executable", str(tmp_path / "missing-app"))
    exits = []
    monkeypatch.setattr(os, "_exit", exits.append)
    with pytest.raises(OSError):
        make_updater(tmp_path, keys, platform="linux").restart()
    assert exits == []


def test_interpreter_is_replaced_with_the_same_arguments(tmp_path):
    script = tmp_path / "relaunch.py"
    script.write_text(textwrap.dedent(f"""
        import os, sys
        sys.path[:0] = {[os.path.abspath(p) for p in sys.path if p]!r}
        import rostrel
        from rostrel_bundles import new_keys
        marker = {str(tmp_path / "ran")!r}
        if os.path.exists(marker):
            print("second", sys.argv[1:], os.environ.get("ROSTREL_KEEP"))
            sys.exit(0)
        open(marker, "w").close()
        u = rostrel.Updater("kasir", "1.0", 3, new_keys().public_b64, platform="linux",
                            api_base="https://x", data_dir={str(tmp_path / "d")!r})
        u.restart()
        print("not reached")
    """))
    env = dict(os.environ, ROSTREL_KEEP="kept")
    run = subprocess.run([sys.executable, str(script), "a b", "--c"], capture_output=True, text=True,
                         env=env, timeout=60, cwd=str(Path(__file__).parent))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "second ['a b', '--c'] kept"
