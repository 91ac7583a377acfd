"""Fixtures of the secret-store tests: the real Secret Service of the test
session (tools/keyring-session.sh), a fresh service name per test, and a
credential-store stand-in for failures the real one cannot be made to show."""

from __future__ import annotations

import uuid

import pytest

import fennick
from fennick_support import Plain, StandInVault


@pytest.fixture(scope="session")
def vault():
    """The credential store that os_vault() finds: the session's Secret Service."""
    try:
        return fennick.os_vault()
    except OSError:
        pytest.fail("no usable credential store: run the tests through tools/keyring-session.sh")


@pytest.fixture
def service_name(vault):
    name = f"fennick-test-{uuid.uuid4().hex}"
    yield name
    try:
        vault.delete_password(name, fennick.KEY_ACCOUNT)
    except Exception:  # noqa: BLE001 - the entry may never have been made
        pass


@pytest.fixture
def secrets_path(tmp_path):
    return tmp_path / "data" / "secrets.bin"


@pytest.fixture
def make_store(service_name, secrets_path):
    def make(**kwargs):
        kwargs.setdefault("service", service_name)
        kwargs.setdefault("path", secrets_path)
        return fennick.SecretStore(**kwargs)

    return make


@pytest.fixture
def plain(vault, service_name, secrets_path):
    return Plain(vault, service_name, secrets_path)


@pytest.fixture
def stand_in(monkeypatch):
    v = StandInVault()
    monkeypatch.setattr(fennick, "os_vault", lambda: v)
    return v
