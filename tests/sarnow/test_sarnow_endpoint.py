"""The configuration holder: construction, the cache file and `apply`."""

from __future__ import annotations

import gc
import json
import os
import stat
import weakref

import pytest
import sarnow
from harness.pipes import fifo, finishes
from sarnow_signing import DEFAULT, DROP, SLUG, Signer, doc

INVALID = "Konfigurasi pusat tidak sah."


def cache_bytes(env) -> bytes:
    return json.dumps({"payload": env["payload"], "signature": env["signature"]}).encode("ascii")


def leftovers(folder) -> list[str]:
    return [n for n in os.listdir(folder) if n != "endpoint.json"]


def test_construction_stores_values_and_reads_nothing_from_the_network(signer, tmp_path):
    ep = sarnow.Endpoint("tim a/b", signer.public_b64, "https://d.test///", tmp_path, "https://central.test//")
    assert (ep.app_slug, ep.default_api_base, ep.central) == ("tim a/b", "https://d.test", "https://central.test")
    assert ep.timeout == 5 and ep.last_error is None and ep._config is None
    assert os.fspath(ep.path) == os.path.join(tmp_path, "endpoint.json")
    assert (ep.api_base, ep.retired, ep.message) == ("https://d.test", False, "")
    assert ep.url("web", "https://web.default.test/") == "https://web.default.test"
    assert sarnow.Endpoint(SLUG, Signer().public_b64, DEFAULT, tmp_path).central == sarnow.DEFAULT_CENTRAL


@pytest.mark.filterwarnings("ignore:nanobind")
def test_an_endpoint_that_was_never_constructed_raises_instead_of_answering():
    ep = sarnow.Endpoint.__new__(sarnow.Endpoint)
    for answer in (lambda: ep.api_base, lambda: ep.retired, lambda: ep.message,
                   lambda: ep.url("web", "https://d.test"), lambda: ep.apply({})):
        with pytest.raises((TypeError, RuntimeError, AttributeError)):
            answer()


@pytest.mark.parametrize(
    "key",
    ["", "AAAA", " " + "A" * 43 + "=", "A" * 42 + "==",  # 31 bytes
     "A" * 44 + "AAAA", "A" * 43 + "-"],
)
def test_a_bad_public_key_raises(tmp_path, key):
    with pytest.raises(ValueError):
        sarnow.Endpoint(SLUG, key, DEFAULT, tmp_path)
    assert not (tmp_path / "endpoint.json").exists()


def test_valid_cache_answers_at_once(make_endpoint, signer, tmp_path):
    env = signer.envelope(doc(issued_at=4, urls={"web": "https://web.test//"}, message=" Halo "))
    (tmp_path / "endpoint.json").write_text(json.dumps({"signature": env["signature"], "extra": 1,
                                                        "payload": env["payload"]}, indent=2))
    ep = make_endpoint()
    assert ep._config == json.loads(env["payload"])
    assert ep.api_base == "https://api.example.test"
    assert ep.url("web", "https://x.test") == "https://web.test"
    assert ep.url("other", "https://x.test/") == "https://x.test"
    assert (ep.retired, ep.message, ep.last_error) == (False, " Halo ", None)


@pytest.mark.parametrize(
    "content",
    [
        "",
        "[]",
        "{not json",
        b"\xff\xfe{}",
        "FOREIGN",
        "DAMAGED",
        "UNSPLITTABLE",
        "NO_SIGNATURE",
    ],
)
def test_unusable_cache_leaves_no_configuration(make_endpoint, signer, tmp_path, content):
    if content == "FOREIGN":
        content = json.dumps(signer.envelope(doc(app="lain")))
    elif content == "DAMAGED":
        env = signer.envelope(doc())
        content = json.dumps({"payload": env["payload"].replace("1", "2"), "signature": env["signature"]})
    elif content == "UNSPLITTABLE":
        content = json.dumps(signer.envelope(doc(api_base="https://[::1/")))
    elif content == "NO_SIGNATURE":
        content = json.dumps({"payload": signer.envelope(doc())["payload"]})
    path = tmp_path / "endpoint.json"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    before = path.read_bytes()
    ep = make_endpoint()
    assert ep._config is None and ep.api_base == DEFAULT and not ep.retired
    assert path.read_bytes() == before


