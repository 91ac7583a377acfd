"""Preferences, quiet hours, the send decision and the preferences file."""

from __future__ import annotations

import datetime as dt
import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import quindle
from harness.pipes import fifo, finishes

TABLE = {**quindle.COMMON_CATEGORIES, "orders": ("Pesanan baru", False)}


def record(**changes):
    prefs = quindle.defaults(TABLE)
    for key, value in changes.items():
        if key.startswith("quiet_"):
            prefs["quiet"][key[len("quiet_"):]] = value
        else:
            prefs[key] = value
    return prefs


def at(hhmm: str) -> dt.datetime:
    hour, minute = map(int, hhmm.split(":"))
    return dt.datetime(2026, 3, 14, hour, minute, 42)


# --- the record -------------------------------------------------------------


def test_common_categories_and_defaults():
    assert quindle.COMMON_CATEGORIES == {
        "update": ("Pembaruan tersedia", True),
        "background": ("Tetap berjalan di menu bar", True),
    }
    d = quindle.defaults(TABLE)
    assert d == {
        "enabled": True,
        "sound": True,
        "categories": {"update": True, "background": True, "orders": False},
        "quiet": {"enabled": False, "start": "22:00", "end": "07:00"},
    }
    assert list(d) == ["enabled", "sound", "categories", "quiet"]
    assert list(d["categories"]) == ["update", "background", "orders"]
    fresh = quindle.defaults(TABLE)
    fresh["quiet"]["start"] = "01:00"
    assert quindle.defaults(TABLE)["quiet"]["start"] == "22:00"


@pytest.mark.parametrize(
    "value, valid",
    [
        ("00:00", True), ("23:59", True), ("07:00", True),
        ("7:00", False), ("24:00", False), ("22:60", False), (" 22:00", False),
        ("22:00\n", False), ("22:00 ", False), ("", False), ("2200", False),
        ("07:0\u0660", False), ("\u0660\u0667:00", False), ("０７:００", False),
        (None, False), (700, False), (b"07:00", False), (["07:00"], False),
    ],
)
def test_valid_time(value, valid):
    assert quindle.valid_time(value) is valid


@pytest.mark.parametrize(
    "stored, expected",
    [
        pytest.param([1, 2], {}, id="array"),
        pytest.param(7, {}, id="number"),
        pytest.param(None, {}, id="null"),
        pytest.param("text", {}, id="text"),
        pytest.param({"enabled": 1, "sound": "no"}, {}, id="non-boolean switches keep defaults"),
        pytest.param({"enabled": False, "sound": False}, {"enabled": False, "sound": False}, id="booleans taken"),
        pytest.param(
            {"categories": {"orders": True, "ghost": True, "update": 0}},
            {"categories": {"update": True, "background": True, "orders": True}},
            id="unknown key dropped, non-boolean ignored",
        ),
        pytest.param({"categories": ["orders"]}, {}, id="categories not an object"),
        pytest.param(
            {"quiet": {"enabled": True, "start": "7:00", "end": "06:30"}},
            {"quiet": {"enabled": True, "start": "22:00", "end": "06:30"}},
            id="start and end taken one by one",
        ),
        pytest.param(
            {"quiet": {"enabled": "yes", "start": "24:00", "end": "22:60"}}, {}, id="invalid quiet members"
        ),
        pytest.param(
            {"quiet": {"start": "00:00", "end": "23:59"}},
            {"quiet": {"enabled": False, "start": "00:00", "end": "23:59"}},
            id="edge times taken",
        ),
        pytest.param({"quiet": "22:00-07:00"}, {}, id="quiet not an object"),
        pytest.param({"extra": 1, "enabled": True}, {}, id="further members dropped"),
    ],
)
def test_normalize_repairs_stored_records(stored, expected):
    want = quindle.defaults(TABLE)
    for key, value in expected.items():
        want[key] = value
    got = quindle.normalize(stored, TABLE)
    assert got == want
    assert list(got) == ["enabled", "sound", "categories", "quiet"]
    assert list(got["categories"]) == list(TABLE)


def test_normalize_returns_new_objects_and_leaves_its_argument():
    stored = {"enabled": False, "quiet": {"enabled": True}}
    got = quindle.normalize(stored, TABLE)
    got["quiet"]["start"] = "01:00"
    assert stored == {"enabled": False, "quiet": {"enabled": True}}
    again = quindle.normalize(got, TABLE)
    assert again == got and again is not got and again["quiet"] is not got["quiet"]


def test_normalize_with_a_malformed_table_raises():
    with pytest.raises(IndexError):
        quindle.normalize({}, {"orders": ("Pesanan",)})


# --- quiet hours and the decision ---------------------------------------------


