"""The browser journey's fixtures: Debian's Chromium, the demo service (in a
thread of the test process) and the client (the launcher, in a process of
its own), built by tools/demo/build.sh into LUMA_DEMO_BUILD."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

DEMO_BUILD = Path(os.environ.get("LUMA_DEMO_BUILD", ROOT / "build" / "demo-test"))
ARTIFACTS = Path(os.environ.get("LUMA_ARTIFACTS", ROOT / "build" / "artifacts")) / "browser"


@pytest.fixture(scope="session")
def chromium() -> str:
    path = shutil.which("chromium")
    if not path:
        pytest.fail("Chromium is missing: the browser test drives Debian's chromium package "
                    "(tools/apt-test.txt; `apt-get install chromium`)", pytrace=False)
    return path


def demo_build() -> dict[str, str]:
    settings = DEMO_BUILD / "demo-build.env"
    if not settings.exists():
        pytest.fail(f"no demo build in {DEMO_BUILD}: run `tools/demo/build.sh {DEMO_BUILD} <port>` "
                    "(the test command does)", pytrace=False)
    values = dict(line.split("=", 1) for line in settings.read_text().splitlines() if "=" in line)
    values["key"] = (DEMO_BUILD / "signing-key.hex").read_text().strip()
    return values


class Client:
    """The launcher in a process group of its own; its output is collected."""

    def __init__(self, env: dict[str, str], log: Path):
        self.lines: list[str] = []
        self._log = open(log, "w")
        self.proc = subprocess.Popen([sys.executable, str(ROOT / "host" / "launcher.py")], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            self._log.write(line)
            self._log.flush()
            self.lines.append(line.rstrip("\n"))

    def wait_for(self, line: str, timeout: float = 60) -> None:
        deadline = time.monotonic() + timeout
        while line not in self.lines:
            if self.proc.poll() is not None:
                raise AssertionError(f"the client ended ({self.proc.returncode}) before {line!r}:\n"
                                     + "\n".join(self.lines[-40:]))
            if time.monotonic() > deadline:
                raise AssertionError(f"no {line!r} from the client:\n" + "\n".join(self.lines[-40:]))
            time.sleep(0.05)

    def wait_for_count(self, line: str, count: int, timeout: float = 60) -> None:
        """Waits until `count` lines start with `line` (a relaunch repeats them)."""
        deadline = time.monotonic() + timeout
        while sum(1 for seen in self.lines if seen.startswith(line)) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"fewer than {count} {line!r} from the client:\n" + "\n".join(self.lines[-40:]))
            time.sleep(0.05)

    def stop(self) -> None:
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._log.close()


def free_port() -> int:
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def demo_client(tmp_path, request):
    """(demo service, client, the client's address, its data folder). With
    indirect parametrisation, the parameter holds launcher settings to add
    to the client's environment."""
    from demo.runner import DemoService, nav_sections

    build = demo_build()
    try:
        service = DemoService(tmp_path / "demo", signing_key=bytes.fromhex(build["key"]),
                              port=int(build["DEMO_PORT"]), access_seconds=61, chunk_delay=0.1,
                              sections=nav_sections())
        service.start()
    except (OSError, RuntimeError) as exc:
        pytest.fail(f"the demo service cannot listen on {build['DEMO_ORIGIN']} (built into the demo build): {exc}",
                    pytrace=False)
    info = service.info
    data = tmp_path / "data"
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LAUNCHER_", "LUMA_", "FLET_"))}
    env.update({
        "PYTHONPATH": os.pathsep.join([build["DEMO_MODULE_PATH"], str(ROOT / "host")]),
        "LUMA_APP_SLUG": info["slug"], "LUMA_UPDATE_PUBLIC_KEY": info["update_public_key"],
        "LUMA_API_BASE": info["origin"], "LUMA_DATA_DIR": str(data),
        "LAUNCHER_APP_SLUG": info["slug"], "LAUNCHER_BUNDLED_VERSION": info["shipped_version"],
        "LAUNCHER_RUNTIME": str(info["runtime"]), "LAUNCHER_PUBLIC_KEY": info["update_public_key"],
        "LAUNCHER_DATA_DIR": str(data), "LAUNCHER_CA_BUNDLE": info["ca_bundle"], "LAUNCHER_PORT": str(port),
    })
    env.update(getattr(request, "param", {}))
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    client = Client(env, ARTIFACTS / f"client-{os.environ.get('PYTEST_CURRENT_TEST', 'test').split('::')[-1].split(' ')[0]}.log")
    try:
        client.wait_for(f"launcher: serving http://127.0.0.1:{port}")
        yield service, client, f"http://127.0.0.1:{port}", data
    finally:
        client.stop()
        service.stop()
