"""The Linux notification command against a real notification daemon: what
notify-send hands to the daemon over D-Bus is exactly the cut title and body."""

from __future__ import annotations

import pytest

import quindle
from harness.desktop import DesktopSession


@pytest.fixture(scope="module")
def desktop(tmp_path_factory):
    with DesktopSession(tmp_path_factory.mktemp("desktop")) as session:
        yield session


@pytest.fixture
def on_desktop(desktop, monkeypatch):
    for name, value in desktop.env.items():
        monkeypatch.setenv(name, value)
    return desktop


@pytest.mark.parametrize("title, body, shown", [
    ("Berkas", "C:\\Users\\new", "C:\\Users\\new"),
    ("Berkas", "a\\0b", "a\\0b"),  # not cut short at the "\0"
    ("Jalur", "\\\\server\\share \\t \\x41 \\101 \\\"", "\\\\server\\share \\t \\x41 \\101 \\\""),
    ("Akhir", "ends with a backslash\\", "ends with a backslash\\"),
    # The cut comes first: the 240th character is the first backslash.
    ("Panjang", "x" * 239 + "\\\\tail", "x" * 239 + "\\"),
    ("C:\\new\\0 title", "Versi 2.0 siap untuk Anda. ☕", "Versi 2.0 siap untuk Anda. ☕"),
    ("Baris", "first\nsecond", "first\nsecond"),
], ids=["windows-path", "nul-escape", "escapes", "trailing", "cut", "title", "line-break"])
def test_the_daemon_receives_exactly_the_text(on_desktop, title, body, shown):
    before = len(on_desktop.notify_calls())
    assert quindle.fallback_notify(title, body, False, platform="linux") is True
    calls = on_desktop.notify_calls()[before:]
    assert len(calls) == 1
    _, _, _, summary, received, _, hints, _ = calls[0]
    assert (summary, received) == (title, shown)
    assert hints["suppress-sound"] == ("b", True)
