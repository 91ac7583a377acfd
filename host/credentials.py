"""The token store of the signed-in session: the remembered sign-in is kept
in the application's encrypted secret file, whose key lives in the operating
system's credential store (`fennick.SecretStore`).

Settings of a deployment, read when a store is made:
    LUMA_DATA_DIR        folder of the secret file; default the per-user data
                         folder (FLET_APP_STORAGE_DATA, else %APPDATA%\\Lumaroo
                         on Windows, else $XDG_DATA_HOME/lumaroo or
                         ~/.local/share/lumaroo)
    LUMA_VAULT_SERVICE   credential-store service name (default "lumaroo")
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

import fennick

SECRET_FILE = "vault.bin"
SESSION_NAME = "session"


def data_folder() -> Path:
    env = os.environ
    for name in ("LUMA_DATA_DIR", "FLET_APP_STORAGE_DATA"):
        if env.get(name):
            return Path(env[name])
    if sys.platform == "win32" and env.get("APPDATA"):
        return Path(env["APPDATA"]) / "Lumaroo"
    base = env.get("XDG_DATA_HOME") or str(Path.home() / ".local" / "share")
    return Path(base) / "lumaroo"


class VaultStore:
    """`save(mapping)`, `load()` and `clear()` of the saved sign-in record
    (a mapping with "base_url" and "refresh_token"). Failures of the file or
    the credential store raise `OSError`."""

    def __init__(self, path=None, service=None):
        folder = data_folder()
        self.path = Path(path) if path is not None else folder / SECRET_FILE
        self.service = service or os.environ.get("LUMA_VAULT_SERVICE", "lumaroo")
        self._secrets = None

    def _store(self):
        if self._secrets is None:
            self.path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
            self._secrets = fennick.SecretStore(self.service, self.path)
        return self._secrets

    def save(self, mapping) -> None:
        record = {"base_url": mapping["base_url"], "refresh_token": mapping["refresh_token"]}
        self._store().set(SESSION_NAME, json.dumps(record))

    def load(self):
        """The saved record, or None when nothing (readable) is saved."""
        if not self.path.exists():
            return None
        text = self._store().get(SESSION_NAME)
        if not isinstance(text, str):
            return None
        try:
            record = json.loads(text)
        except (ValueError, RecursionError):  # not JSON, or nested too deep to read
            return None
        return record if isinstance(record, dict) else None

    def clear(self) -> None:
        if self.path.exists():
            self._store().delete(SESSION_NAME)
