"""What the stubs say, checked while the modules run.

`StubCheck(monkeypatch).install()` reads every kept stub (stubs/*.pyi, with
`ast`), evaluates its types against the running modules, checks the
module's typed constants at once and wraps, for the rest of the test, each
public function and method the stub declares (properties and class methods
included; constructors cannot be replaced on the modules' classes). A
wrapped call is checked where the runtime answers a caller:
- its result against the return type (the awaited result for `async def`;
  of overloads, the first whose parameter types the arguments meet);
- a callable argument typed `Callable[[A, B], R]` is handed on wrapped, so
  the runtime's calls of it are checked against `A, B` (count and types);
- `self`, and every object a check meets whose class the stub declares
  (records included), against the attribute types the stub declares.
What a caller passes in is the type checker's to judge (mypy checks the
samples), not this module's. Each mismatch is kept in `mismatches`, with
where it was seen."""

from __future__ import annotations

import ast
import collections.abc
import functools
import importlib
import inspect
import types
import typing
from typing import Any, Callable

from tooling_support import ROOT

STUBS = ROOT / "stubs"


class Signature:
    """One declared signature: its parameters and types, its return type."""

    def __init__(self, node: ast.FunctionDef | ast.AsyncFunctionDef, evaluate: Callable[[ast.expr], Any]):
        a = node.args
        params: list[inspect.Parameter] = []
        self.types: dict[str, Any] = {}
        kinds = ([(p, inspect.Parameter.POSITIONAL_ONLY) for p in a.posonlyargs]
                 + [(p, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in a.args])
        defaults = [None] * (len(kinds) - len(a.defaults)) + list(a.defaults)
        for (p, kind), default in zip(kinds, defaults):
            params.append(inspect.Parameter(p.arg, kind, default=inspect.Parameter.empty if default is None else ...))
        if a.vararg:
            params.append(inspect.Parameter(a.vararg.arg, inspect.Parameter.VAR_POSITIONAL))
        for p, default in zip(a.kwonlyargs, a.kw_defaults):
            params.append(inspect.Parameter(p.arg, inspect.Parameter.KEYWORD_ONLY,
                                            default=inspect.Parameter.empty if default is None else ...))
        if a.kwarg:
            params.append(inspect.Parameter(a.kwarg.arg, inspect.Parameter.VAR_KEYWORD))
        for p in [*a.posonlyargs, *a.args, *a.kwonlyargs]:
            if p.annotation is not None:
                self.types[p.arg] = evaluate(p.annotation)
        self.signature = inspect.Signature(params)
        self.returns = evaluate(node.returns) if node.returns is not None else Any
        self.is_async = isinstance(node, ast.AsyncFunctionDef)
        decorators = {ast.unparse(d) for d in node.decorator_list}
        self.is_property = "property" in decorators
        self.is_classmethod = "classmethod" in decorators


def arity(tp: Any) -> list[Any] | None:
    """The parameter types of a `Callable[[A, B], R]` (not of `Callable[..., R]`),
    also inside `X | None`."""
    if typing.get_origin(tp) in (types.UnionType, typing.Union):
        found = [arity(a) for a in typing.get_args(tp) if a is not type(None)]
        return found[0] if len(found) == 1 else None
    if typing.get_origin(tp) is collections.abc.Callable:
        params = typing.get_args(tp)[0]
        return list(params) if isinstance(params, list) else None
    return None


class StubCheck:
    def __init__(self, monkeypatch):
        self.monkeypatch = monkeypatch
        self.mismatches: list[str] = []
        #: A class of the modules to the attribute types its stub declares.
        self.declared: dict[type, dict[str, Any]] = {}

    # ---- judging a value ---------------------------------------------------------------

    def mismatch(self, value: Any, tp: Any, depth: int = 0) -> str | None:
        """Why `value` is not of the type `tp`, or None when it is."""
        if tp is Any or tp is object:
            return None
        if tp is None or tp is type(None):
            return None if value is None else f"{value!r} is not None"
        origin, args = typing.get_origin(tp), typing.get_args(tp)
        if origin in (types.UnionType, typing.Union):
            if any(self.mismatch(value, a, depth) is None for a in args):
                return None
            return f"{value!r} is no {tp}"
        if origin is collections.abc.Callable:
            return None if callable(value) else f"{value!r} is not callable"
        if origin is type:
            return None if isinstance(value, type) and issubclass(value, args[0]) else f"{value!r} is no {tp}"
        if origin is None:
            if tp is float:
                ok = isinstance(value, (int, float)) and not isinstance(value, bool)
            elif getattr(tp, "_is_protocol", False):
                missing = [m for m in tp.__protocol_attrs__ if not hasattr(value, m)]
                return f"{value!r} lacks {missing} of {tp.__name__}" if missing else None
            else:
                ok = isinstance(value, tp)
            if not ok:
                return f"{value!r} is no {tp}"
            return self.attributes(value, type(value), depth)
        if not isinstance(value, origin):
            return f"{value!r} is no {tp}"
        items: list[tuple[Any, Any]] = []
        if origin is tuple:
            if len(args) == 2 and args[1] is Ellipsis:
                items = [(v, args[0]) for v in value]
            elif args == ((),) or args == ():
                return None if value == () else f"{value!r} is no {tp}"
            elif len(args) != len(value):
                return f"{value!r} is no {tp}"
            else:
                items = list(zip(value, args))
        elif isinstance(value, collections.abc.Mapping) and len(args) == 2:
            items = [(k, args[0]) for k in value] + [(v, args[1]) for v in value.values()]
        elif isinstance(value, (list, tuple, set, frozenset)) and len(args) == 1:
            items = [(v, args[0]) for v in value]
        for item, item_type in items:
            why = self.mismatch(item, item_type, depth)
            if why is not None:
                return f"in {value!r}: {why}"
        return None

    def attributes(self, value: Any, cls: type, depth: int) -> str | None:
        """Why the attributes `cls`'s stub declares do not hold on `value`."""
        if depth > 1:
            return None
        for base in cls.__mro__:
            for name, tp in self.declared.get(base, {}).items():
                if not hasattr(value, name):
                    return f"{cls.__name__} object has no attribute {name!r}"
                why = self.mismatch(getattr(value, name), tp, depth + 1)
                if why is not None:
                    return f"{cls.__name__}.{name}: {why}"
        return None

    def judge(self, where: str, value: Any, tp: Any) -> None:
        why = self.mismatch(value, tp)
        if why is not None:
            self.mismatches.append(f"{where}: {why}")

    # ---- wrapping ----------------------------------------------------------------------

    def checked_callable(self, where: str, fn: Callable[..., Any], params: list[Any]) -> Callable[..., Any]:
        """`fn`, whose calls by the runtime are checked against `params`."""

        @functools.wraps(fn)
        def call(*args: Any, **kwargs: Any) -> Any:
            if kwargs or len(args) != len(params):
                self.mismatches.append(f"{where} called with {args!r} {kwargs!r}, "
                                       f"declared with {len(params)} parameters")
            else:
                for i, (arg, tp) in enumerate(zip(args, params)):
                    self.judge(f"{where} argument {i}", arg, tp)
            return fn(*args, **kwargs)

        call.__signature__ = inspect.Signature(  # type: ignore[attr-defined]
            [inspect.Parameter(f"a{i}", inspect.Parameter.POSITIONAL_ONLY) for i in range(len(params))])
        return call

    def prepare(self, where: str, overloads: list[Signature], args: tuple[Any, ...],
                kwargs: dict[str, Any]) -> tuple[Signature, tuple[Any, ...], dict[str, Any]]:
        """The overload the arguments meet, and the arguments with their
        typed callables wrapped."""
        chosen, bound = overloads[0], None
        for sig in overloads:
            try:
                candidate = sig.signature.bind(*args, **kwargs)
            except TypeError:
                continue
            if all(self.mismatch(v, sig.types[n]) is None
                   for n, v in candidate.arguments.items() if n in sig.types):
                chosen, bound = sig, candidate
                break
        if bound is None:
            return chosen, args, kwargs
        for name, value in list(bound.arguments.items()):
            params = arity(chosen.types.get(name))
            if params is not None and callable(value):
                bound.arguments[name] = self.checked_callable(f"{where}({name}=...)", value, params)
        return chosen, bound.args, bound.kwargs

    def wrap(self, where: str, original: Callable[..., Any], overloads: list[Signature],
             owner: type | None) -> Callable[..., Any]:
        is_async = overloads[0].is_async

        def after(sig: Signature, args: tuple[Any, ...], result: Any) -> Any:
            self.judge(f"{where}() result", result, sig.returns)
            if owner is not None and args:
                why = self.attributes(args[0], owner, 0)
                if why is not None:
                    self.mismatches.append(f"{where}() self: {why}")
            return result

        if is_async:
            async def checked_async(*args: Any, **kwargs: Any) -> Any:
                sig, args, kwargs = self.prepare(where, overloads, args, kwargs)
                return after(sig, args, await original(*args, **kwargs))

            wrapper: Callable[..., Any] = checked_async
        else:
            def checked(*args: Any, **kwargs: Any) -> Any:
                sig, args, kwargs = self.prepare(where, overloads, args, kwargs)
                return after(sig, args, original(*args, **kwargs))

            wrapper = checked
        wrapper.__name__ = where.rpartition(".")[2]
        wrapper.__doc__ = getattr(original, "__doc__", None)
        wrapper.__signature__ = overloads[0].signature  # type: ignore[attr-defined]
        return wrapper

    # ---- reading the stubs -----------------------------------------------------------------

    def install(self) -> StubCheck:
        for stub in sorted(STUBS.glob("*.pyi")):
            self.install_stub(importlib.import_module(stub.stem), ast.parse(stub.read_text(encoding="utf-8")))
        return self

    def install_stub(self, module: types.ModuleType, tree: ast.Module) -> None:
        scope: dict[str, Any] = {}
        for node in tree.body:
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                exec(compile(ast.Module([node], []), "<stub>", "exec"), scope)
        scope.update(vars(module))

        def evaluate(expr: ast.expr) -> Any:
            return eval(compile(ast.Expression(expr), "<stub>", "eval"), scope)

        name = module.__name__
        classes = [n for n in tree.body if isinstance(n, ast.ClassDef)]
        for node in classes:  # every class's attributes first: checks read them
            cls = getattr(module, node.name)
            self.declared[cls] = {a.target.id: evaluate(a.annotation) for a in node.body
                                  if isinstance(a, ast.AnnAssign) and isinstance(a.target, ast.Name)}
        for node in tree.body:
            if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                self.judge(f"{name}.{node.target.id}", getattr(module, node.target.id),
                           evaluate(node.annotation))
        for where, owner, body in [(name, None, tree.body)] + [
                (f"{name}.{c.name}", getattr(module, c.name), c.body) for c in classes
                if "Protocol" not in map(ast.unparse, c.bases)]:
            functions: dict[str, list[Signature]] = {}
            for node in body:
                if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and not node.name.startswith("_"):
                    functions.setdefault(node.name, []).append(Signature(node, evaluate))
            for fn_name, overloads in functions.items():
                self.replace(f"{where}.{fn_name}", module if owner is None else owner, fn_name,
                             overloads, owner)

    def replace(self, where: str, target: Any, name: str, overloads: list[Signature],
                owner: type | None) -> None:
        first = overloads[0]
        if owner is None:
            self.monkeypatch.setattr(target, name, self.wrap(where, getattr(target, name), overloads, None))
            return
        raw = owner.__dict__[name]
        if first.is_property:
            getter = self.wrap(where, raw.fget if isinstance(raw, property) else raw.__get__, overloads, owner)
            self.monkeypatch.setattr(owner, name, property(lambda self, g=getter: g(self)))
        elif first.is_classmethod:
            bound = getattr(owner, name)
            self.monkeypatch.setattr(owner, name, classmethod(
                self.wrap(where, lambda cls, *a, **k: bound.__func__(cls, *a, **k), overloads, None)))
        else:
            def call(self_: Any, *args: Any, **kwargs: Any) -> Any:
                return raw.__get__(self_, type(self_))(*args, **kwargs)

            self.monkeypatch.setattr(owner, name, self.wrap(where, call, overloads, owner))

