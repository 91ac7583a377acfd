KEY_ACCOUNT: str = ...

def os_vault() -> object:
    """
    The OS credential store (a keyring backend); OSError when none is usable.
    """

def atomic_write(path: object | None, content: object | None) -> None:
    """
    Replaces the file at `path` by `content` (bytes) atomically, owner-only.
    """

def read_legacy(path: object | None) -> object:
    """
    Reads an older secrets file: (mapping, paths to delete after the import).
    """

class SecretStore:
    """
    Named secrets in one Fernet-encrypted file; the key lives in the OS credential store.
    """

    def __init__(self, service: object | None, path: object | None, legacy_paths: object | None = ..., legacy_reader: object | None = ..., *, allow_file_key: object | None = ...) -> None: ...

    def get(self, name: object | None) -> object:
        """The value stored under `name`, or None."""

    def set(self, name: object | None, value: object | None) -> None:
        """Stores `value` under `name`."""

    def delete(self, name: object | None) -> None:
        """Removes `name` (an absent name is no error)."""

    def clear(self) -> None:
        """Removes every name; the file stays, holding an empty mapping."""
