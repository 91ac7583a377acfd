"""Paired rounds, the one way every bench compares its sides.

Each round runs every side once, and the order of the sides turns by one from
round to round, so the sides go first as evenly as the number of rounds
allows (exactly when it is a multiple of the number of sides) and a drift of
the shared machine (other work, the clock, the page cache) falls on all sides
alike. A comparison is the ratio of two sides within each round, reported as
its minimum, median and maximum over the rounds.
"""

from __future__ import annotations

import statistics
from collections.abc import Iterator, Sequence


def rounds(sides: Sequence[str], count: int) -> Iterator[list[str]]:
    """The sides in the order of each of `count` rounds."""
    sides = list(sides)
    for i in range(count):
        turn = i % len(sides)
        yield sides[turn:] + sides[:turn]


def per_round(top: Sequence[float], bottom: Sequence[float]) -> list[float]:
    """The ratio top / bottom of each round."""
    if len(top) != len(bottom):
        raise ValueError("both sides need one figure per round")
    return [t / b for t, b in zip(top, bottom)]


def spread(values: Sequence[float], digits: int = 2) -> str:
    """"min a / median b / max c" of `values`."""
    f = f"{{:.{digits}f}}"
    return (f"min {f.format(min(values))} / median {f.format(statistics.median(values))} / "
            f"max {f.format(max(values))}")


def ratio_line(top: Sequence[float], bottom: Sequence[float], digits: int = 2) -> str:
    """The per-round ratio top / bottom as "min / median / max (n rounds)"."""
    ratios = per_round(top, bottom)
    return f"{spread(ratios, digits)} ({len(ratios)} rounds)"
