"""
The application shell: entry coroutine, login screen, navigation shell, account screen and web panels.
"""

import flet.controls.gradients
import flet.controls.page
import rostrel
import src.nav


APP_SLUG: str = ...

UPDATE_PUBLIC_KEY: str = ...

PROD_API_BASE: str = ...

FIRST: str = ...

ITEMS: dict[str, src.nav.NavItem] = ...

MENU: tuple[src.nav.MenuGroup, ...] = ...

CYAN: str = ...

GRADIENT: flet.controls.gradients.LinearGradient = ...

WEB_DATA_CLEAR_SECONDS: float = ...

def login_error(exc: BaseException) -> str:
    """The text shown under the login form for a failed sign-in."""

WIDE: int = ...

async def main(page: flet.controls.page.Page, updater: rostrel.Updater | None = None) -> None: ...

import httpx as httpx
import flet as flet
import tembrel as tembrel
import solvane as solvane
import gorvald as gorvald
import sarnow as sarnow
import pellard as pellard
from kettrin import AuthLost as AuthLost
from kettrin import Kettrin as Kettrin
from credentials import VaultStore as VaultStore
from morrin import async_client as async_client
from src.brevard import api_base as api_base
from src.brevard import use_endpoint as use_endpoint
from src.wembric import WebLinkError as WebLinkError
from src.wembric import web_base as web_base
from src.wembric import web_session as web_session
from ui.theme import brand_mark as brand_mark
from ui.theme import apply_theme as apply_theme
