"""Writes the type stub of one extension module with nanobind's stub generator.

The runtime's function objects (core/coro.hpp: `coroutine_function`,
`plain_function`) are neither Python functions nor nanobind's, so the
generator would write them as opaque values; here they become the `async def`
or `def` they stand for, with the signature that `inspect` reports. Takes the
generator's own arguments.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import sys
import types
from pathlib import Path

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


def reexports(module: types.ModuleType, stub_text: str) -> list[str]:
    """Re-export lines (`import m as m`, `from m import n as n`) for the public
    names a module binds from other modules, which the generator leaves out."""
    declared = set()
    for node in ast.parse(stub_text).body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.add(node.target.id)
        elif isinstance(node, ast.Assign):
            declared.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            declared.update(a.asname for a in node.names if a.asname)
    lines = []
    for name, value in vars(module).items():
        if name.startswith("_") or name in declared:
            continue
        if isinstance(value, types.ModuleType):
            if value.__name__ == name:
                lines.append(f"import {name} as {name}")
            continue
        origin = getattr(value, "__module__", None)
        if isinstance(origin, str) and origin != module.__name__ and getattr(value, "__name__", None) == name:
            lines.append(f"from {origin} import {name} as {name}")
    return lines


def main(argv: list[str]) -> None:
    stubgen.main(argv)
    args = stubgen.parse_options(argv)
    if not args.output_file or len(args.modules) != 1:
        return
    module = importlib.import_module(args.modules[0])
    out = Path(args.output_file)
    text = out.read_text(encoding="utf-8")
    extra = reexports(module, text)
    if extra:
        out.write_text(text.rstrip("\n") + "\n\n" + "\n".join(extra) + "\n", encoding="utf-8")


stubgen.StubGen = StubGen

if __name__ == "__main__":
    main(sys.argv[1:])
