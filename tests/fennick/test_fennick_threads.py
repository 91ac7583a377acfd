"""The process-wide lock: shared by every store, held for whole operations,
re-entrant, and never stuck behind the interpreter lock."""

from __future__ import annotations

import threading

import fennick


def run_threads(count, target):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads) and errors == []


def test_no_update_is_lost_across_threads_and_stores(make_store, plain):
    stores = [make_store(), make_store(), make_store()]
    stores[0].get("x")  # one key for all

    def writer(i):
        store = stores[i % len(stores)]
        for j in range(15):
            store.set(f"t{i}-{j}", j)
            if j % 5 == 4:
                store.delete(f"t{i}-{j - 1}")
            store.get(f"t{i}-0")

    run_threads(6, writer)
    names = set(plain.mapping())
    expected = {f"t{i}-{j}" for i in range(6) for j in range(15) if j % 5 != 3}
    assert names == expected


def test_the_lock_makes_a_read_and_write_one_step(make_store):
    stores = [make_store(), make_store()]
    stores[0].set("n", 0)

    def bump(i):
        for _ in range(10):
            with fennick._LOCK:  # the same lock the operations take, re-entered
                store = stores[i % 2]
                store.set("n", store.get("n") + 1)

    run_threads(4, bump)
    assert stores[1].get("n") == 40


def test_an_operation_waits_for_the_lock_without_holding_up_python(make_store):
    store = make_store()
    store.set("a", 1)
    result = []
    with fennick._LOCK:
        worker = threading.Thread(target=lambda: result.append(store.get("a")))
        worker.start()
        worker.join(0.3)
        # The worker waits for the lock; this thread keeps running Python.
        assert worker.is_alive() and result == [] and sum(range(10000)) == 49995000
    worker.join(30)
    assert result == [1]


def test_a_reader_may_use_a_store_again(make_store, tmp_path):
    other = make_store()
    other.set("inner", "v")
    legacy = tmp_path / "old.json"
    legacy.write_text("{}")
    store = make_store(legacy_paths=[legacy], legacy_reader=lambda path: {"seen": other.get("inner")})
    assert store.get("seen") == "v"
