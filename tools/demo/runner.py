"""Starting and stopping the demo service, in a thread of this process.

    with DemoService(folder, port=8443, signing_key=key) as demo:
        demo.info            # what a client needs: origin, keys, CA bundle, account
        demo.switch(block="update_required")
"""

from __future__ import annotations

import json
import os
import socket
import threading
import time
import tomllib
import ssl
import urllib.request
from pathlib import Path
from typing import Optional

import uvicorn

from .artifacts import Tls, UpdateKey, _write_private, build_bundle
from .service import Account, DemoSettings, DemoState, create_app

SLUG = "lumaroo"
RUNTIME = 1
# The version the client is built as (the package's), and the update offered:
# the next patch release.
SHIPPED_VERSION = tomllib.loads((Path(__file__).resolve().parents[2] / "pyproject.toml").read_text(
    encoding="utf-8"))["project"]["version"]
_release, _, _patch = SHIPPED_VERSION.rpartition(".")
BUNDLE_VERSION = f"{_release}.{int(_patch) + 1}"
# The demo account of this local service (settings, so that a run can choose
# its own; the defaults are printed at every start).
ACCOUNT = Account(os.environ.get("LUMA_DEMO_EMAIL", "demo@lumaroo.id"),
                  os.environ.get("LUMA_DEMO_PASSWORD", "demo1234"), 1001, "Toko Demo Sejahtera")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def nav_sections() -> dict[str, str]:
    """Web path -> title of every navigation section, when the host's
    navigation catalogue is importable; the pages then carry its titles."""
    try:
        from src.nav import ITEMS
    except ImportError:
        return {}
    return {item.path: item.label for item in ITEMS.values() if getattr(item, "path", None)}


class DemoService:
    def __init__(self, folder: Path, *, signing_key: bytes, port: int = 0, slug: str = SLUG,
                 runtime: int = RUNTIME, shipped_version: str = SHIPPED_VERSION,
                 bundle_version: str = BUNDLE_VERSION, sections: Optional[dict[str, str]] = None,
                 access_seconds: int = 90, bundle_padding: int = 2 * 1024 * 1024,
                 chunk_delay: float = 0.05, platform: str = "linux"):
        if len(signing_key) != 32:
            raise ValueError("the signing key must be 32 bytes")
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.port = port or free_port()
        self.tls = Tls.create(self.folder)
        update_key = UpdateKey.generate()
        origin = f"https://127.0.0.1:{self.port}"
        bundle = build_bundle(update_key, app=slug, version=bundle_version, runtime=runtime,
                              platform=platform, signing_key=signing_key, padding=bundle_padding)
        self.settings = DemoSettings(
            origin=origin, slug=slug, runtime=runtime, shipped_version=shipped_version,
            signing_key=signing_key, update_key=update_key, bundle=bundle, account=ACCOUNT,
            sections=sections or {}, access_seconds=access_seconds, chunk_delay=chunk_delay)
        self.state = DemoState(self.settings)
        self._server: Optional[uvicorn.Server] = None
        self._thread: Optional[threading.Thread] = None

    @property
    def origin(self) -> str:
        return self.settings.origin

    @property
    def info(self) -> dict:
        s = self.settings
        return {"origin": s.origin, "slug": s.slug, "runtime": s.runtime,
                "shipped_version": s.shipped_version, "bundle_version": s.bundle.version,
                "update_public_key": s.update_key.public_b64, "ca_bundle": str(self.tls.bundle_file),
                "ca_file": str(self.tls.ca_file), "server_spki_sha256": self.tls.spki_sha256,
                "account": {"email": s.account.email, "password": s.account.password},
                "control_token": s.control_token}

    def write_info(self) -> Path:
        path = self.folder / "demo.json"
        _write_private(path, json.dumps(self.info, indent=2).encode())
        return path

    def start(self) -> "DemoService":
        config = uvicorn.Config(create_app(self.state), host="127.0.0.1", port=self.port,
                                ssl_certfile=str(self.tls.cert_file), log_level="warning",
                                access_log=False, lifespan="off")
        self._server = uvicorn.Server(config)
        self._thread = threading.Thread(target=self._server.run, name="demo-service", daemon=True)
        self._thread.start()
        deadline = time.monotonic() + 20
        while not self._server.started:
            if not self._thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError(f"the demo service did not start on port {self.port}")
            time.sleep(0.02)
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.should_exit = True
            self._thread.join(timeout=10)
            self._server = None

    def wait(self) -> None:
        """Blocks until the server thread ends (a signal or stop())."""
        while self._thread is not None and self._thread.is_alive():
            self._thread.join(0.5)

    def __enter__(self) -> "DemoService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def switch(self, **changes) -> dict:
        """Flips the demo switches through the service's own endpoint."""
        req = urllib.request.Request(self.origin + "/demo/switch", method="POST",
                                     data=json.dumps(changes).encode(),
                                     headers={"Content-Type": "application/json",
                                              "X-Demo-Control": self.settings.control_token})
        ctx = ssl.create_default_context(cafile=str(self.tls.ca_file))
        with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
            return json.loads(r.read())
