"""The update check against the real local HTTPS service."""

from __future__ import annotations

import json
import os

import pytest

import rostrel
from harness.pipes import fifo, finishes
from rostrel_bundles import fill_up, keys, make_updater, small_filesystem  # noqa: F401  (fixture)

PATH = "/api/apps/kasir/update/"

ANSWER = {
    "update_available": True, "hot_update": 1, "min_version": "1.5",
    "installer_url": "https://dl.example/setup.exe",
    "latest": {"version": "2.1.0", "notes": "Perbaikan é", "size": "1024",
               "bundle_url": "https://dl.example/b.zip", "sha256": "ab" * 32, "signature": "sig"},
    "extra": {"kept": [1, 2]},
}


@pytest.fixture
def updater(tmp_path, keys, tls_service, trust_test_ca):
    return make_updater(tmp_path / "data", keys, api_base=tls_service.url + "/")


def test_success_maps_the_answer_and_caches_it_verbatim(updater, tls_service):
    tls_service.route("GET", PATH, json=ANSWER)
    info = updater.check()
    assert info == rostrel.UpdateInfo(True, True, True, "2.1.0", "Perbaikan é",
                                      "https://dl.example/setup.exe", "1024", "https://dl.example/b.zip",
                                      "ab" * 32, "sig", "1.5")
    assert updater._last_info is info and updater.last_error is None
    cache = (updater.data_dir / "update_state.json").read_bytes()
    assert cache == json.dumps(ANSWER).encode()
    assert b"\\u00e9" in cache and not cache.endswith(b"\n")
    req = tls_service.calls("GET", PATH)[0]
    assert req.query == {"platform": ["linux"], "version": ["1.0.0"], "runtime": ["3"]}
    assert req.header("User-Agent") == "kasir/1.0.0 rostrel/1.2.0 (linux)"
    assert req.header("Accept") == "application/json"
    assert req.header("Authorization") is None


def test_slug_and_version_encoding(tmp_path, keys, tls_service, trust_test_ca):
    u = rostrel.Updater("toko kasir/é", "2.0 1", 3, keys.public_b64, platform="windows",
                        api_base=tls_service.url, data_dir=tmp_path)
    u.check()
    req = tls_service.requests[0]
    assert req.target == "/api/apps/toko%20kasir%2F%C3%A9/update/?platform=windows&version=2.0+1&runtime=3"
    assert req.header("User-Agent") == "toko kasir/é/2.0 1 rostrel/1.2.0 (windows)"


@pytest.mark.parametrize("body, expected", [
    ({"min_version": "2.0", "update_available": False}, {"force": True, "update_available": False}),
    ({"min_version": "0.9.9"}, {"force": False}),
    ({"min_version": "x"}, {"force": False}),
    ({"min_version": 2}, {"force": True, "min_version": 2}),
    ({"latest": None, "update_available": 0}, {}),
    ({"latest": {}}, {}),
    ({"latest": {"notes": None, "size": 5}}, {"size": 5}),
])
def test_answer_rules(updater, tls_service, body, expected):
    tls_service.route("GET", PATH, json=body)
    info = updater.check()
    want = {"update_available": False, "force": False, "notes": "", "latest_version": None,
            "bundle_url": None, "size": None, "min_version": body.get("min_version")}
    want.update(expected)
    assert {k: getattr(info, k) for k in want} == want


def _prime_cache(updater, tls_service, answer=ANSWER):
    tls_service.route("GET", PATH, json=answer)
    updater.check()


TOO_LARGE = "update answer is larger than 1048576 bytes"
TOO_DEEP = "maximum recursion depth exceeded"
DEEP_ARRAYS = b"[" * 100_000 + b"]" * 100_000
DEEP_LATEST = b'{"latest": ' + b'{"a": ' * 60_000 + b"1" + b"}" * 60_001


