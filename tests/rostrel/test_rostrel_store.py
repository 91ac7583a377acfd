"""Bundle store: safe extraction, re-verification, activation, boot health, trimming."""

from __future__ import annotations

import errno
import io
import json
import os
import sys
import zipfile
from pathlib import Path

import pytest

import rostrel
from harness.pipes import fifo, finishes
from rostrel_bundles import (  # noqa: F401  (fixture)
    RUNTIME, SLUG, build_zip, bundle, install_folder, keys, make_updater, manifest, new_keys)

UNSAFE = "Berkas pembaruan tidak aman."


@pytest.fixture
def updater(tmp_path, keys):
    return make_updater(tmp_path / "data", keys)


@pytest.fixture
def sys_path(monkeypatch):
    """Activation changes the module search path; restore it afterwards."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    return sys.path


def _symlink_info(name: str) -> zipfile.ZipInfo:
    info = zipfile.ZipInfo(name)
    info.external_attr = (0o120777 << 16)
    return info


# ---- safe extraction ----------------------------------------------------------


@pytest.mark.parametrize("member", [
    ("/etc/x", b"x"), ("a/../b", b"x"), ("a\\b", b"x"), ("", b"x"), ("./", None),
    (".verified", b"x"), (".bad/x", b"x"), (".bundle.zip", b"x"), ("./.booting", b"x"),
    (_symlink_info("link"), b"/etc/passwd"),
], ids=lambda m: repr(m[0]))
def test_extraction_rejects_unsafe_members(tmp_path, updater, member):
    target = tmp_path / "t"
    target.mkdir()
    archive = build_zip([("first.txt", b"ok"), member])
    with zipfile.ZipFile(io.BytesIO(archive)) as zf:
        with pytest.raises(rostrel.UpdateError) as info:
            updater._safe_extract(zf, target)
    assert str(info.value) == UNSAFE
    # Members before the refused one stay; nothing escapes the target.
    assert (target / "first.txt").read_bytes() == b"ok"
    assert sorted(os.listdir(tmp_path)) == ["t"]


@pytest.mark.filterwarnings("ignore:Duplicate name")
def test_extraction_writes_content_in_normal_form(tmp_path, updater):
    target = tmp_path / "t"
    target.mkdir()
    data = bytes(range(256)) * 1000 + b"\r\n"
    archive = build_zip([("./a", b"A"), ("a2/.verified", b"deep marker"), ("x//y/", None),
                         ("bin/blob", data), ("bin/blob", b"later wins")])
    with zipfile.ZipFile(io.BytesIO(archive)) as zf:
        updater._safe_extract(zf, target)
    assert (target / "a").read_bytes() == b"A"
    assert (target / "a2" / ".verified").read_bytes() == b"deep marker"
    assert (target / "x" / "y").is_dir()
    assert (target / "bin" / "blob").read_bytes() == b"later wins"


def test_extraction_of_a_file_named_dot_fails_with_an_os_error(tmp_path, updater):
    target = tmp_path / "t"
    target.mkdir()
    with zipfile.ZipFile(io.BytesIO(build_zip([(".", b"x")]))) as zf:
        with pytest.raises(OSError):
            updater._safe_extract(zf, target)


# ---- re-verification --------------------------------------------------------------


def _record(folder: Path) -> dict:
    return json.loads((folder / ".verified").read_text())


def _change_byte(f: Path):
    f.write_bytes(b"X" + f.read_bytes()[1:])


def _upper_digest(f: Path):
    rec = _record(f)
    rec["sha256"] = rec["sha256"].upper()
    (f / ".verified").write_text(json.dumps(rec))


def _long_signature(n):
    def change(f: Path):
        rec = _record(f)
        rec["signature"] = rec["signature"] + "A" * (n - len(rec["signature"]))
        (f / ".verified").write_text(json.dumps(rec))
    return change


def _other_key(f: Path):
    other = new_keys()
    _, sig = other.sign((f / ".bundle.zip").read_bytes())
    rec = _record(f)
    rec["signature"] = sig
    (f / ".verified").write_text(json.dumps(rec))


BREAKS = {
    "one changed byte": lambda f: _change_byte(f / "app" / "main.py"),
    "an extra file": lambda f: (f / "lib" / "extra.py").write_text("x"),
    "an extra top-level file": lambda f: (f / "notes.txt").write_text("x"),
    "a missing file": lambda f: (f / "lib" / "data.bin").unlink(),
    "a symlink to a correct file": lambda f: os.symlink(f / "app" / "main.py", f / "lib" / "alias.py"),
    "an upper-case digest": _upper_digest,
    "a 201-character signature": _long_signature(201),
    "another key's signature": _other_key,
    "a record that is a list": lambda f: (f / ".verified").write_text("[1, 2]"),
    "a record without signature": lambda f: (f / ".verified").write_text(json.dumps({"sha256": _record(f)["sha256"]})),
    "a record that is not UTF-8": lambda f: (f / ".verified").write_bytes(b"\xff\xfe"),
    "a changed archive copy": lambda f: _change_byte(f / ".bundle.zip"),
    "a missing archive copy": lambda f: (f / ".bundle.zip").unlink(),
    "a manifest of another app": lambda f: (f / "bundle.json").write_bytes(manifest(f.name, app="other")),
}


@pytest.mark.parametrize("name", list(BREAKS))
def test_reverification_fails(updater, keys, name):
    folder = install_folder(updater, "2.0.0", bundle("2.0.0"), keys)
    assert updater._verified(folder) is True
    BREAKS[name](folder)
    assert updater._verified(folder) is False


def test_reverification_passes_over_caches_markers_and_empty_folders(updater, keys):
    archive = build_zip([("bundle.json", manifest("2.0.0")), ("lib/.verified", b"bundle file"),
                         ("empty/", None)])
    folder = install_folder(updater, "2.0.0", archive, keys)
    (folder / "lib" / "__pycache__").mkdir()
    (folder / "lib" / "__pycache__" / "x.pyc").write_bytes(b"cache")
    (folder / ".bad").mkdir()
    (folder / ".bad" / "anything").write_text("x")
    (folder / "another-empty").mkdir()
    assert updater._verified(folder) is True
    (folder / "lib" / ".verified").write_bytes(b"changed")
    assert updater._verified(folder) is False


def test_signature_of_200_characters_still_reaches_the_check(updater, keys):
    # 200 characters are accepted for the check (which then fails on the
    # signature itself); the record stays readable to the end.
    folder = install_folder(updater, "2.0.0", bundle("2.0.0"), keys)
    _long_signature(200)(folder)
    assert updater._verified(folder) is False


@pytest.mark.parametrize("runtime, version, ok", [
    (3, "2.0.0", True), (3.0, "2.0.0", True), ("3", "2.0.0", False), (True, "2.0.0", False),
    (4, "2.0.0", False), (3, "v2.0.0", False), (None, "2.0.0", False),
])
def test_manifest_matches_by_json_value(updater, keys, runtime, version, ok):
    folder = install_folder(updater, "2.0.0", bundle(version, runtime=runtime), keys)
    assert updater._verified(folder) is ok


def test_archive_members_in_pycache_never_verify(updater, keys):
    archive = build_zip([("bundle.json", manifest("2.0.0")), ("app/__pycache__/m.pyc", b"c")])
    folder = install_folder(updater, "2.0.0", archive, keys)
    assert updater._verified(folder) is False


FILES = {"app/main.py": b"VALUE = 1\n", "lib/data.bin": bytes(range(256)) * 40, "caf\u00e9.txt": b"\xe9"}


def _zip(compression=zipfile.ZIP_DEFLATED, comment=b"", **info_options) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as zf:
        zf.comment = comment
        zf.writestr("bundle.json", manifest("2.0.0"))
        for name, data in FILES.items():
            info = zipfile.ZipInfo(name)
            info.compress_type = compression
            for key, value in info_options.items():
                setattr(info, key, value)
            zf.writestr(info, data)
    return buf.getvalue()


# The forms the native reader takes itself, and those it leaves to zipfile.
FORMS = {
    "deflated": lambda: _zip(),
    "stored": lambda: _zip(zipfile.ZIP_STORED),
    "extra fields": lambda: _zip(extra=b"UT\x05\x00\x01\x00\x00\x00\x00"),
    "an archive comment": lambda: _zip(comment=b"signed bundle"),
    "data before the archive": lambda: b"#!/bin/sh\n" + _zip(),
    "bzip2 members": lambda: _zip(zipfile.ZIP_BZIP2),
}


@pytest.mark.parametrize("form", list(FORMS))
def test_archives_of_every_form_extract_and_reverify(updater, keys, form):
    folder = install_folder(updater, "2.0.0", FORMS[form](), keys)
    assert {n: (folder / n).read_bytes() for n in FILES} == FILES
    assert updater._verified(folder) is True
    _change_byte(folder / "lib" / "data.bin")
    assert updater._verified(folder) is False


def _flip_at(f: Path, offset: int):
    data = bytearray(f.read_bytes())
    data[offset] ^= 1
    f.write_bytes(bytes(data))


def _resign(keys):
    def resign(folder: Path):
        digest, sig = keys.sign((folder / ".bundle.zip").read_bytes())
        (folder / ".verified").write_text(json.dumps({"sha256": digest, "signature": sig}))
    return resign


BIG = 12 * 1024 * 1024
# Large members are checked on threads of their own (the member, its file and
# the archive digest apart): each damage is still seen.
LARGE_BREAKS = {
    "the last byte of the second large file": lambda f, keys: _flip_at(f / "big" / "two.bin", -1),
    "the middle of the first large file": lambda f, keys: _flip_at(f / "big" / "one.bin", BIG // 2),
    "a large file cut short": lambda f, keys: (f / "big" / "two.bin").write_bytes(
        (f / "big" / "two.bin").read_bytes()[:-1]),
    # The first member's time in its local header: the members still agree
    # with the files, only the copy's digest differs.
    "a byte of the copy that no member reads": lambda f, keys: _flip_at(f / ".bundle.zip", 10),
    "a large member's data, the copy signed again": lambda f, keys: (
        _flip_at(f / ".bundle.zip", BIG + 4096), _resign(keys)(f)),
}


@pytest.mark.parametrize("name", list(LARGE_BREAKS))
def test_large_members_reverify_and_damage_is_seen(updater, keys, name):
    big_one, big_two = os.urandom(BIG), os.urandom(BIG)
    archive = _large_zip([("bundle.json", manifest("2.0.0")), ("big/one.bin", big_one),
                          ("app/main.py", b"VALUE = 1\n"), ("big/two.bin", big_two)])
    folder = install_folder(updater, "2.0.0", archive, keys)
    assert updater._verified(folder) is True
    LARGE_BREAKS[name](folder, keys)
    assert updater._verified(folder) is False


def _large_zip(members) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as zf:
        for name, data in members:
            zf.writestr(name, data)
    return buf.getvalue()


@pytest.mark.parametrize("form", ["stored", "an archive comment"])
def test_a_damaged_member_is_reported_by_the_zip_reader(tmp_path, updater, form):
    archive = bytearray(FORMS[form]())
    offset = zipfile.ZipFile(io.BytesIO(archive)).getinfo("lib/data.bin").header_offset
    archive[offset + 30 + len("lib/data.bin") + 5] ^= 0xFF  # one byte of the member's data
    folder = tmp_path / "t"
    folder.mkdir()
    with zipfile.ZipFile(io.BytesIO(bytes(archive))) as zf:
        with pytest.raises(zipfile.BadZipFile, match="Bad CRC-32 for file 'lib/data.bin'"):
            updater._safe_extract(zf, folder)
    with pytest.raises(zipfile.BadZipFile, match="Bad CRC-32 for file 'lib/data.bin'"):
        rostrel.Updater._intact(folder, bytes(archive))


# ---- activation and boot health ------------------------------------------------------------


def test_activate_on_a_missing_store_creates_it(updater, sys_path):
    before = list(sys_path)
    assert updater.activate() == "1.0.0"
    assert updater.active_version == "1.0.0"
    assert Path(updater.updates_dir).is_dir()
    assert sys_path == before


def test_a_module_cache_that_cannot_be_removed_keeps_the_folder_inactive(tmp_path, keys, sys_path):
    import subprocess

    u = make_updater(tmp_path / "data", keys)
    folder = install_folder(u, "2.0.0", bundle("2.0.0"), keys)
    cache = folder / "app" / "__pycache__"
    cache.mkdir()
    (cache / "main.cpython-312.pyc").write_bytes(b"planted, never verified")
    if subprocess.run(["chattr", "+i", str(cache)], capture_output=True).returncode != 0:
        pytest.skip("cannot make a folder undeletable here")
    try:
        before = list(sys_path)
        assert u.activate() == "1.0.0"
        assert u.active_version == "1.0.0" and sys_path == before
        assert not (folder / ".booting").exists() and not (folder / ".bad").exists()
    finally:
        subprocess.run(["chattr", "-i", str(cache)], check=True)
    assert u.activate() == "2.0.0"  # once the cache can go, the folder starts again


def test_boot_health_across_three_starts(tmp_path, keys, sys_path):
    data = tmp_path / "data"
    first = make_updater(data, keys)
    install_folder(first, "1.5.0", bundle("1.5.0"), keys)
    folder = install_folder(first, "2.0.0", bundle("2.0.0"), keys)
    (folder / "app" / "__pycache__").mkdir()
    (folder / "app" / "__pycache__" / "main.pyc").write_bytes(b"stale")

    # Start 1: the newest verified folder is chosen and marked booting.
    assert first.activate() == "2.0.0"
    assert first.active_version == "2.0.0"
    assert sys_path[0] == str(folder.resolve())
    assert (folder / ".booting").read_text() == "booting\n"
    assert not (folder / "app" / "__pycache__").exists()
    # ... and it never reaches mark_healthy.

    # Start 2: the leftover marker turns the folder bad; the next one starts.
    second = make_updater(data, keys)
    assert second.activate() == "1.5.0"
    assert (folder / ".bad").read_text() == "startup failed\n"
    assert not (folder / ".booting").exists()
    second.mark_healthy()
    assert not (data / "updates" / "1.5.0" / ".booting").exists()

    # Start 3: the bad folder stays passed over; the healthy one starts again.
    third = make_updater(data, keys)
    assert third.activate() == "1.5.0"
    assert (folder / ".bad").exists()
    assert second._verified(folder) is True


def test_only_candidate_bad_falls_back_to_the_shipped_version(updater, keys, sys_path):
    folder = install_folder(updater, "2.0.0", bundle("2.0.0"), keys)
    (folder / ".booting").write_text("booting\n")
    before = list(sys_path)
    assert updater.activate() == "1.0.0"
    assert updater.active_version == "1.0.0"
    assert (folder / ".bad").exists() and sys_path == before


def test_every_newer_folder_is_examined_before_the_choice(updater, keys, sys_path):
    # A leftover booting marker turns its folder bad even when a higher
    # version is chosen in the same run.
    chosen = install_folder(updater, "2.0.0", bundle("2.0.0"), keys)
    lower = install_folder(updater, "1.5.0", bundle("1.5.0"), keys)
    (lower / ".booting").write_text("booting\n")
    assert updater.activate() == "2.0.0"
    assert (lower / ".bad").exists() and not (lower / ".booting").exists()
    assert (chosen / ".booting").exists() and not (chosen / ".bad").exists()


def test_booting_in_unverified_folder_is_left_for_mark_healthy(updater, keys, sys_path):
    folder = install_folder(updater, "2.0.0", bundle("2.0.0"), keys)
    (folder / "extra.py").write_text("x")
    (folder / ".booting").write_text("booting\n")
    other = install_folder(updater, "1.5.0", bundle("1.5.0"), keys)
    (other / ".booting").write_text("booting\n")
    (other / "extra.py").write_text("x")
    assert updater.activate() == "1.0.0"
    assert not (folder / ".bad").exists() and (folder / ".booting").exists()
    updater.mark_healthy()
    assert not (folder / ".booting").exists() and not (other / ".booting").exists()


def _folder_at(path: Path) -> None:
    (path / "inside").mkdir(parents=True)
    (path / "inside" / "x").write_text("x")


def _file_at(path: Path) -> None:
    path.write_text("left over\n")


def _link_at(target: Path):
    def make(path: Path) -> None:
        path.symlink_to(target)
    return make


@pytest.mark.parametrize("booting, bad", [
    (_folder_at, None),
    (_file_at, _folder_at),
    (_file_at, "link"),
    ("link", None),
    (fifo, None),
    (_file_at, fifo),
], ids=["booting-folder", "bad-folder", "bad-link", "booting-link", "booting-pipe", "bad-pipe"])
def test_markers_that_are_not_files_count_as_present_and_are_replaced(
        tmp_path, updater, keys, sys_path, booting, bad):
    folder = install_folder(updater, "2.0.0", bundle("2.0.0"), keys)
    outside = tmp_path / "outside.txt"
    outside.write_text("not the engine's\n")
    for name, make in ((".booting", booting), (".bad", bad)):
        if make is not None:
            (_link_at(outside) if make == "link" else make)(folder / name)
    for _ in range(3):  # the failed start is found, and every later start passes it over
        assert updater.activate() == "1.0.0"
    assert not os.path.lexists(folder / ".booting")
    assert not (folder / ".bad").is_symlink() and (folder / ".bad").read_text() == "startup failed\n"
    assert outside.read_text() == "not the engine's\n"


@pytest.mark.parametrize("name", [".verified", "bundle.json"])
def test_a_named_pipe_in_a_version_folder_fails_its_verification_at_once(updater, keys, sys_path,
                                                                        name):
    folder = install_folder(updater, "2.0.0", bundle("2.0.0"), keys)
    pipe = fifo(folder / name)
    assert finishes(lambda: updater._verified(folder), pipe) is False
    assert finishes(updater.activate, pipe) == "1.0.0"
    assert not os.path.lexists(folder / ".booting")


@pytest.mark.parametrize("make", [fifo, _folder_at], ids=["pipe", "folder"])
def test_a_boot_lock_that_is_no_file_refuses_the_start_at_once(updater, keys, sys_path, make):
    install_folder(updater, "2.0.0", bundle("2.0.0"), keys)
    lock = Path(updater.updates_dir) / ".locks" / "2.0.0.boot.lock"
    lock.parent.mkdir()
    make(lock)
    before = list(sys.path)
    with pytest.raises(OSError) as info:
        finishes(updater.activate, lock)
    assert (info.value.errno, info.value.filename) == (
        errno.EINVAL if make is fifo else errno.EISDIR, str(lock))
    assert updater.active_version == "1.0.0" and sys.path == before


def test_mark_healthy_removes_markers_of_any_kind(tmp_path, updater, keys, sys_path):
    running = install_folder(updater, "2.0.0", bundle("2.0.0"), keys)
    older = install_folder(updater, "1.5.0", bundle("1.5.0"), keys)
    assert updater.activate() == "2.0.0"
    _folder_at(older / ".booting")
    outside = tmp_path / "outside"
    _folder_at(outside)
    other = install_folder(updater, "0.5.0", bundle("0.5.0"), keys)
    (other / ".booting").symlink_to(outside)
    updater.mark_healthy()
    assert [f for f in (running, older, other) if os.path.lexists(f / ".booting")] == []
    assert (outside / "inside" / "x").exists()
    assert make_updater(updater.data_dir, keys).activate() == "2.0.0"


def test_activation_ranks_installed_versions_without_padding(updater, keys, sys_path):
    install_folder(updater, "1.3", bundle("1.3"), keys)
    install_folder(updater, "1.3.0", bundle("1.3.0"), keys)
    assert updater.activate() == "1.3.0"


@pytest.mark.parametrize("name", ["1.0.0", "0.9", "1.0", "latest"])
def test_not_newer_or_unparsable_folders_are_never_activated(updater, keys, sys_path, name):
    install_folder(updater, name, bundle(name), keys)
    assert updater.activate() == "1.0.0"


def test_mark_healthy_without_store_does_nothing(updater):
    updater.mark_healthy()
    assert not Path(updater.data_dir).exists()


# ---- trimming ------------------------------------------------------------------------


def test_trimming_keeps_two_highest_and_leaves_other_entries(updater):
    store = Path(updater.updates_dir)
    for name in ["1.0", "1.1", "1.2", "latest"]:
        (store / name).mkdir(parents=True)
    (store / "notes.txt").write_text("x")
    updater._trim_versions()
    assert sorted(os.listdir(store)) == ["1.1", "1.2", "latest", "notes.txt"]


def test_trimming_spares_the_running_version(updater):
    store = Path(updater.updates_dir)
    for name in ["1.0", "1.1", "1.2", "0.9"]:
        (store / name).mkdir(parents=True)
        (store / name / "f").write_text("x")
    updater.active_version = "1.0"
    updater._trim_versions()
    assert sorted(os.listdir(store)) == ["1.0", "1.1", "1.2"]
