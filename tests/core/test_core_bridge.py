"""The coroutine bridge: C++ coroutines that behave as Python coroutines."""

from __future__ import annotations

import asyncio
import collections.abc
import gc
import inspect
import random
import sys
import threading

import pytest

import _coreprobe as probe

class Recorder:
    """An awaitable that notes when it is first driven and then yields once."""

    def __init__(self, value=None):
        self.started = False
        self.value = value

    def __await__(self):
        self.started = True
        yield None
        return self.value


def finished_future(value):
    fut = asyncio.get_running_loop().create_future()
    fut.set_result(value)
    return fut


# --- the coroutine object ----------------------------------------------------


@pytest.mark.asyncio
async def test_is_a_coroutine_and_starts_lazily():
    rec = Recorder(7)
    coro = probe.echo_await(rec)
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert not rec.started  # calling did not run the body
    assert await coro == 7
    assert rec.started


@pytest.mark.asyncio
@pytest.mark.parametrize("runner", ["await", "create_task", "threadsafe"])
async def test_asyncio_accepts_it(runner):
    coro = probe.echo_await(asyncio.sleep(0, "done"))
    if runner == "await":
        result = await coro
    elif runner == "create_task":
        result = await asyncio.create_task(coro)
    else:
        loop = asyncio.get_running_loop()
        fut = await asyncio.to_thread(asyncio.run_coroutine_threadsafe, coro, loop)
        result = await asyncio.wrap_future(fut)
    assert result == "done"


def test_asyncio_run_accepts_it():
    assert asyncio.run(probe.echo_await(asyncio.sleep(0, 3))) == 3


def test_send_throw_close_follow_native_coroutines():
    coro = probe.echo_await(Recorder("v"))
    with pytest.raises(TypeError, match="non-None value to a just-started"):
        coro.send(1)
    assert coro.send(None) is None  # the Recorder's yield travels outward
    assert coro.cr_suspended
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == "v"
    for reuse in (lambda: coro.send(None), lambda: coro.throw(ValueError("x"))):
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            reuse()
    coro.close()  # closing a finished coroutine is a no-op


@pytest.mark.parametrize("value", [(1, 2), ValueError("as value"), None, [1]])
def test_return_value_reaches_stop_iteration_intact(value):
    coro = probe.return_value(value)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value is value


