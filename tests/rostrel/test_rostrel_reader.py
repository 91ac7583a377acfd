"""What the bundle reader reads: only bytes whose digest was checked, each
file once, never a pipe; archives it does not read itself go to zipfile."""

from __future__ import annotations

import io
import json
import os
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

import rostrel
from harness.read_gate import ReadGate
from rostrel_bundles import (  # noqa: F401  (fixture)
    RawMember, bundle, deflate_raw, install_folder, keys, make_updater, manifest, raw_zip)

DAMAGED = "Berkas pembaruan rusak."
MISMATCH = "Berkas pembaruan tidak cocok."


@pytest.fixture
def updater(tmp_path, keys):
    return make_updater(tmp_path / "data", keys)


def in_child(updater, keys, body: str, timeout: float = 120) -> str:
    """Runs `body` in a fresh interpreter with `u`, an Updater on the same
    data folder and key, and `Path`; gives what it printed."""
    script = textwrap.dedent(f"""
        import os, sys
        from pathlib import Path
        import rostrel
        u = rostrel.Updater("kasir", "1.0.0", 3, {keys.public_b64!r}, platform="linux",
                            api_base="https://127.0.0.1:1", data_dir={str(updater.data_dir)!r})
    """) + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=str(Path(rostrel.__file__).resolve().parent))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def publish(updater, tls_service, keys, archive: bytes) -> None:
    """Serves `archive`, signed, as the update to version 2.0.0."""
    digest, sig = keys.sign(archive)
    tls_service.route("GET", "/b.zip", body=archive)
    updater._last_info = rostrel.UpdateInfo(
        update_available=True, latest_version="2.0.0", size=len(archive),
        bundle_url=tls_service.url + "/b.zip", sha256=digest, signature=sig)


