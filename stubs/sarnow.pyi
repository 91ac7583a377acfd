import os
import pathlib
from typing import Any


RETIRED_MESSAGE: str = ...

STATUSES: tuple[str, ...] = ...

DEFAULT_CENTRAL: str = ...

def valid_api_base(value: object) -> bool:
    """True when `value` is an https address usable as an API base."""

class Endpoint:
    """The signed remote configuration in force for one application."""

    def __init__(self, app_slug: str, public_key_b64: str, default_api_base: str, data_dir: str | os.PathLike[str], central: str = ..., timeout: float = 5) -> None: ...

    @property
    def api_base(self) -> str: ...

    @property
    def retired(self) -> bool: ...

    @property
    def message(self) -> str: ...

    def url(self, name: str, default: str) -> str: ...

    def verify(self, payload: str | None = None, signature: str | None = None) -> dict[str, Any] | None: ...

    def apply(self, body: Any) -> bool: ...

    def refresh(self) -> bool: ...

    app_slug: str

    default_api_base: str

    central: str

    timeout: float

    path: pathlib.Path

    last_error: str | None
