"""Stand-in for the packaged application's launcher: the real start sequence.

1. Build the process's single `Updater` and call `activate()` before any
   application module is imported, so the newest verified, healthy bundle
   comes first on the module search path (its modules win). When the store
   cannot be used (`activate()` raises), the shipped version starts and the
   launcher says why on one line. Meanwhile flet and its web server are
   imported on a thread (see `FrameworkImport`).
2. Start flet in web mode without a content network (`no_cdn`: flet-web
   serves its own client files), on 127.0.0.1. Once the server listens,
   import the application and load what its first screens use on a thread
   of its own (see `Warmup`), while the browser boots; with a remembered
   sign-in, the code of the OS credential store as well.
3. For every page, once that is done, set what the packaged application
   sets before any update interface shows: the window title, the theme of
   `ui.theme` and the page's notifier (`quindle.attach_notifications`);
   then attach the update controller (`pellard.attach`), or the update
   engine's own simple interface (`rostrel.attach`) when asked for, with
   the start of the shell's `main(page, updater)` as its `on_ready`: when a
   forced update is pending, the forced-update screen owns the window
   instead of the shell.
4. Call `mark_healthy()` as soon as the first screen is on the page: the
   login screen, the shell or the forced-update screen (see `FirstScreen`).
   A start that never shows a screen leaves the booting marker behind, and
   the next start falls back; a relaunch asked for later, a forced update or
   an error later in `main` never marks a good version bad. A store that
   cannot be written (a read-only disk, another user's folder) never ends a
   start that runs: the launcher says so on one line and goes on.
5. Let the open tabs follow a relaunch (see `FollowRelaunch`).
6. When the client is stopped, tell the open tabs first (see `EndPages`).
7. Say in one line, not with uvicorn's whole trace, that a tab went away
   while changes were on their way to it (see `QuietDisconnects`).

With LAUNCHER_APP_MODULE set, the launcher runs that module's `main(updater)`
instead, without a user interface, and marks the start healthy when it
returns (the update engine's end-to-end test uses this).

Run as a script, it takes its settings from the environment:
    LAUNCHER_APP_SLUG, LAUNCHER_BUNDLED_VERSION, LAUNCHER_RUNTIME,
    LAUNCHER_PUBLIC_KEY, LAUNCHER_API_BASE (optional), LAUNCHER_DATA_DIR
    (optional), LAUNCHER_CA_BUNDLE (optional: a CA bundle to trust instead of
    certifi's own, e.g. certifi's plus a local service's CA),
    LAUNCHER_HOST (default 127.0.0.1), LAUNCHER_PORT (default 8550),
    LAUNCHER_UPDATE_UI ("controller", the default, or "simple": the update
    engine's own interface), LAUNCHER_NOTIFY_BUS (optional: the address of
    the session bus whose notification service shows the notifications,
    when it is not the process's own), LAUNCHER_APP_MODULE (optional, see
    above).
"""

from __future__ import annotations

import _thread
import asyncio
import concurrent.futures
import functools
import importlib
import logging
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import weakref

TITLE = "Lumaroo"
# The launcher's own files that flet's server serves (the page a tab is
# sent to when the client ends).
ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "assets")
UPDATE_UIS = ("controller", "simple")


def trust_ca_bundle(path: str) -> None:
    """Makes every TLS client of this process trust the CA bundle at `path`:
    the modules take their trust anchors from certifi, httpx from
    SSL_CERT_FILE when that is set, else from certifi too."""
    import certifi

    path = os.path.abspath(path)
    certifi.where = lambda: path
    os.environ["SSL_CERT_FILE"] = path
    os.environ.pop("SSL_CERT_DIR", None)


def make_updater(app_slug: str, bundled_version: str, runtime: int, public_key_b64: str, *,
                 api_base: str | None = None, data_dir: str | None = None, before_activate=None):
    """The process's `Updater`, its newest verified bundle activated;
    `before_activate()`, when given, runs once the `Updater` is made."""
    import rostrel

    options = {"data_dir": data_dir}
    if api_base:
        options["api_base"] = api_base
    updater = rostrel.Updater(app_slug, bundled_version, runtime, public_key_b64, **options)
    if before_activate is not None:
        before_activate()
    try:
        active = updater.activate()
    except Exception as exc:  # the store cannot be used: the shipped version starts
        active = updater.active_version
        print(f"launcher: active {active}; the update store cannot be used: {exc}", flush=True)
        return updater
    print(f"launcher: active {active}", flush=True)
    return updater


