"""What the stubs allow, the runtime takes: every public function and method
of the kept stubs (stubs/*.pyi, read with `ast`) is called with each value its
stub allows at a parameter's edge, one parameter at a time: None where the
annotation holds `None`, `object` or `Any`, an empty mapping where it holds a mapping, and a
path as `str` and as another `os.PathLike` where it holds `os.PathLike`. None
of these calls may fail with TypeError or AttributeError (the errors of a
value the function does not take); any other outcome (a result, OSError,
UpdateError, ...) is the function's answer to a value it takes.

`BASE_CALLS` holds one ordinary call of each function that has such a
parameter; a function or parameter added to a stub without an entry there
fails the test, so none is forgotten."""

from __future__ import annotations

import ast
import asyncio
import inspect
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable

import pytest

from tooling_support import ROOT, Folders

sys.path.insert(0, str(ROOT / "tests" / "rostrel"))
sys.path.insert(0, str(ROOT / "tests" / "sarnow"))
sys.path.insert(0, str(ROOT / "tests" / "fennick"))

import fennick  # noqa: E402
import gorvald  # noqa: E402
import kettrin  # noqa: E402
import pellard  # noqa: E402
import quindle  # noqa: E402
import rostrel  # noqa: E402
import sarnow  # noqa: E402
import tembrel  # noqa: E402
from fennick_support import StandInVault  # noqa: E402
from rostrel_bundles import SLUG, make_updater, new_keys  # noqa: E402

STUBS = ROOT / "stubs"
#: A mapping that the Part's records use (a category table).
CATEGORIES = {"payment": ("Pembayaran", True)}


class FsPath:
    """A path-like object that is no `pathlib.Path` (`os.fspath` only)."""

    def __init__(self, path: str | Path):
        self.path = str(path)

    def __fspath__(self) -> str:
        return self.path

    def __repr__(self) -> str:
        return f"FsPath({self.path!r})"


def members(annotation: ast.expr) -> list[str]:
    """The members of a union annotation, as text."""
    if isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr):
        return members(annotation.left) + members(annotation.right)
    return [ast.unparse(annotation)]


def edge_values(annotation: ast.expr, base: Any) -> list[tuple[str, Any]]:
    """The values at the edge of what `annotation` allows, each with its name."""
    values: list[tuple[str, Any]] = []
    for member in members(annotation):
        if member in ("None", "object", "Any", "typing.Any"):
            values.append(("None", None))  # `object` and `Any` allow None too
        elif member.split("[")[0] in ("dict", "Mapping", "collections.abc.Mapping"):
            values.append(("{}", {}))
        elif member.startswith("os.PathLike"):
            assert isinstance(base, Path), f"a path parameter needs a Path in its base call: {base!r}"
            values.append(("str path", str(base)))
            values.append(("PathLike", FsPath(base)))
    return values


