"""The demo service in a thread of the test process, trusted through certifi."""

from __future__ import annotations

import pytest

from demo_support import KEY


@pytest.fixture
def demo(tmp_path, monkeypatch):
    import certifi

    from demo.runner import DemoService

    with DemoService(tmp_path / "demo", signing_key=KEY, bundle_padding=200_000, chunk_delay=0) as d:
        monkeypatch.setattr(certifi, "where", lambda: str(d.tls.bundle_file))
        yield d
