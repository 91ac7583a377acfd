"""Secrets kept in the encrypted store: put, get, delete."""

from pathlib import Path

import fennick


def remember_token(folder: Path, token: str) -> str | None:
    store = fennick.SecretStore("lumaroo", folder / "secrets.bin",
                                legacy_paths=[folder / "old.json"], allow_file_key=True)
    store.set("refresh_token", token)
    value = store.get("refresh_token")
    store.delete("refresh_token")
    where: Path = store.path
    fennick.atomic_write(where.with_suffix(".bak"), b"")
    secrets, stale = fennick.read_legacy(folder / "old.json")
    for path in stale:
        path.unlink()
    return value if isinstance(value, str) else secrets.get(fennick.KEY_ACCOUNT)
