"""uvicorn's error log: a tab that went away is one line, a fault keeps its trace."""

from __future__ import annotations

import logging

import pytest
from starlette.websockets import WebSocketDisconnect
from uvicorn.protocols.utils import ClientDisconnected

from launcher import QuietDisconnects


def record_of(exc: BaseException) -> logging.LogRecord:
    try:
        raise exc
    except BaseException as raised:
        return logging.LogRecord("uvicorn.error", logging.ERROR, __file__, 1,
                                 "Exception in ASGI application\n", None, (type(raised), raised, raised.__traceback__))


@pytest.mark.parametrize("exc, one_line", [
    (WebSocketDisconnect(code=1006), "WebSocketDisconnect"),
    (ClientDisconnected(), "ClientDisconnected"),
    (RuntimeError("a fault"), None),
    (KeyError("page"), None),
])
def test_a_tab_that_went_away_is_one_line(capsys, exc, one_line):
    record = record_of(exc)
    kept = QuietDisconnects().filter(record)
    out = capsys.readouterr().out
    if one_line is None:
        assert kept and record.exc_info is not None and out == ""
    else:
        assert not kept
        assert out == f"launcher: a tab went away before the page's last changes reached it ({one_line})\n"
