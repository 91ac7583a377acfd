"""Update engine core: versions, the check record, the constructor."""

from __future__ import annotations

import base64
import dataclasses
import os
import sys
from pathlib import Path

import pytest

import rostrel
from rostrel_bundles import SLUG, keys, make_updater  # noqa: F401  (fixture)


@pytest.mark.parametrize("text, parsed", [
    ("v1.2.3", (1, 2, 3)), ("vv1.2", (1, 2)), ("V1.2", ()),
    ("1.2.3-beta.1", (1, 2, 3)), ("1.2.3+build.7", (1, 2, 3)), ("1.2.3+meta-x", (1, 2, 3)),
    ("1.2.x", ()), ("1..2", ()), ("1.2.", ()), ("", ()), (None, ()), (3, ()),
    ("1 . 2", (1, 2)), ("1_0.2", (10, 2)), ("01.002", (1, 2)), ("1__0", ()),
    ("123456789012345678901234567890", (123456789012345678901234567890,)),
    ("1.\udc80", ()),
])
def test_version_texts(text, parsed):
    assert rostrel._version(text) == parsed


@pytest.mark.parametrize("limit", [640, 4300, 0])
def test_version_components_of_any_length_read_by_value(limit):
    """A piece longer than CPython's integer-text limit still reads; `_version` never fails."""
    digits = "9" * 20001
    previous = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(limit)
    try:
        parsed = rostrel._version(f"v{digits}.01-rc")
    finally:
        sys.set_int_max_str_digits(previous)
    assert parsed == (10 ** len(digits) - 1, 1)
    assert rostrel._newer(f"1{digits}", digits) is True


@pytest.mark.parametrize("left, right, newer", [
    ("1.2.1", "1.2", True), ("1.2.0", "1.2", False), ("1.2", "1.2.0", False),
    ("1.10", "1.9", True), ("1.0", "1.0", False), ("1.0", "x", False), ("x", "1.0", False),
    ("2.0-beta", "2.0", False), ("2.0", "2.0-beta", False),
    ("18446744073709551617", "18446744073709551616", True), (None, "1.0", False),
])
def test_newer_pads_and_ignores_unparsable(left, right, newer):
    assert rostrel._newer(left, right) is newer


def test_update_info_is_an_immutable_hashable_record():
    blank = rostrel.UpdateInfo()
    assert [f.name for f in dataclasses.fields(rostrel.UpdateInfo)] == [
        "update_available", "hot_update", "force", "latest_version", "notes", "installer_url",
        "size", "bundle_url", "sha256", "signature", "min_version"]
    assert (blank.update_available, blank.force, blank.notes, blank.size) == (False, False, "", None)
    positional = rostrel.UpdateInfo(True, False, True, "2.0")
    assert positional == rostrel.UpdateInfo(update_available=True, force=True, latest_version="2.0")
    assert {positional: 1}[rostrel.UpdateInfo(True, False, True, "2.0")] == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        positional.force = False
    assert issubclass(rostrel.UpdateError, RuntimeError)
    assert rostrel._MARKERS == {".verified", ".booting", ".bad", ".bundle.zip"}
    assert rostrel._RUNTIME_ENV_PREFIXES == ("FLET_", "PYTHON")
    assert rostrel.__version__ == "1.2.0"


def test_constructor_stores_and_writes_nothing(tmp_path, keys):
    data = tmp_path / "missing" / "data"
    u = rostrel.Updater(SLUG, "1.0.0", "3", keys.public_b64, platform="Windows",
                        api_base="HTTPS://u.example//", data_dir=str(data))
    assert (u.runtime, u.platform, u.api_base) == (3, "Windows", "HTTPS://u.example")
    assert u.data_dir == data and u.updates_dir == data / "updates"
    assert (u.active_version, u.last_error, u._last_info) == ("1.0.0", None, rostrel.UpdateInfo())
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("kwargs, error, message", [
    ({"runtime": "three", "api_base": "http://x"}, ValueError, "invalid literal"),
    ({"runtime": None, "api_base": "http://x"}, TypeError, None),
    ({"api_base": "http://u.example", "key": "bad"}, ValueError, "api_base harus memakai HTTPS."),
    ({"api_base": "u.example"}, ValueError, "api_base harus memakai HTTPS."),
])
def test_constructor_checks_in_order(tmp_path, keys, kwargs, error, message):
    with pytest.raises(error, match=message):
        rostrel.Updater(SLUG, "1.0", kwargs.get("runtime", 3), kwargs.get("key", keys.public_b64),
                        api_base=kwargs["api_base"], data_dir=tmp_path)


