"""Cost per await of a bridged C++ coroutine against a native ``async def``.

Every row drives both sides from the same Python loop, so the two sides
differ in the coroutine awaited and nothing else. Four rows:

- done, yield, sleep: ``for i in range(n): await fn(factory())``, where
  ``fn`` awaits its argument and returns the result: a C++ coroutine
  (``_coreprobe.echo_await``) against ``async def fn(aw): return await aw``;
  the argument is an already finished Future (no suspension), an object
  whose ``__await__`` yields once (one trip through the Task, through both
  coroutines), or ``asyncio.sleep(0)`` (one trip through the event loop).
  Making the argument (the Future, the object, the sleep) is timed on both
  sides alike.
- call: ``await fn(None)`` of a coroutine that returns at once without
  awaiting anything (``_coreprobe.return_value`` against ``async def``),
  split into the coroutine made, closed unstarted and freed, and the rest
  (starting it: the call of the C++ function, which makes the frame, and
  the run to its end).

Each row runs in ROUNDS rounds, both sides once per round in turning order;
it prints nanoseconds per await on each side (best round), the difference,
and the per-round ratio bridged / native as min / median / max (above 1.0
the bridge costs more). Then the resident memory over 100,000 awaits, from
the Python loop and from a loop inside a C++ coroutine
(``_coreprobe.await_many``), with the C++ frames still alive. Run after
``make test`` (which builds the probe module into build/probes), e.g.
``make bench`` or ``PYTHONPATH=build/probes/core/probe .venv/py3.12/bin/python
bench/bridge_bench.py``; with LUMA_BUILD_DIR=<cmake build dir> the probe
module built there is used.
"""

from __future__ import annotations

import asyncio
import gc
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
if os.environ.get("LUMA_BUILD_DIR"):
    for so in sorted(Path(os.environ["LUMA_BUILD_DIR"]).resolve().rglob("_coreprobe*.so")):
        sys.path.insert(0, str(so.parent))

import _coreprobe as probe  # noqa: E402
from paired import ratio_line, rounds  # noqa: E402

N = 100_000
ROUNDS = 7


class Yield:
    __slots__ = ()

    def __await__(self):
        yield None


async def native_echo(aw):
    return await aw


async def echo_many(fn, n, factory):
    """`fn(factory())` awaited `n` times."""
    for _ in range(n):
        await fn(factory())
    return n


async def native_return(v):
    return v


async def call_many(fn, n, _=None):
    for _ in range(n):
        await fn(None)
    return n


async def make_close_many(fn, n, _=None):
    """Coroutines made and closed unstarted: the call's share of `call_many`."""
    for _ in range(n):
        fn(None).close()
    return n


async def empty_many(fn, n, _=None):
    """The loop alone, subtracted from the steps."""
    for _ in range(n):
        pass
    return n


def rss_kib() -> int:
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    except OSError:
        import resource

        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


async def timed(loop_fn, fn, n, factory) -> float:
    """Nanoseconds per iteration of one run."""
    gc.collect()
    t0 = time.perf_counter_ns()
    await loop_fn(fn, n, factory)
    return (time.perf_counter_ns() - t0) / n


async def paired(sides: dict, n: int) -> dict[str, list[float]]:
    """ROUNDS runs of each side (name to (loop, coroutine function, factory)),
    in turning order."""
    runs = {name: [] for name in sides}
    for order in rounds(list(sides), ROUNDS):
        for name in order:
            runs[name].append(await timed(*sides[name][:2], n, sides[name][2]))
    return runs


def row(name: str, runs: dict[str, list[float]]) -> None:
    native, bridged = min(runs["native"]), min(runs["bridged"])
    print(f"{name:<10}{native:>12.1f}{bridged:>12.1f}{bridged - native:>+10.1f}   "
          f"{ratio_line(runs['bridged'], runs['native'])}")


async def main():
    loop = asyncio.get_running_loop()

    def done():
        fut = loop.create_future()
        fut.set_result(None)
        return fut

    kinds = {"done": done, "yield": Yield, "sleep": lambda: asyncio.sleep(0)}
    print(f"CPython {sys.version.split()[0]}, {N:,} awaits per run, {ROUNDS} rounds, "
          f"both sides driven by the same Python loop")
    print(f"{'awaitable':<10}{'native ns':>12}{'bridged ns':>12}{'extra ns':>10}   ratio bridged / native per round")
    for name, factory in kinds.items():
        row(name, await paired({"native": (echo_many, native_echo, factory),
                                "bridged": (echo_many, probe.echo_await, factory)}, N))

    steps = {}
    for name, loop_fn in (("call", call_many), ("make", make_close_many)):
        runs = await paired({"native": (loop_fn, native_return, None),
                             "bridged": (loop_fn, probe.return_value, None)}, N)
        steps[name] = {side: min(times) for side, times in runs.items()}
        if name == "call":
            row("call", runs)
    empty = min((await paired({"empty": (empty_many, None, None)}, N))["empty"])
    print("the call, split (ns, best round, the bare loop taken off):")
    for side in ("native", "bridged"):
        made = steps["make"][side] - empty
        print(f"  {side:<8} made, closed unstarted and freed {made:6.1f}; "
              f"started and run to its end {steps['call'][side] - empty - made:6.1f}")

    for label, run in (("the Python loop awaiting the C++ coroutine",
                        lambda: echo_many(probe.echo_await, N, Yield)),
                       ("a loop inside one C++ coroutine", lambda: probe.await_many(Yield, N))):
        gc.collect()
        before = rss_kib()
        await run()
        gc.collect()
        after = rss_kib()
        print(f"resident memory over {N:,} awaits from {label}: {before} KiB before, {after} KiB after "
              f"(+{after - before} KiB); live C++ frames: {probe.live_frames()}")


if __name__ == "__main__":
    asyncio.run(main())
