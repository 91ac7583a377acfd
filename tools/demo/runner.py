"""Starting and stopping the demo service, in threads of this process: the
API over HTTPS on `port`, the section pages over plain HTTP on `web_port`
(both on 127.0.0.1; 0 picks a free port).

    with DemoService(folder, port=8443, signing_key=key) as demo:
        demo.info            # what a client needs: origins, keys, CA bundle, account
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
from .service import Account, DemoSettings, DemoState, create_app, create_pages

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
    def __init__(self, folder: Path, *, signing_key: bytes, port: int = 0, web_port: int = 0, slug: str = SLUG,
                 runtime: int = RUNTIME, shipped_version: str = SHIPPED_VERSION,
                 bundle_version: str = BUNDLE_VERSION, sections: Optional[dict[str, str]] = None,
                 access_seconds: int = 90, bundle_padding: int = 2 * 1024 * 1024,
                 chunk_delay: float = 0.05, platform: str = "linux"):
        if len(signing_key) != 32:
            raise ValueError("the signing key must be 32 bytes")
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.port = port or free_port()
        self.web_port = web_port or free_port()
        self.tls = Tls.create(self.folder)
        update_key = UpdateKey.generate()
        origin = f"https://127.0.0.1:{self.port}"
        bundle = build_bundle(update_key, app=slug, version=bundle_version, runtime=runtime,
                              platform=platform, signing_key=signing_key, padding=bundle_padding)
        self.settings = DemoSettings(
            origin=origin, web_origin=f"http://127.0.0.1:{self.web_port}", slug=slug, runtime=runtime, shipped_version=shipped_version,
            signing_key=signing_key, update_key=update_key, bundle=bundle, account=ACCOUNT,
            sections=sections or {}, access_seconds=access_seconds, chunk_delay=chunk_delay)
        self.state = DemoState(self.settings)
        self._servers: list[tuple[uvicorn.Server, threading.Thread]] = []

    @property
    def origin(self) -> str:
        return self.settings.origin

    @property
    def info(self) -> dict:
        s = self.settings
        return {"origin": s.origin, "web_origin": s.web_origin, "slug": s.slug, "runtime": s.runtime,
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
        try:
            self._serve(create_app(self.state), self.port, name="demo-service",
                        ssl_certfile=str(self.tls.cert_file))
            self._serve(create_pages(self.state), self.web_port, name="demo-pages")
        except BaseException:
            self.stop()
            raise
        return self

    def _serve(self, app, port: int, *, name: str, **options) -> None:
        config = uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning",
                                access_log=False, lifespan="off", **options)
        server = uvicorn.Server(config)
        thread = threading.Thread(target=server.run, name=name, daemon=True)
        self._servers.append((server, thread))
        thread.start()
        deadline = time.monotonic() + 20
        while not server.started:
            if not thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError(f"the demo service did not start on port {port}")
            time.sleep(0.02)

    def stop(self) -> None:
        for server, _ in self._servers:
            server.should_exit = True
        for _, thread in self._servers:
            thread.join(timeout=10)
        self._servers = []

    def wait(self) -> None:
        """Blocks until a server thread ends (a signal or stop())."""
        while self._servers and all(thread.is_alive() for _, thread in self._servers):
            self._servers[0][1].join(0.5)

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
