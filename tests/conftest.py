"""Shared fixtures: the page harness, the local service and the test CA."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest
import pytest_asyncio

ROOT = Path(__file__).resolve().parent.parent
# Stand-ins for the host application's outside modules.
sys.path.insert(0, str(ROOT / "host"))
sys.path.insert(0, str(ROOT / "tests"))


def built_modules_first(build: Path) -> None:
    """Puts the folders of the extension modules built in `build` first on sys.path."""
    for so in sorted(build.resolve().rglob("*.abi3.so")):
        if str(so.parent) not in sys.path:
            sys.path.insert(0, str(so.parent))


# The test-only probe modules (_coreprobe, _corehelpers) are never installed:
# they come from the build the test command makes in build/probes, or from
# the build that LUMA_PROBE_DIR names.
built_modules_first(Path(os.environ.get("LUMA_PROBE_DIR") or ROOT / "build" / "probes"))
# Working on a module: LUMA_BUILD_DIR=<cmake build dir> puts its freshly built
# extension modules ahead of the installed ones.
if os.environ.get("LUMA_BUILD_DIR"):
    built_modules_first(Path(os.environ["LUMA_BUILD_DIR"]))

from harness.flet_page import PageHarness  # noqa: E402
from harness.service import Service, TestCA  # noqa: E402


@pytest_asyncio.fixture
async def page_harness():
    import asyncio

    h = PageHarness(asyncio.get_running_loop())
    try:
        yield h
    finally:
        h.close()


@pytest.fixture
def tasks(page_harness, monkeypatch):
    """The futures of every task started with the page's run_task."""
    started = []
    real = page_harness.page.run_task

    def run_task(handler, *args, **kwargs):
        fut = real(handler, *args, **kwargs)
        started.append(fut)
        return fut

    monkeypatch.setattr(page_harness.page, "run_task", run_task)
    return started


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory) -> TestCA:
    return TestCA(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def service():
    """A plain-HTTP local service."""
    with Service() as s:
        yield s


@pytest.fixture
def tls_service(test_ca):
    """An HTTPS local service whose certificate the test CA issued."""
    with Service(ca=test_ca) as s:
        yield s


@pytest.fixture
def trust_test_ca(test_ca, monkeypatch):
    """Makes the product's CA bundle (certifi's) trust the test CA as well."""
    import certifi

    monkeypatch.setattr(certifi, "where", lambda: str(test_ca.bundle))
    return test_ca