def mark_healthy(updater) -> None:
    """Marks this start healthy. The application already runs: a store where
    the mark cannot be written is told on one line, never raised."""
    try:
        updater.mark_healthy()
    except Exception as exc:  # the store cannot be used: the start goes on all the same
        print(f"launcher: not marked healthy; the update store cannot be used: {exc}", flush=True)
        return
    print("launcher: healthy", flush=True)


def launch(app_slug: str, bundled_version: str, runtime: int, public_key_b64: str, *,
           api_base: str | None = None, data_dir: str | None = None, app_module: str = "main"):
    """Headless start: `app_module.main(updater)`, healthy once it returns."""
    updater = make_updater(app_slug, bundled_version, runtime, public_key_b64, api_base=api_base,
                           data_dir=data_dir)
    app = importlib.import_module(app_module)  # after activate: a bundle's module wins
    result = app.main(updater)
    mark_healthy(updater)
    return result


def screen_shown(page) -> bool:
    """Whether a screen is on the page: controls in one of its views (the
    login screen, the shell, the forced-update screen) or in its overlay
    (the control screens' block layer)."""
    views = getattr(page, "views", None) or []
    if any(getattr(view, "controls", None) for view in views):
        return True
    return bool(getattr(page, "overlay", None))


class FirstScreen:
    """Runs `on_shown()` once, right after the first update that puts a screen
    on one of the watched pages has been sent to its client.

    flet sends every change of a page through its session's `patch_control`;
    the watcher wraps that one method of each watched page's session and
    takes itself out again once it has fired.
    """

    def __init__(self, on_shown):
        self._on_shown = on_shown
        self._sessions = []
        self.fired = False

    def watch(self, page) -> None:
        if self.fired:
            return
        session = page.session
        original = session.patch_control

        def patch_control(*args, **kwargs):
            result = original(*args, **kwargs)
            if not self.fired and screen_shown(page):
                self._fire()
            return result

        session.patch_control = patch_control
        self._sessions.append(session)

    def _fire(self) -> None:
        self.fired = True
        for session in self._sessions:
            session.__dict__.pop("patch_control", None)
        self._sessions.clear()
        self._on_shown()


def close_dialogs(page, when: str) -> bool:
    """Closes every dialog open on `page`; false (and one line said) when
    its tab is gone."""
    try:
        while page.pop_dialog() is not None:
            pass
        return True
    except Exception as exc:  # a page whose tab is gone: nothing to close
        print(f"launcher: dialogs of a page not closed {when}: {exc}", flush=True)
        return False


class FollowRelaunch:
    """Lets the open tabs reach the relaunched client by themselves.

    A relaunch replaces the process, web server included; each tab's flet
    client reconnects by itself and is given a fresh page by the new
    server. But a dialog that is open in the tab when the old server goes
    away (the ready dialog whose "Mulai ulang" relaunches) stays on the
    client above that new page, modal and with dead buttons. So the
    updater's `restart` is wrapped: the dialogs of every watched page are
    closed first, and the client is given `pause` seconds to receive that
    before the process is replaced.

    The update controller calls `restart` on a worker thread, which waits
    here and returns what the relaunch returns; the simple interface calls
    it on the event loop, which must not wait: the relaunch then follows on
    the loop after the pause and the call returns true (under way).
    """

    def __init__(self, updater, pause: float = 0.5):
        self._relaunch = updater.restart
        self._pages = weakref.WeakSet()
        self._loop = None
        self.pause = pause
        updater.restart = self.restart

    def watch(self, page) -> None:
        self._pages.add(page)
        self._loop = asyncio.get_running_loop()

    def _close_dialogs(self) -> None:
        for page in list(self._pages):
            close_dialogs(page, "before the relaunch")

    async def _closed(self) -> None:
        self._close_dialogs()
        await asyncio.sleep(self.pause)

    def _relaunch_now(self) -> None:
        try:
            self._relaunch()
        except Exception as exc:
            print(f"launcher: the relaunch failed: {exc}", flush=True)

    def restart(self):
        loop = self._loop
        if loop is None or loop.is_closed():
            return self._relaunch()
        try:
            on_loop = asyncio.get_running_loop() is loop
        except RuntimeError:
            on_loop = False
        if on_loop:
            self._close_dialogs()
            loop.call_later(self.pause, self._relaunch_now)
            return True
        asyncio.run_coroutine_threadsafe(self._closed(), loop).result(timeout=self.pause + 10)
        return self._relaunch()


