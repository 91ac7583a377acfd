"""The typed samples of tests/typing run: each sample's functions are called
against the test fixtures (a real flet page driven without a display, the
scripted local HTTPS service, signed bundles and configurations), while
stub_runtime.StubCheck holds every function, method and record of the
modules to what the stubs say (results, the runtime's calls of the samples'
callbacks, declared attributes). mypy checks the same samples against the
same stubs (test_typing.py), so a stub and the runtime cannot drift apart
where a sample looks."""

from __future__ import annotations

import ast
import asyncio
import importlib.util
import json
import os
import sys
import types
from pathlib import Path
from typing import Any, Awaitable, Callable

import httpx
import pytest

from stub_runtime import StubCheck
from tooling_support import ROOT, Folders, stand_in

for helpers in ("rostrel", "sarnow", "fennick", "kettrin"):
    sys.path.insert(0, str(ROOT / "tests" / helpers))

import drevik  # noqa: E402
import rostrel  # noqa: E402
import sarnow  # noqa: E402
import tembrel  # noqa: E402
from fennick_support import StandInVault  # noqa: E402
from kettrin_support import token_answer  # noqa: E402
from rostrel_bundles import bundle, make_updater, new_keys  # noqa: E402
from sarnow_signing import Signer, doc  # noqa: E402

SAMPLES = ROOT / "tests" / "typing"
SLUG = "lumaroo"  # the samples' application


class Run:
    """What one sample's run is made of."""

    def __init__(self, sample: types.ModuleType, tmp_path: Path, page_harness: Any, service: Any,
                 ca: Any, monkeypatch: pytest.MonkeyPatch):
        self.sample = sample
        self.tmp = tmp_path
        self.harness = page_harness
        self.page = page_harness.page
        self.service = service
        self.ca = ca
        self.monkeypatch = monkeypatch
        self.keys = new_keys()
        self.folder = Folders(tmp_path)

    def publish_config(self, signer: Signer) -> None:
        self.service.route("GET", f"/api/apps/{SLUG}/config/",
                           json=signer.envelope(doc(app=SLUG, api_base="https://api.example.test/")))


async def run_app(r: Run) -> None:
    r.monkeypatch.setenv("LUMA_DATA_DIR", str(r.folder()))  # the token store finds nothing
    await r.sample.entry(None)(r.page)
    assert "Gunakan akun Lumaroo Anda." in r.harness.texts()


async def run_drevik(r: Run) -> None:
    version, platform, size = r.sample.identity()
    assert size == 32 and version and platform


async def run_fennick(r: Run) -> None:
    r.monkeypatch.setattr("fennick.os_vault", StandInVault)
    folder = r.folder()
    (folder / "old.json").write_text(json.dumps({"device": "kasir-1"}))
    assert r.sample.remember_token(folder, "token-1") == "token-1"
    assert not (folder / "old.json").exists()  # taken over by the store


async def run_gorvald(r: Run) -> None:
    signer = Signer()
    r.publish_config(signer)
    endpoint = sarnow.Endpoint(SLUG, signer.public_b64, "https://api.example.id", r.folder(),
                               central=r.service.url)
    attest = tembrel.Attest(SLUG, "1.0.0", "linux", bytes(32))
    assert r.sample.guard(r.page, endpoint, attest) is False
    assert r.page._app_control_blocked == "update_required"


async def run_kettrin(r: Run) -> None:
    r.service.route("POST", "/auth/login", json=token_answer())
    r.service.route("GET", "/v1/balance", json={"amount": "12.50"})
    r.service.route("POST", "/auth/logout", json={})
    client = httpx.AsyncClient(verify=r.ca.client_context())
    assert await r.sample.balance(client, r.service.url, "ani@toko.example", "sandi") == 12.5
    assert client.is_closed


async def run_pellard(r: Run) -> None:
    updater = make_updater(r.folder(), r.keys, api_base=r.service.url)
    r.service.route("GET", f"/api/apps/{updater.app_slug}/update/", json={"update_available": False})
    info = rostrel.UpdateInfo(update_available=True, latest_version="2.0.0")
    assert await asyncio.wait_for(r.sample.on_start(r.page, updater, info), 60) == "offer"
    assert r.service.calls("GET", f"/api/apps/{updater.app_slug}/update/")