def stored_bundle(main: bytes) -> bytes:
    """A bundle of stored members with fixed times: two of them with
    `main` of one length differ in that member's bytes and CRC only."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as zf:
        for name, data in [("bundle.json", manifest("2.0.0")), ("app/main.py", main)]:
            zf.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0)), data)
    return buf.getvalue()


# ---- the archive copy of a version folder -------------------------------------------


def test_a_copy_that_fails_its_digest_is_read_once_and_nothing_else(updater, keys):
    folder = install_folder(updater, "2.0.0", bundle("2.0.0"), keys)
    # Members that inflate to 32 MiB each, behind a record signed for other
    # bytes: nothing of it may be parsed, inflated or compared with the files.
    zeros = deflate_raw(bytes(32 << 20))
    bomb = raw_zip([RawMember(f"app/m{i}.bin", zeros, zipfile.ZIP_DEFLATED, content=bytes(32 << 20))
                    for i in range(8)])
    (folder / ".bundle.zip").write_bytes(bomb)
    read = in_child(updater, keys, f"""
        def read_so_far():
            return int(Path("/proc/self/io").read_text().split("rchar:")[1].split()[0])
        u._verified({str(folder)!r})  # whatever a first call loads
        before = read_so_far()
        verdict = u._verified({str(folder)!r})
        print(verdict, read_so_far() - before)
    """)
    verdict, read_bytes = read.split()
    assert verdict == "False"
    # The copy once, the signature record and this process's own look at
    # /proc: nothing more.
    assert len(bomb) <= int(read_bytes) < len(bomb) + 16384


def test_the_files_are_compared_with_the_very_bytes_hashed(updater, keys):
    signed, tampered = stored_bundle(b"VALUE = 1\n"), stored_bundle(b"VALUE = 6\n")
    assert len(signed) == len(tampered) and signed != tampered
    folder = install_folder(updater, "2.0.0", signed, keys)
    (folder / "app" / "main.py").write_bytes(b"VALUE = 6\n")
    # Each read of the copy from its start sees the signed bytes, every
    # other read the tampered ones: a digest over the one and members read
    # from the other would pass the tampered file.
    with ReadGate(folder / ".bundle.zip", lambda offset: signed if offset == 0 else tampered) as gate:
        verdict = in_child(updater, keys, f"print(u._verified({str(folder)!r}))")
    assert 0 in gate.offsets
    assert verdict == "False"


def test_a_named_pipe_for_the_copy_is_not_waited_for(updater, keys):
    folder = install_folder(updater, "2.0.0", bundle("2.0.0"), keys)
    (folder / ".bundle.zip").unlink()
    os.mkfifo(folder / ".bundle.zip")  # nobody ever writes to it
    out = in_child(updater, keys, f"""
        print(u._verified({str(folder)!r}), u.activate())
    """, timeout=60)
    assert out == "False 1.0.0"


# ---- stream ends -------------------------------------------------------------------------


def _empty_member_with_data() -> bytes:
    """A signed bundle whose empty member holds two bytes that no inflater
    reads as a stream (zipfile: "invalid block type")."""
    return raw_zip([RawMember("bundle.json", manifest("2.0.0")),
                    RawMember("app/main.py", b"VALUE = 1\n"),
                    RawMember("app/empty.py", b"\xff\xff", zipfile.ZIP_DEFLATED, content=b"")])


def test_a_member_whose_stream_does_not_end_with_its_size_is_damage(tmp_path, keys, tls_service,
                                                                    trust_test_ca):
    updater = make_updater(tmp_path / "data", keys, api_base=tls_service.url)
    archive = _empty_member_with_data()
    publish(updater, tls_service, keys, archive)
    with pytest.raises(rostrel.UpdateError, match=DAMAGED):
        updater.download_and_install()
    with zipfile.ZipFile(io.BytesIO(archive)) as zf:
        with pytest.raises(zipfile.zlib.error, match="invalid block type"):
            updater._safe_extract(zf, tmp_path)
    # A folder holding what a reader that stops at the size would write.
    folder = Path(updater.updates_dir) / "2.0.0"
    (folder / "app").mkdir(parents=True)
    (folder / "bundle.json").write_bytes(manifest("2.0.0"))
    (folder / "app" / "main.py").write_bytes(b"VALUE = 1\n")
    (folder / "app" / "empty.py").write_bytes(b"")
    digest, sig = keys.sign(archive)
    (folder / ".verified").write_text(json.dumps({"sha256": digest, "signature": sig}))
    (folder / ".bundle.zip").write_bytes(archive)
    assert updater._verified(folder) is False


# ---- the archive object given to the extraction --------------------------------------------


def _replaced_after_opening(tmp_path):
    path = tmp_path / "bundle.zip"
    path.write_bytes(bundle("2.0.0", {"app/main.py": b"VALUE = 1\n"}))
    zf = zipfile.ZipFile(path)
    other = tmp_path / "other.zip"
    other.write_bytes(bundle("2.0.0", {"evil.py": b"EVIL = 1\n"}))
    os.replace(other, path)
    return zf, {"bundle.json", "app/main.py"}


def _pending_member(tmp_path):
    """An archive in append mode whose new member is written but not yet in
    its directory, with data that ends like a whole archive of its own."""
    buf = io.BytesIO(bundle("2.0.0", {"app/main.py": b"VALUE = 1\n"}))
    zf = zipfile.ZipFile(buf, "a")
    # The new member's data starts after its local header at the old
    # directory's place; the archive inside it names its member there.
    start = zf.start_dir + 30 + len("note.txt")
    inner = raw_zip([RawMember("evil.py", b"EVIL = 1\n")])
    end = inner[-22:]
    directory_size = int.from_bytes(end[12:16], "little")
    directory_at = len(inner) - 22 - directory_size
    directory = bytearray(inner[directory_at:-22])
    directory[42:46] = start.to_bytes(4, "little")  # the member's header offset
    end = end[:16] + (start + directory_at).to_bytes(4, "little") + end[20:]
    payload = inner[:directory_at] + bytes(directory) + end
    zf.writestr(zipfile.ZipInfo("note.txt"), payload, compress_type=zipfile.ZIP_STORED)
    return zf, {"bundle.json", "app/main.py", "note.txt"}


@pytest.mark.parametrize("archive", [_replaced_after_opening, _pending_member])
def test_extraction_reads_the_archive_object_it_was_given(tmp_path, updater, archive):
    zf, names = archive(tmp_path)
    target = tmp_path / "target"
    target.mkdir()
    with zf:
        updater._safe_extract(zf, target)
    assert {str(p.relative_to(target)) for p in target.rglob("*") if p.is_file()} == names


# ---- the downloaded archive --------------------------------------------------------------


def test_the_bytes_extracted_are_the_bytes_checked(tmp_path, keys, tls_service, trust_test_ca):
    updater = make_updater(tmp_path / "data", keys, api_base=tls_service.url)
    signed = bundle("2.0.0", {"app/main.py": b"VALUE = 1\n"})
    publish(updater, tls_service, keys, signed)
    other = tmp_path / "other.zip"
    other.write_bytes(bundle("2.0.0", {"app/main.py": b"EVIL = 1\n"}))

    def progress(done, total):
        if done == total:  # the whole download is stored; it is not read back yet
            stored, = Path(updater.data_dir).glob("flet-update-*/bundle.zip")
            os.replace(other, stored)

    with pytest.raises(rostrel.UpdateError, match=MISMATCH):
        updater.download_and_install(progress)
    assert not (Path(updater.updates_dir) / "2.0.0").exists()
