"""What a `core::Coro` body may `co_await`, as the compiler enforces it.

Only Python awaitables and the runtime's own awaiters can suspend a body: any
other awaiter would leave the Python side with nothing to drive. Each case
compiles a small translation unit against core's headers.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import nanobind
import pytest

ROOT = Path(__file__).resolve().parents[2]
REFUSED = "co_await in a core::Coro body takes a Python awaitable"

TU = """
#include "core/asyncio.hpp"
#include "core/coro.hpp"

#include <coroutine>

namespace nb = nanobind;

struct Foreign {{
    bool await_ready() const noexcept {{ return false; }}
    void await_suspend(std::coroutine_handle<>) noexcept {{}}
    int await_resume() noexcept {{ return 1; }}
}};

core::Coro body(nb::object aw, nb::handle lock) {{
    (void)aw;
    (void)lock;
    {statement}
    co_return nb::none();
}}
"""


def compiler() -> str:
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    assert cxx, "no C++ compiler found (set CXX)"
    return cxx


@pytest.mark.parametrize(
    "statement, accepted",
    [
        ("nb::object r = co_await aw;", True),
        ("co_await nb::handle(aw);", True),
        ("co_await core::sleep(0);", True),
        ("auto held = co_await core::acquire(lock);", True),
        ("co_await std::suspend_always{};", False),
        ("co_await std::suspend_never{};", False),
        ("co_await Foreign{};", False),
    ],
)
def test_co_await_takes_only_python_awaitables_and_runtime_awaiters(tmp_path, statement, accepted):
    source = tmp_path / "body.cpp"
    source.write_text(TU.format(statement=statement))
    cmd = [
        compiler(), "-std=c++20", "-fsyntax-only", "-DPy_LIMITED_API=0x030C0000",
        f"-I{ROOT / 'core' / 'include'}", f"-I{nanobind.include_dir()}",
        f"-I{sysconfig.get_paths()['include']}", str(source),
    ]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if accepted:
        assert run.returncode == 0, run.stderr
    else:
        assert run.returncode != 0
        assert REFUSED in run.stderr, run.stderr
