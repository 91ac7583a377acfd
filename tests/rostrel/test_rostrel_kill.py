"""Fault injection: installs killed in each of their phases, in real processes.

Each trial starts an install in a fresh process and kills it as soon as the
data folder shows a chosen point of its download, extraction or replacement
(so every phase is hit whatever the machine's speed). After each kill a start
must still find a whole, verified version, and the next install must leave
no temporary folder behind.
"""

from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import rostrel
from rostrel_bundles import build_zip, bundle, install_folder, keys, make_updater, manifest  # noqa: F401

ROOT = Path(__file__).resolve().parents[2]
BLOBS, MODULES = 48, 600  # the new version's files: lib/blobNN.bin, then app/mNNNN.py
# Where an install is killed: the phase and the point in it. A download when
# that share of the archive is written; an extraction when that many files
# are out; a replacement just after the new folder entered the store, or while
# the trimmed old version is being removed.
KILL_POINTS = ([("download", share) for share in (0.0, 0.1, 0.25, 0.4, 0.55, 0.7, 0.85, 0.97)]
               + [("extraction", files) for files in (1, 12, BLOBS, 60, 200, 350, 500, BLOBS + MODULES - 8)]
               + [("replacement", "moved"), ("replacement", "trimming")] * 4)

INSTALLER = textwrap.dedent("""
    import os, sys
    import certifi
    certifi.where = lambda: os.environ["KILL_CA_BUNDLE"]
    import rostrel
    u = rostrel.Updater("kasir", "1.0.0", 3, os.environ["KILL_KEY"], platform="linux",
                        api_base=os.environ["KILL_API"], data_dir=os.environ["KILL_DATA"])
    u._last_info = rostrel.UpdateInfo(True, latest_version="2.0.0", size=int(os.environ["KILL_SIZE"]),
                                      bundle_url=os.environ["KILL_API"] + "/b.zip",
                                      sha256=os.environ["KILL_SHA"], signature=os.environ["KILL_SIG"])
    print("ready", flush=True)
    print("installed", u.download_and_install(), flush=True)
""")


def temp_folders(data: Path) -> list[Path]:
    return [p for p in data.iterdir() if p.name.startswith("flet-update-")]


def tree_bytes(paths) -> int:
    return sum(f.stat().st_size for p in paths for f in p.rglob("*") if f.is_file())


def versions(data: Path) -> list[str]:
    return sorted(n for n in os.listdir(data / "updates") if n[0].isdigit())


def extracted(temp: Path) -> int:
    return sum(len(os.listdir(temp / "unpacked" / d)) for d in ("lib", "app") if (temp / "unpacked" / d).is_dir())


def phase(data: Path) -> str:
    """Where the kill landed, read from what it left."""
    temps = temp_folders(data)
    if "2.0.0" in versions(data):
        return "replacement" if temps or "1.4.0" in versions(data) else "done"
    if any((t / "unpacked").exists() for t in temps):
        return "extraction"
    if any((t / "bundle.zip").exists() for t in temps):
        return "download"
    return "start"


