"""HTTP 426 block answers: the block information, the clock re-sync and the
block listeners."""

from __future__ import annotations

import asyncio
import json
import time

import pytest

import tembrel
from tembrel_support import KEY

NOW = 1_700_000_000.75
DEFAULT = {"code": "update_required", "message": ""}


@pytest.fixture
def attest(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: NOW)
    a = tembrel.Attest("toko", "0.1.4", "windows", KEY)
    a.seen = []
    a.on_blocked(a.seen.append)
    return a


def body(obj) -> bytes:
    return json.dumps(obj).encode()


@pytest.mark.parametrize("status", [200, 400, 401, 425, 427, 500])
def test_other_statuses_are_no_block(attest, status):
    assert attest.check_response(status, body({"code": "service_retired"})) is None
    assert attest.blocked is None and attest.seen == [] and attest.offset == 0


DEEP = b"[" * 200_000 + b"]" * 200_000


@pytest.mark.parametrize(
    "raw",
    [
        b"",
        b"not json",
        b"\xff\xfe\xfa{",                                         # not validly encoded
        DEEP,                                                     # deeper than the JSON reader goes
        b'{"detail": ' * 100_000 + b"{}" + b"}" * 100_000,
        b"[1, 2]",
        b'"service_retired"',
        b"null",
        body({"detail": "service_retired", "code": "service_retired"}),
        body({"detail": None, "code": "service_retired"}),
        body({"code": "banned", "message": "pesan yang hilang"}),
        body({"code": "Service_Retired", "message": "x"}),
        body({"code": 426}),
        body({"message": "tanpa kode"}),
        body({"detail": {"message": "tanpa kode"}}),
    ],
)
def test_unreadable_or_unknown_answers_are_the_default_block(attest, raw):
    info = attest.check_response(426, raw)
    assert info == DEFAULT
    assert attest.blocked is info and attest.seen == [info]


def test_every_default_block_is_a_new_mapping(attest):
    first = attest.check_response(426, b"")
    first["message"] = "diubah"
    assert attest.check_response(426, b"") == DEFAULT


@pytest.mark.parametrize(
    "answer, info",
    [
        ({"code": "service_retired", "message": "Layanan dihentikan", "extra": [1]},
         {"code": "service_retired", "message": "Layanan dihentikan", "extra": [1]}),
        ({"detail": {"code": "update_required", "message": "Perbarui"}, "code": "service_retired"},
         {"code": "update_required", "message": "Perbarui"}),
        ({"detail": {"code": "client_invalid"}}, {"code": "client_invalid"}),
    ],
)
def test_a_known_code_is_passed_on_as_received(attest, answer, info):
    result = attest.check_response(426, body(answer))
    assert result == info
    assert attest.blocked is result and attest.seen == [result]


@pytest.mark.parametrize(
    "start, server_delta, resynced, offset_after",
    [
        (0, 121, True, 121),
        (0, -121, True, -121),
        (0, 120, False, 0),
        (0, -120, False, 0),
        (300, 350, False, 300),             # against the current offset, not zero
        (300, 421, True, 421),
        (300, 179, True, 179),
        (300, 180, False, 300),
        (0, 10**30, True, 10**30),          # any size of integer
    ],
)
def test_clock_resync_is_strictly_over_120_seconds_from_the_current_offset(
        attest, start, server_delta, resynced, offset_after):
    attest.offset = start
    answer = {"detail": {"code": "client_invalid", "server_time": int(NOW) + server_delta}}
    result = attest.check_response(426, body(answer))
    assert attest.offset == offset_after
    if resynced:
        assert result is None and attest.blocked is None and attest.seen == []
    else:
        assert result["code"] == "client_invalid" and attest.seen == [result]


@pytest.mark.parametrize(
    "raw_time",
    [b"1700009000.0", b"1.700009e9", b'"1700009000"', b"true", b"null", b"[1700009000]"],
)
def test_a_server_time_that_is_no_json_integer_is_a_block(attest, raw_time):
    raw = b'{"code": "client_invalid", "server_time": ' + raw_time + b"}"
    result = attest.check_response(426, raw)
    assert result is not None and result["code"] == "client_invalid"
    assert attest.offset == 0 and attest.seen == [result]


@pytest.mark.parametrize("code", ["update_required", "service_retired"])
def test_other_codes_never_resync(attest, code):
    result = attest.check_response(426, body({"code": code, "server_time": int(NOW) + 10_000}))
    assert result["code"] == code and attest.offset == 0


def test_listeners_run_in_order_and_errors_are_dropped():
    a = tembrel.Attest("toko", "0.1.4", "windows", b"")
    calls = []

    def bad(info):
        calls.append("bad")
        raise RuntimeError("listener rusak")

    a.on_blocked(lambda info: calls.append("first"))
    a.on_blocked(bad)
    a.on_blocked(42)  # not callable: its TypeError is dropped like any error
    a.on_blocked(lambda info: calls.append(("last", info["code"])))
    result = a.check_response(426, body({"code": "service_retired"}))
    assert calls == ["first", "bad", ("last", "service_retired")]
    assert result == {"code": "service_retired"}


@pytest.mark.parametrize("exc", [asyncio.CancelledError, KeyboardInterrupt, SystemExit])
def test_a_listener_cancellation_or_exit_ends_the_notification(exc):
    a = tembrel.Attest("toko", "0.1.4", "windows", b"")
    calls = []

    def stop(info):
        raise exc()

    a.on_blocked(stop)
    a.on_blocked(calls.append)
    with pytest.raises(exc):
        a.check_response(426, body({"code": "update_required", "message": "m"}))
    assert calls == [] and a.blocked == {"code": "update_required", "message": "m"}


def test_unsubscribe_removes_one_registration_per_call():
    a = tembrel.Attest("toko", "0.1.4", "windows", b"")
    calls = []
    listener = calls.append
    first = a.on_blocked(listener)
    second = a.on_blocked(listener)
    a.check_response(426, b"")
    assert len(calls) == 2  # registered twice, told twice
    assert first is not second and first() is None
    a.check_response(426, b"")
    assert len(calls) == 3
    second()
    second()  # no longer registered: nothing happens
    a.check_response(426, b"")
    assert len(calls) == 3 and a._listeners == []


def test_changes_during_a_notification_apply_from_the_next_block():
    a = tembrel.Attest("toko", "0.1.4", "windows", b"")
    calls = []
    handles = {}

    def once(info):
        calls.append("once")
        handles["once"]()
        a.on_blocked(lambda info: calls.append("late"))

    handles["once"] = a.on_blocked(once)
    a.on_blocked(lambda info: calls.append("other"))
    a.check_response(426, b"")
    assert calls == ["once", "other"]
    a.check_response(426, b"")
    assert calls == ["once", "other", "other", "late"]
