"""Several processes on one store: the lock file beside the secrets file
serialises their operations, so a new store gets exactly one key and no
process loses another one's writes; a process that keeps the lock (stopped)
holds the others up for a few seconds only."""

from __future__ import annotations

import errno
import json
import os
import signal
import subprocess
import sys
import threading
import uuid

import pytest
from cryptography.fernet import Fernet

import fennick

# Each child opens the store, says "ready", waits for the go line on its
# standard input and runs its operations. A delay
# makes the child's credential store answer a key's storing that much later,
# as a busy Secret Service may, which widens the moment in which another
# process could look the key up and find none.
_CHILD = r"""
import sys, time
import fennick
service, path, tag, count, delay = sys.argv[1:6]
if float(delay):
    real = fennick.os_vault()

    class Slow:
        def get_password(self, service, user):
            return real.get_password(service, user)

        def set_password(self, service, user, secret):
            time.sleep(float(delay))
            real.set_password(service, user, secret)

    fennick.os_vault = Slow
store = fennick.SecretStore(service, path)
print("ready", flush=True)
sys.stdin.readline()
for i in range(int(count)):
    store.set(f"{tag}-{i}", i)
"""


def run_together(service, path, children):
    """Starts one process per (tag, count, delay), lets them go at the same
    moment and waits until each has ended well."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    procs = [subprocess.Popen([sys.executable, "-c", _CHILD, service, str(path), tag, str(count),
                               str(delay)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env, text=True)
             for tag, count, delay in children]
    try:
        for proc in procs:
            assert proc.stdout.readline() == "ready\n", proc.stderr.read()
        for proc in procs:
            proc.stdin.write("go\n")
            proc.stdin.flush()
        results = [proc.communicate(timeout=120) for proc in procs]
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
    for proc, (_, err) in zip(procs, results):
        assert proc.returncode == 0, err


def stored(vault, service, path):
    """The mapping in the file, read with the one key the credential store
    holds: a process that had used another key would have lost its entries
    or made the file unreadable."""
    key = vault.get_password(service, fennick.KEY_ACCOUNT)
    return json.loads(Fernet(key.encode()).decrypt(path.read_bytes()))


@pytest.fixture
def fresh_service(vault):
    """Makes fresh service names and removes their entries afterwards."""
    made = []

    def make():
        made.append(f"fennick-test-{uuid.uuid4().hex}")
        return made[-1]

    yield make
    for name in made:
        try:
            vault.delete_password(name, fennick.KEY_ACCOUNT)
        except Exception:  # noqa: BLE001 - the entry may never have been made
            pass


@pytest.mark.parametrize("delays, trials", [
    ((0, 0), 8),  # two first starts at the same moment
    # The first key lookup of both before either key is stored: the second
    # store call would replace the first process's key under its file.
    ((0.2, 0.5), 2),
], ids=["together", "slow-store"])
def test_two_first_starts_agree_on_one_key_and_lose_nothing(vault, fresh_service, tmp_path,
                                                            delays, trials):
    for trial in range(trials):
        service = fresh_service()
        path = tmp_path / str(trial) / "data" / "secrets.bin"
        run_together(service, path, [("a", 1, delays[0]), ("b", 1, delays[1])])
        assert stored(vault, service, path) == {"a-0": 0, "b-0": 0}


def test_concurrent_writers_keep_every_name(vault, fresh_service, tmp_path):
    service = fresh_service()
    path = tmp_path / "data" / "secrets.bin"
    fennick.SecretStore(service, path).set("before", True)
    run_together(service, path, [("a", 100, 0), ("b", 100, 0), ("c", 100, 0)])
    expected = {"before": True} | {f"{t}-{i}": i for t in "abc" for i in range(100)}
    assert stored(vault, service, path) == expected


# Stops itself inside an operation, the store lock held: its legacy reader
# runs under the lock.
_STOPPED_HOLDER = r"""
import os, signal, sys
import fennick
service, path, legacy = sys.argv[1:4]

def reader(path):
    print("holding", flush=True)
    os.kill(os.getpid(), signal.SIGSTOP)
    return {}

fennick.SecretStore(service, path, [legacy], reader).get("a")
"""


def in_thread(work, timeout=60):
    """What `work()` returns or raises, run on a thread that may wait no longer than `timeout`."""
    outcome = []

    def run():
        try:
            outcome.append(work())
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            outcome.append(e)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), "still waiting for the store lock"
    return outcome[0]


def test_a_stopped_holder_holds_the_others_up_for_a_few_seconds_only(make_store, service_name,
                                                                    secrets_path, tmp_path):
    make_store().set("a", 1)
    before = secrets_path.read_bytes()
    legacy = tmp_path / "old.json"
    legacy.write_text("{}")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    holder = subprocess.Popen([sys.executable, "-c", _STOPPED_HOLDER, service_name,
                               str(secrets_path), str(legacy)],
                              stdout=subprocess.PIPE, env=env, text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        _, status = os.waitpid(holder.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status)
        for operation in (lambda: make_store().get("a"), lambda: make_store().set("a", 2)):
            error = in_thread(operation)
            assert isinstance(error, OSError), error
            assert error.errno == errno.ETIMEDOUT
            assert error.filename == str(secrets_path.with_name("secrets.bin.lock"))
        assert secrets_path.read_bytes() == before  # nothing written without the lock
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait()
        holder.stdout.close()
    # The holder is gone, and the lock with it.
    store = make_store()
    store.set("a", 3)
    assert store.get("a") == 3
