from collections.abc import Callable, Iterable
import os
import pathlib
from typing import Any

import keyring.backend


KEY_ACCOUNT: str = ...

def os_vault() -> keyring.backend.KeyringBackend:
    """
    The OS credential store (a keyring backend); OSError when none is usable.
    """

def atomic_write(path: str | os.PathLike[str], content: bytes) -> None:
    """
    Replaces the file at `path` by `content` (bytes) atomically, owner-only.
    """

def read_legacy(path: str | os.PathLike[str]) -> tuple[dict[str, Any], list[pathlib.Path]]:
    """
    Reads an older secrets file: (mapping, paths to delete after the import).
    """

class SecretStore:
    """
    Named secrets in one Fernet-encrypted file; the key lives in the OS credential store.
    """

    def __init__(self, service: str, path: str | os.PathLike[str], legacy_paths: Iterable[str | os.PathLike[str]] = (), legacy_reader: Callable[[pathlib.Path], tuple[dict[str, Any], list[pathlib.Path]]] | None = None, *, allow_file_key: bool = False) -> None: ...

    def get(self, name: str) -> Any:
        """The value stored under `name`, or None."""

    def set(self, name: str, value: Any) -> None:
        """Stores `value` under `name`."""

    def delete(self, name: str) -> None:
        """Removes `name` (an absent name is no error)."""

    def clear(self) -> None:
        """Removes every name; the file stays, holding an empty mapping."""

    service: str

    path: pathlib.Path

    legacy_paths: tuple[pathlib.Path, ...]