@pytest.mark.parametrize(
    "start, end, now, quiet",
    [
        ("09:00", "17:00", "08:59", False), ("09:00", "17:00", "09:00", True),
        ("09:00", "17:00", "16:59", True), ("09:00", "17:00", "17:00", False),
        ("22:00", "07:00", "21:59", False), ("22:00", "07:00", "22:00", True),
        ("22:00", "07:00", "00:00", True), ("22:00", "07:00", "06:59", True),
        ("22:00", "07:00", "07:00", False), ("08:00", "08:00", "08:00", True),
        ("08:00", "08:00", "03:15", True),
    ],
)
def test_quiet_hours_window(start, end, now, quiet):
    prefs = record(quiet_enabled=True, quiet_start=start, quiet_end=end)
    assert quindle.in_quiet_hours(prefs, at(now)) is quiet


@pytest.mark.parametrize(
    "quiet_member",
    [
        {"enabled": False, "start": "08:00", "end": "08:00"},
        {"enabled": True, "start": "8:00", "end": "08:00"},
        {"enabled": True, "start": "22:00"},
        {},
    ],
)
def test_quiet_hours_need_the_switch_and_two_valid_times(quiet_member):
    assert quindle.in_quiet_hours({"quiet": quiet_member}, at("12:00")) is False
    assert quindle.in_quiet_hours({}, at("12:00")) is False


QUIET_ALL_DAY = {"quiet_enabled": True, "quiet_start": "00:00", "quiet_end": "00:00"}
KEY = ("update", "Pembaruan tersedia", "Versi 2 siap untuk Anda.")


@pytest.mark.parametrize(
    "changes, category, history, monotonic, expected",
    [
        pytest.param({}, "update", {}, 100.0, "send", id="send"),
        pytest.param({"enabled": False, **QUIET_ALL_DAY}, "update", {KEY: 99.0}, 100.0, "disabled",
                     id="master switch first"),
        pytest.param(QUIET_ALL_DAY, "orders", {KEY: 99.0}, 100.0, "disabled",
                     id="category off before quiet"),
        pytest.param({}, "ghost", {}, 100.0, "disabled", id="unknown category is off"),
        pytest.param(QUIET_ALL_DAY, "update", {KEY: 99.0}, 100.0, "quiet", id="quiet before duplicate"),
        pytest.param({}, "update", {KEY: 70.1}, 100.0, "duplicate", id="29.9 seconds later"),
        pytest.param({}, "update", {KEY: 70.0}, 100.0, "send", id="exactly 30 seconds later"),
        pytest.param({}, "background", {KEY: 99.0}, 100.0, "send", id="same texts, other category"),
        pytest.param({"quiet_enabled": True, "quiet_start": "13:00", "quiet_end": "14:00"}, "update", {},
                     100.0, "send", id="outside the window"),
    ],
)
def test_decision_table(changes, category, history, monotonic, expected):
    prefs = record(**changes)
    snapshot = json.dumps([prefs, list(history.items())])
    title, body = KEY[1], KEY[2]
    got = quindle.notification_decision(prefs, category, title, body, at("12:00"), monotonic, history)
    assert got == expected
    assert json.dumps([prefs, list(history.items())]) == snapshot  # nothing is changed


def test_decision_reads_members_as_truth_values():
    assert quindle.notification_decision({"categories": {"update": 1}}, "update", "", "", at("12:00"), 0, {}) == "send"
    assert quindle.notification_decision({"enabled": 0, "categories": {"update": 1}}, "update", "", "",
                                         at("12:00"), 0, {}) == "disabled"
    assert quindle.notification_decision({}, "update", "", "", at("12:00"), 0, {}) == "disabled"


# --- the data directory -----------------------------------------------------------


@pytest.mark.parametrize(
    "storage, xdg, expected",
    [
        pytest.param("{tmp}/flet", "{tmp}/xdg", "{tmp}/flet", id="app storage without the slug"),
        pytest.param("", "{tmp}/xdg", "{tmp}/xdg/lumaroo", id="empty app storage is unset"),
        pytest.param(None, "{tmp}/xdg", "{tmp}/xdg/lumaroo", id="xdg"),
        pytest.param(None, None, "{home}/.local/share/lumaroo", id="home"),
        pytest.param(None, "", "{home}/.local/share/lumaroo", id="empty xdg is unset"),
        pytest.param(None, "relative/data", "{home}/.local/share/lumaroo", id="relative xdg is ignored"),
    ],
)
def test_data_directory(clean_env, tmp_path, storage, xdg, expected):
    home = tmp_path / "home"
    clean_env.setenv("HOME", str(home))
    fill = lambda s: s.format(tmp=tmp_path, home=home)  # noqa: E731
    if storage is not None:
        clean_env.setenv("FLET_APP_STORAGE_DATA", fill(storage))
    if xdg is not None:
        clean_env.setenv("XDG_DATA_HOME", fill(xdg))
    got = quindle.data_directory("lumaroo")
    assert isinstance(got, Path)
    assert got == Path(fill(expected))
    assert not got.exists()  # nothing is created


