"""The start-up gate, the block listener and the configuration watcher."""

from __future__ import annotations

import json
import threading

import flet as ft
import gorvald
import pytest
import sarnow
from gorvald_support import ScriptedEndpoint
from sarnow_signing import Signer, doc

RETIRED_TEXT = "Layanan aplikasi ini sudah dihentikan."
INVALID_TEXT = "Aplikasi ini belum dapat digunakan. Perbarui atau pasang ulang aplikasinya."
UPDATE_TEXT = "Versi aplikasi ini sudah tidak dapat digunakan. Pasang versi terbaru untuk melanjutkan."
PATH = "/api/apps/kasir/config/"


@pytest.fixture
def signer():
    return Signer()


def real_endpoint(signer, tmp_path, central):
    return sarnow.Endpoint("kasir", signer.public_b64, "https://api.default.test", tmp_path, central)


@pytest.mark.asyncio
async def test_retired_cache_blocks_at_start_without_listener_or_watcher(
        page_harness, attest, tasks, signer, tmp_path, tls_service, trust_test_ca):
    h = page_harness
    env = signer.envelope(doc(status="retired", message="Gunakan aplikasi Kasir Baru."))
    (tmp_path / "endpoint.json").write_text(json.dumps(env))
    endpoint = real_endpoint(signer, tmp_path, tls_service.url)
    restarts = []
    result = gorvald.start(h.page, endpoint, attest, restart=lambda: restarts.append(1), on_update=lambda: None)
    await h.idle()
    assert result is True
    (layer,) = h.overlay
    assert h.texts(layer) == ["Layanan dihentikan", "Gunakan aplikasi Kasir Baru."]  # no button
    assert attest.listeners == [] and tasks == [] and tls_service.requests == [] and restarts == []


@pytest.mark.asyncio
async def test_without_attest_the_watcher_still_starts(page_harness, tasks, log, sleeps):
    h = page_harness
    endpoint = ScriptedEndpoint([(True, False)], log)
    assert gorvald.start(h.page, endpoint, restart=lambda: log.append("restart")) is False
    await h.run_task_result(tasks[0])
    assert log == ["refresh", "restart"] and h.overlay == []


@pytest.mark.asyncio
async def test_start_needs_restart_by_name(page_harness):
    with pytest.raises(TypeError):
        gorvald.start(page_harness.page, ScriptedEndpoint([], []), None, lambda: None)


@pytest.mark.parametrize(
    "info, with_update, texts",
    [
        ({"code": "client_invalid"}, True, ["Perbarui aplikasi", INVALID_TEXT, "Perbarui sekarang"]),
        ({"code": "client_invalid", "message": "Jam perangkat salah", "server_time": 5}, False,
         ["Perbarui aplikasi", "Jam perangkat salah"]),
        ({"code": "service_retired", "message": ""}, True, ["Layanan dihentikan", RETIRED_TEXT]),
        ({}, True, ["Perbarui aplikasi", UPDATE_TEXT, "Perbarui sekarang"]),
        ({"code": "update_required", "message": None}, True, ["Perbarui aplikasi", UPDATE_TEXT, "Perbarui sekarang"]),
    ],
)
@pytest.mark.asyncio
async def test_block_listener_shows_block_answers(page_harness, attest, tasks, log, sleeps, info, with_update,
                                                  texts):
    h = page_harness
    updates = []
    endpoint = ScriptedEndpoint([(True, False)], log)
    kwargs = {"on_update": lambda: updates.append(1)} if with_update else {}
    assert gorvald.start(h.page, endpoint, attest, restart=lambda: None, **kwargs) is False
    (listener,) = attest.listeners
    listener(info)
    await h.idle()
    (layer,) = h.overlay
    assert h.texts(layer) == texts
    if with_update and "Perbarui sekarang" in texts:
        await h.click(h.button("Perbarui sekarang"))
        assert updates == [1]
    await h.run_task_result(tasks[0])


@pytest.mark.asyncio
async def test_watcher_sleeps_only_after_no_change_and_restarts_once(page_harness, tasks, log, sleeps):
    h = page_harness
    endpoint = ScriptedEndpoint([(False, False), (False, False), (True, False)], log)
    gorvald.start(h.page, endpoint, restart=lambda: log.append("restart") or False)
    await h.run_task_result(tasks[0])
    assert log == ["refresh", ("sleep", 1800), "refresh", ("sleep", 1800), "refresh", "restart"]
    assert endpoint.steps == [] and h.overlay == []
    loop_thread = threading.get_ident()
    assert endpoint.threads and all(t != loop_thread for t in endpoint.threads)


