"""Fixtures of the notification tests: a recording notification command."""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import NamedTuple

import pytest

_PROGRAM = """#!{python}
import json, os, sys, time
start = time.monotonic()
with open(os.environ["QUINDLE_TEST_RECORD"], "a", encoding="utf-8") as f:
    f.write(json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]) + "\\n")
time.sleep(float(os.environ.get("QUINDLE_TEST_SLEEP", "0")))
with open(os.environ["QUINDLE_TEST_SPANS"], "a", encoding="utf-8") as f:
    f.write(json.dumps([sys.argv[-2], start, time.monotonic()]) + "\\n")
sys.exit(int(os.environ.get("QUINDLE_TEST_EXIT", "0")))
"""


class Span(NamedTuple):
    """One finished run of a stand-in: its title argument and the system's
    monotonic clock (shared by every process) at its start and its end."""

    title: str
    start: float
    end: float


class NotifyCommand:
    """Stand-ins for the system's notifiers on PATH that record each call."""

    def __init__(self, folder: Path, monkeypatch: pytest.MonkeyPatch):
        self.bin = folder / "bin"
        self.bin.mkdir(parents=True)
        self.record = folder / "calls.jsonl"
        self._spans = folder / "spans.jsonl"
        self._mp = monkeypatch
        for name in ("notify-send", "osascript"):
            program = self.bin / name
            program.write_text(_PROGRAM.format(python=sys.executable), encoding="utf-8")
            program.chmod(0o755)
        monkeypatch.setenv("PATH", str(self.bin))
        monkeypatch.setenv("QUINDLE_TEST_RECORD", str(self.record))
        monkeypatch.setenv("QUINDLE_TEST_SPANS", str(self._spans))
        self.exit_with(0)

    def exit_with(self, status: int) -> None:
        self._mp.setenv("QUINDLE_TEST_EXIT", str(status))

    def sleep_for(self, seconds: float) -> None:
        self._mp.setenv("QUINDLE_TEST_SLEEP", str(seconds))

    def remove(self) -> None:
        """No notifier installed at all."""
        for program in self.bin.iterdir():
            program.unlink()

    def calls(self) -> list[list[str]]:
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text(encoding="utf-8").splitlines()]

    def spans(self) -> list[Span]:
        """The runs that ended (a stopped one has none), in the order they ended."""
        if not self._spans.exists():
            return []
        return [Span(*json.loads(line)) for line in self._spans.read_text(encoding="utf-8").splitlines()]


@pytest.fixture
def notify_command(tmp_path, monkeypatch) -> NotifyCommand:
    return NotifyCommand(tmp_path / "os", monkeypatch)


@pytest.fixture
def clean_env(monkeypatch):
    """No data-directory variables from the machine running the tests."""
    for name in ("FLET_APP_STORAGE_DATA", "XDG_DATA_HOME"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch
