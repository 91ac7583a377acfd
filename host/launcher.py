"""Stand-in for the packaged application's launcher.

It does what the real start script does around the update engine: it builds
the process's single `Updater`, calls `activate()` before any application
module is imported (so the newest verified, healthy bundle comes first on the
module search path), runs the application, and calls `mark_healthy()` once
the application has started well. A start that dies before that call leaves
the booting marker behind, and the next start falls back.

The application is a module with `main(updater)`; the real launcher runs the
UI framework with `main(page, updater)` instead.

Run as a script, it takes its settings from the environment:
    LAUNCHER_APP_SLUG, LAUNCHER_BUNDLED_VERSION, LAUNCHER_RUNTIME,
    LAUNCHER_PUBLIC_KEY, LAUNCHER_API_BASE (optional), LAUNCHER_DATA_DIR
    (optional), LAUNCHER_APP_MODULE (default "main").
"""

from __future__ import annotations

import importlib
import os
import sys


def launch(app_slug: str, bundled_version: str, runtime: int, public_key_b64: str, *,
           api_base: str | None = None, data_dir: str | None = None, app_module: str = "main"):
    import rostrel

    options = {"data_dir": data_dir}
    if api_base:
        options["api_base"] = api_base
    updater = rostrel.Updater(app_slug, bundled_version, runtime, public_key_b64, **options)
    active = updater.activate()
    print(f"launcher: active {active}", flush=True)
    app = importlib.import_module(app_module)  # after activate: a bundle's module wins
    result = app.main(updater)
    updater.mark_healthy()
    print("launcher: healthy", flush=True)
    return result


def main() -> int:
    env = os.environ
    launch(env["LAUNCHER_APP_SLUG"], env["LAUNCHER_BUNDLED_VERSION"], int(env["LAUNCHER_RUNTIME"]),
           env["LAUNCHER_PUBLIC_KEY"], api_base=env.get("LAUNCHER_API_BASE"),
           data_dir=env.get("LAUNCHER_DATA_DIR"), app_module=env.get("LAUNCHER_APP_MODULE", "main"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
