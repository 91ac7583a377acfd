"""The secret store's operations, file format and key handling against the
session's real Secret Service."""

from __future__ import annotations

import errno
import json
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest
from cryptography.fernet import Fernet, InvalidToken

import fennick
from harness.pipes import fifo, finishes
from fennick_support import (KEY_MISSING, KEY_NOT_KEPT, NO_VAULT, NOT_OBJECT, UNREADABLE,
                             VAULT_FAILED, assert_carries_no, chain)

OPERATIONS = {
    "get": lambda s: s.get("a"),
    "set": lambda s: s.set("a", 1),
    "delete": lambda s: s.delete("a"),
    "clear": lambda s: s.clear(),
}


def test_module_surface():
    assert fennick.KEY_ACCOUNT == "vault-key"
    lock = fennick._LOCK
    with lock, lock:  # re-entrant
        pass
    store = fennick.SecretStore("svc", "some/file.bin", ["a.txt", Path("b.txt")], allow_file_key=True)
    assert list(vars(store)) == ["service", "path", "legacy_paths", "legacy_reader",
                                 "allow_file_key", "_cipher"]
    assert store.path == Path("some/file.bin") and isinstance(store.path, Path)
    assert store.legacy_paths == (Path("a.txt"), Path("b.txt"))
    assert store.legacy_reader is fennick.read_legacy and store._cipher is None
    with pytest.raises(TypeError):
        fennick.SecretStore("svc", "f", (), None, True)  # allow_file_key is keyword-only


@pytest.mark.parametrize("setup, then, error", [
    # Loading touches no credential store: keyring is first imported by a key lookup.
    ("", "assert not [m for m in sys.modules if m.split('.')[0] == 'keyring']", None),
    # Without keyring the module loads and the lookup refuses.
    ("sys.modules['keyring'] = None", "fennick.os_vault()", f"OSError: {NO_VAULT}"),
    # Without Fernet the module does not load.
    ("sys.modules['cryptography.fernet'] = None", "", "ImportError"),
])
def test_what_loading_the_module_needs(setup, then, error):
    code = f"import sys\n{setup}\nimport fennick\n{then}\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    if error is None:
        assert proc.returncode == 0, proc.stderr
    else:
        assert proc.returncode == 1 and proc.stderr.strip().splitlines()[-1].startswith(error)


@pytest.mark.parametrize("reader", [None, "", 0])
def test_a_reader_that_tests_false_selects_the_default(reader):
    assert fennick.SecretStore("svc", "f", (), reader).legacy_reader is fennick.read_legacy


def test_fresh_store_makes_the_key_but_no_file(make_store, plain, secrets_path):
    store = make_store()
    assert plain.key is None
    assert store.get("missing") is None
    key = plain.key
    assert len(key) == 44 and Fernet(key.encode())  # a Fernet key made by the library
    # Only the lock file that every operation holds, in a private folder.
    assert not secrets_path.exists() and os.listdir(secrets_path.parent) == ["secrets.bin.lock"]
    assert stat.S_IMODE(secrets_path.parent.stat().st_mode) == 0o700
    store.delete("anything")
    assert plain.text() == "{}"
    assert plain.key == key  # never replaced


def test_operations_and_file_format(make_store, plain, secrets_path):
    store = make_store()
    store.set("a", "café")
    store.set("b", {"n": [1, 2.5, None, True]})
    store.set("c", float("nan"))
    store.set("a", "x")  # keeps its place
    store.set("inf", float("-inf"))
    raw = secrets_path.read_bytes()
    assert raw.startswith(b"gAAAA") and raw == raw.strip() and b"\n" not in raw
    assert plain.text() == ('{"a": "x", "b": {"n": [1, 2.5, null, true]}, "c": NaN, '
                            '"inf": -Infinity}')
    assert store.get("a") == "x" and store.get("b") == {"n": [1, 2.5, None, True]}
    store.set("a", "café ☕")
    assert '"a": "caf\\u00e9 \\u2615"' in plain.text()  # non-ASCII escaped
    store.delete("b")
    store.delete("b")  # absent: no error, still written
    assert list(plain.mapping()) == ["a", "c", "inf"]
    store.set("null", None)
    assert store.get("null") is None and "null" in plain.mapping()
    store.clear()
    assert plain.text() == "{}" and secrets_path.exists() and plain.key


