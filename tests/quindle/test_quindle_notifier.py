"""The notifier: construction, save, the gate of notify and the delivery paths."""

from __future__ import annotations

import asyncio
import gc
import json
import subprocess
import threading
import time

import pytest

import quindle

EXTRA = {"orders": ("Pesanan baru", True), "update": ("Versi baru", False)}


class Clock:
    """A monotonic clock the test moves by hand."""

    def __init__(self, start: float = 1000.0):
        self.now = start

    def __call__(self) -> float:
        return self.now


class RecordingRunner:
    """The standard runner, noting the call and the thread it ran on."""

    def __init__(self):
        self.calls = []

    def __call__(self, argv, **kwargs):
        self.calls.append((list(argv), kwargs, threading.get_ident()))
        return subprocess.run(argv, **kwargs)


class Provider:
    """A native provider answering `answer`, raising `error`, or never answering."""

    def __init__(self, answer=None, error=None, block=False):
        self.answer, self.error, self.block = answer, error, block
        self.calls = []
        self.called = asyncio.Event()

    async def notify(self, title, body, *, sound):
        self.calls.append((title, body, sound, asyncio.current_task() is not None))
        self.called.set()
        if self.block:
            await asyncio.Event().wait()
        if self.error is not None:
            raise self.error
        return self.answer


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(time, "monotonic", c)
    return c


# --- construction and save ------------------------------------------------------


def test_construction_merges_categories_and_reads_the_file(tmp_path):
    (tmp_path / "notify_prefs.json").write_text(
        json.dumps({"sound": False, "categories": {"orders": False, "ghost": True}}), encoding="utf-8"
    )
    n = quindle.Notifier("lumaroo", EXTRA, data_dir=str(tmp_path))
    assert list(vars(n)) == [
        "app_slug", "categories", "data_dir", "path", "prefs", "menubar", "page", "runner", "lock",
        "permission_denied", "on_preferences_changed",
    ]
    assert n.categories == {
        "update": ("Versi baru", False),  # replaced in place
        "background": ("Tetap berjalan di menu bar", True),
        "orders": ("Pesanan baru", True),
    }
    assert list(n.categories) == ["update", "background", "orders"]
    assert n.data_dir == tmp_path and n.path == tmp_path / "notify_prefs.json"
    assert n.prefs["sound"] is False
    assert n.prefs["categories"] == {"update": False, "background": True, "orders": False}
    assert n.history == {} and n.permission_denied is False and n.on_preferences_changed is None
    assert n.lock.acquire(blocking=False) and n.lock.acquire(blocking=False)  # re-entrant
    assert [p.name for p in tmp_path.iterdir()] == ["notify_prefs.json"]  # nothing written
    assert quindle.COMMON_CATEGORIES["update"] == ("Pembaruan tersedia", True)


def test_construction_does_not_create_the_folder(tmp_path):
    n = quindle.Notifier("lumaroo", data_dir=tmp_path / "absent")
    assert n.prefs == quindle.defaults(quindle.COMMON_CATEGORIES)
    assert not (tmp_path / "absent").exists()


@pytest.mark.parametrize(
    "categories, error, text",
    [
        ([("orders", ("Pesanan", True))], TypeError, "'list' object is not a mapping"),
        ({"orders": ("Pesanan",)}, IndexError, None),
        ({"orders": None}, TypeError, None),
        ({7: ("Tujuh", True)}, TypeError, None),
    ],
)
def test_construction_rejects_a_malformed_category_table(tmp_path, categories, error, text):
    with pytest.raises(error) as info:
        quindle.Notifier("lumaroo", categories, data_dir=tmp_path)
    if text is not None:
        assert str(info.value) == text


def test_save_normalizes_writes_and_tells_the_owner(tmp_path):
    n = quindle.Notifier("lumaroo", EXTRA, data_dir=tmp_path / "new")
    told = []
    n.on_preferences_changed = told.append
    n.save({"enabled": False, "categories": {"ghost": True, "orders": False}, "quiet": {"start": "7:00"}})
    on_disk = json.loads((tmp_path / "new" / "notify_prefs.json").read_text(encoding="utf-8"))
    expected = quindle.normalize({"enabled": False, "categories": {"orders": False}}, n.categories)
    assert on_disk == n.prefs == told[0] == expected
    assert told[0] is n.prefs and len(told) == 1