class EndPages:
    """When the client is stopped (SIGTERM, or SIGINT: Ctrl-C, or the run
    script stopping it), every open tab is sent first to a page of its own
    that says the client has ended (`ENDED`, served from `ASSETS` by flet's
    server while it still runs), as a relaunch closes the dialogs first: a
    tab left on the client's page would show flet's "Working..." for ever,
    trying to reconnect. The server's own stop follows after `pause`
    seconds (at once on a second signal), and the process then ends with
    status 128 + the signal's number, as a process that the signal ended
    does.

    `install` takes the signals over from uvicorn, so it is called on the
    main thread once the server listens (uvicorn takes them when it starts)."""

    ENDED = "/ended.html"

    def __init__(self, pause: float = 0.5):
        self._pages = weakref.WeakSet()
        self._previous = {}
        self.pause = pause
        self.signal = None

    def watch(self, page) -> None:
        self._pages.add(page)

    def install(self) -> None:
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            self._previous[sig] = signal.signal(sig, functools.partial(self._on_signal, loop))

    def _on_signal(self, loop, sig, frame) -> None:
        if self.signal is not None:  # a second one: stop now
            self._pass_on(sig)
            return
        self.signal = sig
        loop.call_soon_threadsafe(self._end_pages)
        loop.call_soon_threadsafe(loop.call_later, self.pause, self._pass_on, sig)

    def _pass_on(self, sig) -> None:
        previous = self._previous.get(sig)
        if callable(previous):
            previous(sig, None)
        else:
            signal.signal(sig, signal.SIG_DFL)
            signal.raise_signal(sig)

    def _end_pages(self) -> None:
        for page in list(self._pages):
            if close_dialogs(page, "before the end"):
                try:
                    page.run_task(self._leave, page)
                except Exception as exc:  # the tab went away meanwhile
                    print(f"launcher: a page was not told of the end: {exc}", flush=True)

    async def _leave(self, page) -> None:
        import flet as ft

        await ft.UrlLauncher().launch_url(self.ENDED, web_only_window_name="_self")

    def status(self) -> int:
        """The process's exit status: 128 + the signal that ended it, else 0."""
        return 128 + int(self.signal) if self.signal is not None else 0


def run_on_bus(address: str, argv, **options):
    """The notifier's process runner when notifications go to the session
    bus at `address` (a desktop's) rather than the process's own."""
    return subprocess.run(argv, env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address), **options)


def prepare_page(page, updater, app_slug: str, notify_bus: str = "") -> None:
    """What the packaged application sets on a page before an update
    interface attaches, so that a forced-update screen comes up titled and
    themed: the window title, the theme of `ui.theme` and the page's
    notifier (its settings are reachable from the version panel), whose
    notifications go to the session bus at `notify_bus` when one is given.

    The page's client has drawn its first frames with the framework's own
    theme, so the client would cross-fade from that one to ours over the
    first screen (200 ms, every frame drawn anew, and a click waiting for
    them): the first theme is set without that transition. The shell's
    theme switch brings the transition back with the switch."""
    import flet as ft
    import quindle
    from ui.theme import apply_theme

    page.title = TITLE
    apply_theme(page)
    page.theme_animation_style = ft.AnimationStyle.no_animation()
    notifier = quindle.attach_notifications(page, app_slug, data_dir=updater.data_dir)
    if notify_bus:
        notifier.runner = functools.partial(run_on_bus, notify_bus)


