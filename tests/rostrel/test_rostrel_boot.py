"""Boot health across processes: starts at once, killed starts, hung starts."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import rostrel
from rostrel_bundles import bundle, install_folder, keys, make_updater  # noqa: F401  (fixture)

ROOT = Path(__file__).resolve().parents[2]

# The application stays in the shipped folder, so a start writes no module
# cache into the version folder; what ran is told by active_version.
APP = textwrap.dedent("""
    import os, time

    def main(updater):
        print("app", updater.active_version, flush=True)
        if os.environ.get("BOOT_HANG"):
            time.sleep(600)
        go = os.environ.get("BOOT_GO")
        if go:
            deadline = time.monotonic() + 60
            while not os.path.exists(go) and time.monotonic() < deadline:
                time.sleep(0.002)
""")


@pytest.fixture
def store(tmp_path, keys):
    shipped = tmp_path / "shipped"
    shipped.mkdir()
    (shipped / "rostrel_boot_app.py").write_text(APP)
    data = tmp_path / "data"
    folder = install_folder(make_updater(data, keys), "2.0.0", bundle("2.0.0"), keys)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.update({
        "PYTHONPATH": os.pathsep.join([str(Path(rostrel.__file__).resolve().parent), str(shipped),
                                       str(ROOT / "host")]),
        "LAUNCHER_APP_SLUG": "kasir", "LAUNCHER_BUNDLED_VERSION": "1.0.0", "LAUNCHER_RUNTIME": "3",
        "LAUNCHER_PUBLIC_KEY": keys.public_b64, "LAUNCHER_API_BASE": "https://127.0.0.1:1",
        "LAUNCHER_DATA_DIR": str(data), "LAUNCHER_APP_MODULE": "rostrel_boot_app",
    })
    return folder, env


class Start:
    """One launcher process."""

    def __init__(self, env, **extra):
        self.proc = subprocess.Popen([sys.executable, str(ROOT / "host" / "launcher.py")],
                                     env={**env, **extra}, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)

    def started(self) -> str:
        """The version the application runs, once it runs."""
        for line in self.proc.stdout:
            if line.startswith("app "):
                return line.split()[1]
        raise AssertionError(self.proc.stderr.read())

    def finish(self) -> str:
        out, err = self.proc.communicate(timeout=60)
        assert self.proc.returncode == 0, err
        return out

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.communicate(timeout=60)


def markers(folder: Path) -> set[str]:
    return {n for n in (".booting", ".bad") if (folder / n).exists()}


# Holds a boot lock shared, as a start does from before it writes its marker
# until it is marked healthy, and says so; lets go when its input closes.
HOLDER = textwrap.dedent("""
    import fcntl, os, sys
    os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_SH)
    print("held", flush=True)
    sys.stdin.read()
