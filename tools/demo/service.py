"""The demo service: a small HTTPS stand-in for the real service, on 127.0.0.1.

It speaks what the client speaks to the real service (the API, over HTTPS
with the demo CA), and serves the signed-in section pages on a second,
plain-HTTP listener of this machine, so that any local browser shows them
without being told about the demo CA:

- sign-in API: POST /auth/login, /auth/refresh, /auth/logout (short-lived
  access tokens, rotating refresh tokens), and POST /auth/web-link,
  a bearer-authorised POST {"path": <service path>} that answers
  {"url": <signed-in link to that page on the pages listener>};
- every request of the signed-in session must carry the application-identity
  headers and a valid, fresh, never-seen request signature (HMAC-SHA256 with
  the build's key over method, target, time stamp, nonce and body digest);
  others are refused with HTTP 426 "client_invalid";
- GET /api/apps/<slug>/config/: the signed remote configuration;
- GET /api/apps/<slug>/update/?platform=&version=&runtime=: the update
  feed, which offers one newer signed bundle, GET /bundles/<version>.zip;
- pages listener, GET <section path>?ticket=...: one simple page per
  navigation section (any path), shown once per ticket; it paints its own
  background and follows the browser's colour scheme, so it reads over the
  client's light and dark themes alike;
- POST /demo/switch (header X-Demo-Control: the control token), JSON
  {"block": <code or null>, "force": <bool>, "offer": <bool>, "bundle":
  <bool>}: makes the next signed answers an HTTP 426 block, the update feed a
  forced update, the feed offer nothing, or the offered bundle's download
  fail (404), until switched back.
"""

from __future__ import annotations

import asyncio
import base64
import hashlib
import hmac
import html
import json
import secrets
import threading
import time
from dataclasses import dataclass, field
from typing import Optional
from urllib.parse import quote

from fastapi import FastAPI, Request
from fastapi.responses import HTMLResponse, JSONResponse, Response, StreamingResponse

from .artifacts import Bundle, UpdateKey, signed_config

BLOCK_CODES = ("update_required", "client_invalid", "service_retired")
BLOCK_MESSAGES = {
    "update_required": "Demo: versi aplikasi ini diblokir oleh layanan.",
    "client_invalid": "Demo: aplikasi ini tidak dikenali oleh layanan.",
    "service_retired": "Demo: layanan ini sudah dihentikan.",
}
# How far a request's time stamp may lie from the service's clock.
CLOCK_WINDOW = 120


def version_tuple(text: str) -> Optional[tuple[int, ...]]:
    text = text.lstrip("v").split("+", 1)[0].split("-", 1)[0]
    try:
        return tuple(int(p) for p in text.split("."))
    except ValueError:
        return None


def newer(a: str, b: str) -> bool:
    ta, tb = version_tuple(a), version_tuple(b)
    if ta is None or tb is None:
        return False
    n = max(len(ta), len(tb))
    return ta + (0,) * (n - len(ta)) > tb + (0,) * (n - len(tb))


@dataclass
class Account:
    email: str
    password: str
    customer_id: int
    customer_name: str


@dataclass
class DemoSettings:
    origin: str  # https://127.0.0.1:<port>
    web_origin: str  # http://127.0.0.1:<port> of the section pages
    slug: str
    runtime: int
    shipped_version: str
    signing_key: bytes  # the build's request-signing key
    update_key: UpdateKey
    bundle: Bundle
    account: Account
    sections: dict[str, str]  # web path -> page title
    access_seconds: int = 90  # lifetime of an access token
    chunk_delay: float = 0.0  # seconds between 64 KiB chunks of a bundle download
    control_token: str = field(default_factory=lambda: secrets.token_urlsafe(24))


@dataclass
class _Session:
    account: Account
    expires: float


