"""Fault injection: installs killed at random points, in real processes.

Each trial starts an install in a fresh process and kills it at a random
moment of its download, extraction or replacement. After each kill a start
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
from collections import Counter
from pathlib import Path

import pytest

import rostrel
from rostrel_bundles import build_zip, bundle, install_folder, keys, make_updater, manifest  # noqa: F401

ROOT = Path(__file__).resolve().parents[2]
TRIALS = 30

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
        files = {f"lib/blob{i:02}.bin": rng.randbytes(100_000) for i in range(48)}
        files.update({f"app/m{i:04}.py": b"X = %d\n" % i for i in range(600)})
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

    def run(self, kill_after: float | None, *, once_moved: bool = False) -> float:
        """One install process, killed `kill_after` seconds after it is ready
        (or, with `once_moved`, after its new version entered the store);
        returns how long it ran from then on."""
        proc = subprocess.Popen([sys.executable, "-c", INSTALLER], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert proc.stdout.readline() == "ready\n", proc.stderr.read()
        began = time.monotonic()
        if kill_after is None:
            out, err = proc.communicate(timeout=60)
            assert out == "installed 2.0.0\n", err
            return time.monotonic() - began
        if once_moved:
            moved = self.data / "updates" / "2.0.0"
            while not moved.exists() and proc.poll() is None:
                time.sleep(0.0005)
        try:
            proc.wait(timeout=kill_after)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=60)
        return time.monotonic() - began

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
    duration = scenario.run(None)  # an install that runs to its end, for the kill times
    scenario.reset()
    rng = random.Random(0x5EED)
    phases, left_after_kill, left_after_next = Counter(), 0, 0
    for trial in range(TRIALS):
        # Most kills at any moment; every third one in the replacement, which
        # is short: after the new folder entered the store, while trimming.
        if trial % 3 == 2:
            scenario.run(rng.uniform(0.0, 0.03), once_moved=True)
        else:
            scenario.run(rng.uniform(0.0, duration))
        phases[phase(data)] += 1
        left_after_kill += tree_bytes(temp_folders(data))

        # A start finds a whole, verified version: the old or the new one.
        active = scenario.start()
        assert active in {"1.5.0", "2.0.0"}, f"trial {trial}: {active}"
        checker = make_updater(data, scenario.keys)
        for v in versions(data):
            assert checker._verified(data / "updates" / v), f"trial {trial}: half version {v}"

        # The next install clears out what the killed one left.
        assert scenario.install() == "2.0.0"
        left_after_next += tree_bytes(temp_folders(data))
        assert temp_folders(data) == [], f"trial {trial}"
        assert {"1.5.0", "2.0.0"} <= set(versions(data))
        scenario.reset()
    print(f"\nkills by phase: {dict(phases)}; bytes left after the kills: {left_after_kill}, "
          f"after the next installs: {left_after_next}")
    assert left_after_next == 0
    assert phases["download"] and phases["extraction"] and phases["replacement"], phases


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
