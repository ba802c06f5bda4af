"""Helpers the data managers and services share: conversions, the table-operation
lock and the bounded background executor."""

import threading

import numpy as np
import pandas as pd
import pytest

from nimbrel.data.helpers import (
    DMThreadPoolExecutor,
    is_dataset,
    to_df,
    to_ndarray,
    transaction,
    y_to1d,
)


@pytest.mark.parametrize("obj, expected", [
    (np.zeros((2, 2)), True),
    (pd.DataFrame({"a": [1]}), True),
    (pd.Series([1, 2]), True),
    (None, False),
    ([np.zeros(2), np.zeros(2)], False),
    (iter([pd.DataFrame({"a": [1]})]), False),
])
def test_is_dataset_one_set_versus_many(obj, expected):
    assert is_dataset(obj) is expected


def test_conversions():
    assert to_df(None) is None and to_ndarray(None) is None
    s = pd.Series([1, 2], name="t")
    assert list(to_df(s).columns) == ["t"] and to_df(s).shape == (2, 1)
    assert to_ndarray(pd.DataFrame({"a": [1, 2]})).shape == (2, 1)
    assert y_to1d(np.array([[1], [2]])).tolist() == [1, 2]
    assert y_to1d(pd.DataFrame({"y": [3, 4]})).tolist() == [3, 4]
    assert y_to1d(np.ones((2, 2))).shape == (2, 2)


class _Locked:
    def __init__(self):
        self.tran_lock = threading.RLock()
        self.inside = 0
        self.overlap = False

    @transaction
    def op(self, x, *, fail=False):
        self.inside += 1
        if self.inside > 1:
            self.overlap = True
        threading.Event().wait(0.001)
        self.inside -= 1
        if fail:
            raise KeyError(x)
        return x * 2

    @transaction
    def outer(self):
        # The lock is re-entrant: a wrapped call may call another.
        return self.op(5)


def test_transaction_serialises_and_passes_through():
    obj = _Locked()
    threads = [threading.Thread(target=lambda: [obj.op(i) for i in range(20)]) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not obj.overlap
    assert obj.outer() == 10
    with pytest.raises(KeyError):
        obj.op(1, fail=True)
    # the lock is free again after the failure
    assert obj.tran_lock.acquire(blocking=False)
    obj.tran_lock.release()


def test_executor_bounds_waiting_units_and_keeps_order():
    gate = threading.Event()
    done = []
    ex = DMThreadPoolExecutor(max_workers=1, queue_maxsize=2)
    assert ex
    ex.submit(gate.wait)          # runs and blocks the one worker
    while ex._slots._value != 2:  # wait until it has started
        threading.Event().wait(0.001)
    ex.submit(done.append, 1)
    ex.submit(done.append, 2)
    blocked = threading.Thread(target=lambda: ex.submit(done.append, 3))
    blocked.start()
    blocked.join(0.05)
    assert blocked.is_alive()     # the third waiting unit has no room
    gate.set()
    blocked.join()
    ex.shutdown()
    assert done == [1, 2, 3]
    with pytest.raises(RuntimeError):
        ex.submit(done.append, 4)


@pytest.mark.parametrize("bad", [-1, 1.5, True, "2"])
def test_executor_refuses_bad_queue_size(bad):
    with pytest.raises(ValueError):
        DMThreadPoolExecutor(max_workers=1, queue_maxsize=bad)
