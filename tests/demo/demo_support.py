"""Shared pieces of the demo tests."""

from __future__ import annotations

import secrets
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

# The build's signing key as the demo service knows it.
KEY = secrets.token_bytes(32)