@pytest.mark.asyncio
async def test_watcher_interval_is_injectable(page_harness, tasks, log, sleeps, monkeypatch):
    monkeypatch.setattr(gorvald, "REFRESH_SECONDS", 7)
    endpoint = ScriptedEndpoint([(False, False), (True, False)], log)
    gorvald.start(page_harness.page, endpoint, restart=lambda: log.append("restart"))
    await page_harness.run_task_result(tasks[0])
    assert log == ["refresh", ("sleep", 7), "refresh", "restart"]


@pytest.mark.asyncio
async def test_retirement_is_tested_before_change(page_harness, attest, tasks, log, sleeps):
    h = page_harness
    endpoint = ScriptedEndpoint([(False, False), (True, True)], log, message="Layanan pindah.")
    gorvald.start(h.page, endpoint, attest, restart=lambda: log.append("restart"), on_update=lambda: None)
    attest.listeners[0]({"code": "client_invalid"})
    await h.run_task_result(tasks[0])
    assert log == ["refresh", ("sleep", 1800), "refresh"]  # no restart
    assert len(h.overlay) == 2
    assert h.texts(h.overlay[-1]) == ["Layanan dihentikan", "Layanan pindah."]
    assert h.page._app_control_blocked == "service_retired"


@pytest.mark.asyncio
async def test_retired_layer_is_not_added_twice(page_harness, attest, tasks, log, sleeps):
    h = page_harness
    endpoint = ScriptedEndpoint([(False, True)], log)
    gorvald.start(h.page, endpoint, attest, restart=lambda: log.append("restart"))
    attest.listeners[0]({"code": "service_retired", "message": ""})
    await h.run_task_result(tasks[0])
    assert len(h.overlay) == 1 and log == ["refresh"]


@pytest.mark.asyncio
async def test_a_failing_refresh_ends_the_watcher(page_harness, tasks, log, sleeps):
    endpoint = ScriptedEndpoint([(False, False), OSError("disk full"), (True, False)], log)
    gorvald.start(page_harness.page, endpoint, restart=lambda: log.append("restart"))
    with pytest.raises(OSError, match="disk full"):
        await page_harness.run_task_result(tasks[0])
    assert log == ["refresh", ("sleep", 1800), "refresh"]


@pytest.mark.asyncio
async def test_watcher_with_the_real_endpoint_and_service(page_harness, tasks, log, sleeps, signer, tmp_path,
                                                         tls_service, trust_test_ca):
    from harness.service import Response

    h = page_harness
    first = signer.envelope(doc(issued_at=1, api_base="https://api.default.test"))
    (tmp_path / "endpoint.json").write_text(json.dumps(first))
    newer = signer.envelope(doc(issued_at=2, api_base="https://api.baru.test"))
    tls_service.route("GET", PATH, responses=[Response(404), Response(200, json.dumps(newer).encode())])
    endpoint = real_endpoint(signer, tmp_path, tls_service.url)
    restarts = []
    assert gorvald.start(h.page, endpoint, restart=lambda: restarts.append(endpoint.api_base)) is False
    await h.run_task_result(tasks[0])
    assert restarts == ["https://api.baru.test"] and len(tls_service.calls("GET", PATH)) == 2
    assert log == [("sleep", 1800)] and h.overlay == []

    retired = signer.envelope(doc(issued_at=3, status="retired"))
    tls_service.route("GET", PATH, json=retired)
    assert gorvald.start(h.page, endpoint, restart=lambda: restarts.append("again")) is False
    await h.run_task_result(tasks[1])
    assert restarts == ["https://api.baru.test"]
    (layer,) = h.overlay
    assert h.texts(layer) == ["Layanan dihentikan", RETIRED_TEXT]
    assert isinstance(layer, ft.Container)


@pytest.mark.asyncio
async def test_page_stays_responsive_while_the_refresh_waits(page_harness, tasks, log, sleeps, signer, tmp_path,
                                                            tls_service, trust_test_ca):
    import asyncio

    from harness.service import Response

    h = page_harness
    gate = threading.Event()
    newer = json.dumps(signer.envelope(doc(issued_at=1, urls={}))).encode()

    def answer(req):
        if len(tls_service.requests) == 1:
            gate.wait(10)  # the first refresh hangs until the test lets it go
            return Response(404)
        return Response(200, newer)

    tls_service.route("GET", PATH, handler=answer)
    endpoint = real_endpoint(signer, tmp_path, tls_service.url)
    restarts = []
    gorvald.start(h.page, endpoint, restart=lambda: restarts.append(1))
    for _ in range(500):
        if tls_service.requests:
            break
        await asyncio.sleep(0.01)
    assert tls_service.requests, "the watcher never asked the service"

    clicks = []
    gorvald.block(h.page, "update_required", on_update=lambda: clicks.append(1))
    await h.click(h.button("Perbarui sekarang"))  # handled while the refresh is still waiting
    assert clicks == [1] and not tasks[0].done()

    gate.set()
    await h.run_task_result(tasks[0])
    assert restarts == [1] and log == [("sleep", 1800)]