class DemoState:
    """Tokens, nonces and switches. Guarded by one lock: uvicorn runs the
    handlers on one loop, but tests read the state from their own thread."""

    def __init__(self, settings: DemoSettings, clock=time.time):
        self.settings = settings
        self.clock = clock
        self.lock = threading.Lock()
        self.access: dict[str, _Session] = {}
        self.refresh: dict[str, Account] = {}
        self.tickets: dict[str, tuple[str, float]] = {}  # ticket -> (customer name, expiry)
        self.nonces: dict[str, float] = {}
        self.block: Optional[str] = None
        self.force = False
        self.offer = True  # whether the update feed offers the bundle at all
        self.serve_bundle = True  # whether the offered bundle can be downloaded
        self.issued_at = int(clock())
        self.log: list[str] = []  # "METHOD path status" of every API request, for watching
        self.page_requests: list[str] = []  # "path ticket" of every section page asked for
        self.accepted_versions: set[str] = set()  # versions whose signed requests were accepted

    def note(self, text: str) -> None:
        with self.lock:
            self.log.append(text)

    # --- tokens ---------------------------------------------------------
    def issue(self, account: Account) -> dict:
        access, refresh = secrets.token_urlsafe(24), secrets.token_urlsafe(32)
        with self.lock:
            self.access[access] = _Session(account, self.clock() + self.settings.access_seconds)
            self.refresh[refresh] = account
        return {"access_token": access, "refresh_token": refresh,
                "expires_in": self.settings.access_seconds,
                "customer_id": account.customer_id, "customer_name": account.customer_name}

    def rotate(self, refresh: str) -> Optional[Account]:
        with self.lock:
            return self.refresh.pop(refresh, None)

    def bearer(self, header: Optional[str]) -> Optional[Account]:
        if not header or not header.startswith("Bearer "):
            return None
        with self.lock:
            session = self.access.get(header[len("Bearer "):])
            if session is None or session.expires <= self.clock():
                return None
            return session.account

    # --- request signatures ---------------------------------------------
    def check_signature(self, method: str, target: str, headers, body: bytes) -> Optional[str]:
        """None when the request is signed correctly; else why not."""
        s = self.settings
        if headers.get("x-app-slug") != s.slug:
            return "unknown application"
        version = headers.get("x-app-version") or ""
        if version not in (s.shipped_version, s.bundle.version):
            return "unknown version"
        ts, nonce, sig = headers.get("x-app-ts"), headers.get("x-app-nonce"), headers.get("x-app-sig")
        if not (ts and nonce and sig):
            return "unsigned"
        try:
            stamp = int(ts)
        except ValueError:
            return "bad time stamp"
        now = self.clock()
        if abs(stamp - now) > CLOCK_WINDOW:
            return "stale"
        text = "\n".join([method.upper(), target, ts, nonce, hashlib.sha256(body).hexdigest()])
        expected = base64.b64encode(hmac.new(s.signing_key, text.encode(), hashlib.sha256).digest()).decode()
        if not hmac.compare_digest(expected, sig):
            return "bad signature"
        with self.lock:
            for n, seen in list(self.nonces.items()):
                if seen < now - 2 * CLOCK_WINDOW:
                    del self.nonces[n]
            if nonce in self.nonces:
                return "replayed"
            self.nonces[nonce] = now
        return None

    # --- what the service publishes -------------------------------------
    def config(self) -> dict:
        s = self.settings
        return signed_config(s.update_key, {
            "app": s.slug, "status": "active", "issued_at": self.issued_at,
            "api_base": s.origin, "message": ""})

    def update_answer(self, version: str) -> dict:
        s, b = self.settings, self.settings.bundle
        if not self.offer or not newer(b.version, version):
            return {"update_available": False, "latest": None}
        answer = {"update_available": True, "hot_update": True,
                  "latest": {"version": b.version, "notes": "Pembaruan demo: perbaikan kecil.",
                             "size": len(b.archive), "bundle_url": f"{s.origin}/bundles/{b.version}.zip",
                             "sha256": b.sha256, "signature": b.signature}}
        if self.force:
            answer["min_version"] = b.version
        return answer


