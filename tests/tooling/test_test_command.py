"""The test command refuses to run with a tool missing where it must not."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SYSTEM_DIRS = ["/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"]


def path_without(tmp_path: Path, hidden: str) -> str:
    """A PATH of one folder that offers every system command but `hidden`."""
    folder = tmp_path / "bin"
    folder.mkdir()
    for d in SYSTEM_DIRS:
        if not os.path.isdir(d):
            continue
        for entry in os.scandir(d):
            target = folder / entry.name
            if entry.name != hidden and not target.exists() and not target.is_symlink():
                target.symlink_to(entry.path)
    return str(folder)


@pytest.mark.parametrize("hidden, ci, message", [
    ("clang++-16", "true", "clang++-16 is missing"),
    ("x86_64-w64-mingw32-g++-posix", "true", "MinGW-w64 (posix) or Wine is missing"),
    ("clang-format-16", "", "clang-format-16 is missing"),
])
def test_a_missing_tool_fails_the_run(tmp_path, hidden, ci, message):
    env = {k: v for k, v in os.environ.items() if k not in ("CI", "LUMA_MODULES")}
    env.update(PATH=path_without(tmp_path, hidden), CI=ci)
    done = subprocess.run(["bash", str(ROOT / "tools/test.sh")], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 1, done.stdout + done.stderr
    assert f"error: {message}" in done.stderr
    # It stops before it sets anything up.
    assert "creating .venv" not in done.stdout and "native tests" not in done.stdout