def test_private_modes_and_default_mode_for_ancestors(make_store, tmp_path):
    target = tmp_path / "a" / "b" / "c" / "secrets.bin"
    make_store(path=target).set("k", "v")
    reference = tmp_path / "reference"
    reference.mkdir()
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert stat.S_IMODE(target.parent.stat().st_mode) == 0o700
    for ancestor in (tmp_path / "a", tmp_path / "a" / "b"):
        assert stat.S_IMODE(ancestor.stat().st_mode) == stat.S_IMODE(reference.stat().st_mode)
    assert sorted(p.name for p in target.parent.iterdir()) == ["secrets.bin", "secrets.bin.lock"]
    assert stat.S_IMODE((target.parent / "secrets.bin.lock").stat().st_mode) == 0o600


def test_tokens_of_any_age_are_read(make_store, plain, secrets_path):
    store = make_store()
    store.get("x")  # makes the key
    secrets_path.parent.mkdir(parents=True, exist_ok=True)
    secrets_path.write_bytes(Fernet(plain.key.encode()).encrypt_at_time(b'{"old": 1}', 0))
    assert store.get("old") == 1


def test_a_second_store_sees_the_first_ones_writes(make_store):
    first, second = make_store(), make_store()
    first.set("a", 1)
    assert second.get("a") == 1
    second.set("b", 2)
    first.set("c", 3)  # nothing but the cipher is cached
    assert second.get("b") == 2 and first.get("b") == 2 and second.get("c") == 3


@pytest.mark.parametrize("name", [1, 1.5, None, b"a", ("a",)])
def test_a_name_that_is_not_text_is_refused(make_store, secrets_path, name):
    store = make_store()
    for call in (lambda: store.set(name, "v"), lambda: store.get(name), lambda: store.delete(name)):
        with pytest.raises(TypeError, match="secret name must be str"):
            call()
    assert not secrets_path.exists()


def test_a_value_json_cannot_write_leaves_the_file(make_store, secrets_path):
    store = make_store()
    store.set("a", "SECRET-one")
    before = secrets_path.read_bytes()
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable") as info:
        store.set("b", {1, 2})
    assert secrets_path.read_bytes() == before
    assert_carries_no(info.value, "SECRET-one")


# --- finding the credential store -------------------------------------------

def test_no_usable_credential_store(make_store, monkeypatch, vault):
    # No session bus: neither Secret Service nor KWallet can be reached.
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus")
    store = make_store(allow_file_key=True)
    for call in (fennick.os_vault, lambda: store.get("a")):
        with pytest.raises(OSError) as info:
            call()
        assert type(info.value) is OSError and info.value.args == (NO_VAULT,)
        assert info.value.__cause__ is None
    monkeypatch.undo()
    assert type(fennick.os_vault()) is type(vault)  # searched again, found


@pytest.mark.parametrize("platform", ["win32", "darwin"])
def test_other_platforms_backends_are_not_usable_here(monkeypatch, platform):
    monkeypatch.setattr("sys.platform", platform)
    with pytest.raises(OSError, match="^Brankas OS tidak tersedia"):
        fennick.os_vault()


@pytest.mark.parametrize("failure", ["viable", "construct"])
def test_a_failing_backend_moves_on_to_the_next(monkeypatch, failure):
    import keyring.backends.SecretService as ss

    class RaisingFlag:
        def __bool__(self):
            raise RuntimeError("cannot tell")

    class Broken(ss.Keyring):
        def __init__(self):
            raise RuntimeError("cannot construct")

    if failure == "viable":
        Broken.viable = RaisingFlag()
    monkeypatch.setattr(ss, "Keyring", Broken)
    with pytest.raises(OSError, match="^Brankas OS tidak tersedia"):
        fennick.os_vault()


# --- obtaining the cipher ---------------------------------------------------

@pytest.mark.parametrize("op", OPERATIONS)
def test_a_lost_key_keeps_the_file_and_makes_no_new_key(make_store, plain, vault, service_name,
                                                        secrets_path, op):
    make_store().set("a", "v")
    before = secrets_path.read_bytes()
    vault.delete_password(service_name, fennick.KEY_ACCOUNT)
    store = make_store()
    with pytest.raises(OSError) as info:
        OPERATIONS[op](store)
    assert [(type(e), e.args) for e in chain(info.value)] == [
        (OSError, (VAULT_FAILED,)), (OSError, (KEY_MISSING,))]
    assert plain.key is None and store._cipher is None
    assert secrets_path.read_bytes() == before


