"""Window chrome of the framework window.

The packaged application draws its own title bar on some platforms; this
stand-in keeps the framework's default chrome and records that the page was
integrated, so a second call is harmless.
"""

from __future__ import annotations


def integrate(page) -> None:
    page._solvane_integrated = True
