"""The build's own settings: the module list, the build requirements and the
type stubs that ship with the modules."""

from __future__ import annotations

import ast
import importlib
import importlib.metadata
import inspect
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CMAKE = Path(sys.executable).parent / "cmake"  # pinned in requirements/pins.txt
KNOWN = ["kettrin", "rostrel", "tembrel", "drevik", "sarnow", "gorvald", "quindle", "pellard", "app",
         "fennick"]
PRESENT = [m for m in KNOWN if (ROOT / m / "CMakeLists.txt").exists()]


def configure(tmp_path, modules):
    return subprocess.run(
        [str(CMAKE), "-S", str(ROOT), "-B", str(tmp_path / "b"), "-DLUMA_PYTHON=OFF",
         f"-DLUMA_MODULES={modules}"],
        capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("modules", ["kettrin;sarnw", "nothere", "kettrin;core"])
def test_a_module_list_with_an_unknown_name_fails_the_configure(tmp_path, modules):
    done = configure(tmp_path, modules)
    assert done.returncode != 0
    assert "is not a module of this repository" in done.stderr


def test_a_known_module_without_its_folder_is_left_out_with_a_message(tmp_path):
    missing = [m for m in KNOWN if m not in PRESENT]
    done = configure(tmp_path, ";".join(["kettrin", *missing]))
    assert done.returncode == 0, done.stderr
    for name in missing:
        assert f"{name}: not built, its folder does not exist yet" in done.stdout


def test_build_requirements_are_the_pinned_versions():
    pins = dict(re.findall(r"^([A-Za-z0-9_.-]+)==(\S+)", (ROOT / "requirements/pins.txt").read_text(), re.M))
    requires = tomllib.loads((ROOT / "pyproject.toml").read_text())["build-system"]["requires"]
    for requirement in requires:
        name, _, version = requirement.partition("==")
        assert version and pins[name] == version, requirement
    assert {r.partition("==")[0] for r in requires} >= {"scikit-build-core", "nanobind"}


# --- type stubs ------------------------------------------------------------------

def stub_of(module) -> ast.Module:
    stub = Path(module.__file__).parent / f"{module.__name__}.pyi"
    assert stub.is_file(), f"no type stub beside {module.__file__}"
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
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # `import m as m` / `from m import n as n`: a re-exported name
            names.update({a.asname: node for a in node.names if a.asname == a.name})
    return names


@pytest.mark.parametrize("name", PRESENT)
def test_every_module_has_a_stub_that_declares_its_public_names(name):
    module = importlib.import_module(name)
    names = declared(stub_of(module))
    public = {n for n in vars(module) if not n.startswith("_")}
    assert public <= set(names), public - set(names)
    # Methods made by the runtime are the coroutines and functions they are.
    for cls_name, cls in vars(module).items():
        if cls_name.startswith("_") or not isinstance(cls, type) or cls_name not in names:
            continue
        if not isinstance(names[cls_name], ast.ClassDef):
            continue  # a class of another module, re-exported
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


def test_the_installed_distribution_carries_the_stubs():
    files = {str(f) for f in importlib.metadata.files("lumaroo-client-core") or ()}
    for name in PRESENT:
        assert f"{name}.pyi" in files, name
        # The stub-only package form, which type checkers take for a module
        # at the top of site-packages.
        assert f"{name}-stubs/__init__.pyi" in files, name
