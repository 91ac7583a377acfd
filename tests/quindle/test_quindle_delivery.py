"""The line in which the deliveries of pages run the notification command:
one command at a time, in the order they were asked for, each with its whole
time-out however long it waited; the loop's default pool stays free during a
burst; a delivery cancelled in line, or still in line when its loop ends,
runs nothing."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import quindle


def titles(n: int) -> list[str]:
    return [f"Pesanan {i}" for i in range(n)]


def page_notifier(page, folder):
    n = quindle.attach_notifications(page, "lumaroo", data_dir=folder)
    n.save({"sound": False})
    return n


async def started(notify_command, count: int = 1) -> None:
    """Returns once `count` commands have started."""
    while len(notify_command.calls()) < count:
        await asyncio.sleep(0.01)


async def ended(futures) -> list:
    """The outcome of each page task: its result, or its exception."""
    waits = [asyncio.wrap_future(f) for f in futures]
    return await asyncio.gather(*waits, return_exceptions=True)


@pytest.mark.asyncio
async def test_commands_run_one_at_a_time_in_the_order_asked(page_harness, tasks, tmp_path,
                                                            notify_command):
    notify_command.sleep_for(0.2)
    n = page_notifier(page_harness.page, tmp_path)
    asked = titles(6)
    assert all(n.notify("update", title, "b") for title in asked)
    assert await ended(tasks) == [True] * 6
    spans = notify_command.spans()
    assert [s.title for s in spans] == asked
    assert all(before.end <= after.start for before, after in zip(spans, spans[1:]))


@pytest.mark.asyncio
async def test_a_command_has_its_whole_time_out_however_long_it_waited(page_harness, tasks, tmp_path,
                                                                       notify_command):
    # Three commands of 2 seconds in one line: the last ends 6 seconds after
    # it was asked for, past the 5-second limit of a command.
    notify_command.sleep_for(2)
    n = page_notifier(page_harness.page, tmp_path)
    assert all(n.notify("update", title, "b") for title in titles(3))
    assert await ended(tasks) == [True] * 3
    assert len(notify_command.spans()) == 3


@pytest.mark.asyncio
async def test_a_burst_leaves_the_default_pool_free(page_harness, tasks, tmp_path, notify_command):
    # More deliveries than any default pool has workers (at most 32).
    notify_command.sleep_for(2)
    n = page_notifier(page_harness.page, tmp_path)
    assert all(n.notify("update", title, "b") for title in titles(40))
    await started(notify_command)  # every delivery is in line by now
    ran_at = await asyncio.get_running_loop().run_in_executor(None, time.monotonic)
    for future in tasks:
        future.cancel()
    await ended(tasks)
    while not notify_command.spans():  # the running command goes on to its end
        await asyncio.sleep(0.01)
    assert ran_at < min(s.end for s in notify_command.spans())  # it waited for no command
    assert len(notify_command.calls()) == 1  # the rest were cancelled in line


@pytest.mark.asyncio
async def test_a_delivery_cancelled_in_line_runs_nothing(page_harness, tasks, tmp_path, notify_command):
    notify_command.sleep_for(0.3)
    n = page_notifier(page_harness.page, tmp_path)
    first, second, third = titles(3)
    assert n.notify("update", first, "b") and n.notify("update", second, "b")
    assert n.notify("update", third, "b")
    await started(notify_command)
    tasks[1].cancel()
    outcomes = await ended(tasks)
    assert outcomes[0] is True and outcomes[2] is True
    assert isinstance(outcomes[1], asyncio.CancelledError)
    assert [call[-2] for call in notify_command.calls()] == [first, third]


LEFT_IN_LINE = textwrap.dedent("""
    import asyncio, os, sys
    import quindle

    async def main():
        n = quindle.Notifier("lumaroo", data_dir=sys.argv[1])
        for i in range(10):
            asyncio.create_task(n._deliver(f"Pesanan {i}", "b", False))
        while not os.path.exists(os.environ["QUINDLE_TEST_RECORD"]):
            await asyncio.sleep(0.01)

    asyncio.run(main())  # cancels the deliveries still running or in line
""")


def test_deliveries_left_in_line_when_the_loop_ends_never_run(tmp_path, notify_command):
    notify_command.sleep_for(0.5)
    env = dict(os.environ, PYTHONPATH=str(Path(quindle.__file__).resolve().parent))
    run = subprocess.run([sys.executable, "-c", LEFT_IN_LINE, str(tmp_path)], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert [call[-2] for call in notify_command.calls()] == ["Pesanan 0"]
