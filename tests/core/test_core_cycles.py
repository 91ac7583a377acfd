"""Reference cycles through the runtime's objects are found by the collector.

Each case builds a cycle that runs through a bridged coroutine or a bound
handler, drops every outside reference and checks that gc.collect() frees it,
as it does for ``async def`` coroutines and Python closures.
"""

from __future__ import annotations

import gc
import warnings
import weakref

import pytest

import _coreprobe as probe


class Sentinel:
    """Weakly referenced from the test: alive exactly while the cycle is."""


def collected(ref: weakref.ref) -> bool:
    gc.collect()
    return ref() is None


def _kettrin_login(owner):
    import kettrin

    session = kettrin.Kettrin("https://api.test", object(), client=object())
    session.owner = owner
    session.pending = session.login("a", "b")
    return session


def _probe_method(owner):
    counter = probe.Counter()
    counter.owner = owner
    counter.pending = counter.bump(Sentinel())
    return counter


@pytest.mark.parametrize("make, qualname", [(_kettrin_login, "Kettrin.login"), (_probe_method, "Counter.bump")])
def test_a_never_started_coroutine_kept_by_its_own_instance_is_collected(make, qualname):
    gc.collect()  # earlier garbage must not warn in here
    owner = Sentinel()
    ref = weakref.ref(owner)
    obj = make(owner)
    del owner, obj
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert collected(ref)
    # Collected as a native coroutine is: unawaited, so it says so.
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert messages == [f"coroutine '{qualname}' was never awaited"]


@pytest.mark.parametrize("make", [probe.async_handler, probe.async_handler_no_event, probe.plain_handler])
def test_a_bound_handler_whose_state_holds_it_is_collected(make):
    state = []
    handler = make(state)
    state.append(handler)  # the list -> the handler -> the list
    sentinel = Sentinel()
    state.append(sentinel)
    ref = weakref.ref(sentinel)
    del state, handler, sentinel
    assert collected(ref)


class Signer:
    """Keeps block listeners, as the request signer does."""

    def __init__(self):
        self.listeners = []

    def on_blocked(self, listener):
        self.listeners.append(listener)


class Page:
    """Just enough of a page for the block screen; keeps the tasks it is given."""

    def __init__(self):
        self.overlay = []
        self.handlers = []
        self.signer = Signer()

    def run_task(self, handler, *args):
        self.handlers.append(handler)  # never run: the handler is only kept

    def update(self):
        pass


class Endpoint:
    retired = False
    message = ""


def test_block_screen_listener_button_and_watcher_are_collected():
    import gorvald

    page = Page()
    ref = weakref.ref(page)
    # page -> signer -> listener -> page; page -> watcher handler -> page;
    # page -> overlay -> update button -> on_update -> page.
    gorvald.start(page, Endpoint(), page.signer, restart=lambda: None, on_update=lambda: page.update())
    (listener,) = page.signer.listeners
    (watcher,) = page.handlers
    listener({"code": "update_required"})
    assert len(page.overlay) == 1
    del page, listener, watcher
    assert collected(ref)


def test_a_coroutine_function_whose_target_holds_it_is_collected():
    state = {"sentinel": Sentinel()}
    ref = weakref.ref(state["sentinel"])

    async def target(aw):
        return state, await aw

    state["fn"] = probe.coroutine_function(target)  # state -> fn -> target -> state
    state["pending"] = state["fn"](state)  # and an unstarted call of it
    del state, target
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the pending call was never awaited
        assert collected(ref)
