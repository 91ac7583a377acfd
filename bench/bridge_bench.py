"""Cost per await of a bridged C++ coroutine against a native ``async def``.

Both sides run the same loop: ``for i in range(n): await factory()``, with
three kinds of awaitable:

- done:  an already finished Future (no suspension; the pure bridge cost),
- yield: an object whose ``__await__`` yields once (one trip through the Task),
- sleep: ``asyncio.sleep(0)`` (one trip through the event loop).

It prints, per kind, nanoseconds per await on each side and their ratio
(bridged / native; below 1.0 means the bridge is faster); then the cost of a
whole coroutine, called and awaited from ``async def`` code without
suspending (``await fn(None)``, native ``async def`` against a bridged
coroutine function); then the resident memory after a 100,000-await loop. Run after ``make test`` (which installs the
modules into .venv), e.g. ``.venv/py3.12/bin/python bench/bridge_bench.py``.
"""

from __future__ import annotations

import asyncio
import gc
import os
import sys
import time

import _coreprobe as probe

N = 100_000
REPEATS = 5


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


def rss_kib() -> int:
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    except OSError:
        import resource

        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


async def best_of(fn, factory, n):
    best = float("inf")
    for _ in range(REPEATS):
        gc.collect()
        t0 = time.perf_counter_ns()
        await fn(factory, n)
        best = min(best, time.perf_counter_ns() - t0)
    return best / n


async def main():
    loop = asyncio.get_running_loop()

    def done():
        fut = loop.create_future()
        fut.set_result(None)
        return fut

    kinds = {"done": done, "yield": Yield, "sleep": lambda: asyncio.sleep(0)}
    print(f"CPython {sys.version.split()[0]}, {N:,} awaits per run, best of {REPEATS}")
    print(f"{'awaitable':<10}{'native ns':>12}{'bridged ns':>12}{'ratio':>8}")
    for name, factory in kinds.items():
        native = await best_of(native_many, factory, N)
        bridged = await best_of(probe.await_many, factory, N)
        print(f"{name:<10}{native:>12.1f}{bridged:>12.1f}{bridged / native:>8.2f}")

    native = await best_of(call_many, native_return, N)
    bridged = await best_of(call_many, probe.return_value, N)
    print(f"{'call':<10}{native:>12.1f}{bridged:>12.1f}{bridged / native:>8.2f}")

    gc.collect()
    before = rss_kib()
    await probe.await_many(Yield, N)
    gc.collect()
    after = rss_kib()
    print(f"resident memory: {before} KiB before, {after} KiB after a {N:,}-await loop "
          f"(+{after - before} KiB); live C++ frames: {probe.live_frames()}")


if __name__ == "__main__":
    asyncio.run(main())
