"""Writes the type stub of one extension module with nanobind's stub generator.

The runtime's function objects (core/coro.hpp: `coroutine_function`,
`plain_function`) are neither Python functions nor nanobind's, so the
generator would write them as opaque values; here they become the `async def`
or `def` they stand for, with the signature that `inspect` reports. Takes the
generator's own arguments.
"""

from __future__ import annotations

import inspect
import sys

from nanobind import stubgen

RUNTIME_FUNCTION = "cpp_coroutine_function"


class StubGen(stubgen.StubGen):
    def member_signature_override(self, value: object) -> str | None:
        tp = type(value)
        if tp.__name__ != RUNTIME_FUNCTION or not callable(value):
            return super().member_signature_override(value)
        name = value.__name__
        if name.startswith("_") and not name.endswith("__"):
            return None  # private: left out like every other private member
        try:
            sig = self.signature_str(inspect.signature(value))
        except (TypeError, ValueError):
            sig = "(*args, **kwargs)"
        keyword = "async def" if inspect.iscoroutinefunction(value) else "def"
        return f"{keyword} {name}{sig}: ..."


stubgen.StubGen = StubGen

if __name__ == "__main__":
    stubgen.main(sys.argv[1:])
