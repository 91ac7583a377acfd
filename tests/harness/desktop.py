"""Private desktop sessions for notification tests.

`DesktopSession`: a virtual X display (Xvfb), a D-Bus session bus of its
own, a real notification daemon (dunst) on it, and dbus-monitor recording
every Notify call on that bus, so a test sees exactly what a notification
command delivered to the daemon.

`NotificationBus`: a session bus as a GNOME or KDE desktop has it for a
program started in it: a running notification service owns
org.freedesktop.Notifications (the stand-in of notification_service.py),
and there is no display."""

from __future__ import annotations

import json
import os
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

from jeepney.low_level import Parser

_NOTIFY_MATCH = "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"
_PCAP_HEADER = 24  # the global header of the capture
_PACKET_HEADER = 16  # before each captured message


def _tool(name: str) -> str:
    path = shutil.which(name)
    if path is None:
        raise RuntimeError(f"{name} is not installed (see tools/apt-test.txt)")
    return path


class _Processes:
    """The processes a session started, stopped in reverse order on exit."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.folder.mkdir(parents=True, exist_ok=True)
        self._procs: list[subprocess.Popen] = []

    def _start(self, argv, **kwargs) -> subprocess.Popen:
        proc = subprocess.Popen(argv, **kwargs)
        self._procs.append(proc)
        return proc

    def _start_bus(self) -> str:
        """A session bus of its own; its address."""
        bus = self._start([_tool("dbus-daemon"), "--session", "--nofork", "--print-address"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        return address

    def _start_all(self) -> None:
        raise NotImplementedError

    def __enter__(self):
        try:
            self._start_all()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc) -> None:
        for proc in reversed(self._procs):
            if proc.poll() is None:
                proc.terminate()
        for proc in reversed(self._procs):
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if stream is not None:
                    stream.close()
        self._procs.clear()


class DesktopSession(_Processes):
    """Start with `with DesktopSession(folder) as desktop:`; `env` holds the
    variables that put a process on the session, `notify_calls()` the
    arguments of every Notify call seen so far (summary and body among them).
    `dunstrc` is the daemon's configuration (its defaults when empty)."""

    def __init__(self, folder: Path, dunstrc: str = ""):
        super().__init__(folder)
        self._dunstrc = dunstrc
        self.env: dict[str, str] = {}
        self._capture = folder / "notify.pcap"

    def _start_all(self) -> None:
        # The display: Xvfb picks a free number and writes it to a pipe.
        read_end, write_end = os.pipe()
        self._start([_tool("Xvfb"), "-displayfd", str(write_end), "-nolisten", "tcp",
                     "-screen", "0", "640x480x24"],
                    pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            display = pipe.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not start")
        address = self._start_bus()
        home = self.folder / "home"
        home.mkdir(exist_ok=True)
        self.env = {"DISPLAY": f":{display}", "DBUS_SESSION_BUS_ADDRESS": address,
                    "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
                    "XDG_RUNTIME_DIR": str(self.folder)}
        env = dict(os.environ, **self.env)
        config = self.folder / "dunstrc"
        config.write_text(self._dunstrc)
        self._start([_tool("dunst"), "-config", str(config)], env=env,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(self._capture, "wb") as capture:
            self._start([_tool("dbus-monitor"), "--address", address, "--pcap", _NOTIFY_MATCH],
                        stdout=capture, stderr=subprocess.DEVNULL)
        # Ready when a Notify call reaches the daemon (it answers) and shows
        # up in the capture (the monitor sees the bus).
        deadline = time.monotonic() + 30
        while True:
            probe = subprocess.run([_tool("notify-send"), "--expire-time=1", "--", "probe", "probe"],
                                   env=env, capture_output=True, text=True)
            if probe.returncode == 0 and self.notify_calls():
                return
            for proc in self._procs:
                if proc.poll() is not None:
                    raise RuntimeError(f"{proc.args[0]} ended with status {proc.returncode}")
            if time.monotonic() > deadline:
                raise RuntimeError("the notification daemon did not come up: " + probe.stderr)
            time.sleep(0.05)

    def notify_calls(self) -> list[tuple]:
        """The arguments of each Notify call captured so far, in order:
        (app_name, replaces_id, app_icon, summary, body, actions, hints, timeout)."""
        data = self._capture.read_bytes()
        calls, at = [], _PCAP_HEADER
        while at + _PACKET_HEADER <= len(data):
            (length,) = struct.unpack_from("<I", data, at + 8)  # bytes captured
            message = data[at + _PACKET_HEADER: at + _PACKET_HEADER + length]
            if len(message) < length:
                break  # still being written
            at += _PACKET_HEADER + length
            parser = Parser()
            parser.add_data(message)
            calls.append(parser.get_next_message().body)
        return calls


class NotificationBus(_Processes):
    """Start with `with NotificationBus(folder) as desktop:`; `address` is the
    bus's, `notifications()` what the stand-in service received (summary and
    body of each Notify call)."""

    def __init__(self, folder: Path):
        super().__init__(folder)
        self.address = ""
        self._record = folder / "notifications.jsonl"

    def _start_all(self) -> None:
        self.address = self._start_bus()
        self._record.touch()
        service = self._start([sys.executable, str(Path(__file__).with_name("notification_service.py")),
                               self.address, str(self._record)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = service.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError(f"the stand-in notification service did not start: {line}")

    def notifications(self) -> list[dict]:
        return [json.loads(line) for line in self._record.read_text(encoding="utf-8").splitlines()]