def test_notifier_uses_the_data_directory(clean_env, tmp_path):
    clean_env.setenv("FLET_APP_STORAGE_DATA", str(tmp_path / "store"))
    n = quindle.Notifier("lumaroo")
    assert n.data_dir == tmp_path / "store"
    assert n.path == tmp_path / "store" / "notify_prefs.json"


# --- the file --------------------------------------------------------------------


def test_write_json_writes_one_utf8_line_in_record_order(tmp_path):
    target = tmp_path / "deep" / "er" / "notify_prefs.json"
    prefs = quindle.defaults({"update": ("Pembaruan", True), "pesan_ü": ("Pesan", False)})
    quindle.write_json(target, prefs)
    raw = target.read_bytes()
    assert raw == (
        '{"enabled": true, "sound": true, "categories": {"update": true, "pesan_ü": false}, '
        '"quiet": {"enabled": false, "start": "22:00", "end": "07:00"}}'
    ).encode("utf-8")
    assert quindle.read_json(target) == prefs
    assert sorted(p.name for p in target.parent.iterdir()) == ["notify_prefs.json"]


@pytest.mark.parametrize(
    "content",
    [
        pytest.param(b"", id="empty"),
        pytest.param(b"\xef\xbb\xbf{}", id="byte-order mark"),
        pytest.param(b'{"enabled": fal', id="truncated"),
        pytest.param(b'{"enabled": "\xff"}', id="not UTF-8"),
        pytest.param(b"[" * 100000, id="too deep"),
    ],
)
def test_read_json_of_an_unreadable_file_is_an_empty_mapping(tmp_path, content):
    target = tmp_path / "notify_prefs.json"
    target.write_bytes(content)
    assert quindle.read_json(target) == {}


def test_read_json_of_a_missing_file_a_folder_or_a_named_pipe(tmp_path):
    assert quindle.read_json(tmp_path / "missing.json") == {}
    assert quindle.read_json(tmp_path) == {}
    pipe = fifo(tmp_path / "pipe.json")
    assert finishes(lambda: quindle.read_json(pipe), pipe) == {}
    (tmp_path / "v.json").write_text("[1, null]")
    assert quindle.read_json(tmp_path / "v.json") == [1, None]


def test_a_failed_write_raises_and_keeps_the_old_file(tmp_path):
    target = tmp_path / "notify_prefs.json"
    quindle.write_json(target, {"old": True})
    (tmp_path / "blocker").write_text("a file, not a folder")
    with pytest.raises(OSError):
        quindle.write_json(tmp_path / "blocker" / "notify_prefs.json", {"new": True})
    with pytest.raises(TypeError):
        quindle.write_json(target, {"new": object()})
    assert json.loads(target.read_text()) == {"old": True}


def test_concurrent_writers_never_leave_a_torn_file(tmp_path):
    """Threads here and a second process write at once; each read sees one whole record."""
    target = tmp_path / "notify_prefs.json"
    records = [quindle.normalize({"sound": bool(i % 2), "quiet": {"start": f"0{i}:00"}}, TABLE) for i in range(8)]
    script = (
        "import sys; sys.path[:0] = sys.argv[2:]; import quindle, json\n"
        "for i in range(200): quindle.write_json(sys.argv[1], {'writer': 'process', 'i': i})\n"
    )
    other = subprocess.Popen([sys.executable, "-c", script, str(target), *sys.path])
    errors = []

    def writer(rec):
        try:
            for _ in range(100):
                quindle.write_json(target, rec)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(r,)) for r in records]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads) or other.poll() is None:
        if target.exists():
            value = quindle.read_json(target)
            assert value in records or value.get("writer") == "process"
    for t in threads:
        t.join()
    assert other.wait() == 0
    assert not errors
    assert [p.name for p in tmp_path.iterdir()] == ["notify_prefs.json"]


def test_the_module_works_without_flet(tmp_path):
    script = (
        "import sys, json\n"
        "sys.path[:0] = json.loads(sys.argv[1])\n"
        "sys.modules['flet'] = None\n"  # any import of flet fails
        "import quindle\n"
        "n = quindle.Notifier('demo', data_dir=sys.argv[2], runner=lambda *a, **k: None)\n"
        "n.save(n.prefs)\n"
        "print(quindle.notification_decision(n.prefs, 'update', 't', 'b', __import__('datetime').datetime.now(), 0, {}))\n"
        "print('flet' in sys.modules and sys.modules['flet'] is not None)\n"
    )
    out = subprocess.run([sys.executable, "-c", script, json.dumps(sys.path), str(tmp_path)],
                         capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["send", "False"]
    assert (tmp_path / "notify_prefs.json").exists()