def _block(code: str, **extra) -> JSONResponse:
    return JSONResponse({"detail": {"code": code, "message": BLOCK_MESSAGES.get(code, ""), **extra}},
                        status_code=426)


def _text_field(body: bytes, name: str) -> Optional[str]:
    """The text member `name` of a JSON object body, or None."""
    try:
        value = json.loads(body).get(name)
    except (ValueError, AttributeError):
        return None
    return value if isinstance(value, str) else None


# The page paints its own background in both colour schemes: an embedding
# page's theme never shows through (dark text over a dark shell).
_PAGE_STYLE = (
    ":root{color-scheme:light dark}"
    "html,body{background:#ffffff;color:#112233}"
    "body{font-family:sans-serif;margin:0;padding:2em}"
    "h1{color:#046c4e}"
    "@media (prefers-color-scheme: dark){"
    "html,body{background:#0f1720;color:#e6edf3}h1{color:#5eead4}}"
)


def _page(title: str, body: str, status: int = 200) -> HTMLResponse:
    return HTMLResponse(
        "<!doctype html><html lang=\"id\"><head><meta charset=\"utf-8\">"
        "<meta name=\"color-scheme\" content=\"light dark\"><title>"
        f"{html.escape(title)}</title><style>{_PAGE_STYLE}</style></head><body>"
        f"<h1>{html.escape(title)}</h1>{body}</body></html>", status_code=status,
        # The client's web page isolates itself (cross-origin embedder policy),
        # so a page it embeds must allow that and isolate itself in turn.
        headers={"Cross-Origin-Resource-Policy": "cross-origin", "Cross-Origin-Embedder-Policy": "require-corp"})


