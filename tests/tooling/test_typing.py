"""The stubs as a type checker reads them: `mypy --strict` (the settings of
tests/typing/mypy.ini, against stubs/) passes the typed samples of
tests/typing and fails a script that misuses the API; in a virtual
environment that holds only the built wheel, the packages it depends on and
mypy, the installed stub packages pass the check by themselves and with the
samples."""

from __future__ import annotations

import configparser
import os
import re
import subprocess
import sys
import textwrap
import zipfile
from email.parser import HeaderParser
from pathlib import Path

import pytest

from tooling_support import ROOT

CONFIG = ROOT / "tests" / "typing" / "mypy.ini"
SAMPLES = sorted(CONFIG.parent.glob("use_*.py"))
PINS = ROOT / "requirements" / "pins.txt"

# Each script holds one misuse, on the line marked `# error`, which mypy must
# report with the given error code; a stub that loses the type it relies on
# (a record field typed as None, a coroutine without its awaited type, an
# untyped parameter) lets the script pass.
MISUSES = {
    "record_field": ("assignment", """
        import rostrel

        def version(updater: rostrel.Updater) -> int:
            size: int = updater.check().latest_version  # error
            return size
        """),
    "awaited_type": ("assignment", """
        import kettrin

        async def sign_in(session: kettrin.Kettrin) -> None:
            token: bytes = await session.ensure_access()  # error
            print(token)
        """),
    "coroutine_parameter": ("arg-type", """
        import kettrin

        async def sign_in(session: kettrin.Kettrin) -> None:
            await session.login("a@b.id", 1234)  # error
        """),
    "method_result": ("union-attr", """
        import sarnow

        def base(endpoint: sarnow.Endpoint) -> str:
            return endpoint.last_error.upper()  # error
        """),
    "instance_attribute": ("attr-defined", """
        import rostrel

        def folder(updater: rostrel.Updater) -> None:
            updater.data_dir.no_such_member()  # error
        """),
    "constant_elements": ("operator", """
        import tembrel

        def first() -> None:
            print(tembrel.HEADERS[0] + 1)  # error
        """),
    "token_store": ("arg-type", """
        import kettrin

        def session() -> kettrin.Kettrin:
            return kettrin.Kettrin("https://api.lumaroo.id", None)  # error
        """),
    "function_parameter": ("arg-type", """
        import pellard

        def offer() -> str:
            return pellard.decision("1.2.0", {}, None)  # error
        """),
}


#: Scripts that must pass: the client `Attest.install` gives back has the
#: type of the one it was given.
TYPED_USES = {
    "install_async": """
        import httpx

        import tembrel

        def hooked(attest: tembrel.Attest) -> httpx.AsyncClient:
            c: httpx.AsyncClient = attest.install(httpx.AsyncClient())
            return c
        """,
    "install_plain": """
        import httpx

        import tembrel

        def hooked(attest: tembrel.Attest) -> httpx.Client:
            c: httpx.Client = attest.install(httpx.Client())
            return c
        """,
}


def mypy(*paths: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(CONFIG),
                           "--no-error-summary", "--show-error-codes", *map(str, paths)],
                          capture_output=True, text=True, timeout=300, cwd=ROOT)


def test_the_typed_samples_pass():
    run = mypy(CONFIG.parent)
    assert run.returncode == 0, run.stdout + run.stderr


def test_typed_uses_pass(tmp_path):
    for name, text in TYPED_USES.items():
        (tmp_path / f"use_{name}.py").write_text(textwrap.dedent(text).lstrip(), encoding="utf-8")
    run = mypy(*sorted(tmp_path.glob("use_*.py")))
    assert run.returncode == 0, run.stdout + run.stderr


def test_each_misuse_of_the_api_fails_the_check(tmp_path):
    expected = {}
    for name, (code, text) in MISUSES.items():
        script = tmp_path / f"misuse_{name}.py"
        source = textwrap.dedent(text).lstrip()
        script.write_text(source, encoding="utf-8")
        line = next(i for i, t in enumerate(source.splitlines(), 1) if t.endswith("# error"))
        expected[script.name] = (line, code)
    run = mypy(*sorted(tmp_path.glob("misuse_*.py")))
    assert run.returncode == 1, run.stdout + run.stderr
    reported: dict[str, set[tuple[int, str]]] = {}
    for file, line, code in re.findall(r"^(\S+?\.py):(\d+): error: .*\[([a-z-]+)\]$", run.stdout,
                                        re.M):
        reported.setdefault(Path(file).name, set()).add((int(line), code))
    for script, (line, code) in expected.items():
        assert reported.get(script) == {(line, code)}, (script, run.stdout)


class WheelEnv:
    """A virtual environment made for one test session from the wheel of
    build/dist (the test command builds it) and what it needs."""

    def __init__(self, folder: Path):
        wheels = sorted((ROOT / "build" / "dist").glob("*.whl"))
        assert len(wheels) == 1, f"build/dist holds {len(wheels)} wheels; the test command builds one"
        with zipfile.ZipFile(wheels[0]) as wheel:
            names = wheel.namelist()
            metadata = next(n for n in names if n.endswith(".dist-info/METADATA"))
            requires = HeaderParser().parsestr(wheel.read(metadata).decode()).get_all("Requires-Dist") or []
        #: The modules whose stub-only packages the wheel installs.
        self.stubbed = sorted({n.split("/")[0].removesuffix("-stubs") for n in names
                               if n.split("/")[0].endswith("-stubs")})
        self.python = folder / "venv" / "bin" / "python"
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(self.python.parents[1])],
                       check=True, timeout=120)
        pip = [sys.executable, "-m", "pip", "--python", str(self.python), "install", "-q",
               "--disable-pip-version-check"]
        subprocess.run([*pip, "--no-deps", str(wheels[0])], check=True, timeout=600)
        # The wheel's requirements and mypy at their pinned versions (with
        # what they pull in, pinned as well), from the package cache.
        subprocess.run([*pip, "-c", str(PINS), *requires, "mypy"], check=True, timeout=900)
        self.cache = folder / "mypy-cache"

    def mypy(self, *args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
        """mypy with the settings of tests/typing/mypy.ini but its stub path:
        nothing of the source tree is on the path, host/ above all."""
        settings = configparser.ConfigParser()
        settings.read(CONFIG)
        settings.remove_option("mypy", "mypy_path")
        settings.remove_option("mypy", "cache_dir")
        settings.set("mypy", "incremental", "True")
        config = cwd / "mypy.ini"
        with config.open("w") as f:
            settings.write(f)
        env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
        return subprocess.run([str(self.python), "-m", "mypy", "--config-file", str(config),
                               "--cache-dir", str(self.cache), "--no-error-summary",
                               "--show-error-codes", *args],
                              capture_output=True, text=True, timeout=600, cwd=cwd, env=env)


@pytest.fixture(scope="session")
def wheel_env(tmp_path_factory) -> WheelEnv:
    return WheelEnv(tmp_path_factory.mktemp("wheel-env"))


def test_the_installed_stubs_stand_on_their_own(wheel_env, tmp_path):
    assert wheel_env.stubbed, "the wheel installs no stub packages"
    modules = [arg for name in wheel_env.stubbed for arg in ("-m", name)]
    run = wheel_env.mypy(*modules, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    run = wheel_env.mypy(*map(str, SAMPLES), cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
