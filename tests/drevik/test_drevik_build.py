"""The build identity module and the build-time generation of its key tables."""

from __future__ import annotations

import base64
import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import drevik
import tembrel

ROOT = Path(__file__).resolve().parents[2]
GENERATOR = ROOT / "drevik" / "gen_tables.py"
TEST_KEY_HEX = "9f" + "".join(f"{i:02x}" for i in range(31))
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]


def test_the_module_exports_exactly_the_build_identity():
    assert sorted(n for n in vars(drevik) if not n.startswith("__")) == [
        "BUILD_PLATFORM", "BUILD_VERSION", "release_key"]
    assert drevik.BUILD_VERSION == PROJECT["version"]
    assert drevik.BUILD_PLATFORM == "windows"


def test_release_key_gives_the_same_new_32_bytes_every_call():
    first, second = drevik.release_key(), drevik.release_key()
    assert type(first) is bytes and len(first) == 32
    assert first == second and first is not second
    assert tembrel._seal(drevik.BUILD_VERSION) == first
    assert tembrel._seal("0.1.3") is None


def key_forms(key: bytes) -> list[bytes]:
    return [key, key.hex().encode(), key.hex().upper().encode(), base64.b64encode(key)]


@pytest.mark.parametrize("module", [drevik, tembrel], ids=["drevik", "tembrel"])
def test_the_built_module_file_does_not_hold_the_key(module):
    # The key under test is the one the module itself assembles at run time,
    # so the scan holds for a development key and for a key from the setting.
    data = Path(module.__file__).read_bytes()
    for form in key_forms(drevik.release_key()):
        assert form not in data


def test_the_key_of_the_setting_is_the_built_key():
    wanted = os.environ.get("LUMA_SIGNING_KEY_HEX", "").strip()
    if not wanted:
        # make test draws a key for its build and sets the variable only for
        # its own run; from another shell the built key is not known here.
        pytest.skip("LUMA_SIGNING_KEY_HEX is not set, so the key of this build is not known here")
    assert drevik.release_key() == bytes.fromhex(wanted)


def run_generator(tmp_path, value):
    env = {k: v for k, v in os.environ.items() if k != "LUMA_SIGNING_KEY_HEX"}
    if value is not None:
        env["LUMA_SIGNING_KEY_HEX"] = value
    out = tmp_path / "drevik_tables.hpp"
    done = subprocess.run([sys.executable, str(GENERATOR), str(out)], env=env,
                          capture_output=True, text=True)
    return done, out


def tables(header: str) -> tuple[bytes, bytes]:
    found = dict(re.findall(r"(first|second)\[32\] = \{([^}]*)\}", header))
    return tuple(bytes(int(v, 16) for v in found[name].split(",")) for name in ("first", "second"))


@pytest.mark.parametrize("value", [TEST_KEY_HEX, TEST_KEY_HEX.upper(), None], ids=["hex", "HEX", "dev"])
def test_the_generator_masks_the_key_and_prints_nothing(tmp_path, value):
    done, out = run_generator(tmp_path, value)
    assert done.returncode == 0 and done.stdout == "" and done.stderr == ""
    header = out.read_text()
    first, second = tables(header)
    key = bytes(a ^ b for a, b in zip(first, second))
    assert len(first) == len(second) == 32 and 0 not in first
    if value is not None:
        assert key == bytes.fromhex(TEST_KEY_HEX)
    for form in key_forms(key):
        assert form not in out.read_bytes()
    (tmp_path / "again").mkdir()
    again, out2 = run_generator(tmp_path / "again", value)
    first2, second2 = tables(out2.read_text())
    assert first2 != first  # a fresh mask per build
    if value is not None:
        assert bytes(a ^ b for a, b in zip(first2, second2)) == key


@pytest.mark.parametrize("value", ["abc", TEST_KEY_HEX + "00", TEST_KEY_HEX[:-1] + "g", "0" * 64])
def test_a_malformed_setting_fails_without_showing_it(tmp_path, value):
    done, out = run_generator(tmp_path, value)
    assert done.returncode != 0 and not out.exists()
    assert "LUMA_SIGNING_KEY_HEX" in done.stderr and value not in done.stderr + done.stdout
