"""Atomic, owner-only file replacement, and what a killed writer leaves."""

from __future__ import annotations

import fcntl
import os
import random
import signal
import stat
import subprocess
import sys
import time

import pytest

import fennick


def modes(path):
    return stat.S_IMODE(path.stat().st_mode)


@pytest.mark.parametrize("as_text", [False, True])
def test_atomic_write_replaces_the_whole_file_owner_only(tmp_path, as_text):
    target = tmp_path / "new" / "file.bin"
    old_umask = os.umask(0)  # the modes hold whatever the umask says
    try:
        fennick.atomic_write(str(target) if as_text else target, b"first, and longer")
        fennick.atomic_write(target, bytearray(b"second"))
    finally:
        os.umask(old_umask)
    assert target.read_bytes() == b"second"
    assert modes(target) == 0o600 and modes(target.parent) == 0o700
    assert os.listdir(target.parent) == ["file.bin"]


def test_an_existing_folder_keeps_its_mode(tmp_path):
    folder = tmp_path / "shared"
    folder.mkdir(mode=0o755)
    os.chmod(folder, 0o755)
    fennick.atomic_write(folder / "f", b"x")
    assert modes(folder) == 0o755 and modes(folder / "f") == 0o600


@pytest.mark.parametrize("content", ["text", None, 12])
def test_atomic_write_takes_bytes_only(tmp_path, content):
    with pytest.raises(TypeError):
        fennick.atomic_write(tmp_path / "f", content)
    assert os.listdir(tmp_path) == []


def test_a_failed_write_leaves_the_target_and_no_temporary_file(tmp_path):
    target = tmp_path / "target"
    (target / "child").mkdir(parents=True)  # a non-empty folder cannot be replaced
    with pytest.raises(OSError) as info:
        fennick.atomic_write(target, b"new")
    assert info.value.errno and info.value.filename
    assert sorted(os.listdir(tmp_path)) == ["target"] and os.listdir(target) == ["child"]


_FILL_PAST_LIMIT = """
import resource, signal, sys
import fennick
if sys.argv[2] == "killed":
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # the default action ends the process
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
fennick.atomic_write(sys.argv[1], b"n" * 5000)
"""


@pytest.mark.parametrize("how", ["failed", "killed"])
def test_a_write_that_stops_half_way(tmp_path, how):
    """The file size limit stops the write inside the temporary file: a failed
    write removes it, a killed one leaves it; the target is never torn."""
    target = tmp_path / "file.bin"
    fennick.atomic_write(target, b"old")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", _FILL_PAST_LIMIT, str(target), how],
                          env=env, capture_output=True, text=True)
    assert target.read_bytes() == b"old"
    left = sorted(p.name for p in tmp_path.iterdir() if p != target)
    if how == "failed":
        assert proc.returncode == 1 and "OSError: [Errno 27] File too large" in proc.stderr
        assert left == []
    else:
        assert proc.returncode == -signal.SIGXFSZ and len(left) == 1
        temp = tmp_path / left[0]
        # "." + the target's name + "." + a random part, no suffix; owner-only.
        prefix, _, rest = temp.name.rpartition(".")
        assert prefix == ".file.bin" and rest and modes(temp) == 0o600


_WRITER = """
import sys
import fennick
store = fennick.SecretStore(sys.argv[1], sys.argv[2])
i = int(sys.argv[3])
while True:
    i += 1
    store.set("n", i)
    store.set("pad-%d" % (i % 7), "x" * (i % 5000))
    print(i, flush=True)
"""


def test_a_killed_writer_leaves_the_old_or_the_new_file(make_store, service_name, secrets_path):
    """Kills a writing process at random points; every time the store opens
    again and holds the last confirmed value or the one being written."""
    rng = random.Random(2718)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    last = 0
    for _ in range(12):
        proc = subprocess.Popen(
            [sys.executable, "-c", _WRITER, service_name, str(secrets_path), str(last)],
            stdout=subprocess.PIPE, env=env, text=True)
        confirmed = last
        try:
            for _ in range(rng.randint(1, 25)):
                line = proc.stdout.readline()
                assert line, "the writer stopped on its own"
                confirmed = int(line)
            # Let it get into the middle of another write, then kill it.
            for _ in range(rng.randint(0, 20000)):
                pass
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            proc.stdout.close()
        value = make_store().get("n")
        assert confirmed <= value <= confirmed + 1
        last = value
    store = make_store()
    store.set("n", last + 1)  # still writable; the killed writers' temporary files go
    assert store.get("n") == last + 1
    assert sorted(os.listdir(secrets_path.parent)) == ["secrets.bin", "secrets.bin.lock"]


_LIVE_WRITER = """
import os, sys
import fennick
target, stop = sys.argv[1:3]
content = open(target, "rb").read()
print("writing", flush=True)
while not os.path.exists(stop):
    fennick.atomic_write(target, content)
"""


def temporary_files(folder):
    return {p.name for p in folder.iterdir() if p.name.startswith(".secrets.bin.")}


def locked_by_another(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)  # also releases a lock taken here
    return False


def test_the_next_write_removes_only_what_dead_writers_left(make_store, secrets_path):
    """A writer killed in its temporary file leaves it; the store's next write
    removes it, but not the temporary file of a writer that still runs (here
    stopped in the middle of its write), which then completes as usual. A
    writer stopped in the moment between creating its file and locking it may
    lose the file to the cleaner; it notices and writes under another name."""
    store = make_store()
    store.set("pad", "x" * 6_000_000)  # a large file: its writes take a while
    folder = secrets_path.parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    killed = subprocess.run([sys.executable, "-c", _FILL_PAST_LIMIT, str(secrets_path), "killed"],
                            env=env, capture_output=True)
    assert killed.returncode == -signal.SIGXFSZ
    dead = temporary_files(folder)
    assert len(dead) == 1
    store.set("a", 1)
    assert temporary_files(folder) == set()

    stop = folder.parent / "stop"
    live = subprocess.Popen([sys.executable, "-c", _LIVE_WRITER, str(secrets_path), str(stop)],
                            env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert live.stdout.readline() == "writing\n"
        # Stop the live writer at moments of its choosing until it is caught
        # holding its temporary file, and let the store write meanwhile.
        caught = False
        rng = random.Random(14)
        for _ in range(2000):
            live.send_signal(signal.SIGSTOP)
            _, status = os.waitpid(live.pid, os.WUNTRACED)  # returns once it stands still
            assert os.WIFSTOPPED(status)
            temps = temporary_files(folder)
            if temps:
                held = {name for name in temps if locked_by_another(folder / name)}
                store.set("b", 2)
                assert temporary_files(folder) == held
                caught = bool(held)
            live.send_signal(signal.SIGCONT)
            if caught:
                break
            time.sleep(rng.random() * 0.01)  # let it run on to another point
        assert caught, "the live writer was never caught inside a write"
        stop.touch()
        assert live.wait(120) == 0  # every rename found its file
    finally:
        live.kill()
        live.wait()
        live.stdout.close()
    store.set("c", 3)
    assert sorted(os.listdir(folder)) == ["secrets.bin", "secrets.bin.lock"]
    assert store.get("c") == 3 and len(store.get("pad")) == 6_000_000
