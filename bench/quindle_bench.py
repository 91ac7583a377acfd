"""A burst of notifications against a real notification daemon, and the wait
of other worker-thread work meanwhile.

A private desktop (tests/harness/desktop.py: Xvfb, a D-Bus session bus,
dunst) whose daemon shows one notification at a time, so that its drawing
does not distort the figures. On the flet page harness a page's notifier is
asked for BURST notifications, INTERVAL seconds apart (each one new, so none
is a repeat); each is delivered by `notify-send` on the desktop. Meanwhile a
job is handed to the loop's default worker pool every JOB_EVERY seconds (as
an update check or a configuration refresh is) and its wait is measured: from
handing it over to its start on a worker thread.

Burst rounds alternate with quiet rounds (the same jobs, no notifications).
Per burst round it prints the deliveries shown and not shown (a command that
failed or ran out of its 5-second time-out), the Notify calls the daemon
received, the slowest delivery from asking to its end, and the jobs' wait
(worst and 99th percentile) beside the quiet round's; then the spread over
the rounds and the per-round ratio of the worst waits. Goals: no delivery
not shown, a job waiting at most 10 ms.

Run after `make test` (which installs the modules into .venv):
    .venv/py3.12/bin/python bench/quindle_bench.py [--rounds 3]
(LUMA_BUILD_DIR=<cmake build dir> uses the modules built there.)
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
if os.environ.get("LUMA_BUILD_DIR"):
    for so in sorted(Path(os.environ["LUMA_BUILD_DIR"]).resolve().rglob("*.abi3.so")):
        sys.path.insert(0, str(so.parent))

import quindle  # noqa: E402
from harness.desktop import DesktopSession  # noqa: E402
from harness.flet_page import PageHarness  # noqa: E402
from paired import ratio_line, rounds, spread  # noqa: E402

BURST = 200
INTERVAL = 0.030
JOB_EVERY = 0.010
# One notification on screen at a time, each for a second; the rest wait in
# the daemon's own queue.
DUNSTRC = """
[global]
    notification_limit = 1
    indicate_hidden = no
[urgency_low]
    timeout = 1
[urgency_normal]
    timeout = 1
[urgency_critical]
    timeout = 1
"""


async def jobs_until(stop: asyncio.Event) -> list[float]:
    """The wait of each job handed to the default pool until `stop`."""
    loop = asyncio.get_running_loop()
    waits = []
    while not stop.is_set():
        handed = time.perf_counter()
        began = await loop.run_in_executor(None, time.perf_counter)
        waits.append(began - handed)
        await asyncio.sleep(JOB_EVERY)
    return waits


async def burst_round(folder: Path, burst: int) -> dict:
    loop = asyncio.get_running_loop()
    h = PageHarness(loop)
    try:
        started = []  # the future of every task the page starts
        run_task = h.page.run_task

        def spy(handler, *args, **kwargs):
            started.append(run_task(handler, *args, **kwargs))
            return started[-1]

        h.page.run_task = spy
        n = quindle.attach_notifications(h.page, "bench", data_dir=folder)
        n.save({"sound": False})
        stop = asyncio.Event()
        jobs = asyncio.ensure_future(jobs_until(stop))
        await asyncio.sleep(0.2)  # the pool's threads exist before the burst
        took = []

        async def delivered(future, asked):
            result = await asyncio.wrap_future(future)
            took.append(time.perf_counter() - asked)
            return result

        outcomes = []
        for i in range(burst):
            asked = time.perf_counter()
            if not n.notify("update", f"Pesanan {i}", "Pesanan baru masuk."):
                raise RuntimeError("a notification was not accepted")
            outcomes.append(asyncio.ensure_future(delivered(started[-1], asked)))
            await asyncio.sleep(INTERVAL)
        results = await asyncio.gather(*outcomes)
        stop.set()
        return {"shown": results.count(True), "not shown": results.count(False),
                "slowest": max(took), "waits": await jobs}
    finally:
        h.close()


async def quiet_round(seconds: float) -> dict:
    stop = asyncio.Event()
    jobs = asyncio.ensure_future(jobs_until(stop))
    await asyncio.sleep(seconds)
    stop.set()
    return {"waits": await jobs}


def p99(values: list[float]) -> float:
    return sorted(values)[int(len(values) * 0.99)]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--burst", type=int, default=BURST)
    ap.add_argument("--daemon-defaults", action="store_true",
                    help="the daemon as configured out of the box: every notification drawn at once")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="quindle-bench-") as tmp, \
            DesktopSession(Path(tmp) / "desktop", dunstrc="" if args.daemon_defaults else DUNSTRC) as desktop:
        os.environ.update(desktop.env)
        figures = {"burst": [], "quiet": []}
        for i, order in enumerate(rounds(["burst", "quiet"], args.rounds)):
            for side in order:
                if side == "burst":
                    seen = len(desktop.notify_calls())
                    r = asyncio.run(burst_round(Path(tmp) / f"data-{i}", args.burst))
                    r["daemon"] = len(desktop.notify_calls()) - seen
                else:
                    r = asyncio.run(quiet_round(args.burst * INTERVAL))
                figures[side].append(r)

    shows = "every one drawn at once" if args.daemon_defaults else "one shown at a time"
    print(f"quindle delivery: {args.burst} notifications {INTERVAL * 1e3:.0f} ms apart to dunst "
          f"({shows}), a default-pool job every {JOB_EVERY * 1e3:.0f} ms; "
          f"CPython {sys.version.split()[0]}")
    for k, (b, q) in enumerate(zip(figures["burst"], figures["quiet"])):
        print(f"  round {k + 1}: shown {b['shown']}, not shown {b['not shown']}, daemon received "
              f"{b['daemon']}, slowest delivery {b['slowest']:.2f} s; job wait worst "
              f"{max(b['waits']) * 1e3:.2f} ms, p99 {p99(b['waits']) * 1e3:.2f} ms over "
              f"{len(b['waits'])} jobs (quiet: worst {max(q['waits']) * 1e3:.2f} ms, "
              f"p99 {p99(q['waits']) * 1e3:.2f} ms)")
    worst_burst = [max(b["waits"]) * 1e3 for b in figures["burst"]]
    worst_quiet = [max(q["waits"]) * 1e3 for q in figures["quiet"]]
    print(f"  not shown over all rounds: {sum(b['not shown'] for b in figures['burst'])} (goal 0)")
    print(f"  job wait in a burst, worst per round (ms): {spread(worst_burst)} (goal <= 10)")
    print(f"  job wait in a quiet round, worst (ms): {spread(worst_quiet)}")
    print(f"  per-round ratio of the worst waits, burst / quiet: {ratio_line(worst_burst, worst_quiet)}")
    print(f"  median job wait in a burst: "
          f"{statistics.median(w for b in figures['burst'] for w in b['waits']) * 1e3:.3f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