def test_throw_into_unstarted_coroutine_raises_and_closes_it():
    coro = probe.echo_await(Recorder())
    with pytest.raises(KeyError):
        coro.throw(KeyError("k"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_throw_reaches_the_body_and_can_be_handled_there():
    coro = probe.catch_exception(Recorder())
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.throw(ValueError("bad"))
    kind, exc = stop.value.value
    assert kind == "handled" and isinstance(exc, ValueError)


def test_close_unstarted_and_suspended_coroutines():
    unstarted = probe.echo_await(Recorder())
    unstarted.close()
    with pytest.raises(RuntimeError, match="cannot reuse"):
        unstarted.send(None)

    suspended = probe.echo_await(Recorder())
    suspended.send(None)
    before = probe.live_frames()
    suspended.close()
    assert probe.live_frames() == before - 1


def test_a_body_that_swallows_generator_exit_and_awaits_again_is_refused():
    coro = probe.stubborn(Recorder(), Recorder())
    coro.send(None)
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        coro.close()


def test_a_running_coroutine_refuses_reentry():
    holder = {}

    class Reenter:
        def __await__(self):
            holder["error"] = None
            try:
                holder["coro"].send(None)
            except ValueError as e:
                holder["error"] = e
            return "back"
            yield  # pragma: no cover - makes this a generator

    coro = probe.echo_await(Reenter())
    holder["coro"] = coro
    with pytest.raises(StopIteration):
        coro.send(None)
    assert "already executing" in str(holder["error"])


async def _native_echo(aw):
    return await aw


@pytest.mark.parametrize("make", [_native_echo, probe.echo_await], ids=["native", "bridged"])
def test_iteration_await_and_weak_references_behave_as_native(make):
    import weakref

    coro = make(Recorder("v"))
    with pytest.raises(TypeError):
        next(coro)
    with pytest.raises(TypeError):
        iter(coro)
    ref = weakref.ref(coro)
    assert ref() is coro
    # __await__ gives a separate iterator that drives the coroutine.
    it = coro.__await__()
    assert it is not coro
    assert iter(it) is it
    assert next(it) is None  # the Recorder's yield
    assert coro.cr_suspended
    with pytest.raises(StopIteration) as stop:
        it.send(None)
    assert stop.value.value == "v"
    # Neither type can be made from Python (a bare bridged one had no body to run).
    for kind in (type(coro), type(it)):
        with pytest.raises(TypeError):
            kind()
    del coro, it
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("make", [_native_echo, probe.echo_await], ids=["native", "bridged"])
def test_await_iterator_delegates_throw_and_close(make):
    caught = make(Recorder())
    it = caught.__await__()
    next(it)
    with pytest.raises(KeyError):
        it.throw(KeyError("k"))
    assert not caught.cr_suspended

    closed = make(Recorder())
    it = closed.__await__()
    next(it)
    it.close()
    with pytest.raises(RuntimeError, match="cannot reuse"):
        closed.send(None)


@pytest.mark.parametrize(
    "drive, warns",
    [
        (lambda c: None, True),  # dropped as it came
        (lambda c: c.close(), False),
        (lambda c: pytest.raises(KeyError, c.throw, KeyError("k")), False),
        (lambda c: (c.send(None), pytest.raises(StopIteration, c.send, None)), False),
        (lambda c: c.send(None), False),  # suspended, then closed when dropped
    ],
    ids=["dropped", "closed", "thrown-into", "finished", "suspended"],
)
@pytest.mark.parametrize(
    "make, qualname",
    [
        (lambda aw: _native_echo(aw), "_native_echo"),
        (lambda aw: probe.echo_await(aw), "echo_await"),
        (lambda aw: probe.Counter().bump(aw), "Counter.bump"),
    ],
    ids=["native", "bridged", "bridged-method"],
)
def test_a_coroutine_dropped_unstarted_warns_as_native(make, qualname, drive, warns):
    import warnings

    gc.collect()  # earlier garbage must not warn in here
    coro = make(Recorder(1))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        drive(coro)
        del coro
        gc.collect()
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert messages == ([f"coroutine '{qualname}' was never awaited"] if warns else [])


# --- awaiting Python awaitables ----------------------------------------------


@pytest.mark.asyncio
async def test_awaits_every_kind_of_awaitable():
    async def native():
        await asyncio.sleep(0)
        return "native"

    task = asyncio.create_task(native())
    items = [
        native(),
        finished_future("future"),
        task,
        Recorder("custom"),
        probe.echo_await(asyncio.sleep(0, "bridged")),
        asyncio.sleep(0, "sleep"),
    ]
    assert await probe.await_each(items) == ["native", "future", "native", "custom", "bridged", "sleep"]


@pytest.mark.asyncio
async def test_python_errors_arrive_in_cpp_by_kind():
    async def fails(exc):
        await asyncio.sleep(0)
        raise exc

    kind, exc = await probe.catch_exception(fails(OSError(2, "gone")))
    assert kind == "handled" and isinstance(exc, FileNotFoundError)
    # Only Exception kinds are handled there; a BaseException passes through.
    with pytest.raises(KeyboardInterrupt):
        await probe.catch_exception(fails(KeyboardInterrupt()))
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        await probe.echo_await(42)


@pytest.mark.parametrize(
    "kind, exc_type, text",
    [
        ("invalid_argument", ValueError, "bad value"),
        ("out_of_range", IndexError, "too far"),
        ("runtime", RuntimeError, "plain failure"),
        ("bad_alloc", MemoryError, ""),
        ("system_error", FileNotFoundError, "No such file"),
        ("filesystem", PermissionError, "/nowhere/x"),
        ("value_error", ValueError, "from python kind"),
        ("unknown", SystemError, "unknown C++ exception"),
    ],
)
@pytest.mark.asyncio
async def test_cpp_exceptions_become_python_exceptions(kind, exc_type, text):
    with pytest.raises(exc_type) as info:
        await probe.raise_cpp(kind)
    assert type(info.value) is exc_type
    assert text in str(info.value)


@pytest.mark.asyncio
@pytest.mark.parametrize("cause", [KeyError("origin"), None])
async def test_raise_from_sets_the_cause(cause):
    with pytest.raises(RuntimeError, match="wrapped") as info:
        await probe.raise_with_cause("wrapped", cause)
    assert info.value.__cause__ is cause
    if cause is None:
        assert info.value.__suppress_context__


# --- cancellation --------------------------------------------------------------


@pytest.mark.asyncio
async def test_cancellation_arrives_at_the_suspension_point_and_propagates():
    task = asyncio.create_task(probe.catch_exception(asyncio.sleep(30)))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()


@pytest.mark.asyncio
async def test_cancellation_can_be_handled_deliberately():
    task = asyncio.create_task(probe.absorb_cancel(asyncio.sleep(30)))
    await asyncio.sleep(0.01)
    task.cancel()
    assert await task == "absorbed"


@pytest.mark.asyncio
async def test_lock_guard_releases_on_every_exit():
    lock = asyncio.Lock()
    assert await probe.locked(lock, asyncio.sleep(0)) is True
    assert not lock.locked()

    task = asyncio.create_task(probe.locked(lock, asyncio.sleep(30)))
    await asyncio.sleep(0.01)
    assert lock.locked()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not lock.locked()

    async def boom():
        raise ValueError("inside")

    with pytest.raises(ValueError):
        await probe.locked(lock, boom())
    assert not lock.locked()


# --- worker threads and sleeping -------------------------------------------


@pytest.mark.asyncio
async def test_blocking_work_runs_on_a_worker_without_blocking_the_loop():
    ticks = 0

    async def ticker():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.005)
            ticks += 1

    t = asyncio.create_task(ticker())
    tid = await probe.blocking_sleep(0.2)
    t.cancel()
    assert tid != threading.get_ident()
    assert ticks >= 5  # the loop kept running while the worker slept
    with pytest.raises(ValueError, match="worker refused"):
        await probe.thread_failure()
    assert await probe.sleep_for(0.001) == "slept"


# --- coroutine functions ---------------------------------------------------


def test_coroutine_functions_are_recognised():
    counter = probe.Counter()
    handler = probe.async_handler([])
    for fn in (probe.echo_await, probe.Counter.bump, counter.bump, handler, probe.async_handler_no_event([])):
        assert inspect.iscoroutinefunction(fn), fn
    assert not inspect.iscoroutinefunction(probe.plain_handler([]))
    assert str(inspect.signature(probe.echo_await)) == "(aw)"
    assert str(inspect.signature(counter.bump)) == "(aw)"  # self is bound
    assert str(inspect.signature(handler)) == "(e=None)"
    assert str(inspect.signature(probe.async_handler_no_event([]))) == "()"
    assert str(inspect.signature(probe.plain_handler([]))) == "(e=None)"


@pytest.mark.parametrize("target, signature", [
    (probe.shape_positional_only, "(arg0, arg1, /)"),
    (probe.shape_defaults, "(a, b=1, *, c, d=2)"),
    (probe.shape_variadic, "(a, *rest, **options)"),
    (probe.shape_default_text, "(size='DEFAULT_SIZE')"),  # nanobind keeps the text, not the value
])
def test_the_signature_of_every_form_of_nanobind_function_is_read(target, signature):
    # A nanobind that renders these differently fails the module's import
    # (the reader refuses any text it does not know), or fails here.
    assert str(inspect.signature(probe.coroutine_function(target))) == signature


@pytest.mark.parametrize("wrapped, signature, annotations", [
    (probe.coroutine_function(probe.shape_positional_only), "(arg0, arg1, /)",
     {"arg0": "int", "arg1": "int"}),
    (probe.coroutine_function(probe.shape_defaults), "(a, b=1, *, c, d=2)",
     {"a": "object | None", "b": "int", "c": "int", "d": "int"}),
    (probe.coroutine_function(probe.shape_variadic), "(a, *rest, **options)", {"a": "int"}),
    (probe.echo_await, "(aw)", {"aw": "object"}),
    # Types given with the binding take the place of nanobind's.
    (probe.typed_echo, "(aw)", {"aw": "collections.abc.Awaitable[int]", "return": "int"}),
])
def test_the_types_of_a_function_are_its_annotations_and_not_part_of_its_signature(
        wrapped, signature, annotations):
    assert wrapped.__annotations__ == annotations
    assert str(inspect.signature(wrapped)) == signature


def test_an_overloaded_function_has_no_single_signature_to_read():
    wrapped = probe.coroutine_function(probe.shape_overloaded)
    assert "__signature__" not in wrapped.__dict__
    assert inspect.iscoroutinefunction(wrapped)


@pytest.mark.parametrize("call, message", [
    (lambda: probe.coroutine_function(probe.shape_positional_only)(1, arg1=2),
     "shape_positional_only() got an unexpected keyword argument 'arg1'"),
    (lambda: probe.coroutine_function(probe.shape_defaults)(None, 1, 2),
     "shape_defaults() takes 2 positional arguments but 3 were given"),
    (lambda: probe.coroutine_function(probe.shape_defaults)(None),
     "shape_defaults() missing required keyword-only argument 'c'"),
])
def test_calls_are_checked_against_the_read_parameters(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.asyncio
async def test_coroutines_carry_the_name_of_their_function():
    coro = probe.Counter().bump(Recorder())
    assert (coro.__qualname__, coro.__name__) == ("Counter.bump", "bump")
    coro.close()
    task = asyncio.create_task(probe.echo_await(Recorder()))
    assert "coro=<echo_await()" in repr(task)
    await task


@pytest.mark.asyncio
async def test_methods_run_with_their_instance():
    counter = probe.Counter()
    assert await counter.bump(asyncio.sleep(0)) == 1
    assert await probe.Counter.bump(counter, asyncio.sleep(0)) == 2
    assert counter.count == 2


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.echo_await(), "echo_await() missing required argument 'aw'"),
        (lambda: probe.echo_await(1, 2), "echo_await() takes 1 positional argument but 2 were given"),
        (lambda: probe.echo_await(wrong=1), "echo_await() got an unexpected keyword argument 'wrong'"),
        (lambda: probe.echo_await(1, aw=2), "echo_await() got multiple values for argument 'aw'"),
        (lambda: probe.Counter().bump(), "Counter.bump() missing required argument 'aw'"),
        (lambda: probe.raise_with_cause("m"), "raise_with_cause() missing required argument 'cause'"),
    ],
)
def test_calls_that_cannot_bind_are_refused_at_the_call(call, message):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no coroutine was made, so none goes unawaited
        with pytest.raises(TypeError) as info:
            call()
    assert str(info.value) == message


