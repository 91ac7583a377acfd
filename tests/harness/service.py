"""A real HTTP/HTTPS service on 127.0.0.1, scripted per test.

    with Service() as svc:                       # or Service(ca=test_ca) for HTTPS
        svc.route("POST", "/auth/login", json={"access_token": "a"})
        svc.route("GET", "/slow", body=b"x" * 1000, chunk_size=100, chunk_delay=0.2)
        svc.route("GET", "/drip", body=b"{}", trickle=0.1)   # one byte at a time, headers too
        svc.route("GET", "/seq", responses=[Response(401), Response(200, b"ok")])
        svc.route("GET", "/fn", handler=lambda req: Response(200, req.body))
        svc.redirect("GET", "/old", "https://127.0.0.1:1/new")
        ... svc.url + "/auth/login" ...
        svc.requests                             # every request, in order

Unknown routes answer 404. Every request is recorded with its raw headers and
body bytes, so tests can check exactly what the client sent.
"""

from __future__ import annotations

import json as jsonlib
import socket
import ssl
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable, Optional, Union
from urllib.parse import parse_qs, urlsplit

import trustme


class TestCA:
    """A throw-away CA with a server certificate for 127.0.0.1 and localhost.

    ``bundle`` is certifi's bundle plus this CA: code that trusts the certifi
    bundle trusts the test service once ``certifi.where`` points there.
    """

    __test__ = False  # not a pytest class

    def __init__(self, folder: Path):
        import certifi

        self.ca = trustme.CA()
        self.cert = self.ca.issue_cert("127.0.0.1", "localhost")
        self.folder = Path(folder)
        self.ca_pem = self.folder / "test-ca.pem"
        self.ca.cert_pem.write_to_path(str(self.ca_pem))
        self.bundle = self.folder / "bundle.pem"
        self.bundle.write_bytes(Path(certifi.where()).read_bytes() + b"\n" + self.ca.cert_pem.bytes())

    def server_context(self) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.cert.configure_cert(ctx)
        return ctx

    def client_context(self) -> ssl.SSLContext:
        return ssl.create_default_context(cafile=str(self.bundle))


@dataclass
class Request:
    method: str
    path: str
    query: dict[str, list[str]]
    target: str
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> Optional[str]:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_all(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self):
        return jsonlib.loads(self.body)


@dataclass
class Response:
    status: int = 200
    body: bytes = b""
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0                 # before the status line
    chunk_size: int = 0                # > 0: send the body in pieces ...
    chunk_delay: float = 0.0           # ... with this pause between them
    truncate: Optional[int] = None     # announce the full length, send only this many bytes
    drop: bool = False                 # close the connection without answering
    close_delimited: bool = False      # no Content-Length: the answer ends with the connection
    trickle: float = 0.0               # > 0: the whole answer, status line and headers included,
                                       # one byte at a time with this pause (a peer that meets every
                                       # per-read time-out and never finishes)


Handler = Callable[[Request], Response]


class _Route:
    def __init__(self, responses: list[Response], handler: Optional[Handler]):
        self.responses = responses
        self.handler = handler
        self.calls = 0

    def next(self, req: Request) -> Response:
        self.calls += 1
        if self.handler is not None:
            return self.handler(req)
        index = min(self.calls - 1, len(self.responses) - 1)
        return self.responses[index]


class Service:
    """See the module docstring."""

    def __init__(self, ca: Optional[TestCA] = None):
        self.ca = ca
        self.routes: dict[tuple[str, str], _Route] = {}
        self.requests: list[Request] = []
        self._lock = threading.Lock()
        service = self

        class _Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body go out in separate writes; without this a
            # keep-alive client waits for the delayed ACK on every answer.
            disable_nagle_algorithm = True

            def log_message(self, *args):  # keep test output clean
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                parts = urlsplit(self.path)
                req = Request(self.command, parts.path, parse_qs(parts.query), self.path,
                              list(self.headers.items()), body)
                with service._lock:
                    service.requests.append(req)
                    route = service.routes.get((self.command, parts.path))
                resp = route.next(req) if route else Response(404, b"not found")
                if resp.delay:
                    time.sleep(resp.delay)
                if resp.drop:
                    self.close_connection = True
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return
                if resp.trickle:
                    self._trickle(resp)
                    return
                self.send_response(resp.status)
                headers = {k.lower(): (k, v) for k, v in resp.headers.items()}
                for k, v in headers.values():
                    self.send_header(k, v)
                if resp.close_delimited:
                    self.close_connection = True
                elif "content-length" not in headers:
                    self.send_header("Content-Length", str(len(resp.body)))
                self.end_headers()
                data = resp.body if resp.truncate is None else resp.body[: resp.truncate]
                if resp.chunk_size > 0:
                    try:
                        for i in range(0, len(data), resp.chunk_size):
                            self.wfile.write(data[i : i + resp.chunk_size])
                            self.wfile.flush()
                            if resp.chunk_delay:
                                time.sleep(resp.chunk_delay)
                    except OSError:
                        self.close_connection = True
                        return  # the client gave up on a slow answer
                else:
                    self.wfile.write(data)
                if resp.truncate is not None:
                    self.wfile.flush()
                    self.close_connection = True

            def _trickle(self, resp: Response) -> None:
                self.close_connection = True
                head = [f"HTTP/1.1 {resp.status} {self.responses.get(resp.status, ('',))[0]}"]
                head += [f"{k}: {v}" for k, v in resp.headers.items()]
                if not any(k.lower() == "content-length" for k in resp.headers):
                    head.append(f"Content-Length: {len(resp.body)}")
                raw = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + resp.body
                try:
                    for i in range(len(raw)):
                        self.wfile.write(raw[i : i + 1])
                        self.wfile.flush()
                        time.sleep(resp.trickle)
                except OSError:
                    pass  # the client gave up: what the trickle is for

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        if ca is not None:
            ctx = ca.server_context()
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        scheme = "https" if ca is not None else "http"
        self.url = f"{scheme}://127.0.0.1:{self.port}"
        # A short poll interval keeps shutdown (once per test) quick.
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True)

    # --- scripting ---------------------------------------------------------

    def route(self, method: str, path: str, status: int = 200, body: Union[bytes, str] = b"", *,
              json=None, headers: Optional[dict[str, str]] = None,
              responses: Optional[list[Response]] = None, handler: Optional[Handler] = None,
              **options) -> None:
        """Scripts the answer(s) of ``method path``; the last of ``responses`` repeats."""
        if responses is None and handler is None:
            hdrs = dict(headers or {})
            if json is not None:
                body = jsonlib.dumps(json).encode()
                hdrs.setdefault("Content-Type", "application/json")
            if isinstance(body, str):
                body = body.encode()
            responses = [Response(status, body, hdrs, **options)]
        with self._lock:
            self.routes[(method.upper(), path)] = _Route(responses or [], handler)

    def redirect(self, method: str, path: str, location: str, status: int = 302) -> None:
        self.route(method, path, status, headers={"Location": location})

    def calls(self, method: str, path: str) -> list[Request]:
        return [r for r in self.requests if r.method == method.upper() and r.path == path]

    # --- lifetime ----------------------------------------------------------

    def __enter__(self) -> "Service":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._server.shutdown()
        self._server.server_close()
