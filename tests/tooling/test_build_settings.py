"""The build's own settings (the module list, the build requirements, the
version) and the package a user installs: the ten modules with their type
stubs, and a plain `pip install .` of a fresh clone."""

from __future__ import annotations

import ast
import importlib
import importlib.metadata
import inspect
import json
import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

from tooling_support import ROOT, clean_copy

CMAKE = Path(sys.executable).parent / "cmake"  # pinned in requirements/pins.txt
KNOWN = ["kettrin", "rostrel", "tembrel", "drevik", "sarnow", "gorvald", "quindle", "pellard", "app",
         "fennick"]
PRESENT = [m for m in KNOWN if (ROOT / m / "CMakeLists.txt").exists()]


def configure(tmp_path, modules, source=ROOT):
    return subprocess.run(
        [str(CMAKE), "-S", str(source), "-B", str(tmp_path / "b"), "-DLUMA_PYTHON=OFF",
         f"-DLUMA_MODULES={modules}"],
        capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("modules", ["kettrin;sarnw", "nothere", "kettrin;core"])
def test_a_module_list_with_an_unknown_name_fails_the_configure(tmp_path, modules):
    done = configure(tmp_path, modules)
    assert done.returncode != 0
    assert "is not a module of this repository" in done.stderr


def test_a_known_module_without_its_folder_is_left_out_with_a_message(tmp_path):
    tree = clean_copy(tmp_path / "tree", without=("fennick",))
    done = configure(tmp_path, "kettrin;fennick", source=tree)
    assert done.returncode == 0, done.stderr
    assert "fennick: left out, this source tree has no fennick/CMakeLists.txt" in done.stdout
    assert "kettrin:" not in done.stdout


def test_build_requirements_are_the_pinned_versions():
    pins = dict(re.findall(r"^([A-Za-z0-9_.-]+)==(\S+)", (ROOT / "requirements/pins.txt").read_text(), re.M))
    requires = tomllib.loads((ROOT / "pyproject.toml").read_text())["build-system"]["requires"]
    for requirement in requires:
        name, _, version = requirement.partition("==")
        assert version and pins[name] == version, requirement
    assert {r.partition("==")[0] for r in requires} >= {"scikit-build-core", "nanobind"}


# --- type stubs ------------------------------------------------------------------

def stub_of(module) -> ast.Module:
    stub = ROOT / "stubs" / f"{module.__name__}.pyi"
    assert stub.is_file(), f"no type stub {stub}"
    return ast.parse(stub.read_text(encoding="utf-8"))


def declared(tree: ast.AST) -> dict[str, ast.AST]:
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names.update({t.id: node for t in node.targets if isinstance(t, ast.Name)})
    return names


@pytest.mark.parametrize("name", PRESENT)
def test_every_module_has_a_stub_that_declares_its_public_names(name):
    module = importlib.import_module(name)
    names = declared(stub_of(module))
    # A module that lists its own names (`__all__`) holds the rest by import:
    # those are other modules', typed by their own stubs.
    public = set(getattr(module, "__all__", None) or (n for n in vars(module) if not n.startswith("_")))
    assert public <= set(names), public - set(names)
    imported = {n for n in vars(module) if not n.startswith("_")} - public
    assert not imported & set(names), imported & set(names)
    # Methods made by the runtime are the coroutines and functions they are.
    for cls_name, cls in vars(module).items():
        if cls_name.startswith("_") or not isinstance(cls, type) or cls_name not in names:
            continue
        members = declared(names[cls_name])
        for attr, value in vars(cls).items():
            if attr.startswith("_") or type(value).__name__ != "cpp_coroutine_function":
                continue
            kind = ast.AsyncFunctionDef if inspect.iscoroutinefunction(value) else ast.FunctionDef
            assert isinstance(members.get(attr), kind), f"{name}.{cls_name}.{attr}"


def test_the_session_stub_reads_as_its_signatures():
    kettrin = importlib.import_module("kettrin")
    members = declared(declared(stub_of(kettrin))["Kettrin"])
    login = members["login"]
    assert isinstance(login, ast.AsyncFunctionDef)
    assert [a.arg for a in login.args.args] == ["self", "email", "password", "remember"]
    assert "_refresh" not in members


def test_the_kept_stubs_are_what_the_generator_makes_of_the_built_modules(tmp_path):
    args = [sys.executable, str(ROOT / "cmake" / "stubgen.py"), "-q"]
    for name in PRESENT:
        args += ["-m", name, "-i", str(Path(importlib.import_module(name).__file__).parent)]
    subprocess.run([*args, "-i", str(ROOT / "host"), "-O", str(tmp_path)], check=True, timeout=120)
    for name in PRESENT:
        made = (tmp_path / f"{name}.pyi").read_text(encoding="utf-8")
        assert made == (ROOT / "stubs" / f"{name}.pyi").read_text(encoding="utf-8"), (
            f"stubs/{name}.pyi is not what the built module makes: remake stubs/ with "
            "`cmake --build <build folder> --target stubs`")


def shipped(names) -> set[str]:
    """Every file the package installs outside its .dist-info folder."""
    return {f for n in names for f in (f"{n}.abi3.so", f"{n}.pyi", f"{n}-stubs/__init__.pyi")}


def test_the_installed_distribution_is_the_modules_and_their_kept_stubs():
    files = {str(f): f for f in importlib.metadata.files("lumaroo-client-core") or ()}
    assert {f for f in files if ".dist-info/" not in f} == shipped(PRESENT)
    for name in PRESENT:
        kept = (ROOT / "stubs" / f"{name}.pyi").read_bytes()
        # The stub-only package form is what type checkers take for a module
        # at the top of site-packages.
        for stub in (f"{name}.pyi", f"{name}-stubs/__init__.pyi"):
            assert Path(files[stub].locate()).read_bytes() == kept, stub
    assert importlib.metadata.version("lumaroo-client-core") == project_version()


def project_version(tree: Path = ROOT) -> str:
    return tomllib.loads((tree / "pyproject.toml").read_text(encoding="utf-8"))["project"]["version"]


def test_a_plain_pip_install_of_a_fresh_clone_installs_the_modules_and_their_stubs(tmp_path):
    # What a user types: `python3 -m venv v && v/bin/pip install .`, with
    # pip's isolated build environment and the package index.
    tree = clean_copy(tmp_path / "clone")
    base = os.path.realpath(sys.executable)  # this CPython's own installation
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LUMA_", "PYTHON", "VIRTUAL_ENV"))}
    subprocess.run([base, "-m", "venv", str(tmp_path / "v")], check=True, env=env, timeout=120)
    python = tmp_path / "v" / "bin" / "python"
    done = subprocess.run([str(tmp_path / "v" / "bin" / "pip"), "install", "-q", "."], cwd=tree, env=env,
                          capture_output=True, text=True, timeout=1500)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    probe = ("import importlib, importlib.metadata as m, json, sys; "
             "[importlib.import_module(n) for n in sys.argv[1:]]; "
             "print(json.dumps([str(f) for f in m.files('lumaroo-client-core')]))")
    # Every module but the shell loads without the host application.
    loads = [n for n in PRESENT if n != "app"]
    listed = subprocess.run([str(python), "-c", probe, *loads], cwd=tmp_path, env=env, capture_output=True,
                            text=True, timeout=120)
    assert listed.returncode == 0, listed.stderr
    assert {f for f in json.loads(listed.stdout) if ".dist-info/" not in f} == shipped(KNOWN)


VERSION_CHECK = """
import asyncio, json, ssl, sys
from pathlib import Path

sys.path.insert(0, str(Path("tools").resolve()))
import httpx, drevik, tembrel
from demo.runner import DemoService


async def sign_in(demo, version):
    attest = tembrel.Attest(demo.settings.slug, version, "linux")
    tls = ssl.create_default_context(cafile=demo.info["ca_bundle"])
    async with httpx.AsyncClient(verify=tls, timeout=15) as client:
        attest.install(client)
        r = await client.post(demo.origin + "/auth/login", json=demo.info["account"])
        return [attest.sealed, r.status_code]


with DemoService(Path(sys.argv[1]), signing_key=bytes.fromhex(sys.argv[2]), bundle_padding=0,
                 chunk_delay=0) as demo:
    own = asyncio.run(sign_in(demo, drevik.BUILD_VERSION))
    other = asyncio.run(sign_in(demo, "0.1.4"))
    print(json.dumps({"built": drevik.BUILD_VERSION, "served": demo.info["shipped_version"],
                      "own": own, "other": other, "accepted": sorted(demo.state.accepted_versions)}))
"""


def test_a_build_of_another_version_signs_its_requests_as_that_version(tmp_path):
    # One source, the package's version: a tree that says 0.7.3 builds
    # modules that sign as 0.7.3, and its demo service serves 0.7.3.
    tree = clean_copy(tmp_path / "tree")
    pyproject = tree / "pyproject.toml"
    pyproject.write_text(re.sub(r'(?m)^version = ".*"$', 'version = "0.7.3"', pyproject.read_text()))
    assert project_version(tree) == "0.7.3"
    key = os.urandom(32).hex()
    env = dict(os.environ, LUMA_SIGNING_KEY_HEX=key)
    build = tmp_path / "b"
    subprocess.run([str(CMAKE), "-S", str(tree), "-B", str(build), "-G", "Ninja",
                    f"-DPython_EXECUTABLE={sys.executable}", "-DLUMA_MODULES=drevik;tembrel"],
                   check=True, env=env, capture_output=True, timeout=300)
    subprocess.run([str(CMAKE), "--build", str(build)], check=True, env=env, capture_output=True,
                   timeout=900)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LUMA_", "PYTHON"))}
    env["PYTHONPATH"] = os.pathsep.join([str(build / "drevik"), str(build / "tembrel"), str(tree / "host")])
    done = subprocess.run([sys.executable, "-c", VERSION_CHECK, str(tmp_path / "demo"), key], cwd=tree,
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen == {"built": "0.7.3", "served": "0.7.3", "own": [True, 200],
                    # a client that claims another version has no key to sign with
                    "other": [False, 426], "accepted": ["0.7.3"]}
