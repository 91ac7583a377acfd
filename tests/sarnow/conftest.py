"""Fixtures of the remote-configuration tests."""

from __future__ import annotations

import pytest
from sarnow_signing import DEFAULT, SLUG, Signer


@pytest.fixture
def signer() -> Signer:
    return Signer()


@pytest.fixture
def make_endpoint(signer, tmp_path):
    import sarnow

    def make(data_dir=None, central="https://127.0.0.1:9", slug=SLUG, **kwargs):
        return sarnow.Endpoint(slug, signer.public_b64, DEFAULT + "/", tmp_path if data_dir is None else data_dir,
                               central, **kwargs)

    return make
