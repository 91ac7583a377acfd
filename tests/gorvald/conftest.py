"""Fixtures of the control-screen tests."""

from __future__ import annotations

import asyncio
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sarnow"))


from gorvald_support import Attest  # noqa: E402


@pytest.fixture
def attest():
    return Attest()



@pytest.fixture
def log():
    """What the watcher did, in order."""
    return []


@pytest.fixture
def sleeps(monkeypatch, log):
    """Logs the watcher's interval sleeps and skips them (other sleeps still run)."""
    import gorvald

    real = asyncio.sleep

    async def sleep(delay, result=None):
        if delay and delay == gorvald.REFRESH_SECONDS:
            log.append(("sleep", delay))
            delay = 0
        return await real(delay, result)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return log
