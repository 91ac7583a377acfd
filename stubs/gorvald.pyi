from collections.abc import Callable

import flet
import sarnow
import tembrel


REFRESH_SECONDS: int = ...

TITLES: dict[str, str] = ...

MESSAGES: dict[str, str] = ...

def block(page: flet.Page, code: str | None, message: str | None = '', on_update: Callable[[], object] | None = None) -> None:
    """
    Covers the window with a block layer for `code`, unless the latest layer has that code.
    """

def start(page: flet.Page, endpoint: sarnow.Endpoint, attest: tembrel.Attest | None = None, *, restart: Callable[[], object], on_update: Callable[[], object] | None = None) -> bool:
    """
    Shows the retired screen and answers True, or registers the block listener, starts the configuration watcher and answers False.
    """