def _cached_fallback(**changes):
    fields = dict(update_available=False, hot_update=True, force=True, latest_version="2.1.0",
                  notes="Perbaikan é", installer_url="https://dl.example/setup.exe", size="1024",
                  bundle_url="https://dl.example/b.zip", sha256="ab" * 32, signature="sig",
                  min_version="1.5")
    fields.update(changes)
    return rostrel.UpdateInfo(**fields)


@pytest.mark.parametrize("failure, error", [
    (dict(status=404, body=b"gone"), "HTTP 404"),
    (dict(status=503), "HTTP 503"),
    (dict(body=b"\xff\xfe{}"), "'utf-8' codec can't decode"),
    (dict(body=b"{not json"), "Expecting property name"),
    (dict(body=b"[]"), "update answer is not a JSON object"),
    (dict(body=b"\"text\""), "update answer is not a JSON object"),
    (dict(json={"latest": "2.0"}), "latest release is not a JSON object"),
    (dict(body=b'{"latest": {}}' + b" " * 5000, truncate=100), "IncompleteRead: "),
    # Larger than 1 MiB, though valid: announced, sent in pieces, or without a length.
    (dict(json={"latest": {"version": "9.9", "notes": "x" * (1 << 20)}}), TOO_LARGE),
    (dict(body=b'{"latest": {}}' + b" " * (1 << 20), chunk_size=65536), TOO_LARGE),
    (dict(body=b'{"latest": {}}' + b" " * (1 << 20), close_delimited=True), TOO_LARGE),
    # Well inside the size limit, but nested deeper than any parser goes.
    (dict(body=DEEP_ARRAYS), TOO_DEEP),
    (dict(body=DEEP_LATEST), TOO_DEEP),
])
def test_failures_fall_back_to_the_cache(updater, tls_service, failure, error):
    _prime_cache(updater, tls_service)
    cache_before = (updater.data_dir / "update_state.json").read_bytes()
    tls_service.route("GET", PATH, **failure)
    info = updater.check()
    assert updater.last_error.startswith(error)
    assert info == _cached_fallback() and updater._last_info is info
    assert (updater.data_dir / "update_state.json").read_bytes() == cache_before


@pytest.mark.parametrize("answer", [
    dict(trickle=0.05),  # from the status line on, one byte every 50 ms
    dict(chunk_size=1, chunk_delay=0.05),  # the body alone
    dict(chunk_size=1, chunk_delay=0.05, close_delimited=True),
], ids=["whole answer", "body", "body without a length"])
def test_an_answer_that_trickles_ends_at_the_deadline_as_a_time_out(updater, tls_service, answer):
    # Every byte comes well within the time-out of a read; only the deadline
    # of the whole check ends it.
    _prime_cache(updater, tls_service)
    cache_before = (updater.data_dir / "update_state.json").read_bytes()
    tls_service.route("GET", PATH, json=ANSWER, **answer)
    updater._check_deadline = 0.5
    info = finishes(updater.check)
    assert updater.last_error == "TimeoutError: no whole answer within 0.5 seconds"
    assert info == _cached_fallback() and updater._last_info is info
    assert (updater.data_dir / "update_state.json").read_bytes() == cache_before


@pytest.mark.parametrize("options", [{}, {"close_delimited": True}])
def test_an_answer_of_exactly_one_mib_is_read(updater, tls_service, options):
    body = json.dumps(ANSWER).encode()
    body += b" " * ((1 << 20) - len(body))
    tls_service.route("GET", PATH, body=body, **options)
    assert updater.check().latest_version == "2.1.0" and updater.last_error is None
    assert (updater.data_dir / "update_state.json").read_bytes() == json.dumps(ANSWER).encode()


def test_force_is_decided_again_against_the_running_version(updater, tls_service):
    _prime_cache(updater, tls_service)
    tls_service.route("GET", PATH, status=500)
    updater.active_version = "1.6"
    assert updater.check() == _cached_fallback(force=False)


def test_no_network_and_no_cache_gives_the_blank_record(tmp_path, keys):
    u = make_updater(tmp_path, keys, api_base="https://127.0.0.1:9")
    assert u.check() == rostrel.UpdateInfo()
    assert u.last_error.startswith("URLError: ")


