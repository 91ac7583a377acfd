"""The fuzz script fails when a target fails: a property check or a crash stops
the target, its input is saved and the script exits non-zero.

The script runs unchanged in a small tree of its own whose targets are built
for this test: one that never fails, one whose property check fails on its
seed, one that traps at once."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

BODIES = {
    "clean_fuzz": "(void)data; (void)size;",
    "property_fuzz": "FUZZ_CHECK(size > 4096);",
    "trap_fuzz": "(void)data; (void)size; __builtin_trap();",
}

TOP = """cmake_minimum_required(VERSION 3.24)
project(fuzz_fixture LANGUAGES CXX)
add_subdirectory(fuzz)
"""

FUZZ = """foreach(name {names})
  add_executable(${{name}} ${{name}}.cpp)
  target_compile_options(${{name}} PRIVATE -fsanitize=fuzzer)
  target_link_options(${{name}} PRIVATE -fsanitize=fuzzer)
endforeach()
"""

TARGET = """#include "check.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {{
    {body}
    return 0;
}}
"""


@pytest.fixture(scope="module")
def tree(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("fuzz-tree")
    (root / "tools").mkdir()
    shutil.copy2(ROOT / "tools" / "fuzz.sh", root / "tools" / "fuzz.sh")
    (root / "fuzz").mkdir()
    shutil.copy2(ROOT / "fuzz" / "check.hpp", root / "fuzz" / "check.hpp")
    (root / "CMakeLists.txt").write_text(TOP)
    (root / "fuzz" / "CMakeLists.txt").write_text(FUZZ.format(names=" ".join(BODIES)))
    for name, body in BODIES.items():
        (root / "fuzz" / f"{name}.cpp").write_text(TARGET.format(body=body))
        seeds = root / "fuzz" / "corpus" / name
        seeds.mkdir(parents=True)
        (seeds / "seed").write_bytes(b"seed\n")
    return root


@pytest.mark.parametrize("target, fails, report", [
    ("clean_fuzz", False, None),
    ("property_fuzz", True, "property failed: size > 4096"),
    ("trap_fuzz", True, "deadly signal"),
])
def test_the_script_exits_with_the_outcome_of_its_targets(tree, target, fails, report):
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    done = subprocess.run(["bash", str(tree / "tools" / "fuzz.sh"), "1", target], cwd=tree, env=env,
                          capture_output=True, text=True, timeout=300)
    output = done.stdout + done.stderr
    assert f"==> fuzzing {target} for 1s" in done.stdout, output
    saved = list((tree / "build" / "fuzz" / "artifacts").glob(f"{target}-*"))
    if fails:
        assert done.returncode != 0, output
        assert report in output
        assert f"fuzz: {target} failed" in done.stderr
        assert saved, "no input was saved"
    else:
        assert done.returncode == 0, output
        assert "stat::number_of_executed_units" in done.stdout
        assert not saved
