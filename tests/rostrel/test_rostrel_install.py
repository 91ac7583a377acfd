"""Download and install from the real local HTTPS service."""

from __future__ import annotations

import json
import os
import stat
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import rostrel
from harness.pipes import fifo, finishes
from harness.service import Response
from rostrel_bundles import build_zip, bundle, install_folder, keys, make_updater, manifest  # noqa: F401

NOT_READY = "Pembaruan belum tersedia. Coba lagi nanti."
NETWORK = "Pembaruan tidak dapat diunduh. Periksa koneksi internet."
STORE_UNUSABLE = "Folder pembaruan tidak dapat dipakai; pembaruan tidak dipasang."


@pytest.fixture
def updater(tmp_path, keys, tls_service, trust_test_ca):
    return make_updater(tmp_path / "data", keys, api_base=tls_service.url)


def publish(updater, tls_service, keys, archive: bytes, version="2.0.0", *, path="/b.zip", **changes):
    digest, sig = keys.sign(archive)
    tls_service.route("GET", path, body=archive)
    fields = dict(update_available=True, latest_version=version, size=len(archive),
                  bundle_url=tls_service.url + path, sha256=digest, signature=sig)
    fields.update(changes)
    updater._last_info = rostrel.UpdateInfo(**fields)
    return updater._last_info


def leftovers(updater):
    return [n for n in os.listdir(updater.data_dir) if n.startswith("flet-update-")]


def test_install_writes_a_verifiable_folder(updater, tls_service, keys):
    archive = bundle("2.0.0")
    info = publish(updater, tls_service, keys, archive)
    calls = []
    updater.last_error = "earlier"
    assert updater.download_and_install(lambda done, total: calls.append((done, total))) == "2.0.0"
    folder = updater.updates_dir / "2.0.0"
    assert updater._verified(folder) is True
    assert (folder / ".bundle.zip").read_bytes() == archive
    assert (folder / ".verified").read_text() == json.dumps({"sha256": info.sha256, "signature": info.signature})
    assert calls[-1] == (len(archive), len(archive)) and all(t == len(archive) for _, t in calls)
    assert updater.last_error is None and updater.active_version == "1.0.0"
    assert leftovers(updater) == []
    req = tls_service.calls("GET", "/b.zip")[0]
    assert req.header("User-Agent") == "kasir/1.0.0 rostrel/1.2.0 (linux)" and req.header("Accept") is None


def test_install_checks_first_when_no_bundle_is_known(updater, tls_service, keys):
    archive = bundle("2.0.0", files={"m.py": os.urandom(200_000)})
    digest, sig = keys.sign(archive)
    tls_service.route("GET", "/b.zip", body=archive, chunk_size=70_000)
    tls_service.route("GET", "/api/apps/kasir/update/", json={"update_available": False, "latest": {
        "version": "2.0.0", "bundle_url": tls_service.url + "/b.zip", "sha256": digest.upper(),
        "signature": sig}})
    calls = []
    assert updater.download_and_install(lambda d, t: calls.append((d, t))) == "2.0.0"
    assert {t for _, t in calls} == {None} and calls[-1][0] == len(archive) and len(calls) >= 4


@pytest.mark.parametrize("answer", [
    dict(trickle=0.01),  # from the status line on, one byte every 10 ms
    dict(chunk_size=1, chunk_delay=0.01),  # the body alone
], ids=["whole answer", "body"])
def test_a_download_slower_than_the_low_speed_rule_fails_as_a_time_out(updater, tls_service, keys,
                                                                        answer):
    archive = bundle("2.0.0", files={"m.bin": os.urandom(4000)})
    publish(updater, tls_service, keys, archive)
    tls_service.route("GET", "/b.zip", body=archive, **answer)
    updater._low_speed = (1024, 0.5)
    with pytest.raises(rostrel.UpdateError, match=NETWORK) as info:
        finishes(updater.download_and_install)
    assert updater.last_error == "TimeoutError: fewer than 1024 bytes in 0.5 seconds"
    assert isinstance(info.value.__cause__, TimeoutError)
    assert leftovers(updater) == [] and not (updater.updates_dir / "2.0.0").exists()


def test_a_slow_download_that_keeps_moving_finishes(updater, tls_service, keys):
    # Longer than the whole check may take, at a pace far above the
    # low-speed rule: a bound on the download's length would cut it off.
    archive = bundle("2.0.0", files={"m.bin": os.urandom(200_000)})
    publish(updater, tls_service, keys, archive)
    tls_service.route("GET", "/b.zip", body=archive, chunk_size=8192, chunk_delay=0.04)
    updater._check_deadline = 0.2
    calls = []
    assert finishes(lambda: updater.download_and_install(lambda d, t: calls.append(d))) == "2.0.0"
    assert calls[-1] == len(archive) and len(calls) >= len(archive) // 8192
    assert updater.last_error is None and updater._verified(updater.updates_dir / "2.0.0")