def test_a_failed_save_changes_nothing(tmp_path):
    (tmp_path / "blocker").write_text("")
    n = quindle.Notifier("lumaroo", data_dir=tmp_path / "blocker" / "sub")
    before = n.prefs
    n.on_preferences_changed = lambda prefs: pytest.fail("told of a failed save")
    with pytest.raises(OSError):
        n.save({"enabled": False})
    assert n.prefs is before
    assert n.lock.acquire(blocking=False)  # released


def test_an_error_of_the_callback_reaches_the_caller_after_the_save(tmp_path):
    n = quindle.Notifier("lumaroo", data_dir=tmp_path)

    def broken(prefs):
        raise LookupError("owner failed")

    n.on_preferences_changed = broken
    with pytest.raises(LookupError):
        n.save({"sound": False})
    assert n.prefs["sound"] is False
    assert quindle.read_json(n.path)["sound"] is False


def free_elsewhere(lock) -> bool:
    """Whether another thread could take `lock` right now."""
    got = []

    def probe():
        got.append(lock.acquire(blocking=False))
        if got[0]:
            lock.release()

    t = threading.Thread(target=probe)
    t.start()
    t.join()
    return got[0]


@pytest.mark.asyncio
async def test_the_lock_is_not_held_while_callbacks_commands_and_tasks_run(page_harness, tmp_path,
                                                                       notify_command, monkeypatch):
    seen = {}

    def runner(argv, **kwargs):
        seen["command"] = free_elsewhere(n.lock)
        return subprocess.run(argv, **kwargs)

    n = quindle.Notifier("lumaroo", data_dir=tmp_path, runner=runner)
    n.on_preferences_changed = lambda prefs: seen.setdefault("callback", free_elsewhere(n.lock))
    n.save({"sound": False})
    assert n.notify("update", "t", "b") is True
    h = page_harness
    original = h.page.run_task

    def run_task(handler, *args):
        seen["run_task"] = free_elsewhere(n.lock)
        seen["future"] = original(handler, *args)
        return seen["future"]

    monkeypatch.setattr(h.page, "run_task", run_task, raising=False)
    n.page = h.page
    assert n.notify("update", "t2", "b") is True
    assert await h.run_task_result(seen.pop("future")) is True
    assert seen == {"callback": True, "command": True, "run_task": True}


# --- the gate of notify (no page: the command runs on the calling thread) ---------------


def test_notify_without_a_page_runs_the_command_on_the_calling_thread(tmp_path, notify_command, clock):
    runner = RecordingRunner()
    n = quindle.Notifier("lumaroo", data_dir=tmp_path, runner=runner)
    n.save({"sound": False})
    assert n.notify("update", "Pembaruan tersedia", "Versi 2.1 siap untuk Anda.") is True
    argv, kwargs, thread = runner.calls[0]
    assert argv == ["notify-send", "--hint=boolean:suppress-sound:true", "--", "Pembaruan tersedia",
                    "Versi 2.1 siap untuk Anda."]
    assert kwargs == {"capture_output": True, "check": False, "timeout": 5}
    assert thread == threading.get_ident()
    assert notify_command.calls() == [argv]


def test_notify_suppresses_repeats_within_30_seconds(tmp_path, notify_command, clock):
    n = quindle.Notifier("lumaroo", data_dir=tmp_path)
    assert n.notify("update", "t", "b") is True
    clock.now += 29.9
    assert n.notify("update", "t", "b") is False
    assert n.notify("background", "t", "b") is True  # another category
    clock.now = 1030.0
    assert n.notify("update", "t", "b") is True
    assert n.history == {("background", "t", "b"): 1029.9, ("update", "t", "b"): 1030.0}
    clock.now = 1060.0
    assert n.notify("update", "x", "y") is True
    assert n.history == {("update", "x", "y"): 1060.0}  # older entries pruned
    assert len(notify_command.calls()) == 4


def test_notify_cuts_texts_before_deciding(tmp_path, notify_command, clock):
    n = quindle.Notifier("lumaroo", data_dir=tmp_path)
    title, body = "ü" * 200, "b" * 500
    assert n.notify("update", title, body) is True
    assert n.notify("update", title[:120] + "different tail", body) is False
    assert list(n.history) == [("update", "ü" * 120, "b" * 240)]
    assert notify_command.calls()[0][3:] == ["ü" * 120, "b" * 240]
    assert n.notify("update", 12345, None) is True  # text forms
    assert ("update", "12345", "None") in n.history


