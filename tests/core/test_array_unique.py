"""Distinct values and rows."""

import numpy as np
import pandas as pd
import pytest

import nimbrel.core.array_ops as ao

X = np.array([3, 1, 3, 2])


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, [[3, 1, 2]]),
        ({"return_counts": True}, [[1, 2, 3], [1, 1, 2]]),
        ({"return_index": True, "return_inverse": True}, [[1, 2, 3], [1, 3, 0], [2, 0, 2, 1]]),
        ({"return_index": True, "return_inverse": True, "return_counts": True},
         [[1, 2, 3], [1, 3, 0], [2, 0, 2, 1], [1, 1, 2]]),
    ],
)
def test_unique(kwargs, expected):
    out = ao.unique(X, **kwargs)
    out = [out] if not kwargs else list(out)
    assert [o.tolist() for o in out] == expected


def test_unique_index_matches_numpy_on_random_data():
    x = np.random.default_rng(0).integers(0, 50, 1000)
    u, idx, inv, cnt = ao.unique(x, return_index=True, return_inverse=True, return_counts=True)
    nu, nidx, ninv, ncnt = np.unique(x, return_index=True, return_inverse=True, return_counts=True)
    for a, b in [(u, nu), (idx, nidx), (inv, ninv), (cnt, ncnt)]:
        np.testing.assert_array_equal(a, b)
    assert idx.dtype == np.int64


def test_unique_missing_values_are_one_value():
    u, cnt = ao.unique(np.array([1, np.nan, 1, np.nan]), return_counts=True)
    np.testing.assert_array_equal(u, [1.0, np.nan])
    assert cnt.tolist() == [2, 2]


def test_unique_old_pandas_takes_categorical_route(monkeypatch):
    monkeypatch.setattr(pd, "__version__", "1.1.1")
    u, inv, cnt = ao.unique(np.array([1, np.nan, 1]), return_inverse=True, return_counts=True)
    assert u.tolist() == [1.0] and inv.tolist() == [0, -1, 0] and cnt.tolist() == [2]


class TestUnique1dPd:
    def test_missing_values_not_a_value(self):
        u, inv, cnt = ao.unique_1d_pd(np.array([1, np.nan, 1]), return_inverse=True, return_counts=True)
        assert u.tolist() == [1.0] and inv.tolist() == [0, -1, 0] and cnt.tolist() == [2]

    def test_bool_goes_to_numpy(self):
        u, idx = ao.unique_1d_pd(np.array([True, False, True]), return_index=True)
        assert u.tolist() == [False, True] and idx.tolist() == [1, 0]

    def test_no_option_returns_array(self):
        out = ao.unique_1d_pd(np.array([3, 1, 3]))
        assert isinstance(out, np.ndarray) and out.tolist() == [1, 3]

    @pytest.mark.parametrize("version", ["2.3.3", "1.5.3"])
    def test_index_and_counts_on_both_pandas_routes(self, monkeypatch, version):
        monkeypatch.setattr(pd, "__version__", version)
        u, idx, cnt = ao.unique_1d_pd(np.array([5, 2, 5, 7, 2]), return_index=True, return_counts=True)
        assert u.tolist() == [2, 5, 7] and idx.tolist() == [1, 0, 3] and cnt.tolist() == [2, 2, 1]


class TestUnique2dHash:
    def test_rows_index_inverse_counts(self):
        a = np.array([[1, 2], [3, 4], [1, 2]])
        rows, idx, inv, cnt = ao.unique_2d_hash(a, return_inverse=True, return_index=True,
                                                return_counts=True)
        keys = [hash(r.tobytes()) for r in a]
        order = [0, 1] if keys[0] < keys[1] else [1, 0]
        assert rows.tolist() == [a[i].tolist() for i in order]
        assert idx.tolist() == order
        assert cnt.tolist() == [[2, 1][i] for i in order]
        np.testing.assert_array_equal(rows[inv], a)

    def test_no_option_is_one_tuple(self):
        out = ao.unique_2d_hash(np.array([[1, 2]]))
        assert isinstance(out, tuple) and len(out) == 1

    def test_bytes_decide_equality(self):
        a = np.array([[0.0, 1.0], [-0.0, 1.0], [np.nan, 1.0], [np.nan, 1.0]])
        rows, cnt = ao.unique_2d_hash(a, return_counts=True)
        assert len(rows) == 3 and sorted(cnt.tolist()) == [1, 1, 2]

    def test_empty_and_non_contiguous(self):
        rows, idx, inv, cnt = ao.unique_2d_hash(np.zeros((0, 3)), True, True, True)
        assert rows.shape == (0, 3) and idx.size == inv.size == cnt.size == 0
        a = np.asfortranarray(np.array([[1, 2], [3, 4], [1, 2]], dtype=np.float32))
        rows, cnt = ao.unique_2d_hash(a[:, ::-1], return_counts=True)
        assert sorted(map(tuple, rows.tolist())) == [(2.0, 1.0), (4.0, 3.0)]

    def test_matches_numpy_unique_rows(self):
        a = np.random.default_rng(1).integers(0, 3, (500, 3))
        rows, idx, inv, cnt = ao.unique_2d_hash(a, True, True, True)
        nrows, ncnt = np.unique(a, axis=0, return_counts=True)
        assert sorted(map(tuple, rows.tolist())) == sorted(map(tuple, nrows.tolist()))
        assert sorted(cnt.tolist()) == sorted(ncnt.tolist())
        np.testing.assert_array_equal(rows[inv], a)
        np.testing.assert_array_equal(a[idx], rows)

    def test_colliding_keys_do_not_merge_rows(self):
        # Same key for different rows: the rows are still told apart by their bytes.
        a = np.array([[1, 2], [3, 4], [1, 2], [5, 6]])
        keys = [9, 9, 9, 2]
        rows, idx, inv, cnt = ao._unique_rows_by_key(a, keys, True, True, True)
        assert rows.tolist() == [[5, 6], [1, 2], [3, 4]]
        assert idx.tolist() == [3, 0, 1] and cnt.tolist() == [1, 2, 1]
        np.testing.assert_array_equal(rows[inv], a)

    @pytest.mark.parametrize("bad", [[[1, 2], [3, 4]], pd.DataFrame({"a": [1]})])
    def test_non_arrays_fail_as_python_would(self, bad):
        with pytest.raises(AttributeError, match="tobytes"):
            ao.unique_2d_hash(bad)