@pytest.mark.parametrize("stored", ["not-a-key", "", "A" * 44 + "="])
def test_an_invalid_stored_key_is_refused_and_not_cached(make_store, vault, service_name, stored):
    vault.set_password(service_name, fennick.KEY_ACCOUNT, stored)
    store = make_store()
    with pytest.raises(OSError) as info:
        store.get("a")
    assert info.value.args == (VAULT_FAILED,) and isinstance(info.value.__cause__, ValueError)
    assert store._cipher is None
    assert_carries_no(info.value, stored or "never-there")


def test_the_key_is_asked_for_once_per_store(make_store, stand_in):
    store = make_store()
    calls = []
    real_get = stand_in.get_password
    stand_in.get_password = lambda *a: calls.append(a) or real_get(*a)
    store.set("a", 1)
    store.get("a")
    store.clear()
    # The lookup, then the read-back of the key it made; nothing afterwards.
    assert len(calls) == 2 and calls[0] == (store.service, "vault-key")


def test_a_failing_credential_store_read(make_store, stand_in, secrets_path):
    stand_in.get_error = PermissionError("denied by the keyring")
    store = make_store()
    with pytest.raises(OSError) as info:
        store.set("a", 1)
    assert info.value.args == (VAULT_FAILED,) and info.value.__cause__ is stand_in.get_error
    assert store._cipher is None and not secrets_path.exists()
    stand_in.get_error = None
    store.set("a", 1)  # the next call asks again
    assert store.get("a") == 1


def test_a_failed_key_store_drops_the_generated_key(make_store, stand_in, secrets_path):
    stand_in.set_error = RuntimeError("write refused")
    store = make_store()
    for _ in range(2):
        with pytest.raises(OSError) as info:
            store.get("a")
        assert info.value.__cause__ is stand_in.set_error
    assert len(set(stand_in.stored)) == 2 and store._cipher is None
    assert_carries_no(info.value, stand_in.stored[0])
    stand_in.set_error = None
    store.set("a", 1)
    assert stand_in.entries[(store.service, "vault-key")] == stand_in.stored[-1]


def test_a_key_stored_meanwhile_by_another_process_wins(make_store, vault, service_name, plain,
                                                        monkeypatch):
    """Two processes start with no key: the one whose key the credential store
    kept is the key both use, so neither writes a file that cannot be opened."""
    winner = Fernet.generate_key().decode()

    class Racing:
        def get_password(self, service, user):
            return vault.get_password(service, user)

        def set_password(self, service, user, secret):
            vault.set_password(service, user, secret)
            vault.set_password(service, user, winner)  # the other process, just after

    monkeypatch.setattr(fennick, "os_vault", Racing)
    store = make_store()
    store.set("a", "mine")
    monkeypatch.undo()
    assert plain.key == winner
    assert Fernet(winner.encode()).decrypt(plain.path.read_bytes()) == b'{"a": "mine"}'
    assert make_store().get("a") == "mine"


def test_a_key_the_credential_store_did_not_keep(make_store, stand_in, secrets_path):
    stand_in.after_set = lambda service, user: stand_in.entries.clear()
    with pytest.raises(OSError) as info:
        make_store().set("a", 1)
    assert [e.args for e in chain(info.value)] == [(VAULT_FAILED,), (KEY_NOT_KEPT,)]
    assert not secrets_path.exists()


# --- the local key file -------------------------------------------------------

def key_file_of(path: Path) -> Path:
    return path.with_name(path.name + ".key")


@pytest.mark.parametrize("allow", [False, True])
def test_local_key_file_removal(make_store, secrets_path, allow):
    make_store().set("a", 1)
    key_file = key_file_of(secrets_path)
    key_file.write_bytes(b"old local key")
    store = make_store(allow_file_key=allow)
    assert store.get("a") == 1
    assert key_file.exists() is (not allow)


def test_local_key_file_stays_while_there_is_no_secrets_file(make_store, secrets_path):
    secrets_path.parent.mkdir(parents=True, exist_ok=True)
    key_file_of(secrets_path).write_bytes(b"k")
    make_store(allow_file_key=True).get("a")
    assert key_file_of(secrets_path).exists()


def test_local_key_file_stays_when_the_key_does_not_open_the_file(make_store, plain, secrets_path):
    make_store().get("a")  # makes the key
    secrets_path.parent.mkdir(parents=True, exist_ok=True)
    secrets_path.write_bytes(plain.seal({"a": 1}, key=Fernet.generate_key().decode()))
    before = secrets_path.read_bytes()
    key_file_of(secrets_path).write_bytes(b"k")
    store = make_store(allow_file_key=True)
    with pytest.raises(OSError) as info:
        store.get("a")
    assert info.value.args == (VAULT_FAILED,) and isinstance(info.value.__cause__, InvalidToken)
    assert store._cipher is not None  # cached: later calls skip the removal
    for op in OPERATIONS.values():
        with pytest.raises(OSError) as info:
            op(store)
        assert info.value.args == (UNREADABLE,) and isinstance(info.value.__cause__, InvalidToken)
    assert key_file_of(secrets_path).exists() and secrets_path.read_bytes() == before