# The framework's names that the first screens use (the login screen, the
# shell, the theme): flet imports a name's module at its first use.
FIRST_SCREEN_NAMES = (
    "Alignment", "AnimationStyle", "Border", "BorderSide", "Brightness", "Checkbox", "Colors",
    "Column", "Container", "CrossAxisAlignment", "FilledButton", "FontWeight", "Icon", "IconButton",
    "Icons", "KeyboardType", "LinearGradient", "MainAxisAlignment", "OutlineInputBorder", "Padding",
    "PagePlatform", "ProgressRing", "Row", "SafeArea", "ScrollMode", "SnackBar", "SnackBarBehavior",
    "Text", "TextButton", "TextField", "TextOverflow", "Theme", "ThemeMode",
)


def wait_listening(host: str, port: int) -> None:
    """Returns once a server accepts connections on host:port."""
    address = ("127.0.0.1" if host in ("", "0.0.0.0", "*") else host, port)
    while True:
        try:
            socket.create_connection(address, timeout=1).close()
            return
        except OSError:
            time.sleep(0.005)


def load_credential_store() -> None:
    """Loads the code of the OS credential store when a remembered sign-in
    is kept (its restore reads the store's key from there, on the event
    loop, right after the first screen). A store that cannot be used is
    left to that restore to report."""
    import credentials
    import fennick

    if not credentials.VaultStore().path.exists():
        return
    try:
        fennick.os_vault()
    except OSError:
        pass


class Warmup:
    """Imports the application and the framework's code of its first screens
    on a thread, once the web server listens: the browser then needs most of
    a second to load flet's client, in which this process has nothing else
    to do. (Started any earlier, the two would fight over the GIL and hold
    the server up.) Every page awaits it before anything is attached; an
    error in it ends the start as the same error on the launcher's thread
    would."""

    def __init__(self, host: str, port: int):
        self._done: concurrent.futures.Future = concurrent.futures.Future()
        self.listening = threading.Event()  # set once the server listens
        self._thread = threading.Thread(target=self._run, args=(host, port), name="launcher-warmup",
                                        daemon=True)

    def start(self) -> None:
        self._thread.start()

    def _run(self, host: str, port: int) -> None:
        try:
            wait_listening(host, port)
            self.listening.set()
            import app  # after activate: a bundle's module wins
            import flet as ft
            import httpcore  # noqa: F401  (httpx loads its transport at the first client)
            import quindle  # noqa: F401  (each page's notifier)

            for name in FIRST_SCREEN_NAMES:
                getattr(ft, name)
            ft.Theme(color_scheme_seed="#000000")  # the theme's first use builds its types
            load_credential_store()
            self._done.set_result(app)
        except BaseException as error:
            self._done.set_exception(error)
            _thread.interrupt_main()  # flet ends its server; `check` raises it

    async def app(self):
        """The application module, once the warm-up is done."""
        return await asyncio.wrap_future(self._done)

    def check(self) -> None:
        """Raises what the warm-up raised."""
        if self._done.done() and self._done.exception() is not None:
            raise self._done.exception()


class QuietDisconnects(logging.Filter):
    """A tab that goes away (a reload, a closed tab) while flet still has
    changes on their way to it makes flet's send fail, and uvicorn logs that
    as an error of the application with its whole trace. It is no fault:
    this filter of uvicorn's error log puts one line in its place."""

    def filter(self, record: logging.LogRecord) -> bool:
        exc = record.exc_info[1] if record.exc_info else None
        if exc is None or not is_disconnect(exc):
            return True
        print(f"launcher: a tab went away before the page's last changes reached it "
              f"({type(exc).__name__})", flush=True)
        return False


def is_disconnect(exc: BaseException) -> bool:
    """Whether `exc` says that the browser closed its connection."""
    from starlette.websockets import WebSocketDisconnect
    from uvicorn.protocols.utils import ClientDisconnected

    return isinstance(exc, (WebSocketDisconnect, ClientDisconnected))


