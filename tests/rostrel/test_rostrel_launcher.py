"""End to end: publish, check, install, then activate in fresh launcher processes."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import rostrel
from rostrel_bundles import build_zip, keys, manifest  # noqa: F401  (fixture)

ROOT = Path(__file__).resolve().parents[2]

SHIPPED_APP = textwrap.dedent("""
    import os

    def main(updater):
        print("app: shipped", updater.active_version, flush=True)
        if os.environ.get("E2E_UPDATE"):
            info = updater.check()
            print("check:", info.update_available, info.latest_version, updater.last_error, flush=True)
            print("installed:", updater.download_and_install(), flush=True)
""")

BUNDLED_APP = textwrap.dedent("""
    import os

    def main(updater):
        print("app: bundle", updater.active_version, flush=True)
        if os.environ.get("E2E_CRASH"):
            os._exit(3)  # dies during start-up, before mark_healthy
""")

# Lets the fresh processes trust the test CA through certifi's bundle, as the
# trust_test_ca fixture does inside the test process.
SITECUSTOMIZE = textwrap.dedent("""
    import os
    if os.environ.get("E2E_CA_BUNDLE"):
        import certifi
        certifi.where = lambda: os.environ["E2E_CA_BUNDLE"]
""")


def test_signed_bundle_is_installed_activated_and_falls_back(tmp_path, keys, tls_service, test_ca):
    shipped = tmp_path / "shipped"
    shipped.mkdir()
    (shipped / "rostrel_e2e_app.py").write_text(SHIPPED_APP)
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SITECUSTOMIZE)
    data = tmp_path / "data"

    archive = build_zip([("bundle.json", manifest("2.0.0")), ("rostrel_e2e_app.py", BUNDLED_APP.encode())])
    digest, sig = keys.sign(archive)
    tls_service.route("GET", "/bundles/2.0.0.zip", body=archive)
    tls_service.route("GET", "/api/apps/kasir/update/", json={
        "update_available": True, "hot_update": True,
        "latest": {"version": "2.0.0", "size": len(archive), "notes": "baru",
                   "bundle_url": tls_service.url + "/bundles/2.0.0.zip",
                   "sha256": digest, "signature": sig}})

    ext_dir = str(Path(rostrel.__file__).resolve().parent)
    base_env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    base_env.update({
        "PYTHONPATH": os.pathsep.join([str(site), ext_dir, str(shipped), str(ROOT / "host")]),
        "E2E_CA_BUNDLE": str(test_ca.bundle),
        "LAUNCHER_APP_SLUG": "kasir", "LAUNCHER_BUNDLED_VERSION": "1.0.0", "LAUNCHER_RUNTIME": "3",
        "LAUNCHER_PUBLIC_KEY": keys.public_b64, "LAUNCHER_API_BASE": tls_service.url,
        "LAUNCHER_DATA_DIR": str(data), "LAUNCHER_APP_MODULE": "rostrel_e2e_app",
    })

    def start(**extra):
        run = subprocess.run([sys.executable, str(ROOT / "host" / "launcher.py")],
                             env={**base_env, **extra}, capture_output=True, text=True, timeout=120)
        return run.returncode, run.stdout.splitlines(), run.stderr

    folder = data / "updates" / "2.0.0"

    # The shipped version checks, downloads, verifies and installs.
    rc, out, err = start(E2E_UPDATE="1")
    assert rc == 0, err
    assert out == ["launcher: active 1.0.0", "app: shipped 1.0.0", "check: True 2.0.0 None",
                   "installed: 2.0.0", "launcher: healthy"]
    assert json.loads((folder / ".verified").read_text()) == {"sha256": digest, "signature": sig}
    assert [n for n in os.listdir(data) if n.startswith("flet-update-")] == []

    # A fresh process activates the bundle: its module wins on the search path.
    rc, out, err = start()
    assert rc == 0, err
    assert out == ["launcher: active 2.0.0", "app: bundle 2.0.0", "launcher: healthy"]
    assert not (folder / ".booting").exists()

    # A start that dies before mark_healthy leaves the booting marker ...
    rc, out, err = start(E2E_CRASH="1")
    assert rc == 3
    assert out == ["launcher: active 2.0.0", "app: bundle 2.0.0"]
    assert (folder / ".booting").exists()

    # ... and the next start marks the version bad and falls back.
    for _ in range(2):
        rc, out, err = start()
        assert rc == 0, err
        assert out == ["launcher: active 1.0.0", "app: shipped 1.0.0", "launcher: healthy"]
        assert (folder / ".bad").exists() and not (folder / ".booting").exists()
