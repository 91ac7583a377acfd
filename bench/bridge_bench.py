"""Cost per await of a bridged C++ coroutine against a native ``async def``.

Both sides run the same loop: ``for i in range(n): await factory()``, with
three kinds of awaitable:

- done:  an already finished Future (no suspension; the pure bridge cost),
- yield: an object whose ``__await__`` yields once (one trip through the Task),
- sleep: ``asyncio.sleep(0)`` (one trip through the event loop).

Each kind runs in ROUNDS rounds, both sides once per round in turning order;
it prints, per kind, nanoseconds per await on each side (best round) and
the per-round ratio bridged / native as min / median / max (below 1.0 means
the bridge is faster); then the same for a whole coroutine, called and
awaited from ``async def`` code without suspending (``await fn(None)``,
native ``async def`` against a bridged coroutine function), and that call
split into the coroutine made, closed unstarted and freed, and the rest
(starting it: the call of the C++ function, which makes the frame, and the
run to its end); then the resident memory after a 100,000-await loop. Run after ``make test`` (which
installs the modules into .venv), e.g. ``.venv/py3.12/bin/python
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


async def native_many(factory, n):
    for _ in range(n):
        await factory()
    return n


async def native_return(v):
    return v


async def call_many(fn, n):
    for _ in range(n):
        await fn(None)
    return n


async def make_close_many(fn, n):
    """Coroutines made and closed unstarted: the call's share of `call_many`."""
    for _ in range(n):
        fn(None).close()
    return n


async def empty_many(fn, n):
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


async def timed(fn, factory, n) -> float:
    """Nanoseconds per iteration of one run."""
    gc.collect()
    t0 = time.perf_counter_ns()
    await fn(factory, n)
    return (time.perf_counter_ns() - t0) / n


async def paired(sides: dict, n: int) -> dict[str, list[float]]:
    """ROUNDS runs of each side (name to (loop, factory)), in turning order."""
    runs = {name: [] for name in sides}
    for order in rounds(list(sides), ROUNDS):
        for name in order:
            loop_fn, factory = sides[name]
            runs[name].append(await timed(loop_fn, factory, n))
    return runs


async def main():
    loop = asyncio.get_running_loop()

    def done():
        fut = loop.create_future()
        fut.set_result(None)
        return fut

    kinds = {"done": done, "yield": Yield, "sleep": lambda: asyncio.sleep(0)}
    print(f"CPython {sys.version.split()[0]}, {N:,} awaits per run, {ROUNDS} rounds")
    print(f"{'awaitable':<10}{'native ns':>12}{'bridged ns':>12}   ratio per round")
    for name, factory in kinds.items():
        runs = await paired({"native": (native_many, factory), "bridged": (probe.await_many, factory)}, N)
        print(f"{name:<10}{min(runs['native']):>12.1f}{min(runs['bridged']):>12.1f}   "
              f"{ratio_line(runs['bridged'], runs['native'])}")

    steps = {}
    for name, loop_fn in (("call", call_many), ("make", make_close_many)):
        runs = await paired({"native": (loop_fn, native_return), "bridged": (loop_fn, probe.return_value)}, N)
        steps[name] = {side: min(times) for side, times in runs.items()}
        if name == "call":
            print(f"{'call':<10}{min(runs['native']):>12.1f}{min(runs['bridged']):>12.1f}   "
                  f"{ratio_line(runs['bridged'], runs['native'])}")
    empty = min((await paired({"empty": (empty_many, None)}, N))["empty"])
    print("a whole call and await, split (ns, best round, the bare loop taken off):")
    for side in ("native", "bridged"):
        made = steps["make"][side] - empty
        print(f"  {side:<8} made, closed unstarted and freed {made:6.1f}; "
              f"started and run to its end {steps['call'][side] - empty - made:6.1f}")

    gc.collect()
    before = rss_kib()
    await probe.await_many(Yield, N)
    gc.collect()
    after = rss_kib()
    print(f"resident memory: {before} KiB before, {after} KiB after a {N:,}-await loop "
          f"(+{after - before} KiB); live C++ frames: {probe.live_frames()}")


if __name__ == "__main__":
    asyncio.run(main())