# A start's whole use of the store under a given umask: the first start makes
# the store, an install (download, extraction, markers, trimming), a check
# that writes the cache, and a start of the new version that writes its
# marker and lock.
UMASK_RUN = textwrap.dedent("""
    import os, sys
    os.umask(int(sys.argv[1], 8))
    import certifi
    certifi.where = lambda: os.environ["T_CA"]
    import rostrel
    def updater():
        return rostrel.Updater("kasir", "1.0.0", 3, os.environ["T_KEY"], platform="linux",
                               api_base=os.environ["T_API"], data_dir=os.environ["T_DATA"])
    assert updater().activate() == "1.0.0"
    u = updater()
    u._last_info = rostrel.UpdateInfo(True, latest_version="2.0.0", bundle_url=os.environ["T_URL"],
                                      sha256=os.environ["T_SHA"], signature=os.environ["T_SIG"])
    assert u.download_and_install() == "2.0.0"
    u.check()
    assert u.last_error is None, u.last_error
    assert updater().activate() == "2.0.0"
""")


def modes(data: Path) -> dict[str, int]:
    return {str(p.relative_to(data)): stat.S_IMODE(p.lstat().st_mode)
            for p in [data, *data.rglob("*")]}


@pytest.mark.parametrize("form", ["plain", "with a comment"])  # the native reader, zipfile
@pytest.mark.parametrize("umask", [0o000, 0o022])
def test_the_store_is_never_writable_by_others_whatever_the_umask(tmp_path, keys, tls_service,
                                                                   trust_test_ca, form, umask):
    files = {"app/main.py": b"VALUE = 1\n", "lib/deep/data.bin": bytes(range(256)) * 4}
    archive = bundle("2.0.0", files=files)
    if form == "with a comment":
        archive = archive[:-2] + (13).to_bytes(2, "little") + b"signed bundle"
    digest, sig = keys.sign(archive)
    tls_service.route("GET", "/b.zip", body=archive)
    tls_service.route("GET", "/api/apps/kasir/update/", json={"update_available": False})
    data = tmp_path / "data"
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.update(PYTHONPATH=str(Path(rostrel.__file__).resolve().parent), T_CA=str(trust_test_ca.bundle),
               T_KEY=keys.public_b64, T_API=tls_service.url, T_DATA=str(data),
               T_URL=tls_service.url + "/b.zip", T_SHA=digest, T_SIG=sig)
    run = subprocess.run([sys.executable, "-c", UMASK_RUN, oct(umask)], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    found = modes(data)
    assert {".", "updates/2.0.0/.booting", "updates/2.0.0/lib/deep/data.bin", "update_state.json",
            "updates/.locks/2.0.0.boot.lock", "flet-update.lock"} <= set(found)
    # What the usual umask gives, under any umask: folders 0755, files 0644,
    # lock files owner-only.
    expected = {name: 0o600 if name.endswith(".lock") else 0o755 if (data / name).is_dir() else 0o644
                for name in found}
    assert found == expected


def test_nothing_known_and_no_network(tmp_path, keys):
    u = make_updater(tmp_path, keys, api_base="https://127.0.0.1:9")
    with pytest.raises(rostrel.UpdateError, match=NOT_READY):
        u.download_and_install()
    assert u.last_error.startswith("URLError: ")


@pytest.mark.parametrize("changes, message", [
    (dict(signature=None), NOT_READY),
    (dict(sha256=""), NOT_READY),
    (dict(latest_version=None), NOT_READY),
    (dict(bundle_url="http://127.0.0.1/b.zip"), "Alamat pembaruan tidak aman."),
    (dict(bundle_url="ftp://127.0.0.1/b.zip"), "Alamat pembaruan tidak aman."),
    (dict(size=314572801), "Ukuran pembaruan tidak valid."),
    (dict(size=-1), "Ukuran pembaruan tidak valid."),
    (dict(size="abc"), "Ukuran pembaruan tidak valid."),
    (dict(size=True), "Ukuran pembaruan tidak valid."),
    (dict(size=float("inf")), "Ukuran pembaruan tidak valid."),
    (dict(latest_version="../2.0.0"), "Berkas pembaruan tidak aman."),
    (dict(latest_version=".."), "Berkas pembaruan tidak aman."),
    (dict(latest_version="a\\b"), "Berkas pembaruan tidak aman."),
    (dict(latest_version="C:2.0"), "Berkas pembaruan tidak aman."),
    (dict(latest_version="/tmp/x"), "Berkas pembaruan tidak aman."),
    (dict(latest_version=2), "Berkas pembaruan tidak aman."),
])
def test_refused_before_anything_is_written(updater, tls_service, keys, changes, message):
    publish(updater, tls_service, keys, bundle("2.0.0"), **changes)
    with pytest.raises(rostrel.UpdateError) as info:
        updater.download_and_install()
    assert str(info.value) == message
    assert not updater.data_dir.exists()
    assert tls_service.calls("GET", "/b.zip") == []


@pytest.mark.parametrize("size, delivered, ok", [
    (1000, 1049576, True), (1000, 1049577, False), (314572800, 0, True), ("2048", 1050624, True),
    (2048.9, 1050625, False),
])
def test_download_cap(updater, tls_service, keys, size, delivered, ok):
    # A body of exactly the cap passes the cap and then fails on the digest.
    publish(updater, tls_service, keys, bundle("2.0.0"), size=size, sha256="00" * 32)
    if delivered:
        tls_service.route("GET", "/b.zip", body=b"z" * delivered)
    with pytest.raises(rostrel.UpdateError) as info:
        updater.download_and_install()
    assert str(info.value) == ("Berkas pembaruan tidak cocok." if ok else "Berkas pembaruan terlalu besar.")
    assert leftovers(updater) == []


def _tamper_signature(info):
    return dict(signature=info["signature"][:-2] + "==")


@pytest.mark.parametrize("case, message", [
    ("digest", "Berkas pembaruan tidak cocok."),
    ("signature newline", "Tanda tangan pembaruan tidak valid."),
    ("signature padding", "Tanda tangan pembaruan tidak valid."),
    ("signature surrogate", "Tanda tangan pembaruan tidak valid."),
    ("other key", "Tanda tangan pembaruan tidak valid."),
    ("not a zip", "Berkas pembaruan rusak."),
    ("damaged member", "Berkas pembaruan rusak."),
    ("unsafe member", "Berkas pembaruan tidak aman."),
    ("no manifest", "Isi pembaruan tidak valid."),
    ("manifest not json", "Isi pembaruan tidak valid."),
    ("other runtime", "Pembaruan bukan untuk aplikasi ini."),
    ("other version", "Pembaruan bukan untuk aplikasi ini."),
    ("other app", "Pembaruan bukan untuk aplikasi ini."),
    ("runtime as text", "Pembaruan bukan untuk aplikasi ini."),
    ("http 404", NETWORK),
])
def test_error_mapping(updater, tls_service, keys, case, message):
    from rostrel_bundles import new_keys

    archive = {
        "not a zip": b"PK not really a zip" * 10,
        "damaged member": None,
        "unsafe member": build_zip([("bundle.json", manifest("2.0.0")), ("../evil", b"x")]),
        "no manifest": build_zip([("app.py", b"x")]),
        "manifest not json": build_zip([("bundle.json", b"{oops")]),
        "other runtime": bundle("2.0.0", runtime=4),
        "other version": bundle("2.0"),
        "other app": bundle("2.0.0", app="Kasir"),
        "runtime as text": bundle("2.0.0", runtime="3"),
    }.get(case, bundle("2.0.0"))
    if archive is None:
        good = bundle("2.0.0", files={"big.txt": b"a" * 5000})
        at = good.index(b"big.txt") + 40
        archive = good[:at] + bytes([good[at] ^ 0xFF]) + good[at + 1:]
    info = publish(updater, tls_service, keys, archive)
    if case == "digest":
        updater._last_info = rostrel.UpdateInfo(**{**info.__dict__, "sha256": "0" * 64})
    elif case == "signature newline":
        updater._last_info = rostrel.UpdateInfo(**{**info.__dict__, "signature": info.signature + "\n"})
    elif case == "signature padding":
        updater._last_info = rostrel.UpdateInfo(**{**info.__dict__, "signature": info.signature.rstrip("=")})
    elif case == "signature surrogate":
        updater._last_info = rostrel.UpdateInfo(**{**info.__dict__, "signature": info.signature[:-2] + "\udc80="})
    elif case == "other key":
        _, sig = new_keys().sign(archive)
        updater._last_info = rostrel.UpdateInfo(**{**info.__dict__, "signature": sig})
    elif case == "http 404":
        tls_service.route("GET", "/b.zip", status=404)
    updater.last_error = "kept"
    with pytest.raises(rostrel.UpdateError) as raised:
        updater.download_and_install()
    assert str(raised.value) == message
    assert updater.last_error == ("HTTP 404" if case == "http 404" else "kept")
    if case in ("other key", "not a zip", "no manifest", "http 404"):
        assert raised.value.__cause__ is not None
    if case.startswith("signature "):  # the text is no strict Base64
        import binascii

        assert isinstance(raised.value.__cause__, binascii.Error)
    assert leftovers(updater) == []
    assert os.listdir(updater.updates_dir) == [] if updater.updates_dir.exists() else True


def test_redirect_to_plain_http_is_refused(updater, tls_service, service, keys):
    archive = bundle("2.0.0")
    publish(updater, tls_service, keys, archive, path="/start")
    service.route("GET", "/b.zip", body=archive)
    tls_service.redirect("GET", "/start", service.url + "/b.zip")
    with pytest.raises(rostrel.UpdateError, match=NETWORK):
        updater.download_and_install()
    assert updater.last_error == "HTTP 302" and service.requests == []


def test_dropped_connection_maps_to_the_network_text(updater, tls_service, keys):
    publish(updater, tls_service, keys, bundle("2.0.0"))
    tls_service.route("GET", "/b.zip", responses=[Response(drop=True)])
    with pytest.raises(rostrel.UpdateError, match=NETWORK):
        updater.download_and_install()
    assert updater.last_error
    assert leftovers(updater) == []


def test_progress_errors_end_the_install(updater, tls_service, keys):
    publish(updater, tls_service, keys, bundle("2.0.0"))

    def boom(done, total):
        raise KeyError("stop")

    with pytest.raises(KeyError):
        updater.download_and_install(boom)
    assert leftovers(updater) == [] and not (updater.updates_dir / "2.0.0").exists()


def test_existing_verified_folder_is_kept_even_when_bad(updater, tls_service, keys):
    archive = bundle("2.0.0")
    folder = install_folder(updater, "2.0.0", archive, keys)
    (folder / ".bad").write_text("startup failed\n")
    for name in ["0.1", "0.2"]:
        (updater.updates_dir / name).mkdir()
    publish(updater, tls_service, keys, archive)
    updater.last_error = "kept"
    assert updater.download_and_install() == "2.0.0"
    assert (folder / ".bad").exists() and updater.last_error == "kept"
    assert sorted(os.listdir(updater.updates_dir)) == [".locks", "0.1", "0.2", "2.0.0"]  # not trimmed


def test_unverifiable_folder_is_replaced_and_old_versions_trimmed(updater, tls_service, keys):
    archive = bundle("2.0.0")
    folder = install_folder(updater, "2.0.0", archive, keys)
    (folder / "stray.py").write_text("x")
    for name in ["0.1", "0.2"]:
        (updater.updates_dir / name).mkdir()
    publish(updater, tls_service, keys, archive)
    assert updater.download_and_install() == "2.0.0"
    assert not (folder / "stray.py").exists() and updater._verified(folder)
    assert sorted(os.listdir(updater.updates_dir)) == [".locks", "0.2", "2.0.0"]
    assert leftovers(updater) == []


def test_a_version_below_two_installed_ones_is_trimmed_at_once(updater, tls_service, keys):
    for name in ["3.0", "4.0"]:
        (updater.updates_dir / name).mkdir(parents=True)
    publish(updater, tls_service, keys, bundle("2.0.0"))
    assert updater.download_and_install() == "2.0.0"
    assert sorted(os.listdir(updater.updates_dir)) == [".locks", "3.0", "4.0"]
    assert os.listdir(updater.updates_dir / ".locks") == []  # its boot lock went with it


def test_boot_lock_files_are_trimmed_with_their_versions(updater, tls_service, keys, monkeypatch):
    monkeypatch.setattr(sys, "path", list(sys.path))  # activation changes it
    for n in range(1, 7):
        version = f"2.0.{n}"
        publish(updater, tls_service, keys, bundle(version), version, path=f"/{version}.zip")
        assert updater.download_and_install() == version
        start = make_updater(updater.data_dir, keys)
        assert start.activate() == version
        start.mark_healthy()
    store = updater.updates_dir
    assert sorted(os.listdir(store)) == [".locks", "2.0.5", "2.0.6"]
    assert sorted(os.listdir(store / ".locks")) == ["2.0.5.boot.lock", "2.0.6.boot.lock"]


STORE_DAMAGE = {
    "the lock folder is a file": lambda store: (store / ".locks").write_text("x"),
    "the boot lock is a folder": lambda store: (store / ".locks" / "2.0.0.boot.lock").mkdir(
        parents=True),
    "the boot lock is a named pipe": lambda store: fifo(store / ".locks" / "2.0.0.boot.lock"),
    "the store is a file": lambda store: store.write_text("x"),
}


@pytest.mark.parametrize("damage, installed", [
    *((damage, installed) for damage in list(STORE_DAMAGE)[:3] for installed in (False, True)),
    ("the store is a file", False),
], ids=lambda v: {False: "new", True: "already installed"}.get(v, v))
def test_an_install_no_start_could_run_fails(updater, tls_service, keys, damage, installed):
    # Installed or found in place and verified, a version no start could
    # run is no installed version.
    archive = bundle("2.0.0")
    store = updater.updates_dir
    if installed:
        install_folder(updater, "2.0.0", archive, keys)
    elif damage != "the store is a file":
        store.mkdir(parents=True)
    else:
        store.parent.mkdir(parents=True)
    STORE_DAMAGE[damage](store)
    publish(updater, tls_service, keys, archive)
    updater.last_error = "kept"
    with pytest.raises(rostrel.UpdateError) as info:
        finishes(updater.download_and_install, store / ".locks" / "2.0.0.boot.lock")
    assert str(info.value) == STORE_UNUSABLE and isinstance(info.value.__cause__, OSError)
    assert updater.last_error == "kept" and leftovers(updater) == []
    assert (store / "2.0.0").is_dir() is installed


def test_installs_on_one_updater_run_one_at_a_time(updater, tls_service, keys):
    archive = bundle("2.0.0", files={"m.py": os.urandom(300_000)})
    publish(updater, tls_service, keys, archive)
    tls_service.route("GET", "/b.zip", body=archive, chunk_size=50_000, chunk_delay=0.05)
    seen = []  # the thread of every progress call, in order

    def progress(done, total):
        seen.append(threading.get_ident())

    results, errors = [], []

    def run():
        try:
            results.append(updater.download_and_install(progress))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and results == ["2.0.0", "2.0.0"]
    # Each download ran whole before the other began: two runs of one thread each.
    runs = [t for i, t in enumerate(seen) if i == 0 or seen[i - 1] != t]
    assert len(runs) == 2 and len(set(runs)) == 2
    assert leftovers(updater) == []


# Installs the published bundle once per data folder read from stdin; once the
# download is complete it says so and waits for "go", so that the processes
# of one round go on from there at the same moment.
RACING_INSTALL = textwrap.dedent("""
    import sys
    import certifi
    certifi.where = lambda: sys.argv[1]
    import rostrel

    url, size, digest, sig, key = sys.argv[2:]
    for line in sys.stdin:
        if line.strip() == "go":
            continue
        u = rostrel.Updater("kasir", "1.0.0", 3, key, platform="linux", api_base=url,
                            data_dir=line.strip())
        u._last_info = rostrel.UpdateInfo(True, False, False, "2.0.0", size=int(size),
                                          bundle_url=url + "/b.zip", sha256=digest, signature=sig)

        def barrier(done, total):
            if done == total:
                print("ready", flush=True)
                assert sys.stdin.readline().strip() == "go"

        try:
            print("installed", u.download_and_install(barrier), flush=True)
        except Exception as e:
            print("failed", e, u.last_error, flush=True)
""")


def test_processes_installing_one_version_at_once_all_succeed(tmp_path, keys, tls_service,
                                                                   test_ca):
    # A small bundle: the less work after the barrier, the closer the moves.
    archive = bundle("2.0.0")
    digest, sig = keys.sign(archive)
    tls_service.route("GET", "/b.zip", body=archive)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONPATH"] = str(Path(rostrel.__file__).resolve().parent)
    args = [sys.executable, "-c", RACING_INSTALL, str(test_ca.bundle), tls_service.url,
            str(len(archive)), digest, sig, keys.public_b64]
    procs = [subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, bufsize=1) for _ in range(4)]
    outcomes = []
    try:
        for trial in range(30):
            data = tmp_path / f"data-{trial}"
            for p in procs:
                p.stdin.write(f"{data}\n")
            for p in procs:
                assert p.stdout.readline() == "ready\n"
            for p in procs:
                p.stdin.write("go\n")
            results = [p.stdout.readline().strip() for p in procs]
            outcomes.append(results)
            folder = data / "updates" / "2.0.0"
            assert make_updater(data, keys)._verified(folder), f"trial {trial}: {results}"
            assert [n for n in os.listdir(data) if n.startswith("flet-update-")] == []
    finally:
        for p in procs:
            p.stdin.close()
            p.wait(30)
    failed = [r for r in outcomes if r != ["installed 2.0.0"] * len(procs)]
    assert failed == [], f"{len(failed)} of {len(outcomes)} rounds: {failed[:3]}"
