"""Signed-in links to the service's web pages.

The service makes a short-lived link that signs the browser in: the session
posts the page's path to "/auth/web-link" as the signed-in customer and gets
{"url": "<address>"} back.

    LUMA_WEB_BASE   the web origin of the unsigned pages (default: the API
                    base itself), a setting of the deployment
"""

from __future__ import annotations

import os

WEB_LINK_PATH = "/auth/web-link"


class WebLinkError(Exception):
    """No signed-in link could be made (the service refused or answered
    something that is not a link)."""


def web_base(base: str) -> str:
    """The text that a section's path is appended to for its unsigned page."""
    return (os.environ.get("LUMA_WEB_BASE") or base).rstrip("/")


async def web_session(auth, path: str) -> str:
    """The signed-in address of the page at `path`, made through the session
    `auth` (a `Kettrin`). Raises the session's `AuthLost` when the sign-in is
    gone, `WebLinkError` when the service makes no link, and the HTTP
    client's `RequestError` when the service cannot be reached."""
    response = await auth.request("POST", WEB_LINK_PATH, json={"path": path})
    if response.status_code != 200:
        raise WebLinkError(f"HTTP {response.status_code}")
    try:
        link = response.json().get("url")
    except (ValueError, RecursionError, AttributeError) as exc:  # RecursionError: nested too deep
        raise WebLinkError("the answer is not a link") from exc
    if not isinstance(link, str) or not link:
        raise WebLinkError("the answer is not a link")
    return link