class FrameworkImport:
    """Imports flet and its web server on a thread while the update engine
    activates the newest bundle. The engine checks a bundle without the GIL,
    and importing the framework (about a quarter of a second) is the longest
    wait of the start before the server listens, so the two overlap. It
    starts once the `Updater` is made, not before: the engine's own import
    holds the GIL, and the two imports would only take turns. The framework
    is part of the runtime a bundle is made for, not of a bundle, so it may
    come before the activation; the application's modules still come after
    it. An error of the import is raised by `wait`."""

    def __init__(self):
        self._error: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name="launcher-framework", daemon=True)

    def _run(self) -> None:
        try:
            import flet  # noqa: F401
            import flet_web.fastapi.serve_fastapi_web_app  # noqa: F401  (flet's web server)
        except BaseException as error:
            self._error = error

    def start(self) -> None:
        self._thread.start()

    def wait(self) -> None:
        self._thread.join()
        if self._error is not None:
            raise self._error


def launch_ui(app_slug: str, bundled_version: str, runtime: int, public_key_b64: str, *,
              api_base: str | None = None, data_dir: str | None = None, host: str = "127.0.0.1",
              port: int = 8550, update_ui: str = "controller", notify_bus: str = "") -> int:
    """The real start sequence: flet web mode, an update interface, the
    shell; the process's exit status (see `EndPages`)."""
    if update_ui not in UPDATE_UIS:
        raise ValueError(f"update_ui must be one of {', '.join(UPDATE_UIS)}, not {update_ui!r}")
    framework = FrameworkImport()
    updater = make_updater(app_slug, bundled_version, runtime, public_key_b64, api_base=api_base,
                           data_dir=data_dir, before_activate=framework.start)
    framework.wait()
    import flet as ft
    import pellard
    import rostrel

    first = FirstScreen(functools.partial(mark_healthy, updater))
    follow = FollowRelaunch(updater)
    ending = EndPages()
    warmup = Warmup(host, port)

    async def on_page(page) -> None:
        first.watch(page)
        follow.watch(page)
        ending.watch(page)
        app = await warmup.app()
        prepare_page(page, updater, app_slug, notify_bus)
        if update_ui == "simple":
            # Its on_ready is called plainly, never awaited: start the shell as a task.
            rostrel.attach(page, updater, lambda: page.run_task(app.main, page, updater))
        else:
            pellard.attach(page, updater, functools.partial(app.main, page, updater))

    # Web mode without opening a browser, and flet-web's own client files only.
    os.environ.setdefault("FLET_FORCE_WEB_SERVER", "1")
    os.environ.setdefault("FLET_WEB_NO_CDN", "1")
    logging.getLogger("uvicorn.error").addFilter(QuietDisconnects())
    print(f"launcher: serving http://{host}:{port}", flush=True)
    warmup.start()

    async def serve() -> None:
        async def take_signals() -> None:
            while not warmup.listening.is_set():
                await asyncio.sleep(0.01)
            ending.install()

        taking = asyncio.create_task(take_signals())
        try:
            await ft.run_async(on_page, view=ft.AppView.WEB_BROWSER, host=host, port=port, no_cdn=True,
                               assets_dir=ASSETS)
        finally:
            taking.cancel()

    try:
        asyncio.run(serve())
    except KeyboardInterrupt:
        warmup.check()
        raise
    warmup.check()
    return ending.status()


def main() -> int:
    env = os.environ
    if env.get("LAUNCHER_CA_BUNDLE"):
        trust_ca_bundle(env["LAUNCHER_CA_BUNDLE"])
    args = (env["LAUNCHER_APP_SLUG"], env["LAUNCHER_BUNDLED_VERSION"], int(env["LAUNCHER_RUNTIME"]),
            env["LAUNCHER_PUBLIC_KEY"])
    options = {"api_base": env.get("LAUNCHER_API_BASE"), "data_dir": env.get("LAUNCHER_DATA_DIR")}
    if env.get("LAUNCHER_APP_MODULE"):
        launch(*args, app_module=env["LAUNCHER_APP_MODULE"], **options)
    else:
        return launch_ui(*args, host=env.get("LAUNCHER_HOST", "127.0.0.1"),
                         port=int(env.get("LAUNCHER_PORT", "8550")),
                         update_ui=env.get("LAUNCHER_UPDATE_UI") or "controller",
                         notify_bus=env.get("LAUNCHER_NOTIFY_BUS", ""), **options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