def create_app(state: DemoState) -> FastAPI:
    s = state.settings
    app = FastAPI(openapi_url=None, docs_url=None, redoc_url=None)

    async def signed(request: Request) -> tuple[Optional[Response], bytes]:
        """Checks the request's signature and the block switch; returns the
        refusal to send (or None) and the body."""
        body = await request.body()
        target = request.scope.get("raw_path", b"").decode("ascii", "replace") or request.url.path
        if request.scope.get("query_string"):
            target += "?" + request.scope["query_string"].decode("ascii", "replace")
        why = state.check_signature(request.method, target, request.headers, body)
        if why == "unknown version":
            return _block("update_required"), body
        if why is not None:
            return _block("client_invalid", server_time=int(state.clock())), body
        with state.lock:
            state.accepted_versions.add(request.headers.get("x-app-version", ""))
        if state.block:
            return _block(state.block), body
        return None, body

    def logged(request: Request, response: Response) -> Response:
        state.note(f"{request.method} {request.url.path} {response.status_code}")
        return response

    @app.post("/auth/login")
    async def login(request: Request):
        refusal, body = await signed(request)
        if refusal:
            return logged(request, refusal)
        a = s.account
        email, password = _text_field(body, "email"), _text_field(body, "password")
        if (email != a.email or password is None
                or not hmac.compare_digest(password.encode(), a.password.encode())):
            return logged(request, JSONResponse({"detail": "Email atau kata sandi salah."}, status_code=401))
        return logged(request, JSONResponse(state.issue(a)))

    @app.post("/auth/refresh")
    async def refresh(request: Request):
        refusal, body = await signed(request)
        if refusal:
            return logged(request, refusal)
        token = _text_field(body, "refresh_token")
        account = state.rotate(token) if token else None
        if account is None:
            return logged(request, JSONResponse({"detail": "Sesi berakhir."}, status_code=401))
        return logged(request, JSONResponse(state.issue(account)))

    @app.post("/auth/logout")
    async def logout(request: Request):
        refusal, body = await signed(request)
        if refusal:
            return logged(request, refusal)
        token = _text_field(body, "refresh_token")
        if token:
            state.rotate(token)
        return logged(request, JSONResponse({"ok": True}))

    @app.post("/auth/web-link")
    async def web_link(request: Request):
        refusal, body = await signed(request)
        if refusal:
            return logged(request, refusal)
        account = state.bearer(request.headers.get("authorization"))
        if account is None:
            return logged(request, JSONResponse({"detail": "Sesi berakhir."}, status_code=401))
        path = _text_field(body, "path")
        if path is None or not path.startswith("/") or path.startswith("//"):
            return logged(request, JSONResponse({"detail": "path must be a service path"}, status_code=400))
        ticket = secrets.token_urlsafe(18)
        with state.lock:
            state.tickets[ticket] = (account.customer_name, state.clock() + 120)
        url = f"{s.web_origin}{quote(path, safe='/')}?ticket={ticket}"
        return logged(request, JSONResponse({"url": url}))

    @app.get("/api/apps/{slug:path}/config/")
    async def config(slug: str):
        if slug != s.slug:
            return JSONResponse({"detail": "Not found"}, status_code=404)
        return JSONResponse(state.config())

    @app.get("/api/apps/{slug:path}/update/")
    async def update(slug: str, version: str = "", platform: str = "", runtime: str = ""):
        if slug != s.slug:
            return JSONResponse({"detail": "Not found"}, status_code=404)
        if runtime != str(s.runtime):
            return JSONResponse({"update_available": False, "latest": None})
        return JSONResponse(state.update_answer(version))

    @app.get("/bundles/{name}")
    async def bundle(name: str):
        b = s.bundle
        if name != f"{b.version}.zip" or not state.serve_bundle:
            return JSONResponse({"detail": "Not found"}, status_code=404)

        async def chunks():
            for at in range(0, len(b.archive), 65536):
                yield b.archive[at:at + 65536]
                if s.chunk_delay:
                    await asyncio.sleep(s.chunk_delay)

        return StreamingResponse(chunks(), media_type="application/zip",
                                 headers={"Content-Length": str(len(b.archive))})

    @app.post("/demo/switch")
    async def switch(request: Request):
        if not hmac.compare_digest(request.headers.get("x-demo-control", ""), s.control_token):
            return JSONResponse({"detail": "Forbidden"}, status_code=403)
        try:
            data = await request.json()
        except ValueError:
            data = None
        if not isinstance(data, dict):
            return JSONResponse({"detail": "JSON object expected"}, status_code=400)
        block = data.get("block", state.block)
        if block is not None and block not in BLOCK_CODES:
            return JSONResponse({"detail": f"block must be one of {', '.join(BLOCK_CODES)} or null"},
                                status_code=400)
        with state.lock:
            state.block = block
            state.force = bool(data.get("force", state.force))
            state.offer = bool(data.get("offer", state.offer))
            state.serve_bundle = bool(data.get("bundle", state.serve_bundle))
        return JSONResponse({"block": state.block, "force": state.force, "offer": state.offer,
                             "bundle": state.serve_bundle})

    @app.get("/")
    async def home():
        return _page("Layanan demo Lumaroo", "<p>Layanan demo berjalan.</p>")

    return app


def create_pages(state: DemoState) -> FastAPI:
    """The section pages, served on the plain-HTTP listener."""
    s = state.settings
    app = FastAPI(openapi_url=None, docs_url=None, redoc_url=None)

    @app.get("/{section:path}")
    async def web(section: str, ticket: str = ""):
        path = "/" + section
        title = s.sections.get(path, path)
        with state.lock:
            state.page_requests.append(f"{path} {ticket}")
            entry = state.tickets.pop(ticket, None) if ticket else None
        if entry is None or entry[1] < state.clock():
            return _page(title, "<p>Silakan masuk melalui aplikasi Lumaroo untuk melihat halaman ini.</p>",
                         status=401)
        return _page(title, f"<p>Halo, {html.escape(entry[0])}.</p>"
                            f"<p>Ini halaman demo untuk bagian <b>{html.escape(title)}</b>.</p>")

    return app