class Scenario:
    """A data folder with versions 1.4.0 and 1.5.0 installed and 2.0.0 published."""

    def __init__(self, tmp_path: Path, keys, service, ca):
        self.data = tmp_path / "data"
        self.keys = keys
        rng = random.Random(0xB0D1E5)
        # Big enough that kills land in every phase: a streamed download, the
        # extraction of many files, and the trimming of a version of many files.
        files = {f"lib/blob{i:02}.bin": rng.randbytes(100_000) for i in range(BLOBS)}
        files.update({f"app/m{i:04}.py": b"X = %d\n" % i for i in range(MODULES)})
        self.archive = bundle("2.0.0", files=files)
        self.old = {v: bundle(v, files={f"app/m{i:04}.py": b"Y = 1\n" for i in range(800)})
                    for v in ["1.4.0", "1.5.0"]}
        for v, archive in self.old.items():
            install_folder(make_updater(self.data, keys), v, archive, keys)
        service.route("GET", "/b.zip", body=self.archive, chunk_size=131_072, chunk_delay=0.004)
        digest, sig = keys.sign(self.archive)
        self.info = rostrel.UpdateInfo(True, latest_version="2.0.0", size=len(self.archive),
                                       bundle_url=service.url + "/b.zip", sha256=digest, signature=sig)
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        env.update({"PYTHONPATH": str(Path(rostrel.__file__).resolve().parent),
                    "KILL_CA_BUNDLE": str(ca.bundle), "KILL_KEY": keys.public_b64,
                    "KILL_API": service.url, "KILL_DATA": str(self.data),
                    "KILL_SIZE": str(len(self.archive)), "KILL_SHA": digest, "KILL_SIG": sig})
        self.env = env

    def reached(self, point) -> bool:
        """Whether the data folder shows the kill point `point`."""
        where, at = point
        store = self.data / "updates"
        try:
            if where == "download":
                return any((t / "bundle.zip").stat().st_size >= at * len(self.archive)
                           for t in temp_folders(self.data) if (t / "bundle.zip").exists())
            if where == "extraction":
                return any(extracted(t) >= at for t in temp_folders(self.data))
            moved = (store / "2.0.0").exists()
            return moved if at == "moved" else moved and not (store / "1.4.0").exists()
        except FileNotFoundError:
            return False  # the install moved or removed what was looked at

    def run(self, point) -> None:
        """One install process, killed as soon as the data folder shows `point`."""
        proc = subprocess.Popen([sys.executable, "-c", INSTALLER], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert proc.stdout.readline() == "ready\n", proc.stderr.read()
        deadline = time.monotonic() + 60
        while proc.poll() is None and not self.reached(point):
            assert time.monotonic() < deadline, f"the install never reached {point}"
            time.sleep(0.0002)
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=60)

    def start(self) -> str:
        """A start: activation, then a healthy mark."""
        u = make_updater(self.data, self.keys)
        active = u.activate()
        u.mark_healthy()
        return active

    def install(self) -> str:
        u = make_updater(self.data, self.keys)
        u._last_info = self.info
        return u.download_and_install()

    def reset(self):
        import shutil

        shutil.rmtree(self.data / "updates" / "2.0.0", ignore_errors=True)
        if not (self.data / "updates" / "1.4.0").exists():
            install_folder(make_updater(self.data, self.keys), "1.4.0", self.old["1.4.0"], self.keys)


@pytest.fixture
def scenario(tmp_path, keys, tls_service, trust_test_ca, monkeypatch):
    monkeypatch.setattr(sys, "path", list(sys.path))  # activation changes it
    return Scenario(tmp_path, keys, tls_service, trust_test_ca)


def test_killed_installs_leave_a_startable_store_and_nothing_behind(scenario):
    data = scenario.data
    landed, left_after_kill, left_after_next = [], 0, 0
    for trial, point in enumerate(KILL_POINTS):
        scenario.run(point)
        landed.append((point, phase(data)))
        left_after_kill += tree_bytes(temp_folders(data))

        # A start finds a whole, verified version: the old or the new one.
        active = scenario.start()
        assert active in {"1.5.0", "2.0.0"}, f"trial {trial} {point}: {active}"
        checker = make_updater(data, scenario.keys)
        for v in versions(data):
            assert checker._verified(data / "updates" / v), f"trial {trial} {point}: half version {v}"

        # The next install clears out what the killed one left.
        assert scenario.install() == "2.0.0"
        left_after_next += tree_bytes(temp_folders(data))
        assert temp_folders(data) == [], f"trial {trial} {point}"
        assert {"1.5.0", "2.0.0"} <= set(versions(data))
        scenario.reset()
    print(f"\nkills (point, phase left behind): {landed}; bytes left after the kills: {left_after_kill}, "
          f"after the next installs: {left_after_next}")
    assert left_after_kill > 0  # the kills did cut installs short
    assert left_after_next == 0
    # Every phase was hit: a kill point reads as its own phase in what it left
    # (a kill that came late, after a scheduling delay, reads as a later one).
    hit = {found for (where, _), found in landed if found == where}
    assert hit == {"download", "extraction", "replacement"}, landed


def test_a_running_install_keeps_its_folder_from_another(scenario):
    # Two installs in two processes: the second must not remove the first's
    # folder while the first still downloads.
    proc = subprocess.Popen([sys.executable, "-c", INSTALLER], env=scenario.env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "ready\n"
    deadline = time.monotonic() + 30
    while not any((t / "bundle.zip").exists() for t in temp_folders(scenario.data)):
        assert time.monotonic() < deadline and proc.poll() is None, proc.stderr.read()
        time.sleep(0.002)
    running = temp_folders(scenario.data)
    assert scenario.install() == "2.0.0"
    out, err = proc.communicate(timeout=60)
    assert out.endswith("installed 2.0.0\n"), err
    assert temp_folders(scenario.data) == []
    assert all(not p.exists() for p in running)