@pytest.mark.asyncio
async def test_keyword_arguments_reach_the_body_and_conversion_errors_arrive_at_the_await():
    assert await probe.echo_await(aw=asyncio.sleep(0, "kw")) == "kw"
    coro = probe.await_many(asyncio.sleep, "not a count")  # binds; converting fails later
    with pytest.raises(TypeError):
        await coro


@pytest.mark.asyncio
async def test_a_coroutine_function_over_a_python_target_delegates_to_it():
    async def target(aw, factor=2):
        return await aw * factor

    fn = probe.coroutine_function(target)
    assert inspect.iscoroutinefunction(fn)
    assert await fn(asyncio.sleep(0, 21)) == 42
    assert await fn(asyncio.sleep(0, 5), factor=3) == 15

    coro = fn(Recorder(1))
    assert coro.__qualname__.endswith("target")
    assert coro.send(None) is None
    assert inspect.iscoroutine(coro.cr_await)  # the native coroutine it runs
    with pytest.raises(KeyError):
        coro.throw(KeyError("k"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    closed = fn(Recorder(1))
    closed.send(None)
    closed.close()
    assert closed.cr_await is None

    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        await probe.coroutine_function(lambda: 42)()


# --- under the UI framework --------------------------------------------------


@pytest.mark.asyncio
async def test_flet_runs_bridged_coroutine_functions_as_tasks(page_harness):
    fut = page_harness.page.run_task(probe.echo_await, asyncio.sleep(0, "from task"))
    assert await page_harness.run_task_result(fut) == "from task"


@pytest.mark.asyncio
@pytest.mark.parametrize("make, expected", [
    (probe.async_handler, "event"),
    (probe.async_handler_no_event, "called"),
    (probe.plain_handler, "event"),
])
async def test_flet_dispatches_bridged_handlers(page_harness, make, expected):
    import flet as ft

    record = []
    button = ft.Button("press", on_click=make(record))
    page_harness.page.add(button)
    await page_harness.click(page_harness.button("press"))
    assert page_harness.crashes == []
    assert len(record) == 1
    if expected == "event":
        assert record[0].name == "click" and record[0].control is button
    else:
        assert record[0] == "called"


# --- lifetime ----------------------------------------------------------------


def test_dropped_coroutines_free_their_frames():
    import weakref

    arg = Recorder()
    ref = weakref.ref(arg)
    unstarted = probe.echo_await(arg)
    del arg
    assert ref() is not None  # the coroutine holds its argument
    with pytest.warns(RuntimeWarning, match="never awaited"):
        del unstarted
    assert ref() is None

    base = probe.live_frames()

    halfway = probe.echo_await(Recorder())
    halfway.send(None)
    del halfway
    gc.collect()
    assert probe.live_frames() == base


def _blocks():
    gc.collect()
    return sys.getallocatedblocks()


@pytest.mark.asyncio
async def test_long_await_loops_leave_memory_flat():
    loop = asyncio.get_running_loop()

    def done():
        fut = loop.create_future()
        fut.set_result(None)
        return fut

    await probe.await_many(done, 1000)  # warm caches
    before = _blocks()
    assert await probe.await_many(done, 100_000) == 100_000
    assert await probe.await_many(lambda: asyncio.sleep(0), 20_000) == 20_000
    for _ in range(20_000):
        await probe.echo_await(done())
    assert probe.live_frames() == 0
    assert _blocks() - before < 1000


@pytest.mark.asyncio
async def test_many_cancellations_at_random_points_leave_memory_flat():
    rng = random.Random(1234)
    loop = asyncio.get_running_loop()

    async def round_(n):
        tasks = []
        for _ in range(n):
            # Recorder yields to the loop once; the last step never finishes.
            steps = [Recorder() for _ in range(rng.randint(1, 4))] + [loop.create_future()]
            tasks.append(asyncio.create_task(probe.await_each(steps)))
        for _ in range(rng.randint(0, 3)):
            await asyncio.sleep(0)
        for t in tasks:
            t.cancel()
        results = await asyncio.gather(*tasks, return_exceptions=True)
        assert all(isinstance(r, asyncio.CancelledError) for r in results)

    for _ in range(10):
        await round_(500)  # warm-up: caches and free lists settle
    before = _blocks()
    for _ in range(20):
        await round_(500)  # 10,000 cancellations
    assert probe.live_frames() == 0
    # One leaked object per cancellation would show as 10,000 blocks.
    assert _blocks() - before < 1000
