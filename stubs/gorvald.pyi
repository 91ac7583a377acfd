REFRESH_SECONDS: int = ...

TITLES: dict[str, str] = ...

MESSAGES: dict[str, str] = ...

def block(page: object, code: object | None, message: object | None = ..., on_update: object | None = ...) -> None:
    """
    Covers the window with a block layer for `code`, unless the latest layer has that code.
    """

def start(page: object, endpoint: object, attest: object | None = ..., *, restart: object, on_update: object | None = ...) -> bool:
    """
    Shows the retired screen and answers True, or registers the block listener, starts the configuration watcher and answers False.
    """
