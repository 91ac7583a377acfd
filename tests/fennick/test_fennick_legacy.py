"""Reading older secret files and importing them into the store."""

from __future__ import annotations

import json

import pytest
from cryptography.fernet import Fernet, InvalidToken

import fennick
from harness.pipes import fifo, finishes
from fennick_support import LEGACY_NO_KEY, LEGACY_NOT_OBJECT, UNREADABLE, assert_carries_no


def sealed(tmp_path, name, plaintext: bytes, key_name: str | None):
    key = Fernet.generate_key()
    legacy = tmp_path / name
    legacy.write_bytes(Fernet(key).encrypt(plaintext))
    if key_name:
        (tmp_path / key_name).write_bytes(b"  " + key + b"\r\n")  # whitespace is dropped
    return legacy


@pytest.mark.parametrize("content, expected", [
    (b'{"a": 1, "b": "x"}', {"a": 1, "b": "x"}),
    (b'\n {"a": NaN}\n', {"a": pytest.approx(float("nan"), nan_ok=True)}),
    (b"s3cr3t-token\n", {"token": "s3cr3t-token"}),
    (b"\t abc def \r\n", {"token": "abc def"}),
    (b"", {"token": ""}),
    (b" \n\t", {"token": ""}),
    ('tökén'.encode(), {"token": "tökén"}),
])
def test_plain_legacy_files(tmp_path, content, expected):
    legacy = tmp_path / "old.txt"
    legacy.write_bytes(content)
    mapping, paths = fennick.read_legacy(legacy)
    assert mapping == expected and paths == [legacy]


@pytest.mark.parametrize("content", [b"12345", b"true", b"false", b"null", b"NaN", b"Infinity",
                                     b"[1, 2]", b'"quoted"', b"-1.5"])
def test_legacy_json_that_is_not_an_object_is_refused(tmp_path, content):
    legacy = tmp_path / "old.txt"
    legacy.write_bytes(content)
    with pytest.raises(ValueError) as info:
        fennick.read_legacy(legacy)
    assert type(info.value) is ValueError and info.value.args == (LEGACY_NOT_OBJECT,)
    assert info.value.__cause__ is None


@pytest.mark.parametrize("name, key_name", [
    ("token.enc", "token.key"),        # last suffix replaced
    ("token.enc", "token.enc.key"),    # full name followed by .key
    ("token.enc", "secret.key"),
    ("token", "token.key"),            # no suffix: .key appended
])
@pytest.mark.parametrize("plaintext, expected", [
    (b'{"api": "k-1"}', {"api": "k-1"}),
    (b"  bare-token \n", {"token": "bare-token"}),
])
def test_legacy_fernet_token_with_its_key_file(tmp_path, name, key_name, plaintext, expected):
    legacy = sealed(tmp_path, name, plaintext, key_name)
    mapping, paths = fennick.read_legacy(legacy)
    assert mapping == expected and paths == [legacy, tmp_path / key_name]


def test_the_first_key_file_candidate_wins(tmp_path):
    legacy = sealed(tmp_path, "old.enc", b'{"a": 1}', "old.key")
    (tmp_path / "secret.key").write_bytes(Fernet.generate_key())
    (tmp_path / "old.enc.key").mkdir()  # not a regular file: never a candidate
    assert fennick.read_legacy(legacy) == ({"a": 1}, [legacy, tmp_path / "old.key"])


def test_old_legacy_tokens_are_accepted(tmp_path):
    key = Fernet.generate_key()
    (tmp_path / "old.key").write_bytes(key)
    (tmp_path / "old.enc").write_bytes(Fernet(key).encrypt_at_time(b'{"a": 1}', 0))
    assert fennick.read_legacy(tmp_path / "old.enc")[0] == {"a": 1}


@pytest.mark.parametrize("case", ["no key file", "wrong key", "invalid key", "folder", "named pipe",
                                  "bad utf-8"])
