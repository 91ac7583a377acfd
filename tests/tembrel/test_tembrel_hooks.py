"""The hooks on real httpx clients, against the local service, which checks
every signature independently from the bytes it received."""

from __future__ import annotations

import inspect
import json
import time

import httpx
import pytest

import drevik
import tembrel
from harness.service import Response
from tembrel_support import KEY, FakeUpdater, Verifier, fake_drevik, no_drevik, signature_problems  # noqa: F401


def attest(key=KEY):
    return tembrel.Attest("toko-kasir", "0.1.4", "windows", key)


async def send_all(client, url):
    """A GET with a query, a JSON POST, an empty POST and a raw-bytes PUT."""
    return [
        await client.get(url + "/api/mutasi?dari=2024-01-01&kota=Bandung%20Barat&x=%2F"),
        await client.post(url + "/auth/login", json={"email": "ani@toko.example", "kata": "sandi"}),
        await client.post(url + "/auth/logout"),
        await client.put(url + "/api/data", content=b"\x00\x01 bytes \xff"),
    ]


def route_all(service, verifier):
    for method, path in [("GET", "/api/mutasi"), ("POST", "/auth/login"), ("POST", "/auth/logout"),
                         ("PUT", "/api/data")]:
        service.route(method, path, handler=verifier)


@pytest.mark.asyncio
@pytest.mark.parametrize("key", [KEY, b""], ids=["signed", "unsigned"])
async def test_every_request_of_an_async_client_carries_verified_headers(service, key):
    verifier = Verifier(key)
    route_all(service, verifier)
    async with attest(key).install(httpx.AsyncClient()) as client:
        responses = await send_all(client, service.url)
    assert [r.status_code for r in responses] == [200] * 4, [r.text for r in responses]
    assert verifier.problems == [[]] * 4
    assert all(len(r.header_all("X-App-Slug")) == 1 for r in service.requests)


@pytest.mark.asyncio
async def test_the_build_key_of_drevik_signs_for_its_version(service):
    verifier = Verifier(drevik.release_key())
    route_all(service, verifier)
    signer = tembrel.Attest.from_updater(FakeUpdater(active_version=drevik.BUILD_VERSION))
    async with signer.install(httpx.AsyncClient()) as client:
        await send_all(client, service.url)
    assert verifier.problems == [[]] * 4


@pytest.mark.asyncio
async def test_without_drevik_requests_go_out_unsigned(service, no_drevik):
    verifier = Verifier(None)
    route_all(service, verifier)
    async with tembrel.Attest.from_updater(FakeUpdater()).install(httpx.AsyncClient()) as client:
        await send_all(client, service.url)
    assert verifier.problems == [[]] * 4


def test_a_plain_client_gets_plain_hooks_that_sign(service):
    verifier = Verifier(KEY)
    route_all(service, verifier)
    client = attest().install(httpx.Client())
    hooks = client.event_hooks
    assert not inspect.iscoroutinefunction(hooks["request"][0])
    with client:
        for path in ["/api/mutasi?a=1", "/auth/logout"]:
            client.request("GET" if "mutasi" in path else "POST", service.url + path, content=b"isi")
    assert verifier.problems == [[], []]


class SessionClient(httpx.AsyncClient):
    pass


class AsyncClient:
    """Not an httpx client, but named like one."""

    def __init__(self):
        self.event_hooks = {"request": [print]}


@pytest.mark.parametrize(
    "make, asynchronous",
    [(httpx.AsyncClient, True), (SessionClient, True), (AsyncClient, True), (httpx.Client, False)],
)
def test_the_variant_follows_the_client_kind(make, asynchronous):
    client = make()
    assert attest().install(client) is client
    hooks = client.event_hooks
    for hook in (hooks["request"][-1], hooks["response"][-1]):
        assert inspect.iscoroutinefunction(hook) is asynchronous
        assert list(inspect.signature(hook).parameters) in (["request"], ["response"])


def test_hooks_go_after_the_existing_ones_and_a_missing_entry_is_created():
    client = AsyncClient()
    attest().install(client)
    assert client.event_hooks["request"][0] is print
    assert len(client.event_hooks["request"]) == 2 and len(client.event_hooks["response"]) == 1


def test_a_client_without_a_hook_table_raises():
    with pytest.raises(AttributeError):
        attest().install(object())


@pytest.mark.asyncio
async def test_a_subclass_with_another_name_sends_signed_requests(service):
    verifier = Verifier(KEY)
    route_all(service, verifier)
    async with attest().install(SessionClient()) as client:
        await send_all(client, service.url)
    assert verifier.problems == [[]] * 4


@pytest.mark.asyncio
async def test_sign_runs_after_earlier_hooks_and_signs_what_they_left(service):
    order = []

    async def add_query(request):
        order.append("h1")
        request.url = request.url.copy_merge_params({"ditambah": "ya"})
        request.headers["X-App-Sig"] = "palsu"

    async def seen(response):
        order.append(("r1", response.status_code))

    verifier = Verifier(KEY)
    service.route("GET", "/api/mutasi", handler=verifier)
    client = httpx.AsyncClient(event_hooks={"request": [add_query], "response": [seen]})
    async with attest().install(client):
        r = await client.get(service.url + "/api/mutasi?a=1")
    assert r.status_code == 200, r.text
    assert service.requests[0].target == "/api/mutasi?a=1&ditambah=ya"
    assert verifier.problems == [[]] and order == ["h1", ("r1", 200)]


