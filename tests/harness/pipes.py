"""Named pipes where a module reads a file of its own, and a bound on the call
that meets one: a call stuck on a pipe fails its test instead of hanging the
run.

    pipe = fifo(folder / "update_state.json")
    info = finishes(updater.check, pipe)         # its result, or its error
"""

from __future__ import annotations

import os
import threading
from pathlib import Path
from typing import Callable, TypeVar

T = TypeVar("T")


def fifo(path: Path) -> Path:
    """A named pipe at `path` (whatever stood there goes), with no writer."""
    path = Path(path)
    if path.is_dir() and not path.is_symlink():
        path.rmdir()
    elif os.path.lexists(path):
        path.unlink()
    path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(path, 0o600)
    return path


def _let_go(pipes) -> None:
    """A writer comes and goes on each pipe: a reader stuck in its open or
    read sees the end of the file."""
    for pipe in pipes:
        try:
            os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass  # no reader waits there (or the pipe is gone)


def finishes(call: Callable[[], T], *pipes: Path, seconds: float = 10.0) -> T:
    """`call()` on a thread: its result, or the error it raised. When it is
    still running after `seconds`, the pipes get a writer that comes and goes
    (so the stuck thread ends) and the test fails."""
    outcome: dict = {}

    def run() -> None:
        try:
            outcome["result"] = call()
        except BaseException as error:  # handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    if thread.is_alive():
        for _ in range(50):  # a daemon thread stuck on something else stays
            _let_go(pipes)
            thread.join(0.1)
            if not thread.is_alive():
                break
        raise AssertionError(f"the call was still waiting on a named pipe after {seconds} s")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]