""")


@pytest.mark.parametrize("first", ["past its activation", "holding its lock without a marker"])
def test_two_starts_at_once_never_mark_the_new_version_bad(store, tmp_path, first):
    """The second start activates while the first is at each point of its
    start that the second can see: its marker written under its lock (a real
    start, held past activate()), or its lock held with no marker (just
    before it writes the marker, or just after mark_healthy() removed it).
    Each point is reached and announced before the second start begins."""
    folder, env = store
    go = tmp_path / "go"
    if first == "past its activation":
        other = Start(env, BOOT_GO=str(go))
        assert other.started() == "2.0.0"
        assert markers(folder) == {".booting"}
    else:
        lock = folder.parent / ".locks" / "2.0.0.boot.lock"
        other = subprocess.Popen([sys.executable, "-c", HOLDER, str(lock)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        assert other.stdout.readline() == "held\n"
    second = Start(env)
    assert second.started() == "2.0.0"
    assert "launcher: healthy" in second.finish()
    assert ".bad" not in markers(folder)
    if first == "past its activation":
        go.write_text("")
        assert "launcher: healthy" in other.finish()
    else:
        other.communicate("", timeout=60)
    assert markers(folder) == set()


def test_a_killed_start_still_makes_the_next_start_fall_back(store):
    folder, env = store
    first = Start(env, BOOT_HANG="1")
    assert first.started() == "2.0.0"
    first.kill()  # ends before mark_healthy(); its lock goes with it
    assert markers(folder) == {".booting"}
    second = Start(env)
    assert second.started() == "1.0.0"
    second.finish()
    assert markers(folder) == {".bad"}


def test_a_hung_start_does_not_make_a_second_mark_it_bad(store):
    folder, env = store
    hung = Start(env, BOOT_HANG="1")
    assert hung.started() == "2.0.0"
    try:
        time.sleep(0.5)  # the second start comes half a second later
        second = Start(env)
        assert second.started() == "2.0.0"
        second.finish()
        assert ".bad" not in markers(folder)
    finally:
        hung.kill()
    third = Start(env)
    assert third.started() == "2.0.0"
    third.finish()
    assert markers(folder) == set()



def _data_folder_is_a_file(data: Path) -> None:
    shutil.rmtree(data)
    data.write_text("")


def _store_is_a_file(data: Path) -> None:
    shutil.rmtree(data / "updates")
    (data / "updates").write_text("")


def _data_folder_is_read_only(data: Path) -> None:
    subprocess.run(["mount", "--bind", str(data), str(data)], check=True, capture_output=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", str(data)], check=True, capture_output=True)


def _owned_by_another_user(data: Path) -> list[str]:
    """The store belongs to another user, and the launcher runs without the
    capabilities that let root write there all the same."""
    for path in [data, *data.rglob("*")]:
        os.lchown(path, 12345, 12345)
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"]


@pytest.mark.parametrize("damage, reason", [
    (_data_folder_is_read_only, "[Errno 30] Read-only file system"),
    (_owned_by_another_user, "[Errno 13] Permission denied"),
], ids=["read-only", "another-users"])
def test_a_store_that_cannot_be_written_never_ends_a_running_start(store, damage, reason):
    folder, env = store
    killed = Start(env, BOOT_HANG="1")
    assert killed.started() == "2.0.0"
    killed.kill()  # leaves .booting, whose next start must turn the folder bad
    data = folder.parent.parent
    prefix = damage(data) or []
    try:
        run = subprocess.run([*prefix, sys.executable, str(ROOT / "host" / "launcher.py")], env=env,
                             capture_output=True, text=True, timeout=60)
    finally:
        subprocess.run(["umount", "-l", str(data)], capture_output=True)
    assert run.returncode == 0, run.stderr
    active, app, healthy = run.stdout.splitlines()
    assert active.startswith("launcher: active 1.0.0; the update store cannot be used: " + reason)
    assert app == "app 1.0.0"
    assert healthy == ("launcher: not marked healthy; the update store cannot be used: "
                       f"{reason}: '{folder / '.booting'}'")
    assert markers(folder) == {".booting"}  # nothing could be changed there


@pytest.mark.parametrize("damage, reason", [
    (_data_folder_is_a_file, "Not a directory"),
    (_store_is_a_file, "Not a directory"),
    (_data_folder_is_read_only, "Read-only file system"),
], ids=["data-folder-is-a-file", "store-is-a-file", "read-only"])
def test_a_store_that_cannot_be_used_starts_the_shipped_version(store, damage, reason):
    folder, env = store
    data = folder.parent.parent
    damage(data)
    try:
        run = subprocess.run([sys.executable, str(ROOT / "host" / "launcher.py")], env=env,
                             capture_output=True, text=True, timeout=60)
    finally:
        subprocess.run(["umount", "-l", str(data)], capture_output=True)
    assert run.returncode == 0, run.stderr
    said, *rest = run.stdout.splitlines()
    assert said.startswith("launcher: active 1.0.0; the update store cannot be used: ")
    assert reason in said
    assert rest == ["app 1.0.0", "launcher: healthy"]
