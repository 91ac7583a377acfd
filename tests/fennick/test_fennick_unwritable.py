"""A store where the process may not write: a read-only file system, an
immutable folder, an immutable lock file. Reads work wherever the secrets file
can be read; every write fails with the operating system's error and changes
nothing. The file systems are real: a small tmpfs of each test's own, made
read-only by remounting it (the tests run as root, in CI as well)."""

from __future__ import annotations

import errno
import os
import subprocess

import pytest


@pytest.fixture
def small_fs(tmp_path):
    """A small tmpfs mounted for the test alone; unmounted afterwards."""
    mount = tmp_path / "fs"
    mount.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount)], check=True)
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True)


def read_only(mount, path):
    subprocess.run(["mount", "-o", "remount,ro", str(mount)], check=True)


def immutable(mount, path):
    subprocess.run(["chattr", "+i", str(path)], check=True)


def listing(folder):
    return sorted((p.name, p.read_bytes()) for p in folder.iterdir())


WRITES = {
    "set": lambda s: s.set("token", "new"),
    "delete": lambda s: s.delete("token"),
    "clear": lambda s: s.clear(),
}


@pytest.mark.parametrize("refuse, what, lock_file_kept, code", [
    (read_only, "folder", True, errno.EROFS),  # the lock is taken shared on a read-only file
    (read_only, "folder", False, errno.EROFS),  # no lock file, and none can be made
    (immutable, "folder", False, errno.EPERM),
    # The folder can be written but the lock file only read: holding the lock
    # shared, the store must not write.
    (immutable, "lock", True, errno.EPERM),
], ids=["read-only", "read-only-no-lock-file", "immutable-folder", "immutable-lock-file"])
def test_reads_work_and_writes_fail_with_the_os_error(small_fs, make_store, refuse, what,
                                                      lock_file_kept, code):
    secrets = small_fs / "data" / "secrets.bin"
    lock = secrets.with_name("secrets.bin.lock")
    make_store(path=secrets).set("token", "abc")
    if not lock_file_kept:
        lock.unlink()
    refuse(small_fs, secrets.parent if what == "folder" else lock)
    before = listing(secrets.parent)

    store = make_store(path=secrets)  # a new object: the key is looked up again
    assert store.get("token") == "abc"
    for name, write in WRITES.items():
        with pytest.raises(OSError) as info:
            write(store)
        assert (info.value.errno, info.value.filename) == (code, str(lock)), name
    assert store.get("token") == "abc" and listing(secrets.parent) == before


def test_a_store_not_made_yet_on_a_read_only_disk_reads_as_empty(small_fs, make_store, plain):
    """Nothing to read, and no key made: a key made without the store's write
    lock could race the key of a process that writes."""
    secrets = small_fs / "data" / "secrets.bin"
    read_only(small_fs, None)
    store = make_store(path=secrets)
    assert store.get("token") is None and plain.key is None
    with pytest.raises(OSError) as info:
        store.set("token", "abc")
    assert info.value.errno == errno.EROFS
    assert plain.key is None and os.listdir(small_fs) == []
