"""Writes the type stubs of extension modules with nanobind's stub generator.

    python cmake/stubgen.py -m kettrin -m rostrel -i <module folder>... -O stubs

Takes the generator's own arguments (one `-m` per module, `-o FILE` for one
module or `-O FOLDER`). The stubs are kept in the source tree (stubs/) and
installed from there, so a build never imports what it builds; the build's
`stubs` target remakes them from the built modules, and a test compares them
with what this script makes.

The runtime's function objects (core/coro.hpp: `coroutine_function`,
`plain_function`) are neither Python functions nor nanobind's, so the
generator would write them as opaque values; here they become the `async def`
or `def` they stand for, with the signature that `inspect` reports and the
types their `__annotations__` hold. A record type made by `dataclasses` is
written as the decorated class that declares its typed fields (the methods
`dataclasses` makes are left out: type checkers make them from the fields,
and their order differs between CPython versions). The attributes a class
declares in its `__annotations__` (core::declare_attributes) are written as
its attribute declarations. A module that lists its own public names in
`__all__` gets a stub of those: what else its namespace holds came by import
(the application shell's `from src.nav import ITEMS`), another module's,
which the wheel may not install. Values are left out (`...`, the generator's
`-x`): some are settings of the build, such as its version and its
production origins, and one stub serves every build; a tuple or dict
constant is typed with the types of what it holds.
"""

from __future__ import annotations

import contextlib
import dataclasses
import inspect
import re
import sys
import types
import typing

from nanobind import stubgen

RUNTIME_FUNCTION = "cpp_coroutine_function"
#: `object | None` and `typing.Any | None`, whole types in a signature text.
ANY_OR_NONE = re.compile(r"(?<![\w.])(object|typing\.Any) \| None(?![\w.\[])")
#: The longest default written out in a signature.
LITERAL_LENGTH = 50