@pytest.mark.parametrize("make", [fifo, os.mkdir], ids=["pipe", "folder"])
def test_a_cache_that_is_no_file_leaves_no_configuration(make_endpoint, tmp_path, make):
    path = tmp_path / "endpoint.json"
    make(path)
    ep = finishes(make_endpoint, path)
    assert ep._config is None and ep.api_base == DEFAULT and not ep.retired


def test_cache_is_written_byte_exact_and_survives_a_restart(make_endpoint, signer, tmp_path):
    env = signer.envelope(payload=json.dumps(doc(api_base=DEFAULT, message="Tutup sementara — maaf 🙏"),
                                                    ensure_ascii=False))
    ep = make_endpoint()
    assert ep.apply(env) is False  # same API base as before, no urls
    raw = (tmp_path / "endpoint.json").read_bytes()
    assert raw == cache_bytes(env) and raw.isascii() and not raw.endswith(b"\n")
    assert b"\\ud83d\\ude4f" in raw  # above U+FFFF: a surrogate pair of escapes
    if os.name == "posix":
        assert stat.S_IMODE(os.stat(tmp_path / "endpoint.json").st_mode) == 0o600  # owner only
    inode = os.stat(tmp_path / "endpoint.json").st_ino

    again = make_endpoint()
    assert again._config == ep._config and again.message == "Tutup sementara — maaf 🙏"
    assert again.apply(env) is False  # the same envelope is no news
    assert os.stat(tmp_path / "endpoint.json").st_ino == inode  # not rewritten
    assert again.last_error is None


def test_apply_change_test(make_endpoint, signer, tmp_path):
    ep = make_endpoint()
    base = {"api_base": DEFAULT + "/"}
    steps = [
        # (document changes, result, api_base, retired)
        (dict(issued_at=1, **base), False, DEFAULT, False),  # first ever, equal to the default
        (dict(issued_at=2, urls={}, **base), True, DEFAULT, False),  # None differs from {}
        (dict(issued_at=3, urls={}, message="baru", **base), False, DEFAULT, False),  # message only
        (dict(issued_at=4, urls={"a": "https://a.test", "b": "https://b.test"}, **base), True, DEFAULT, False),
        (dict(issued_at=5, urls={"b": "https://b.test", "a": "https://a.test"}, **base), False, DEFAULT, False),
        (dict(issued_at=6, urls={"b": "https://b.test", "a": "https://a.test/"}, **base), True, DEFAULT, False),
        (dict(issued_at=7, urls={"b": "https://b.test", "a": "https://a.test/"}), True,
         "https://api.example.test", False),
        (dict(issued_at=8, status="retired", api_base=DROP, urls={"a": "https://a.test/"}), True, DEFAULT, True),
        (dict(issued_at=9, urls={"a": "https://a.test/"}), True, "https://api.example.test", False),
    ]
    for changes, result, api_base, retired in steps:
        env = signer.envelope(doc(**changes))
        assert ep.apply(env) is result, changes
        assert (ep.api_base, ep.retired, ep.last_error) == (api_base, retired, None), changes
        assert ep._config == json.loads(env["payload"])
        assert (tmp_path / "endpoint.json").read_bytes() == cache_bytes(env)


def test_message_takes_effect_at_once(make_endpoint, signer):
    ep = make_endpoint()
    ep.apply(signer.envelope(doc(issued_at=1)))
    assert ep.apply(signer.envelope(doc(issued_at=2, message="Pemeliharaan jam 22.00"))) is False
    assert ep.message == "Pemeliharaan jam 22.00"


def test_older_or_equal_issued_at_is_ignored_silently(make_endpoint, signer, tmp_path):
    ep = make_endpoint()
    ep.apply(signer.envelope(doc(issued_at=10)))
    written = (tmp_path / "endpoint.json").read_bytes()
    for issued in (10, 9, -1):
        assert ep.apply(signer.envelope(doc(issued_at=issued, api_base="https://other.test"))) is False
    assert ep.last_error is None and ep.api_base == "https://api.example.test"
    assert (tmp_path / "endpoint.json").read_bytes() == written