def test_legacy_read_errors(tmp_path, case):
    legacy = tmp_path / "old.enc"
    if case == "no key file":
        sealed(tmp_path, "old.enc", b"{}", None)
        expected = (OSError, LEGACY_NO_KEY)
    elif case == "wrong key":
        sealed(tmp_path, "old.enc", b"{}", None)
        (tmp_path / "old.key").write_bytes(Fernet.generate_key())
        expected = (InvalidToken, None)
    elif case == "invalid key":
        sealed(tmp_path, "old.enc", b"{}", None)
        (tmp_path / "old.key").write_bytes(b"short")
        expected = (ValueError, None)
    elif case == "folder":
        legacy.mkdir()
        expected = (IsADirectoryError, None)
    elif case == "named pipe":
        fifo(legacy)
        expected = (OSError, None)
    else:
        legacy.write_bytes(b"SECRET-x\xff\xfe")
        expected = (UnicodeDecodeError, None)
    with pytest.raises(Exception) as info:
        finishes(lambda: fennick.read_legacy(legacy), legacy)
    kind, message = expected
    assert type(info.value) is kind
    if message:
        assert info.value.args == (message,) and info.value.__cause__ is None
    if kind is UnicodeDecodeError:
        err = info.value
        assert (err.start, err.end, err.reason, err.object) == (8, 9, "invalid start byte", b"")
        assert_carries_no(err, "SECRET-x")


def test_a_decrypted_legacy_text_does_not_travel_in_the_decoding_error(tmp_path):
    legacy = sealed(tmp_path, "old.enc", b"SECRET-y\x80", "old.key")
    with pytest.raises(UnicodeDecodeError) as info:
        fennick.read_legacy(legacy)
    assert_carries_no(info.value, "SECRET-y")


# --- importing into the store --------------------------------------------------

def write_json(path, mapping):
    path.write_text(json.dumps(mapping), encoding="utf-8")
    return path


def test_merge_keeps_current_values_and_deletes_the_legacy_files(make_store, plain, tmp_path):
    make_store().set("a", 1)
    first = write_json(tmp_path / "first.json", {"a": 2, "b": 2})
    second = write_json(tmp_path / "second.json", {"b": 3, "c": 3})
    store = make_store(legacy_paths=[first, tmp_path / "missing.json", str(second)])
    assert store.get("b") == 2
    # The later file's names come first, then those only the earlier ones hold.
    assert plain.text() == '{"b": 2, "c": 3, "a": 1}'
    assert not first.exists() and not second.exists()
    assert store.get("c") == 3


@pytest.mark.parametrize("op, after", [
    ("set", {"token": "from-file", "a": 1, "new": "v"}),
    ("delete", {"a": 1}),
    ("clear", {}),
])
def test_each_operation_imports_first(make_store, plain, tmp_path, op, after):
    legacy = tmp_path / "token.txt"
    legacy.write_text("from-file\n")
    make_store().set("a", 1)
    store = make_store(legacy_paths=[legacy])
    {"set": lambda: store.set("new", "v"), "delete": lambda: store.delete("token"),
     "clear": store.clear}[op]()
    assert plain.mapping() == after and not legacy.exists()


def test_a_legacy_token_and_its_key_file_are_deleted_but_not_other_keys(make_store, plain, tmp_path):
    legacy = sealed(tmp_path, "old.enc", b'{"api": "k"}', "old.key")
    (tmp_path / "secret.key").write_bytes(Fernet.generate_key())
    assert make_store(legacy_paths=[legacy]).get("api") == "k"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data", "secret.key"]


def test_custom_readers(make_store, plain, tmp_path):
    legacy = write_json(tmp_path / "a.json", {})
    extra = write_json(tmp_path / "extra", {})
    beside = write_json(tmp_path / "beside", {})
    seen = []

    def bare(path):
        seen.append((path, fennick._LOCK._is_owned()))
        return {"x": 1}

    assert make_store(legacy_paths=[legacy], legacy_reader=bare).get("x") == 1
    assert seen == [(legacy, True)]  # called under the store lock with the path
    assert not legacy.exists() and extra.exists() and beside.exists()

    legacy = write_json(tmp_path / "a.json", {})
    listed = lambda path: ({"y": 2}, iter([str(extra), tmp_path / "gone"]))  # noqa: E731
    assert make_store(legacy_paths=[legacy], legacy_reader=listed).get("y") == 2
    assert legacy.exists() and not extra.exists()  # only what the reader listed


