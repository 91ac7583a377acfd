"""Progress of a download on a worker thread, drawn on the page's loop at most
once a frame (the hand-off both update interfaces use)."""

from __future__ import annotations

import asyncio
import threading
import time

import pytest

import _coreprobe as probe

pytestmark = pytest.mark.asyncio

FRAME = 1 / 60


class Screen:
    """A page and its progress bar that record every drawing as (what was
    sent, the bar's value, the loop's time, the thread)."""

    def __init__(self, loop):
        self.loop = loop
        self.drawn = []
        screen = self

        class Bar:
            value = 0

            def update(self):
                screen.record("bar")

        self.bar = Bar()

    def record(self, what):
        self.drawn.append((what, self.bar.value, self.loop.time(), threading.get_ident()))

    def update(self):
        self.record("page")

    def values(self):
        return [value for _, value, _, _ in self.drawn]


def seen(condition, timeout=5.0) -> bool:
    """On the worker thread: waits (bounded) until `condition()` holds."""
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.001)
    return True


def hold_the_loop(loop):
    """From the worker thread: keeps the loop busy until the returned
    function is called, so that no drawing can be made meanwhile."""
    busy, go = threading.Event(), threading.Event()
    loop.call_soon_threadsafe(lambda: (busy.set(), go.wait(5)))
    assert busy.wait(5)
    return go.set


async def test_a_report_within_a_frame_of_a_drawing_is_drawn_while_the_download_stalls():
    screen = Screen(asyncio.get_running_loop())

    def download(report):
        report(10, 100)
        assert seen(lambda: screen.values() == [0.1])
        report(20, 100)  # well within a frame of that drawing
        # The download stalls here until the report is on the screen.
        return seen(lambda: screen.values() == [0.1, 0.2])

    assert await probe.draw_progress(screen, screen.bar, True, download) is True
    (_, _, first, _), (_, _, second, _) = screen.drawn
    assert second - first >= FRAME - 0.001  # the trailing drawing keeps the cap
    assert {thread for *_, thread in screen.drawn} == {threading.get_ident()}


@pytest.mark.parametrize("bar_shown, sent", [(True, "bar"), (False, "page")])
async def test_reports_faster_than_the_frames_are_drawn_once_with_the_latest(bar_shown, sent):
    loop = asyncio.get_running_loop()
    screen = Screen(loop)

    def download(report):
        release = hold_the_loop(loop)
        for done in range(1, 101):
            report(done * 10, 1000)
        release()

    await probe.draw_progress(screen, screen.bar, bar_shown, download)
    assert [(what, value) for what, value, _, _ in screen.drawn] == [(sent, 1)]


async def test_the_end_of_the_download_draws_what_is_left_and_nothing_after():
    loop = asyncio.get_running_loop()
    screen = Screen(loop)
    kept = []

    def download(report):
        kept.append(report)
        report(1, 4)
        assert seen(lambda: screen.values() == [0.25])
        report(2, 4)  # due in a frame, but the download ends first

    await probe.draw_progress(screen, screen.bar, True, download)
    assert screen.values() == [0.25, 0.5]
    kept[0](4, 4)  # a report after the end
    await asyncio.sleep(2 * FRAME)
    assert screen.values() == [0.25, 0.5]
