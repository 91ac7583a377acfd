"""The deferral rules and update_prefs.json."""

from __future__ import annotations

import datetime as dt
import json
import os
import threading

import pytest

import pellard
from harness.pipes import fifo, finishes
from pellard_support import WIB, info

NOW = dt.datetime(2026, 3, 5, 21, 0, tzinfo=WIB)
AVAILABLE = dict(update_available=True, latest_version="2.0.0")


def record(choice="remind", until="2026-03-05T23:00:00+07:00", version="2.0.0"):
    return {"version": version, "choice": choice, "until": until}


@pytest.mark.parametrize("fields, prefs, kw, expected", [
    (dict(force=True), {}, {}, "force"),
    (dict(force=True, update_available=False), record(), dict(manual=True), "force"),
    ({}, record(), {}, "none"),
    (AVAILABLE, {}, {}, "offer"),
    (AVAILABLE, {}, dict(running=True), "offer"),
    (AVAILABLE, record(), dict(manual=True), "offer"),
    (AVAILABLE, record(version="1.9.0"), {}, "offer"),
    (AVAILABLE, record(choice="later"), {}, "offer"),
    (AVAILABLE, {"version": "2.0.0", "choice": "remind"}, {}, "offer"),
    (AVAILABLE, record(until=1772730000), {}, "offer"),
    (AVAILABLE, record(until="besok"), {}, "offer"),
    (AVAILABLE, record(until="2026-03-05T23:00:00"), {}, "offer"),  # no offset
    (AVAILABLE, record(), {}, "wait"),
    (AVAILABLE, record(until="2026-03-05T21:00:00+07:00"), {}, "offer"),  # ends now
    (AVAILABLE, record(until="2026-03-05T21:00:00.000001+07:00"), {}, "wait"),
    (AVAILABLE, record(until="2026-03-05T14:00:00+00:00"), {}, "offer"),  # same instant
    (AVAILABLE, record(until="2026-03-05T15:00:00+00:00"), {}, "wait"),
    (AVAILABLE, record(until="2026-03-05T14:00:00Z", choice="tonight"), dict(running=True), "install"),
    (AVAILABLE, record(until="2026-03-05T20:00:00+07:00", choice="tonight"), {}, "offer"),
    (AVAILABLE, record(until="2026-03-05T20:00:00+07:00"), dict(running=True), "offer"),
    (dict(AVAILABLE, latest_version=None), {"choice": "remind", "until": "2026-03-05T23:00:00+07:00"}, {}, "wait"),
])
def test_decision_rules_in_order(fields, prefs, kw, expected):
    assert pellard.decision(info(**fields), prefs, NOW, **kw) == expected


def test_decision_reads_only_what_its_rules_need():
    # A forced update decides before the record is looked at; a record that
    # is not a mapping fails once an available update has the decision read
    # the record's version.
    assert pellard.decision(info(force=True), None, NOW) == "force"
    with pytest.raises(AttributeError):
        pellard.decision(info(**AVAILABLE), None, NOW)
    # A clock that is not a date-time, inside the guarded block: offer.
    assert pellard.decision(info(**AVAILABLE), record(), "21:00") == "offer"


@pytest.mark.parametrize("now, choice, until", [
    (dt.datetime(2026, 3, 5, 19, 59, 59, 999999, tzinfo=WIB), "tonight", "2026-03-05T20:00:00+07:00"),
    (dt.datetime(2026, 3, 5, 20, 0, tzinfo=WIB), "tonight", None),
    (dt.datetime(2026, 3, 5, 22, 30, tzinfo=WIB), "remind", "2026-03-06T02:30:00+07:00"),
    (dt.datetime(2026, 3, 5, 9, 15, 2, 5, tzinfo=WIB), "remind", "2026-03-05T13:15:02.000005+07:00"),
    (dt.datetime(2026, 3, 5, 9, 0, tzinfo=dt.timezone(dt.timedelta(hours=-3, minutes=-30))), "remind",
     "2026-03-05T13:00:00-03:30"),
    (dt.datetime(2026, 3, 5, 9, 0, tzinfo=WIB), "Tonight", None),
    (dt.datetime(2026, 3, 5, 9, 0, tzinfo=WIB), None, None),
])
def test_postpone_writes_the_end_as_isoformat_does(now, choice, until):
    got = pellard.postpone("2.0.0", choice, now)
    if until is None:
        assert got == {}
        return
    assert list(got.items()) == [("version", "2.0.0"), ("choice", choice), ("until", until)]
    end = dt.datetime.fromisoformat(until)
    assert until == end.isoformat()
    if choice == "remind":
        assert end - now == dt.timedelta(hours=4) and end.utcoffset() == now.utcoffset()
    # What postpone wrote is read back as a running deferral.
    assert pellard.decision(info(**AVAILABLE), got, now) == "wait"


