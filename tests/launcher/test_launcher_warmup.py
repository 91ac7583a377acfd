"""The launcher imports the application on a thread once flet's server
listens: an application that cannot be imported must still end the start
with its own error, not leave a server running that never shows a page."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
KEY = "A" * 43 + "="


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_launcher(tmp_path, modules) -> subprocess.CompletedProcess:
    """The launcher, run to its end with `modules` found before everything
    installed, and no update store in its data folder."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LAUNCHER_", "FLET_"))}
    env.update(PYTHONPATH=str(modules), LAUNCHER_APP_SLUG="kasir", LAUNCHER_BUNDLED_VERSION="1.0.0",
               LAUNCHER_RUNTIME="3", LAUNCHER_PUBLIC_KEY=KEY, LAUNCHER_DATA_DIR=str(tmp_path / "data"),
               LAUNCHER_PORT=str(free_port()))
    return subprocess.run([sys.executable, str(ROOT / "host" / "launcher.py")], env=env,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("app_source, error", [
    ("raise RuntimeError('aplikasi rusak')\n", "RuntimeError: aplikasi rusak"),
    ("import modul_yang_hilang\n", "ModuleNotFoundError: No module named 'modul_yang_hilang'"),
])
def test_an_application_that_fails_to_import_ends_the_start(tmp_path, app_source, error):
    modules = tmp_path / "modules"
    modules.mkdir()
    (modules / "app.py").write_text(app_source)  # found before the installed application
    run = start_launcher(tmp_path, modules)
    assert "launcher: serving" in run.stdout  # the error came from the warm-up
    assert run.returncode != 0
    assert error in run.stderr
    assert "launcher: healthy" not in run.stdout


def test_a_framework_that_fails_to_import_ends_the_start_before_it_serves(tmp_path):
    # flet's web server is imported beside the activation of the bundle: its
    # failure is the start's, raised before anything is served.
    modules = tmp_path / "modules"
    (modules / "flet_web").mkdir(parents=True)
    (modules / "flet_web" / "__init__.py").write_text("raise ImportError('server web rusak')\n")
    run = start_launcher(tmp_path, modules)
    assert run.returncode != 0
    assert "ImportError: server web rusak" in run.stderr
    assert "launcher: active 1.0.0" in run.stdout  # the activation ran meanwhile
    assert "launcher: serving" not in run.stdout


@pytest.mark.parametrize("kept, store_fails, opened", [
    (False, False, False),  # no remembered sign-in: the credential store is not touched
    (True, False, True),
    (True, True, True),  # an unusable store is left to the restore to report
])
def test_the_warmup_opens_the_credential_store_only_for_a_remembered_sign_in(
        tmp_path, monkeypatch, kept, store_fails, opened):
    import credentials
    import fennick
    from launcher import load_credential_store

    monkeypatch.setenv("LUMA_DATA_DIR", str(tmp_path))
    if kept:
        (tmp_path / credentials.SECRET_FILE).write_bytes(b"token")
    calls = []

    def os_vault():
        calls.append(1)
        if store_fails:
            raise OSError("Brankas OS tidak tersedia.")
        return object()

    monkeypatch.setattr(fennick, "os_vault", os_vault)
    load_credential_store()
    assert bool(calls) is opened
