"""A real ``flet.Page`` driven in-process, with no display.

The page runs on a connection object of our own that encodes every message the
way the real transports do (flet's diffing depends on that encoding) and keeps
them for inspection. Events go through ``Session.dispatch_event``, the same path
a click from the client takes, so handlers are dispatched by flet itself.
"""

from __future__ import annotations

import asyncio
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Iterable, Optional

import flet as ft
import msgpack
from flet.controls.base_control import BaseControl
from flet.messaging.connection import Connection
from flet.messaging.protocol import (
    InvokeMethodRequestBody,
    Message,
    MessageAction,
    RegisterClientResponseBody,
    configure_encode_object_for_msgpack,
)
from flet.messaging.session import Session
from flet.pubsub.pubsub_hub import PubSubHub

_encode = configure_encode_object_for_msgpack(BaseControl)


class RecordingConnection(Connection):
    """Keeps every message flet sends to the client.

    Client method calls (``UrlLauncher.launch_url``, ``push_route``, window
    methods) are answered at once with the result ``method_results`` gives for
    the method name (default ``None``), so awaiting them completes; a method
    named in ``unanswered`` is never answered (a client that does not reply).
    """

    def __init__(self, loop: asyncio.AbstractEventLoop):
        super().__init__()
        self.loop = loop
        self.executor = ThreadPoolExecutor(4, thread_name_prefix="flet-harness")
        self.pubsubhub = PubSubHub(loop=loop, executor=self.executor)
        self.page_url = "http://127.0.0.1:8550"
        self.messages: list[tuple[MessageAction, Any]] = []
        self.method_calls: list[InvokeMethodRequestBody] = []
        self.method_results: dict[str, Any] = {}
        self.unanswered: set[str] = set()
        self.session: Optional[Session] = None

    def send_message(self, message: Message):
        msgpack.packb([message.action, message.body], default=_encode)
        self.messages.append((message.action, message.body))
        if message.action == MessageAction.INVOKE_METHOD:
            body: InvokeMethodRequestBody = message.body
            self.method_calls.append(body)
            if body.name in self.unanswered:
                return
            result = self.method_results.get(body.name)
            self.loop.call_soon_threadsafe(
                self.session.handle_invoke_method_results,
                body.control_id,
                body.call_id,
                result,
                None,
            )


def _walk(control: Any, seen: set[int]) -> Iterable[Any]:
    """Every control reachable from ``control`` through its fields."""
    if control is None or id(control) in seen:
        return
    if isinstance(control, (list, tuple)):
        for item in control:
            yield from _walk(item, seen)
        return
    if not isinstance(control, BaseControl):
        return
    seen.add(id(control))
    yield control
    for name in getattr(control, "__dataclass_fields__", {}):
        if name.startswith("_") or name in ("parent", "page"):
            continue
        try:
            value = getattr(control, name)
        except Exception:
            continue
        if isinstance(value, (BaseControl, list, tuple)):
            yield from _walk(value, seen)


class PageHarness:
    """A page, its session and helpers to drive and read them."""

    def __init__(self, loop: asyncio.AbstractEventLoop, width: float = 1000, height: float = 700):
        self.loop = loop
        self.conn = RecordingConnection(loop)
        self.session = Session(self.conn)  # keep a reference: the page holds a weakref
        self.conn.session = self.session
        self.session.apply_page_patch(
            {"width": width, "height": height, "platform": "linux", "route": "/"}
        )
        self.conn.send_message(
            Message(
                MessageAction.REGISTER_CLIENT,
                RegisterClientResponseBody(
                    session_id=self.session.id,
                    page_patch=self.session.get_page_patch(),
                    error="",
                ),
            )
        )

    @property
    def page(self) -> ft.Page:
        return self.session.page

    # --- driving -----------------------------------------------------------

    async def event(self, control: BaseControl, name: str, data: Any = None) -> None:
        """Dispatches an event to ``control`` the way the client does."""
        await self.session.dispatch_event(control._i, name, data)

    async def click(self, control: BaseControl) -> None:
        await self.event(control, "click")
        await self.idle()

    async def resize(self, width: float, height: float) -> None:
        self.session.apply_page_patch({"width": width, "height": height})
        await self.event(self.page, "resize", {"width": float(width), "height": float(height)})
        await self.idle()

    async def route(self, route: str) -> None:
        self.session.apply_page_patch({"route": route})
        await self.event(self.page, "route_change", {"route": route})
        await self.idle()

    async def idle(self, rounds: int = 20) -> None:
        """Runs the loop until no ready callbacks are left (bounded)."""
        for _ in range(rounds):
            await asyncio.sleep(0)

    async def run_task_result(self, future, timeout: float = 10):
        """Awaits the ``concurrent.futures.Future`` that ``page.run_task`` returns."""
        return await asyncio.wait_for(asyncio.wrap_future(future), timeout)

    # --- reading -------------------------------------------------------------

    def controls(self, root: Any = None) -> list[BaseControl]:
        """Every control on the page (views, overlay and dialogs included)."""
        if root is None:
            roots = [self.page.views, self.page.overlay, self.page._dialogs.controls]
        else:
            roots = [root]
        seen: set[int] = set()
        out: list[BaseControl] = []
        for r in roots:
            out.extend(_walk(r, seen))
        return out

    def texts(self, root: Any = None) -> list[str]:
        """Every text shown: Text values and string contents of buttons."""
        out = []
        for c in self.controls(root):
            if isinstance(c, ft.Text) and isinstance(c.value, str):
                out.append(c.value)
            content = getattr(c, "content", None)
            if isinstance(content, str):
                out.append(content)
        return out

    def find(self, kind: type = BaseControl, *, text: Optional[str] = None,
             where: Optional[Callable[[Any], bool]] = None, root: Any = None) -> list[Any]:
        """Controls of ``kind`` whose own text (or string content) is ``text``."""
        found = []
        for c in self.controls(root):
            if not isinstance(c, kind):
                continue
            if text is not None:
                own = [getattr(c, "value", None), getattr(c, "content", None), getattr(c, "label", None)]
                if text not in [o for o in own if isinstance(o, str)] and text not in self.texts(c):
                    continue
            if where is not None and not where(c):
                continue
            found.append(c)
        return found

    def button(self, text: str) -> BaseControl:
        """The one clickable control that shows ``text``."""
        hits = [c for c in self.find(text=text) if getattr(c, "on_click", None) is not None]
        assert hits, f"no clickable control shows {text!r}; texts: {self.texts()}"
        return hits[-1]

    @property
    def dialogs(self) -> list[BaseControl]:
        """Dialogs (and snack bars) that are open now."""
        return [d for d in self.page._dialogs.controls if getattr(d, "open", False)]

    @property
    def snack_bars(self) -> list[ft.SnackBar]:
        return [d for d in self.dialogs if isinstance(d, ft.SnackBar)]

    @property
    def overlay(self) -> list[BaseControl]:
        return list(self.page.overlay)

    @property
    def crashes(self) -> list[str]:
        """Texts of SESSION_CRASHED messages: errors raised by handlers."""
        return [b.message for a, b in self.conn.messages if a == MessageAction.SESSION_CRASHED]

    def method_calls(self, name: Optional[str] = None) -> list[InvokeMethodRequestBody]:
        return [c for c in self.conn.method_calls if name is None or c.name == name]

    def close(self) -> None:
        self.conn.executor.shutdown(wait=False, cancel_futures=True)
