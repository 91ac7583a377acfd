"""Helpers of the shared runtime: strict Base64 and atomic file writes."""

from __future__ import annotations

import os
import stat

import pytest

import _coreprobe as probe


@pytest.mark.parametrize("text, decoded", [
    ("", b""), ("AA==", b"\0"), ("AAA=", b"\0\0"), ("YWJj", b"abc"), ("+/8=", b"\xfb\xff"),
])
def test_strict_base64_accepts_canonical_text(text, decoded):
    assert probe.b64decode_strict(text) == decoded


@pytest.mark.parametrize("text", [
    "AAAA=",      # surplus padding, which binascii's strict mode lets through
    "AAAA==", "AA=", "AAA", "AA AA", "AAAA\n", "-_-_", "AA=A", "=AAA", "A===", "YWJjZA=",
])
def test_strict_base64_refuses_anything_else(text):
    assert probe.b64decode_strict(text) is None


def test_atomic_write_replaces_and_sets_private_permissions(tmp_path):
    target = tmp_path / "new" / "deeper" / "secret.bin"
    with pytest.raises(FileNotFoundError) as info:
        probe.write_atomic(target, b"x")
    assert info.value.filename
    probe.write_atomic(target, b"first", private=True, create_dirs=True)
    probe.write_atomic(str(target), b"second", private=True)
    assert target.read_bytes() == b"second"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert stat.S_IMODE((tmp_path / "new").stat().st_mode) == 0o700
    assert os.listdir(target.parent) == ["secret.bin"]


def test_atomic_write_error_keeps_its_kind_and_file_name(tmp_path):
    blocker = tmp_path / "dir"
    (blocker / "child").mkdir(parents=True)
    with pytest.raises(OSError) as info:
        probe.write_atomic(blocker, b"data")
    assert info.value.errno is not None
    assert info.value.filename == str(blocker)
