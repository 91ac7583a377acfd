"""Identity of the packaged application: its slug and the public key that
verifies its signed update bundles and its signed remote configuration.

Both are settings of a deployment, read from the environment when this
module is loaded:
    LUMA_APP_SLUG            the application slug (default "lumaroo-desktop")
    LUMA_UPDATE_PUBLIC_KEY   Base64 of the 32-byte Ed25519 public key
A public key is no secret, but a production key is not kept in this source:
without the setting the key is empty, and a start with an update engine stops
with the configuration's own error about the key.
"""

from __future__ import annotations

import os

APP_SLUG: str = os.environ.get("LUMA_APP_SLUG", "lumaroo-desktop")
UPDATE_PUBLIC_KEY: str = os.environ.get("LUMA_UPDATE_PUBLIC_KEY", "")