def stub_functions() -> dict[str, list[ast.arg]]:
    """Every public function of the stubs (`module.name`, `module.Class.name`)
    with its parameters (self and cls left out); the methods of a Protocol
    are the caller's to supply, not the module's."""
    found: dict[str, list[ast.arg]] = {}

    def walk(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                if "Protocol" not in map(ast.unparse, node.bases):
                    walk(node.body, f"{prefix}{node.name}.")
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                if node.name.startswith("_") and node.name != "__init__":
                    continue
                a = node.args
                params = [p for p in a.posonlyargs + a.args + a.kwonlyargs if p.arg not in ("self", "cls")]
                found[prefix + node.name] = params

    for stub in sorted(STUBS.glob("*.pyi")):
        walk(ast.parse(stub.read_text(encoding="utf-8")).body, f"{stub.stem}.")
    return found


def with_edges() -> dict[str, list[ast.arg]]:
    """The stub functions that have a parameter with an edge value."""
    return {name: [p for p in params if p.annotation is not None
                   and edge_values(p.annotation, Path("p")) != []]
            for name, params in stub_functions().items()
            if any(p.annotation is not None and edge_values(p.annotation, Path("p"))
                   for p in params)}


class Context:
    """What the base calls are made of: a folder, a page and live objects."""

    def __init__(self, tmp_path: Path, page: Any):
        self.page = page
        self.keys = new_keys()
        self.folder = Folders(tmp_path)

    def updater(self) -> rostrel.Updater:
        return make_updater(self.folder(), self.keys)

    def endpoint(self) -> sarnow.Endpoint:
        return sarnow.Endpoint(SLUG, self.keys.public_b64, "https://api.default.test", self.folder(),
                               central="https://127.0.0.1:1", timeout=1)

    def attest(self) -> tembrel.Attest:
        return tembrel.Attest(SLUG, "1.0.0", "linux", bytes(32))

    def notifier(self) -> quindle.Notifier:
        return quindle.Notifier(SLUG, CATEGORIES, data_dir=self.folder(), runner=shown)


def shown(*args: Any, **kwargs: Any) -> subprocess.CompletedProcess[str]:
    """A process runner whose notification command always succeeds."""
    return subprocess.CompletedProcess(args, 0, "", "")


class Store:
    """A token store that keeps nothing."""

    def save(self, record: Any) -> None: ...
    def load(self) -> None: ...
    def clear(self) -> None: ...


def info() -> rostrel.UpdateInfo:
    return rostrel.UpdateInfo(update_available=True, latest_version="2.0.0")


def now() -> Any:
    import datetime

    return datetime.datetime(2026, 3, 5, 10, 0, tzinfo=datetime.timezone.utc)


PREFS = quindle.defaults(CATEGORIES)

#: One ordinary call of each function with an edge: a callable of the
#: context giving the callable to call and its arguments by name (a
#: keyword-only parameter is passed by keyword, every other by position).
BASE_CALLS: dict[str, Callable[[Context], tuple[Callable[..., Any], dict[str, Any]]]] = {
    "app.main": lambda c: (__import__("app").main, dict(page=c.page, updater=c.updater())),
    "fennick.atomic_write": lambda c: (fennick.atomic_write, dict(path=c.folder() / "f", content=b"x")),
    "fennick.read_legacy": lambda c: (fennick.read_legacy, dict(path=c.folder() / "legacy.json")),
    "fennick.SecretStore.__init__": lambda c: (fennick.SecretStore, dict(
        service="lumaroo-test", path=c.folder() / "vault", legacy_paths=(), legacy_reader=None)),
    "fennick.SecretStore.set": lambda c: (fennick.SecretStore("lumaroo-test", c.folder() / "vault").set,
                                          dict(name="a", value="b")),
    "gorvald.block": lambda c: (gorvald.block, dict(page=c.page, code="update_required", message="m",
                                                    on_update=lambda: None)),
    "gorvald.start": lambda c: (gorvald.start, dict(page=c.page, endpoint=c.endpoint(), attest=c.attest(),
                                                    restart=lambda: None, on_update=lambda: None)),
    "kettrin.Kettrin.__init__": lambda c: (kettrin.Kettrin, dict(
        base_url="https://127.0.0.1:1", store=Store(), client=None, on_lost=lambda: None)),
    "pellard.postpone": lambda c: (pellard.postpone, dict(version="2.0.0", choice="tonight", now=now())),
    "pellard.decision": lambda c: (pellard.decision, dict(info=info(), prefs={}, now=now())),
    "pellard.load_prefs": lambda c: (pellard.load_prefs, dict(data_dir=c.folder())),
    "pellard.save_prefs": lambda c: (pellard.save_prefs, dict(data_dir=c.folder(), prefs={"version": "2"})),
    "pellard.blocked": lambda c: (pellard.blocked, dict(page=c.page)),
    "pellard.attach": lambda c: (pellard.attach, dict(page=c.page, updater=c.updater(), on_ready=lambda: None)),
    "pellard.version_panel": lambda c: (pellard.version_panel, dict(page=c.page, updater=c.updater())),
    "quindle.defaults": lambda c: (quindle.defaults, dict(categories=CATEGORIES)),
    "quindle.normalize": lambda c: (quindle.normalize, dict(value=PREFS, categories=CATEGORIES)),
    "quindle.in_quiet_hours": lambda c: (quindle.in_quiet_hours, dict(prefs=PREFS, now=now())),
    "quindle.notification_decision": lambda c: (quindle.notification_decision, dict(
        prefs=PREFS, category="payment", title="t", body="b", now=now(), monotonic=1.0,
        history={("payment", "t", "b"): 0.5})),
    "quindle.read_json": lambda c: (quindle.read_json, dict(path=c.folder() / "p.json")),
    "quindle.write_json": lambda c: (quindle.write_json, dict(path=c.folder() / "p.json", value={})),
    "quindle.valid_time": lambda c: (quindle.valid_time, dict(value="22:00")),
    "quindle.fallback_notify": lambda c: (quindle.fallback_notify, dict(
        title="t", body="b", sound=True, runner=shown, platform="linux")),
    "quindle.Notifier.__init__": lambda c: (quindle.Notifier, dict(
        app_slug=SLUG, categories=CATEGORIES, data_dir=c.folder(), menubar=object(), page=c.page,
        runner=shown)),
    "quindle.Notifier.save": lambda c: (c.notifier().save, dict(prefs=PREFS)),
    "quindle.Notifier.open_settings": lambda c: (quindle.Notifier(
        SLUG, CATEGORIES, data_dir=c.folder(), page=fresh_page(c), runner=shown).open_settings,
        dict(_=object())),
    "quindle.attach_notifications": lambda c: (
        quindle.attach_notifications,
        dict(page=fresh_page(c), app_slug=SLUG, categories=CATEGORIES, data_dir=c.folder())),
    "quindle.settings_button": lambda c: (quindle.settings_button, dict(page=c.page)),
    "rostrel.Updater.__init__": lambda c: (rostrel.Updater, dict(
        app_slug=SLUG, bundled_version="1.0.0", runtime=3, public_key_b64=c.keys.public_b64,
        platform="linux", data_dir=c.folder())),
    "rostrel.Updater.download_and_install": lambda c: (c.updater().download_and_install,
                                                       dict(progress_cb=lambda done, total: None)),
    "sarnow.valid_api_base": lambda c: (sarnow.valid_api_base, dict(value="https://api.lumaroo.id")),
    "sarnow.Endpoint.__init__": lambda c: (sarnow.Endpoint, dict(
        app_slug=SLUG, public_key_b64=c.keys.public_b64, default_api_base="https://api.default.test",
        data_dir=c.folder())),
    "sarnow.Endpoint.verify": lambda c: (c.endpoint().verify, dict(payload="{}", signature="c2ln")),
    "sarnow.Endpoint.apply": lambda c: (c.endpoint().apply, dict(body={})),
    "tembrel.payload": lambda c: (tembrel.payload, dict(method="GET", target="/", ts="1", nonce="n",
                                                        body=b"")),
    "tembrel.Attest.__init__": lambda c: (tembrel.Attest, dict(app_slug=SLUG, version="1.0.0",
                                                               platform="linux", key=bytes(32))),
    "tembrel.Attest.urllib_headers": lambda c: (c.attest().urllib_headers, dict(
        method="GET", url="https://api.lumaroo.id/", body=b"")),
}


def fresh_page(c: Context) -> Any:
    """A page of its own (a page keeps its first notifier)."""
    from harness.flet_page import PageHarness

    h = PageHarness(asyncio.get_running_loop())
    c.extra_pages = getattr(c, "extra_pages", []) + [h]
    return h.page


def test_every_function_with_an_edge_has_a_base_call():
    functions = with_edges()
    assert sorted(set(functions) - set(BASE_CALLS)) == []
    assert sorted(set(BASE_CALLS) - set(functions)) == []


def split(params: list[ast.arg], kwonly: set[str], values: dict[str, Any]):
    """Positional arguments up to the first one left out, keywords after it."""
    args: list[Any] = []
    kwargs: dict[str, Any] = {}
    for p in params:
        if p.arg not in values:
            continue
        if p.arg in kwonly or kwargs or len(args) < [q.arg for q in params].index(p.arg):
            kwargs[p.arg] = values[p.arg]
        else:
            args.append(values[p.arg])
    return args, kwargs


async def outcome(fn: Callable[..., Any], args: list[Any], kwargs: dict[str, Any]) -> BaseException | None:
    """The exception of the call, or None."""
    try:
        result = fn(*args, **kwargs)
        if inspect.isawaitable(result) and hasattr(result, "close"):
            result.close()  # a coroutine: its arguments were taken by the call
        return None
    except Exception as e:  # noqa: BLE001 - every kind is judged below
        return e


@pytest.mark.asyncio
async def test_each_value_a_stub_allows_at_an_edge_is_taken(tmp_path, page_harness, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    monkeypatch.setenv("FLET_APP_STORAGE_DATA", "")
    monkeypatch.setattr(fennick, "os_vault", StandInVault)
    context = Context(tmp_path, page_harness.page)
    params_of = stub_functions()
    refused = []
    try:
        for name, edges in with_edges().items():
            params = params_of[name]
            kwonly = {p.arg for p in params if p.arg in _kwonly(name)}
            for param in edges:
                fn, base = BASE_CALLS[name](context)
                assert param.arg in base, f"{name}: the base call leaves out {param.arg}"
                for label, value in edge_values(param.annotation, base[param.arg]):
                    fn, base = BASE_CALLS[name](context)
                    values = dict(base, **{param.arg: value})
                    args, kwargs = split(params, kwonly, values)
                    error = await outcome(fn, args, kwargs)
                    if isinstance(error, (TypeError, AttributeError)):
                        refused.append(f"{name}({param.arg}={label}): {type(error).__name__}: "
                                       f"{str(error).splitlines()[0]}")
    finally:
        for h in getattr(context, "extra_pages", []):
            h.close()
    assert refused == [], "\n".join(refused)


def _kwonly(name: str) -> set[str]:
    module, *path = name.split(".")
    tree = ast.parse((STUBS / f"{module}.pyi").read_text(encoding="utf-8"))
    body = tree.body
    for part in path[:-1]:
        body = next(n for n in body if isinstance(n, ast.ClassDef) and n.name == part).body
    fn = next(n for n in body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)) and n.name == path[-1])
    return {p.arg for p in fn.args.kwonlyargs}