@pytest.mark.parametrize(
    "prefs, category",
    [
        ({"enabled": False}, "update"),
        ({"categories": {"update": False}}, "update"),
        ({}, "ghost"),
        ({}, 7),
        ({"quiet": {"enabled": True, "start": "05:00", "end": "05:00"}}, "update"),
    ],
    ids=["master off", "category off", "unknown category", "non-text category", "quiet all day"],
)
def test_a_refused_notification_runs_nothing_and_records_nothing(tmp_path, notify_command, clock, prefs, category):
    n = quindle.Notifier("lumaroo", data_dir=tmp_path)
    n.save(prefs)
    assert n.notify(category, "t", "b") is False
    assert n.history == {}
    assert notify_command.calls() == []


def test_an_accepted_notification_is_recorded_even_when_nothing_shows(tmp_path, notify_command, clock):
    notify_command.remove()
    n = quindle.Notifier("lumaroo", data_dir=tmp_path)
    assert n.notify("update", "t", "b") is False
    assert list(n.history) == [("update", "t", "b")]


# --- the operating-system command ------------------------------------------------------


@pytest.mark.parametrize(
    "platform, sound, expected",
    [
        ("linux", True, ["notify-send", "--hint=boolean:suppress-sound:false", "--", "-t", "body"]),
        (None, False, ["notify-send", "--hint=boolean:suppress-sound:true", "--", "-t", "body"]),
        ("darwin", False, ["osascript", "-e", "on run argv", "-e",
                           "display notification (item 2 of argv) with title (item 1 of argv)",
                           "-e", "end run", "--", "-t", "body"]),
        ("darwin", True, ["osascript", "-e", "on run argv", "-e",
                          'display notification (item 2 of argv) with title (item 1 of argv) sound name "Glass"',
                          "-e", "end run", "--", "-t", "body"]),
    ],
)
def test_fallback_notify_runs_the_platform_command(notify_command, platform, sound, expected):
    assert quindle.fallback_notify("-t", "body", sound, platform=platform) is True
    assert notify_command.calls() == [expected]


def test_fallback_notify_keeps_texts_out_of_the_script(notify_command):
    title = '" & (do shell script "touch /tmp/owned") & "'
    assert quindle.fallback_notify(title, "b" * 300, platform="darwin") is True
    call = notify_command.calls()[0]
    assert all(title not in part for part in call[:-2])
    assert call[-2:] == [title, "b" * 240]


@pytest.mark.parametrize("platform", ["win32", "freebsd14", "cygwin"])
def test_fallback_notify_elsewhere_runs_nothing(notify_command, platform):
    runner = RecordingRunner()
    assert quindle.fallback_notify("t", "b", True, runner, platform) is False
    assert runner.calls == [] and notify_command.calls() == []


def test_fallback_notify_failures_are_false(notify_command):
    notify_command.exit_with(1)
    assert quindle.fallback_notify("t", "b", platform="linux") is False
    assert len(notify_command.calls()) == 1
    notify_command.remove()
    assert quindle.fallback_notify("t", "b", platform="linux") is False


def test_fallback_notify_stops_a_command_after_5_seconds(notify_command):
    notify_command.sleep_for(60)
    assert quindle.fallback_notify("t", "b", platform="linux") is False
    assert len(notify_command.calls()) == 1


def test_fallback_notify_passes_other_runner_errors():
    def broken(argv, **kwargs):
        raise ValueError("not a process error")

    with pytest.raises(ValueError):
        quindle.fallback_notify("t", "b", runner=broken, platform="linux")


# --- delivery through the provider --------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "answer, error, exit_status, denied_before, delivered, denied_after, command_runs",
    [
        pytest.param("sent", None, 1, True, True, False, False, id="sent"),
        pytest.param(True, None, 1, True, True, False, False, id="true"),
        pytest.param("denied", None, 1, False, False, True, True, id="denied"),
        pytest.param("denied", None, 0, False, True, False, True, id="denied, then the command shows it"),
        pytest.param(False, None, 1, True, False, False, True, id="false"),
        pytest.param(None, None, 1, True, False, False, True, id="none"),
        pytest.param("failed", None, 0, True, True, False, True, id="other text, command shows it"),
        pytest.param(1, None, 1, True, False, False, True, id="one is not true"),
        pytest.param(None, RuntimeError("provider broke"), 1, True, False, True, True, id="raises"),
    ],
)
async def test_deliver_through_the_provider(tmp_path, notify_command, answer, error, exit_status,
                                            denied_before, delivered, denied_after, command_runs):
    notify_command.exit_with(exit_status)
    provider = Provider(answer, error)
    n = quindle.Notifier("lumaroo", data_dir=tmp_path, menubar=provider)
    n.permission_denied = denied_before
    assert await n._deliver("Judul", "Isi", False) is delivered
    assert provider.calls == [("Judul", "Isi", False, True)]
    assert n.permission_denied is denied_after
    assert len(notify_command.calls()) == (1 if command_runs else 0)


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["task cancelled", "provider raises CancelledError"])
async def test_a_cancellation_passes_through_the_delivery(tmp_path, notify_command, how):
    if how == "task cancelled":
        provider = Provider(block=True)
    else:
        provider = Provider(error=asyncio.CancelledError())
    n = quindle.Notifier("lumaroo", data_dir=tmp_path, menubar=provider)
    task = asyncio.create_task(n._deliver("t", "b", True))
    await provider.called.wait()
    if how == "task cancelled":
        task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert notify_command.calls() == []