@pytest.mark.parametrize("cache", [b'{"update_available": true, "lat', b"\xff", b"[1]", b'{"latest": 5}',
                                   fifo, os.mkdir], ids=lambda c: getattr(c, "__name__", repr(c)))
def test_unreadable_cache_gives_the_blank_record(updater, tls_service, cache):
    updater.data_dir.mkdir(parents=True)
    path = updater.data_dir / "update_state.json"
    if callable(cache):
        cache(path)  # a named pipe or a folder: no file to read
    else:
        path.write_bytes(cache)
    tls_service.route("GET", PATH, status=500)
    assert finishes(updater.check, path) == rostrel.UpdateInfo()
    assert updater.last_error == "HTTP 500"


def test_untrusted_server_is_refused(tmp_path, keys, tls_service):
    # Without the test CA in certifi's bundle the certificate is refused.
    u = make_updater(tmp_path, keys, api_base=tls_service.url)
    tls_service.route("GET", PATH, json=ANSWER)
    assert u.check() == rostrel.UpdateInfo()
    assert u.last_error.startswith("URLError: ") and "CERTIFICATE_VERIFY_FAILED" in u.last_error
    assert tls_service.calls("GET", PATH) == []


def test_cache_write_failure_drops_the_answer(updater, tls_service):
    _prime_cache(updater, tls_service)
    cache = updater.data_dir / "update_state.json"
    cache.unlink()
    cache.mkdir()
    tls_service.route("GET", PATH, json={"update_available": True})
    assert updater.check() == rostrel.UpdateInfo()
    assert updater.last_error.startswith("IsADirectoryError: ")


def test_an_answer_nested_too_deep_leaves_the_install_nothing_to_install(updater, tls_service):
    tls_service.route("GET", PATH, body=DEEP_ARRAYS)
    with pytest.raises(rostrel.UpdateError, match="Pembaruan belum tersedia"):
        updater.download_and_install()
    assert updater.last_error.startswith(TOO_DEEP)


def test_a_full_disk_keeps_the_previous_cache(small_filesystem, keys, tls_service, trust_test_ca):
    u = make_updater(small_filesystem / "data", keys, api_base=tls_service.url)
    _prime_cache(u, tls_service)
    cache = u.data_dir / "update_state.json"
    before = cache.read_bytes()
    fill_up(small_filesystem)
    tls_service.route("GET", PATH, json={**ANSWER, "notes": "x" * 200_000})
    assert u.check() == _cached_fallback()
    assert u.last_error.startswith("OSError: [Errno 28]")
    assert cache.read_bytes() == before
    assert os.listdir(u.data_dir) == ["update_state.json"]  # no temporary file left


def test_a_linked_cache_is_replaced_not_written_through(updater, tls_service, tmp_path):
    outside = tmp_path / "outside.json"
    outside.write_text("not the engine's")
    updater.data_dir.mkdir(parents=True)
    (updater.data_dir / "update_state.json").symlink_to(outside)
    _prime_cache(updater, tls_service)
    cache = updater.data_dir / "update_state.json"
    assert not cache.is_symlink() and cache.read_bytes() == json.dumps(ANSWER).encode()
    assert outside.read_text() == "not the engine's"


def test_redirects_stay_on_https(updater, tls_service, service):
    tls_service.redirect("GET", PATH, tls_service.url + "/moved")
    tls_service.route("GET", "/moved", json=ANSWER)
    assert updater.check().latest_version == "2.1.0"
    assert tls_service.calls("GET", "/moved")[0].header("User-Agent").startswith("kasir/")

    # A redirect to plain HTTP is the final answer and fails with its status.
    service.route("GET", "/plain", json={"update_available": True})
    tls_service.redirect("GET", PATH, service.url + "/plain", status=307)
    info = updater.check()
    assert updater.last_error == "HTTP 307"
    assert info.update_available is False
    assert service.requests == []