class NotMapping:
    pass


@pytest.mark.parametrize("result, error, message", [
    (({"a": 1},), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (({"a": 1}, [], []), ValueError, "too many values to unpack (expected 2)"),
    ([("a", 1)], TypeError, "'list' object is not a mapping"),
    ((NotMapping(), []), TypeError, "'NotMapping' object is not a mapping"),
    ({1: "x"}, TypeError, "secret name must be str, not int"),
    (RuntimeError("reader broke"), RuntimeError, "reader broke"),
])
def test_a_failing_reader_leaves_everything_untouched(make_store, secrets_path, tmp_path,
                                                      result, error, message):
    make_store().set("a", 1)
    before = secrets_path.read_bytes()
    legacy = write_json(tmp_path / "first.json", {"b": 1})
    second = write_json(tmp_path / "second.json", {"c": 1})

    def reader(path):
        if path == second:
            if isinstance(result, Exception):
                raise result
            return result
        return fennick.read_legacy(path)

    with pytest.raises(error) as info:
        make_store(legacy_paths=[legacy, second], legacy_reader=reader).set("z", 1)
    assert type(info.value) is error and str(info.value) == message
    assert secrets_path.read_bytes() == before and legacy.exists() and second.exists()


def test_an_unreadable_legacy_file_stops_the_operation(make_store, secrets_path, tmp_path):
    (tmp_path / "folder").mkdir()
    with pytest.raises(IsADirectoryError):
        make_store(legacy_paths=[tmp_path / "folder"]).set("a", 1)
    assert not secrets_path.exists()


def test_a_failed_deletion_comes_after_the_write_and_is_retried(make_store, plain, tmp_path):
    legacy = write_json(tmp_path / "a.json", {"a": "old", "b": "legacy"})
    stuck = tmp_path / "stuck"
    (stuck / "inside").mkdir(parents=True)  # a folder cannot be unlinked
    reader = lambda path: (fennick.read_legacy(path)[0], [stuck, path])  # noqa: E731
    store = make_store(legacy_paths=[legacy], legacy_reader=reader)
    with pytest.raises(IsADirectoryError):
        store.set("a", "new")
    assert plain.mapping() == {"a": "old", "b": "legacy"} and legacy.exists()
    (stuck / "inside").rmdir()
    stuck.rmdir()
    store.set("a", "new")  # imported again; what the file holds wins
    assert plain.mapping() == {"a": "new", "b": "legacy"} and not legacy.exists()


def test_legacy_files_stay_when_the_write_fails(make_store, tmp_path):
    blocker = tmp_path / "not-a-folder"
    blocker.write_bytes(b"")
    legacy = write_json(tmp_path / "a.json", {"a": 1})
    store = make_store(path=blocker / "secrets.bin", legacy_paths=[legacy])
    with pytest.raises(OSError) as info:
        store.get("a")
    assert type(info.value) is NotADirectoryError
    assert legacy.exists() and json.loads(legacy.read_text()) == {"a": 1}


def test_a_legacy_import_never_overwrites_an_unreadable_file(make_store, plain, secrets_path,
                                                             tmp_path):
    store = make_store()
    store.get("a")
    secrets_path.parent.mkdir(parents=True, exist_ok=True)
    secrets_path.write_bytes(b"damaged")
    legacy = write_json(tmp_path / "a.json", {"a": 1})
    with pytest.raises(OSError, match=UNREADABLE):
        make_store(legacy_paths=[legacy]).get("a")
    assert secrets_path.read_bytes() == b"damaged" and legacy.exists()
