"""Shared pieces of the secret-store tests: the error texts, a reader of
secrets files, a credential-store stand-in and checks on error chains."""

from __future__ import annotations

import json
import os

from cryptography.fernet import Fernet

import fennick

VAULT_FAILED = "Rahasia tidak dapat dibuka/disimpan di brankas OS. Periksa izin brankas."
KEY_MISSING = "Kunci brankas hilang; berkas rahasia dipertahankan."
KEY_NOT_KEPT = "Kunci brankas tidak tersimpan di brankas OS."
NO_VAULT = "Brankas OS tidak tersedia. Aktifkan Keychain/Credential Manager/Secret Service/KWallet."
UNREADABLE = "Berkas rahasia tidak dapat dibaca; tidak ditimpa."
NOT_OBJECT = "vault bukan objek JSON"
LEGACY_NO_KEY = "Kunci Fernet lama tidak ditemukan; migrasi dibatalkan."
LEGACY_NOT_OBJECT = "Data rahasia lama harus berupa objek JSON atau token teks."


class Plain:
    """Reads a secrets file with the key that the credential store holds."""

    def __init__(self, vault, service_name, path):
        self.vault, self.service, self.path = vault, service_name, path

    @property
    def key(self) -> str | None:
        return self.vault.get_password(self.service, fennick.KEY_ACCOUNT)

    def text(self) -> str:
        return Fernet(self.key.encode()).decrypt(self.path.read_bytes()).decode("utf-8")

    def mapping(self):
        return json.loads(self.text())

    def seal(self, value, key: str | None = None) -> bytes:
        """A token of `value` (bytes as they are, anything else as JSON)."""
        data = value if isinstance(value, bytes) else json.dumps(value).encode()
        return Fernet((key or self.key).encode()).encrypt(data)


class StandInVault:
    """A credential store that keeps entries in a dict and can be told to fail
    or to answer a read-back with another process's key."""

    def __init__(self, get_error=None, set_error=None):
        self.entries: dict[tuple[str, str], str] = {}
        self.get_error = get_error
        self.set_error = set_error
        self.stored: list[str] = []
        self.after_set = None  # called as after_set(service, user) after a store

    def get_password(self, service, user):
        if self.get_error:
            raise self.get_error
        return self.entries.get((service, user))

    def set_password(self, service, user, secret):
        self.stored.append(secret)
        if self.set_error:
            raise self.set_error
        self.entries[(service, user)] = secret
        if self.after_set:
            self.after_set(service, user)


def chain(exc):
    """The exception and its causes, outermost first."""
    out = []
    while exc is not None:
        out.append(exc)
        exc = exc.__cause__
    return out


def assert_carries_no(exc, marker: str):
    """No exception of the chain (causes and contexts) shows `marker`: not in
    its text, its arguments, its attributes or its traceback's local names."""
    seen = set()
    todo = [exc]
    while todo:
        e = todo.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        texts = [repr(e), str(e), repr(e.args)]
        for name in dir(e):
            if name.startswith("__"):
                continue
            value = getattr(e, name, None)
            if isinstance(value, (str, bytes, bytearray)):
                texts.append(repr(value))
        tb = e.__traceback__
        while tb is not None:
            frame = tb.tb_frame
            if not os.path.dirname(frame.f_code.co_filename) == os.path.dirname(os.path.abspath(__file__)):
                texts.extend(repr(v) for v in frame.f_locals.values())
            tb = tb.tb_next
        for text in texts:
            assert marker not in text and marker.encode() not in text.encode(), (type(e), text)
        todo += [e.__cause__, e.__context__]