async def run_quindle(r: Run) -> None:
    bin_folder = r.folder()
    stand_in(bin_folder, "notify-send", r.tmp / "notify.log")
    r.monkeypatch.setenv("PATH", f"{bin_folder}:{os.environ['PATH']}")  # no desktop is shown anything
    r.monkeypatch.setenv("XDG_DATA_HOME", str(r.folder()))
    r.monkeypatch.setenv("FLET_APP_STORAGE_DATA", "")
    assert r.sample.notify_update(r.page, "2.0.0") is True


async def run_rostrel(r: Run) -> None:
    archive = bundle("2.0.0", app=SLUG)
    digest, signature = r.keys.sign(archive)
    r.service.route("GET", "/b.zip", body=archive)
    r.service.route("GET", f"/api/apps/{SLUG}/update/", json={"update_available": True, "latest": {
        "version": "2.0.0", "bundle_url": r.service.url + "/b.zip", "sha256": digest,
        "signature": signature, "size": len(archive)}})
    assert await r.sample.update(str(r.folder()), r.service.url, r.keys.public_b64) == "2.0.0"


async def run_sarnow(r: Run) -> None:
    signer = Signer()
    r.publish_config(signer)
    assert r.sample.api_base(str(r.folder()), signer.public_b64, r.service.url) == "https://api.example.test"


async def run_tembrel(r: Run) -> None:
    # An engine of the build's own version: its requests are sealed with the build's key.
    client = r.sample.signed_client(make_updater(r.folder(), r.keys, version=drevik.BUILD_VERSION))
    assert client.event_hooks["request"] and client.event_hooks["response"]
    await client.aclose()


#: How each sample of tests/typing is run.
RUNS: dict[str, Callable[[Run], Awaitable[None]]] = {
    "app": run_app, "drevik": run_drevik, "fennick": run_fennick, "gorvald": run_gorvald,
    "kettrin": run_kettrin, "pellard": run_pellard, "quindle": run_quindle, "rostrel": run_rostrel,
    "sarnow": run_sarnow, "tembrel": run_tembrel,
}


def load(name: str, called: set[str]) -> types.ModuleType:
    """The sample `use_<name>.py`, its functions noting their calls in `called`."""
    path = SAMPLES / f"use_{name}.py"
    found = importlib.util.spec_from_file_location(f"sample_{name}", path)
    assert found is not None and found.loader is not None
    sample = importlib.util.module_from_spec(found)
    found.loader.exec_module(sample)
    for node in ast.parse(path.read_text(encoding="utf-8")).body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            fn = getattr(sample, node.name)

            def noted(*args: Any, _fn: Any = fn, _name: str = node.name, **kwargs: Any) -> Any:
                called.add(_name)
                return _fn(*args, **kwargs)

            setattr(sample, node.name, noted)
    return sample


def defined(name: str) -> set[str]:
    tree = ast.parse((SAMPLES / f"use_{name}.py").read_text(encoding="utf-8"))
    return {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))}


def test_every_sample_has_a_run():
    assert sorted(RUNS) == sorted(p.stem.removeprefix("use_") for p in SAMPLES.glob("use_*.py"))


@pytest.mark.asyncio
@pytest.mark.parametrize("name", sorted(RUNS))
async def test_a_sample_runs_as_its_stubs_say(name, tmp_path, page_harness, tls_service, trust_test_ca,
                                              monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    check = StubCheck(monkeypatch).install()
    assert check.mismatches == [], "\n".join(check.mismatches)  # the modules' typed constants
    called: set[str] = set()
    await RUNS[name](Run(load(name, called), tmp_path, page_harness, tls_service, trust_test_ca,
                         monkeypatch))
    await page_harness.idle()
    assert check.mismatches == [], "\n".join(check.mismatches)
    assert called == defined(name), "every function of the sample is called"
    assert page_harness.crashes == []
