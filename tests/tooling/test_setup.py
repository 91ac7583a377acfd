"""The set-up of the run and test commands: where a CPython is looked for, and
what the run command installs (only what the run uses)."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from tooling_support import ROOT, calls, clean_copy, path_without, stand_in

VERSION = f"{sys.version_info.major}.{sys.version_info.minor}"
# This interpreter's own installation (not the virtual environment of the tests).
REAL_PYTHON = Path(os.path.realpath(sys.executable))


def names(listing: Path) -> list[str]:
    return [line.split("#")[0].strip() for line in listing.read_text().splitlines()
            if line.split("#")[0].strip()]


def plant(root: Path, version: str = VERSION) -> Path:
    """`root`/versions/<version>.0/bin/python<version>, pyenv's layout."""
    folder = root / "versions" / f"{version}.0" / "bin"
    folder.mkdir(parents=True)
    (folder / f"python{version}").symlink_to(REAL_PYTHON)
    return folder / f"python{version}"


@pytest.mark.parametrize("where, found", [
    ("path", True),
    ("pyenv_root", True),
    ("pyenv_command", True),
    ("home_only", False),   # a pyenv folder in the home folder, but nothing points to it
    ("nowhere", False),
])
def test_a_cpython_is_found_through_path_pyenv_root_or_pyenv_only(tmp_path, where, found):
    folder = tmp_path / "bin"
    path = path_without(folder, f"python{VERSION}", "pyenv")
    env = {k: v for k, v in os.environ.items() if k != "PYENV_ROOT"}
    env.update(PATH=path, HOME=str(tmp_path / "home"))
    expected = None
    if where == "path":
        expected = folder / f"python{VERSION}"
        expected.symlink_to(REAL_PYTHON)
    elif where == "pyenv_root":
        expected = plant(tmp_path / "pyenv")
        env["PYENV_ROOT"] = str(tmp_path / "pyenv")
    elif where == "pyenv_command":
        expected = plant(tmp_path / "elsewhere")
        stand_in(folder, "pyenv", tmp_path / "pyenv.log", f'[ "$1" = root ] && echo {tmp_path / "elsewhere"}')
    elif where == "home_only":
        plant(tmp_path / "home" / ".pyenv")
    done = subprocess.run(["bash", "-c", f'. tools/setup.sh && find_python {VERSION}'], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=60)
    if found:
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == str(expected)
    else:
        assert done.returncode != 0 and done.stdout == ""


# A CPython that records its calls; `-m venv DIR` makes DIR/bin/python a copy
# of it.
FAKE_PYTHON = 'if [ "$1 $2" = "-m venv" ]; then mkdir -p "$3/bin" && cp "$0" "$3/bin/python"; fi'


@pytest.mark.parametrize("available", ["3.12", "3.13"])
def test_the_run_sets_up_one_cpython_and_only_the_run_s_packages(tmp_path, available):
    tree = clean_copy(tmp_path / "tree")
    folder, log = tmp_path / "bin", tmp_path / "calls.log"
    path = path_without(folder, "python3.12", "python3.13", "pyenv")
    stand_in(folder, "dpkg", log, "exit 1")  # nothing is installed
    stand_in(folder, "sudo", log, 'exec "$@"')
    stand_in(folder, "apt-get", log)
    stand_in(folder, f"python{available}", log, FAKE_PYTHON)
    # The run stops where it would build.
    stand_in(tree / "tools" / "demo", "build.sh", log, 'echo "built with $PY" >>"' + str(log) + '"; exit 3')
    env = {k: v for k, v in os.environ.items() if k != "PYENV_ROOT"}
    env.update(PATH=path, HOME=str(tmp_path))
    done = subprocess.run(["bash", str(tree / "tools" / "run.sh")], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 3, done.stdout + done.stderr
    made = calls(log)
    installs = [c for c in made if c.startswith("apt-get ") and " install " in c]
    assert len(installs) == 1
    asked = installs[0].split("--no-install-recommends ")[1].split()
    assert asked == names(ROOT / "tools" / "apt-run.txt")
    assert not set(asked) & set(names(ROOT / "tools" / "apt-test.txt"))
    assert [c for c in made if " -m venv " in c] == [f"python{available} -m venv .venv/py{available}"]
    assert [c.split(" -m pip install ")[1] for c in made if " -m pip " in c] == [
        "-q --disable-pip-version-check -r requirements/run.txt -c requirements/pins.txt"]
    assert made[-1] == f"built with {tree}/.venv/py{available}/bin/python"
    assert os.listdir(tree / ".venv") == [f"py{available}"]


def test_every_package_of_the_run_is_pinned():
    pinned = {re.split(r"[=<>]", n)[0].lower() for n in names(ROOT / "requirements" / "pins.txt")}
    assert {n.lower() for n in names(ROOT / "requirements" / "run.txt")} <= pinned