@pytest.mark.asyncio
async def test_a_second_install_signs_twice_and_reports_twice(service):
    verifier = Verifier(KEY)
    service.route("GET", "/api/mutasi", handler=verifier)
    service.route("GET", "/blok", 426, json={"code": "service_retired"})
    a = attest()
    seen = []
    a.on_blocked(seen.append)
    client = a.install(a.install(httpx.AsyncClient()))
    assert len(client.event_hooks["request"]) == 2
    async with client:
        await client.get(service.url + "/api/mutasi")
        await client.get(service.url + "/blok")
    assert verifier.problems == [[]]
    assert seen == [{"code": "service_retired"}] * 2


@pytest.mark.asyncio
@pytest.mark.parametrize("make", [httpx.AsyncClient, httpx.Client])
async def test_a_426_answer_reaches_the_listeners_with_its_whole_body(service, make):
    detail = {"code": "update_required", "message": "Perbarui aplikasi", "min_version": "0.2.0"}
    big = {"detail": detail, "padding": "x" * 200_000}
    service.route("GET", "/api/mutasi", 426, json=big, chunk_size=4096)
    a = attest()
    seen = []
    a.on_blocked(seen.append)
    client = a.install(make())
    if isinstance(client, httpx.AsyncClient):
        async with client:
            r = await client.get(service.url + "/api/mutasi")
    else:
        with client:
            r = client.get(service.url + "/api/mutasi")
    assert r.status_code == 426 and r.json() == big
    assert seen == [detail] and a.blocked == detail


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "body",
    [b"", b"<html>Bad gateway</html>", b"[" * 300_000 + b"]" * 300_000, b"\xff\xfe\x00{"],
    ids=["empty", "html", "too-deep", "bad-encoding"],
)
async def test_an_unreadable_426_body_is_the_default_block_not_an_error(service, body):
    service.route("GET", "/api/mutasi", 426, body=body)
    a = attest()
    seen = []
    a.on_blocked(seen.append)
    async with a.install(httpx.AsyncClient()) as client:
        r = await client.get(service.url + "/api/mutasi")
    assert r.status_code == 426
    assert seen == [{"code": "update_required", "message": ""}]


@pytest.mark.asyncio
async def test_other_answers_are_not_read_by_the_hook(service):
    service.route("GET", "/api/mutasi", 200, body=b"y" * 100_000, chunk_size=1000)
    a = attest()
    async with a.install(httpx.AsyncClient()) as client:
        async with client.stream("GET", service.url + "/api/mutasi") as r:
            assert not r.is_stream_consumed
            assert len(await r.aread()) == 100_000
    assert a.blocked is None


@pytest.mark.asyncio
async def test_a_clock_difference_resyncs_the_later_time_stamps(service):
    skew = 5_000
    service_clock = lambda: int(time.time()) + skew  # noqa: E731

    def clock_gate(req):
        ts = int(req.header("X-App-Ts"))
        problems = signature_problems(req, KEY)
        if problems:
            return Response(400, "; ".join(problems).encode())
        if abs(ts - service_clock()) > 120:
            return Response(426, json.dumps({"detail": {"code": "client_invalid",
                                                        "server_time": service_clock()}}).encode())
        return Response(200, b"ok")

    service.route("GET", "/api/mutasi", handler=clock_gate)
    a = attest()
    seen = []
    a.on_blocked(seen.append)
    async with a.install(httpx.AsyncClient()) as client:
        first = await client.get(service.url + "/api/mutasi")
        second = await client.get(service.url + "/api/mutasi")
    assert (first.status_code, second.status_code) == (426, 200), second.text
    assert abs(a.offset - skew) <= 1
    assert seen == [] and a.blocked is None


@pytest.mark.asyncio
async def test_a_failing_sign_stops_the_request(service):
    service.route("GET", "/api/mutasi", 200)
    bad = tembrel.Attest("toko-kasir", "0.1.4", "windows", 12345)
    async with bad.install(httpx.AsyncClient()) as client:
        with pytest.raises(TypeError):
            await client.get(service.url + "/api/mutasi")
    assert service.requests == []


@pytest.mark.asyncio
async def test_a_listener_error_does_not_reach_the_request(service):
    service.route("GET", "/api/mutasi", 426, json={"code": "service_retired", "message": "Selesai"})
    a = attest()
    calls = []

    def broken(info):
        raise ValueError("listener rusak")

    a.on_blocked(broken)
    a.on_blocked(calls.append)
    async with a.install(httpx.AsyncClient()) as client:
        r = await client.get(service.url + "/api/mutasi")
    assert r.status_code == 426 and calls == [{"code": "service_retired", "message": "Selesai"}]
