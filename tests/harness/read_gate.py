"""A gate on every read of one file, for tests of code that must read a file
once: the kernel holds each read (fanotify permission events, Linux, root)
until the gate has set the file's content for it.

`ReadGate(path, content_for)` holds every read of `path` by any process. For
each one, in turn, it writes `content_for(offset)` over the file in place (the
offset the read starts at), lets the read go on, and waits until it has
returned before it lets the next one go. Reads at different offsets thus see
different contents, each read whole, in whatever order the reader's threads
issue them. Closing the gate lets every held read go.
"""

from __future__ import annotations

import ctypes
import os
import platform
import struct
import threading
import time
from pathlib import Path
from typing import Callable

_FAN_CLOEXEC = 0x1
_FAN_CLASS_CONTENT = 0x4
_FAN_REPORT_TID = 0x100
_FAN_MARK_ADD = 0x1
_FAN_ACCESS_PERM = 0x20000
_FAN_ALLOW = 0x1
_AT_FDCWD = -100
_EVENT = struct.Struct("=IBBHQii")  # struct fanotify_event_metadata
_RESPONSE = struct.Struct("=iI")  # struct fanotify_response

# System call numbers of the reads: those that read at the file's position
# and those that take an offset (the fourth argument).
_READS = {
    "x86_64": ({0, 19}, {17, 295, 327}),  # read, readv; pread64, preadv, preadv2
    "aarch64": ({63, 65}, {67, 69, 286}),
}


class ReadGate:
    def __init__(self, path: Path, content_for: Callable[[int], bytes]):
        self._by_position, self._at_offset = _READS[platform.machine()]
        self._content_for = content_for
        self._path = Path(path)
        self._size = self._path.stat().st_size
        libc = ctypes.CDLL(None, use_errno=True)
        self._fd = libc.fanotify_init(_FAN_CLASS_CONTENT | _FAN_CLOEXEC | _FAN_REPORT_TID, os.O_RDONLY)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        if libc.fanotify_mark(self._fd, _FAN_MARK_ADD, ctypes.c_uint64(_FAN_ACCESS_PERM),
                              _AT_FDCWD, os.fsencode(self._path)) != 0:
            os.close(self._fd)
            raise OSError(ctypes.get_errno(), "fanotify_mark")
        self.offsets: list[int] = []
        self.error: BaseException | None = None
        self._stop = os.pipe()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self) -> None:
        os.write(self._stop[1], b"x")
        self._thread.join()
        os.close(self._fd)  # any read still held goes on
        for fd in self._stop:
            os.close(fd)
        if self.error:
            raise self.error

    def __enter__(self) -> "ReadGate":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _serve(self) -> None:
        import select

        try:
            while True:
                ready, _, _ = select.select([self._fd, self._stop[0]], [], [])
                if self._stop[0] in ready:
                    return
                data = os.read(self._fd, 4096)
                for at in range(0, len(data), _EVENT.size):
                    length, _, _, _, _mask, fd, tid = _EVENT.unpack_from(data, at)
                    try:
                        self._let_read(fd, tid)
                    finally:
                        os.close(fd)
        except BaseException as e:  # reported by close()
            self.error = e

    def _let_read(self, fd: int, tid: int) -> None:
        line = Path(f"/proc/{tid}/syscall").read_text().split()
        number, args = int(line[0]), [int(a, 16) for a in line[1:7]]
        if number in self._at_offset:
            offset = args[3]
        elif number in self._by_position:
            fdinfo = Path(f"/proc/{tid}/fdinfo/{args[0]}").read_text()
            offset = int(fdinfo.split("pos:", 1)[1].split()[0])
        else:
            raise AssertionError(f"a read of an unknown kind: system call {number}")
        self.offsets.append(offset)
        content = self._content_for(offset)
        assert len(content) == self._size, "a content for the gate must keep the file's size"
        with open(self._path, "r+b", buffering=0) as f:
            f.write(content)
        os.write(self._fd, _RESPONSE.pack(fd, _FAN_ALLOW))
        # The next read goes on only once this one has returned.
        deadline = time.monotonic() + 60
        while _current_call(tid) == line:
            if time.monotonic() > deadline:
                raise AssertionError(f"a read of thread {tid} never returned")
            time.sleep(0.001)


def _current_call(tid: int) -> list[str] | None:
    try:
        return Path(f"/proc/{tid}/syscall").read_text().split()
    except (FileNotFoundError, ProcessLookupError):
        return None  # the thread ended
