"""The test command refuses to run with a tool missing where it must not, and
says so before it sets up any Python environment."""

from __future__ import annotations

import os
import subprocess

import pytest

from tooling_support import calls, clean_copy, path_without, stand_in


@pytest.mark.parametrize("hidden, ci, message", [
    ("clang++-16", "true", "clang++-16 is missing"),
    ("x86_64-w64-mingw32-g++-posix", "true", "MinGW-w64 (posix) or Wine is missing"),
    ("clang-format-16", "", "clang-format-16 is missing"),
])
def test_a_missing_tool_fails_the_run_before_anything_is_set_up(tmp_path, hidden, ci, message):
    tree = clean_copy(tmp_path / "tree")  # a fresh clone: no .venv
    folder, log = tmp_path / "bin", tmp_path / "calls.log"
    path = path_without(folder, hidden)
    # Every Debian package reads as installed; the package tools and the
    # CPythons only record that they were called.
    stand_in(folder, "dpkg", log)
    for name in ["apt-get", "sudo", "python3.12", "python3.13", "pyenv"]:
        stand_in(folder, name, log, "exit 1")
    env = {k: v for k, v in os.environ.items() if k not in ("CI", "LUMA_MODULES", "PYENV_ROOT")}
    env.update(PATH=path, CI=ci, HOME=str(tmp_path))
    done = subprocess.run(["bash", str(tree / "tools/test.sh")], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 1, done.stdout + done.stderr
    assert f"error: {message}" in done.stderr
    assert not (tree / ".venv").exists()
    assert [c for c in calls(log) if not c.startswith("dpkg -s ")] == []