@pytest.mark.parametrize(
    "body",
    [[1, 2], "text", None, 5, {}, {"payload": "x"}, "WRONG_SIGNATURE", "OTHER_APP"],
)
def test_bodies_that_are_no_signed_configuration_set_last_error(make_endpoint, signer, body):
    ep = make_endpoint()
    ep.apply(signer.envelope(doc(issued_at=1, urls={})))
    record = ep._config
    if body == "WRONG_SIGNATURE":
        body = dict(signer.envelope(doc(issued_at=2)), signature=Signer().sign("x"))
    elif body == "OTHER_APP":
        body = signer.envelope(doc(issued_at=2, app="lain"))
    assert ep.apply(body) is False
    assert ep.last_error == INVALID
    assert ep._config is record


@pytest.mark.parametrize(
    "message, retired, shown",
    [
        ("   ", True, sarnow.RETIRED_MESSAGE),
        ("   ", False, ""),
        (7, True, sarnow.RETIRED_MESSAGE),
        (7, False, ""),
        (DROP, True, sarnow.RETIRED_MESSAGE),
        (" Dialihkan \n", False, " Dialihkan \n"),
        ("Dihentikan per 1 Mei", True, "Dihentikan per 1 Mei"),
    ],
)
def test_message(make_endpoint, signer, message, retired, shown):
    ep = make_endpoint()
    status = "retired" if retired else "active"
    ep.apply(signer.envelope(doc(status=status, message=message)))
    assert ep.retired is retired and ep.message == shown


def test_url_answers_defaults_unless_active(make_endpoint, signer):
    ep = make_endpoint()
    urls = {"web": "https://web.test///"}
    ep.apply(signer.envelope(doc(issued_at=1, urls=urls)))
    assert ep.url("web", "https://fallback.test") == "https://web.test"
    ep.apply(signer.envelope(doc(issued_at=2, status="retired", urls=urls)))
    assert ep.url("web", "https://fallback.test//") == "https://fallback.test"
    with pytest.raises(TypeError):
        ep.url("web", None)


def test_missing_data_folders_are_created(make_endpoint, signer, tmp_path):
    folder = tmp_path / "a" / "b"
    ep = make_endpoint(data_dir=folder)
    ep.apply(signer.envelope(doc()))
    assert (folder / "endpoint.json").exists() and leftovers(folder) == []


@pytest.fixture
def unwritable(tmp_path):
    """A data folder whose endpoint.json cannot be replaced (it is a folder)."""
    (tmp_path / "endpoint.json").mkdir()
    (tmp_path / "endpoint.json" / "keep").write_text("x")
    return tmp_path


def test_failed_cache_write_keeps_the_active_configuration(make_endpoint, signer, unwritable):
    ep = make_endpoint(data_dir=unwritable)
    with pytest.raises(OSError):
        ep.apply(signer.envelope(doc(api_base="https://new.test")))
    assert ep._config is None and ep.api_base == DEFAULT
    assert leftovers(unwritable) == []


def test_retirement_is_in_force_even_when_the_cache_cannot_be_written(make_endpoint, signer, unwritable):
    ep = make_endpoint(data_dir=unwritable)
    assert ep.apply(signer.envelope(doc(status="retired", message="Tutup"))) is True
    assert ep.retired and ep.message == "Tutup"
    assert ep.last_error and "endpoint.json" in ep.last_error
    assert leftovers(unwritable) == []


class Holder:
    """Something that keeps the endpoint, as a page or a watcher does."""


@pytest.mark.parametrize("attribute", ["timeout", "last_error", "_config"])
def test_a_cycle_through_an_endpoint_is_collected(make_endpoint, signer, attribute):
    ep = make_endpoint()
    ep.apply(signer.envelope(doc()))
    holder = Holder()
    holder.endpoint = ep
    if attribute == "_config":
        ep._config["holder"] = holder  # the record in force, as the caller got it
    else:
        setattr(ep, attribute, holder)
    gone = weakref.ref(holder)
    del ep, holder
    gc.collect()
    assert gone() is None