def _bad_keys(good: str):
    raw = base64.b64decode(good)
    return [good + "\n", " " + good, good.rstrip("="), good + "=",
            base64.urlsafe_b64encode(b"\xfb" * 32).decode(),
            base64.b64encode(raw[:31]).decode(), base64.b64encode(raw + b"x").decode(),
            "é" * 44, 12345]


def test_public_key_must_be_strict_base64_of_32_bytes(tmp_path, keys):
    for bad in _bad_keys(keys.public_b64):
        with pytest.raises(ValueError, match="Kunci publik pembaruan tidak valid.") as info:
            rostrel.Updater(SLUG, "1.0", 3, bad, api_base="https://x", data_dir=tmp_path)
        assert info.value.__cause__ is not None, bad
        assert keys.public_b64 not in str(info.value)


@pytest.mark.parametrize("env, system, word", [
    ({"FLET_PLATFORM": "Android"}, None, "android"),
    ({"FLET_PLATFORM": "iOS"}, None, "ios"),
    ({"FLET_PLATFORM": " ios"}, "Linux", "linux"),
    ({"FLET_PLATFORM": "web"}, "Darwin", "macos"),
    ({}, "Windows", "windows"),
    ({}, "SunOS", "linux"),
])
def test_platform_detection(monkeypatch, tmp_path, keys, env, system, word):
    import platform as platform_module

    monkeypatch.delenv("FLET_PLATFORM", raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    if system:
        monkeypatch.setattr(platform_module, "system", lambda: system)
    u = make_updater(tmp_path, keys, platform="")
    assert u.platform == word


@pytest.mark.parametrize("platform, env, expected", [
    ("android", {"FLET_APP_STORAGE_DATA": "/store/x"}, "/store/x"),
    ("android", {"FLET_APP_STORAGE_DATA": ""}, "{home}/.kasir"),
    ("ios", {}, "{home}/.kasir"),
    ("macos", {}, "{home}/Library/Application Support/kasir"),
    ("windows", {"APPDATA": "/roam"}, "/roam/kasir"),
    ("windows", {"APPDATA": ""}, "{home}/AppData/Roaming/kasir"),
    ("windows", {"APPDATA": "relative/dir"}, "{home}/AppData/Roaming/kasir"),
    ("linux", {}, "{home}/.local/share/kasir"),
    ("Linux", {}, "{home}/.local/share/kasir"),
])
def test_default_data_dir(monkeypatch, tmp_path, keys, platform, env, expected):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("FLET_APP_STORAGE_DATA", raising=False)
    monkeypatch.delenv("APPDATA", raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    u = rostrel.Updater(SLUG, "1.0", 3, keys.public_b64, platform=platform, api_base="https://x", data_dir="")
    assert u.data_dir == Path(expected.format(home=tmp_path))
    assert u.updates_dir == u.data_dir / "updates"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("platform, env, expected", [
    ("windows", {"APPDATA": "{tmp}/roam"}, "{tmp}/roam/kasir"),
    ("android", {"FLET_APP_STORAGE_DATA": "{tmp}/store"}, "{tmp}/store"),
    ("windows", {"APPDATA": ""}, None),
    ("linux", {}, None),
])
def test_home_is_looked_up_only_when_needed(monkeypatch, tmp_path, keys, platform, env, expected):
    import pathlib

    def no_home(cls):
        raise RuntimeError("Could not determine home directory.")

    monkeypatch.setattr(pathlib.Path, "home", classmethod(no_home))
    monkeypatch.delenv("FLET_APP_STORAGE_DATA", raising=False)
    monkeypatch.delenv("APPDATA", raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v.format(tmp=tmp_path))
    make = lambda: rostrel.Updater(SLUG, "1.0", 3, keys.public_b64, platform=platform,  # noqa: E731
                                   api_base="https://x")
    if expected is None:
        with pytest.raises(RuntimeError, match="home directory"):
            make()
    else:
        assert make().data_dir == Path(expected.format(tmp=tmp_path))