class StubGen(stubgen.StubGen):
    def put(self, value: object, name: str | None = None, parent: object | None = None) -> None:
        if parent is self.module and name is not None and not self.public(name):
            return  # imported: another module's, typed by its own stub
        if name == "__annotations__" and isinstance(parent, type) and isinstance(value, dict):
            for attribute, tp in value.items():  # declared by core::declare_attributes
                self.write_ln(f"{attribute}: {self.annotation_str(tp)}\n")
            return
        if isinstance(value, type) and name == value.__name__ and value.__module__ == self.module.__name__:
            if dataclasses.is_dataclass(value):
                self.put_record(value)
                return
            if getattr(value, "_is_protocol", False):
                self.put_protocol(value)
                return
        super().put(value, name, parent)

    def public(self, name: str) -> bool:
        """Whether `name` is the module's own: one its `__all__` lists, when it
        has one (the names the module binds itself; the rest of its namespace is
        what loading it imported), else any name."""
        listed = vars(self.module).get("__all__")
        return name != "__all__" and (listed is None or name.startswith("_") or name in listed)

    def put_value(self, value: object, name: str, parent: object | None = None, abbrev: bool = True) -> None:
        if type(value) in (tuple, list, dict, set, frozenset):
            self.write_ln(f"{name}: {self.value_type(value)} = ...\n")
            return
        super().put_value(value, name, parent, abbrev)

    def value_type(self, value: object) -> str:
        """The type of a value with the types of what it holds: a tuple of
        texts is `tuple[str, ...]`, a table of texts to texts `dict[str, str]`."""
        def union(items: typing.Iterable[object]) -> str:
            kinds = list(dict.fromkeys(self.value_type(item) for item in items))
            return " | ".join(kinds) if kinds else "typing.Any"

        if isinstance(value, tuple):
            kinds = [self.value_type(item) for item in value]
            if not kinds:
                return "tuple[()]"
            if len(set(kinds)) == 1:
                return f"tuple[{kinds[0]}, ...]"
            return f"tuple[{', '.join(kinds)}]"
        if isinstance(value, dict):
            return f"dict[{union(value.keys())}, {union(value.values())}]"
        if isinstance(value, (list, set, frozenset)):
            return f"{type(value).__name__}[{union(value)}]"
        if value is None:
            return "None"
        return self.type_str(type(value))

    def annotation_str(self, tp: object) -> str:
        return self.type_str(tp)

    def type_str(self, tp: typing.Any) -> str:
        """A type as stub text; `X | None` stays a union (the generator would
        write it as a subscripted `types.UnionType`)."""
        if isinstance(tp, types.UnionType):
            return " | ".join(self.type_str(arg) for arg in typing.get_args(tp))
        if tp is type(None):
            return "None"
        return super().type_str(tp)

    def put_record(self, tp: type) -> None:
        """A record type made by `dataclasses`, as the decorated class that
        declares its fields with their types: type checkers make its
        __init__, comparisons and frozenness from that, as for any record."""
        params = getattr(tp, "__dataclass_params__")
        decorator = self.bind("dataclasses", "dataclass")
        options = ", ".join(f"{opt}=True" for opt in ("frozen", "order") if getattr(params, opt))
        self.write_ln(f"@{decorator}({options})" if options else f"@{decorator}")
        self.write_ln(f"class {tp.__name__}:")
        self.depth += 1
        doc = tp.__doc__
        if doc and self.include_docstrings and not doc.startswith(tp.__name__ + "("):
            self.put_docstr(doc)
            self.write("\n")
        for field in dataclasses.fields(tp):
            has_default = (field.default is not dataclasses.MISSING
                           or field.default_factory is not dataclasses.MISSING)
            self.write_ln(f"{field.name}: {self.annotation_str(field.type)}{' = ...' if has_default else ''}\n")
        self.depth -= 1

    def simplify_types(self, s: str) -> str:
        """The generator's simplification, and a union with `object` or
        `typing.Any` as that type alone: a parameter that takes any value
        renders as `object | None` (None is said apart, see core/typed.hpp)."""
        return super().simplify_types(ANY_OR_NONE.sub(r"\1", s))

    def put_nb_overload(self, *args: typing.Any, **kwargs: typing.Any) -> None:
        with self.literal_defaults():
            super().put_nb_overload(*args, **kwargs)

    def signature_str(self, s: inspect.Signature) -> str:
        with self.literal_defaults():
            return super().signature_str(s)

    @contextlib.contextmanager
    def literal_defaults(self) -> typing.Iterator[None]:
        """Parameters' defaults are written when they are short literals (None,
        a truth value, a number, a short text or bytes), as a caller needs
        them; values of the module stay left out. A default that is a setting
        of the build is shown as `...` by its binding (`nb::arg(...).sig`)."""
        kept = self.max_expr_length
        self.max_expr_length = LITERAL_LENGTH
        try:
            yield
        finally:
            self.max_expr_length = kept

    def expr_str(self, e: typing.Any, abbrev: bool = True) -> str | None:
        if isinstance(e, bytes) and len(repr(e)) < self.max_expr_length:
            return repr(e)
        return super().expr_str(e, abbrev)

    def put_protocol(self, tp: type) -> None:
        """A `typing.Protocol` of the module (core::protocol): the class with
        its docstring and its methods."""
        self.write_ln(f"class {tp.__name__}({self.bind('typing', 'Protocol')}):")
        self.depth += 1
        if tp.__doc__ and self.include_docstrings:
            self.put_docstr(tp.__doc__)
            self.write("\n")
        for name, member in tp.__dict__.items():
            if inspect.isfunction(member) and not name.startswith("_"):
                self.put(member, name, tp)
        self.depth -= 1

    def member_signature_override(self, value: object) -> str | None:
        tp = type(value)
        if tp.__name__ != RUNTIME_FUNCTION or not callable(value):
            return super().member_signature_override(value)
        name = value.__name__
        if name.startswith("_") and not name.endswith("__"):
            return None  # private: left out like every other private member
        try:
            sig = self.signature_str(typed_signature(value))
        except (TypeError, ValueError):
            sig = "(*args, **kwargs)"
        keyword = "async def" if inspect.iscoroutinefunction(value) else "def"
        return f"{keyword} {name}{sig}: ..."


def typed_signature(fn: object) -> inspect.Signature:
    """The signature `inspect` reports for `fn`, with the types its
    `__annotations__` hold (the runtime keeps them there, by name, and the
    return type under "return")."""
    sig = inspect.signature(fn)  # type: ignore[arg-type]
    types_of = getattr(fn, "__annotations__", None) or {}
    params = [p.replace(annotation=types_of.get(p.name, p.annotation)) for p in sig.parameters.values()]
    return sig.replace(parameters=params, return_annotation=types_of.get("return", sig.return_annotation))


def main(argv: list[str]) -> None:
    argv = ["--exclude-values", *argv]
    stubgen.main(argv)


stubgen.StubGen = StubGen

if __name__ == "__main__":
    main(sys.argv[1:])
