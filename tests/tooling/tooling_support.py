"""What the tooling tests share: a clean copy of the source tree, a PATH that
hides a command, and stand-in commands that record how they were called."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SYSTEM_DIRS = ["/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"]


def clean_copy(target: Path, *, without: tuple[str, ...] = ()) -> Path:
    """The tree as a fresh clone holds it (what git tracks, and new files it
    does not ignore), without the folders named in `without`."""
    listed = subprocess.run(["git", "ls-files", "-z", "-co", "--exclude-standard"], cwd=ROOT,
                            capture_output=True, check=True).stdout.decode().split("\0")
    for name in filter(None, listed):
        if name.split("/")[0] in without or not (ROOT / name).is_file():
            continue  # a file deleted in the working tree is not part of it
        (target / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, target / name)
    return target


class Folders:
    """New folders under `root`, one per call."""

    def __init__(self, root: Path):
        self.root = root
        self.count = 0

    def __call__(self) -> Path:
        self.count += 1
        path = self.root / f"folder{self.count}"
        path.mkdir()
        return path


def path_without(folder: Path, *hidden: str) -> str:
    """A PATH of one folder that offers every system command but `hidden`;
    stand-ins written into `folder` later take their place."""
    folder.mkdir(parents=True, exist_ok=True)
    for d in SYSTEM_DIRS:
        if not os.path.isdir(d):
            continue
        for entry in os.scandir(d):
            target = folder / entry.name
            if entry.name not in hidden and not target.exists() and not target.is_symlink():
                target.symlink_to(entry.path)
    return str(folder)


def stand_in(folder: Path, name: str, log: Path, script: str = "exit 0") -> Path:
    """A command `name` in `folder` that appends `name args...` to `log`, then
    runs the shell `script` (with the arguments as "$@")."""
    path = folder / name
    if path.is_symlink() or path.exists():
        path.unlink()
    path.write_text(f'#!/bin/bash\necho "{name} $*" >>"{log}"\n{script}\n')
    path.chmod(0o755)
    return path


def calls(log: Path) -> list[str]:
    return log.read_text().splitlines() if log.exists() else []