def test_tonight_keeps_the_offset_and_ends_at_eight():
    tz = dt.timezone(dt.timedelta(hours=5, minutes=45))
    assert pellard.tonight(dt.datetime(2026, 3, 5, 19, 59, 59, 999999, tzinfo=tz)) == \
        dt.datetime(2026, 3, 5, 20, 0, tzinfo=tz)
    assert pellard.tonight(dt.datetime(2026, 3, 5, 20, 0, tzinfo=tz)) is None
    assert pellard._now().utcoffset() is not None


def test_prefs_file_is_written_byte_for_byte(tmp_path):
    folder = tmp_path / "a" / "b"
    prefs = {"version": "2.0.0", "choice": "tonight", "until": "2026-03-05T20:00:00+07:00", "note": "caf\u00e9 \U0001f600"}
    pellard.save_prefs(folder, prefs)
    data = (folder / "update_prefs.json").read_bytes()
    assert data == json.dumps(prefs).encode()
    assert data.endswith(b'"note": "caf\\u00e9 \\ud83d\\ude00"}')
    assert pellard.load_prefs(folder) == prefs
    pellard.save_prefs(folder, {})
    assert (folder / "update_prefs.json").read_bytes() == b"{}"
    assert os.listdir(folder) == ["update_prefs.json"]


@pytest.mark.parametrize("content", [
    None, b"[1, 2]", b'"text"', b"\xff\xfe{}", b"{broken", b"", b"\xef\xbb\xbf{}",
    b"[" * 100_000,  # nested deeper than the parser goes
    fifo, os.mkdir,  # no file to read: a named pipe, a folder
], ids=lambda c: getattr(c, "__name__", None))
def test_unreadable_prefs_read_as_nothing_stored(tmp_path, content):
    path = tmp_path / "update_prefs.json"
    if callable(content):
        content(path)
    elif content is not None:
        path.write_bytes(content)
    got = finishes(lambda: pellard.load_prefs(tmp_path), path)
    assert got == {} and isinstance(got, dict)


def test_a_failed_save_keeps_the_old_file(tmp_path):
    pellard.save_prefs(tmp_path, record())
    with pytest.raises(TypeError):
        pellard.save_prefs(tmp_path, {"until": object()})
    blocked = tmp_path / "file"
    blocked.write_text("x")
    with pytest.raises(OSError):
        pellard.save_prefs(blocked, {})
    assert pellard.load_prefs(tmp_path) == record()


def test_concurrent_saves_never_tear_the_file(tmp_path):
    # Two pages' controllers share the file: every read sees a whole record.
    records = [record(until=f"2026-03-05T2{i}:00:00+07:00", version="v" * 2000 + str(i)) for i in range(2)]
    stop = threading.Event()
    errors = []

    def writer(r):
        while not stop.is_set():
            try:
                pellard.save_prefs(tmp_path, r)
            except Exception as e:  # noqa: BLE001
                errors.append(e)

    threads = [threading.Thread(target=writer, args=(r,)) for r in records]
    for t in threads:
        t.start()
    try:
        seen = [pellard.load_prefs(tmp_path) for _ in range(300)]
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert errors == []
    assert all(s in records for s in seen if s)
    assert pellard.load_prefs(tmp_path) in records
    assert os.listdir(tmp_path) == ["update_prefs.json"]
