"""Secrets kept in the encrypted store: an older file taken over, then put, get, delete."""

from pathlib import Path
from typing import Any

import fennick


def remember_token(folder: Path, token: str) -> str | None:
    old = folder / "old.json"
    earlier: dict[str, Any] = {}
    if old.exists():
        earlier, stale = fennick.read_legacy(old)  # reads only: the store takes it over
        print([path.name for path in stale])
    store = fennick.SecretStore("lumaroo", folder / "secrets.bin", legacy_paths=[old],
                                allow_file_key=True)
    store.set("refresh_token", token)
    value = store.get("refresh_token")
    print(store.get("device") == earlier.get("device"))
    store.delete("refresh_token")
    where: Path = store.path
    fennick.atomic_write(where.with_suffix(".bak"), b"")
    return value if isinstance(value, str) else None