@pytest.mark.asyncio
async def test_deliver_without_a_provider_runs_the_command_on_a_worker_thread(tmp_path, notify_command):
    runner = RecordingRunner()
    n = quindle.Notifier("lumaroo", data_dir=tmp_path, runner=runner)
    assert await n._deliver("t" * 130, "b", True) is True
    argv, kwargs, thread = runner.calls[0]
    assert thread != threading.get_ident()
    assert argv[3] == "t" * 120 and kwargs["timeout"] == 5


# --- with a page -------------------------------------------------------------------


def spy_on_run_task(page, monkeypatch):
    futures = []
    original = page.run_task

    def run_task(handler, *args, **kwargs):
        future = original(handler, *args, **kwargs)
        futures.append(future)
        return future

    monkeypatch.setattr(page, "run_task", run_task, raising=False)
    return futures


@pytest.mark.asyncio
async def test_notify_on_a_page_delivers_in_a_page_task(page_harness, tmp_path, notify_command, monkeypatch):
    h = page_harness
    futures = spy_on_run_task(h.page, monkeypatch)
    n = quindle.attach_notifications(h.page, "lumaroo", data_dir=tmp_path)
    n.menubar = Provider("sent")
    assert n.notify("update", "T" * 150, "B") is True
    assert n.menubar.calls == []  # delivered later, by the task
    n.save({"sound": False})  # the task reads the sound switch when it runs
    assert await h.run_task_result(futures[0]) is True
    assert n.menubar.calls == [("T" * 120, "B", False, True)]
    assert notify_command.calls() == []


@pytest.mark.asyncio
async def test_the_page_task_judges_the_preferences_again(page_harness, tmp_path, notify_command, monkeypatch):
    h = page_harness
    futures = spy_on_run_task(h.page, monkeypatch)
    n = quindle.attach_notifications(h.page, "lumaroo", data_dir=tmp_path)
    n.menubar = Provider("sent")
    assert n.notify("update", "t", "b") is True
    n.save({"categories": {"update": False}})  # before the task runs
    assert n.notify("background", "t", "b") is True
    n.save({"quiet": {"enabled": True, "start": "03:00", "end": "03:00"}})
    assert [await h.run_task_result(f) for f in futures] == [False, False]
    assert n.menubar.calls == [] and notify_command.calls() == []
    assert len(n.history) == 2


@pytest.mark.asyncio
@pytest.mark.filterwarnings("error::RuntimeWarning",
                            "error::pytest.PytestUnraisableExceptionWarning")
async def test_notify_returns_false_when_the_page_cannot_start_a_task(page_harness, tmp_path):
    # The delivery that could not start is closed: an unawaited coroutine's
    # RuntimeWarning, raised as an error when it is freed, fails the test.
    h = page_harness
    n = quindle.attach_notifications(h.page, "lumaroo", data_dir=tmp_path)
    ended = asyncio.new_event_loop()
    ended.close()
    live, h.conn.loop = h.conn.loop, ended
    try:
        assert n.notify("update", "t", "b") is False
    finally:
        h.conn.loop = live
    gc.collect()


@pytest.mark.asyncio
async def test_attach_notifications_keeps_one_notifier_per_page(page_harness, tmp_path):
    h = page_harness
    assert getattr(h.page, "_flet_notifier", None) is None
    first = quindle.attach_notifications(h.page, "lumaroo", {"orders": ("Pesanan", True)}, data_dir=tmp_path)
    second = quindle.attach_notifications(h.page, "other", None, data_dir=tmp_path / "x")
    assert first is second is h.page._flet_notifier
    assert first.page is h.page and first.app_slug == "lumaroo" and "orders" in first.categories
    assert first.menubar is None and first.runner is None
    assert first.data_dir == tmp_path