# --- an unreadable secrets file ------------------------------------------------

MARK = "SECRET-7f3a"
UNREADABLE_FILES = {
    "damaged": (lambda plain: b"gAAAA-not-a-token", InvalidToken),
    "other key": (lambda plain: plain.seal({"a": MARK}, key=Fernet.generate_key().decode()),
                  InvalidToken),
    "array": (lambda plain: plain.seal([MARK]), ValueError),
    "bad json": (lambda plain: plain.seal(f'{{"a": "{MARK}",\n "b": {MARK}}}'.encode()),
                 json.JSONDecodeError),
    "bad utf-8": (lambda plain: plain.seal(f'{{"a": "{MARK}\xff"}}'.encode("latin-1")),
                  UnicodeDecodeError),
}


@pytest.mark.parametrize("kind", UNREADABLE_FILES)
def test_an_unreadable_file_is_never_overwritten(make_store, plain, secrets_path, kind):
    content, cause_type = UNREADABLE_FILES[kind]
    store = make_store()
    store.get("a")  # makes the key
    secrets_path.parent.mkdir(parents=True, exist_ok=True)
    secrets_path.write_bytes(content(plain))
    before = secrets_path.read_bytes()
    for op in OPERATIONS.values():
        with pytest.raises(OSError) as info:
            op(store)
        err = info.value
        assert type(err) is OSError and err.args == (UNREADABLE,)
        assert type(err.__cause__) is cause_type
        assert_carries_no(err, MARK)
        assert not fennick._LOCK._is_owned()  # released on the way out
    assert secrets_path.read_bytes() == before
    if kind == "array":
        assert err.__cause__.args == (NOT_OBJECT,)


def test_a_secrets_file_or_lock_file_that_is_a_named_pipe_fails_at_once(make_store, secrets_path):
    store = make_store()
    store.get("a")  # makes the key
    for pipe, reading in ((secrets_path, True), (secrets_path.with_name("secrets.bin.lock"), False)):
        fifo(pipe)
        for op in OPERATIONS.values():
            with pytest.raises(OSError) as info:
                finishes(lambda: op(store), pipe)
            # The secrets file reads as an unreadable one; a lock file that is
            # no file ends the operation with the system's error.
            error = info.value.__cause__ if reading else info.value
            if reading:
                assert info.value.args == (UNREADABLE,)
            assert (error.errno, error.filename) == (errno.EINVAL, str(pipe))
        assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
        pipe.unlink()


def test_failed_decoding_keeps_kind_and_position_without_the_text(make_store, plain, secrets_path):
    store = make_store()
    store.get("a")
    secrets_path.parent.mkdir(parents=True, exist_ok=True)
    secrets_path.write_bytes(plain.seal(f'{{"a": "{MARK}",\n "b": x}}'.encode()))
    with pytest.raises(OSError) as info:
        store.get("a")
    cause = info.value.__cause__
    original = None
    try:
        json.loads(f'{{"a": "{MARK}",\n "b": x}}')
    except json.JSONDecodeError as e:
        original = e
    assert (cause.msg, cause.pos, cause.lineno, cause.colno, str(cause)) == (
        original.msg, original.pos, original.lineno, original.colno, str(original))
    assert cause.doc == "" and cause.__traceback__ is None

    secrets_path.write_bytes(plain.seal(b'{"a": "\xc3\x28"}'))
    with pytest.raises(OSError) as info:
        store.get("a")
    cause = info.value.__cause__
    assert (cause.encoding, cause.start, cause.end, cause.reason, cause.object) == (
        "utf-8", 7, 8, "invalid continuation byte", b"")


def test_a_folder_at_the_path_is_unreadable(make_store, secrets_path):
    store = make_store()
    store.get("a")  # makes the key
    secrets_path.mkdir(parents=True)
    with pytest.raises(OSError) as info:
        store.set("a", 1)
    assert info.value.args == (UNREADABLE,) and isinstance(info.value.__cause__, IsADirectoryError)
    assert secrets_path.is_dir()
