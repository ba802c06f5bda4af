"""Probability normalisation, conversion to plain values, dropping bad entries."""

from collections import namedtuple

import numpy as np
import pandas as pd
import pytest

import nimbrel.core.array_ops as ao


class TestNormalizeProbs:
    def test_zeros_and_empty(self):
        assert ao.normalize_probs(np.zeros(4)).tolist() == [0.25] * 4
        empty = ao.normalize_probs([])
        assert empty.size == 0 and empty.dtype == np.float64
        assert ao.normalize_probs(np.array([], dtype=int)).dtype == np.float64

    @pytest.mark.parametrize("dtype", [np.float64, np.float32])
    def test_infinity_and_nan(self, dtype):
        eps = np.finfo(dtype).eps
        p = ao.normalize_probs(np.array([np.inf, 1.0], dtype=dtype))
        assert p.dtype == dtype and np.isfinite(p).all()
        assert p[0] == pytest.approx(1.0) and 0 < p[1] < 1e-30
        q = ao.normalize_probs(np.array([np.nan, 1.0], dtype=dtype))
        np.testing.assert_allclose(q, [eps / (1 + eps), 1 / (1 + eps)], rtol=1e-6)

    def test_float_argument_is_cleaned_in_place_list_is_not(self):
        arr = np.array([0.0, np.nan, np.inf, 2.0])
        out = ao.normalize_probs(arr)
        eps = np.finfo(float).eps
        assert arr[0] == eps and arr[1] == eps
        assert arr[2] == pytest.approx((np.finfo(float).max - 1) / (4 * 1.01))
        assert out is not arr and out.sum() == pytest.approx(1.0)
        lst = [0.0, 1.0]
        ao.normalize_probs(lst)
        assert lst == [0.0, 1.0]

    @pytest.mark.parametrize("bad", [[1.0, -0.5], [1.0, -np.inf]])
    def test_negative_entries_refused_before_writing(self, bad):
        arr = np.array(bad + [0.0])
        with pytest.raises(ValueError, match="must not be negative"):
            ao.normalize_probs(arr)
        assert arr[-1] == 0.0

    def test_other_float_types_and_layouts(self):
        p = ao.normalize_probs(np.array([0.0, 1.0, np.inf], dtype=np.float16))
        assert p.dtype == np.float16 and np.isfinite(p).all()
        strided = np.array([1.0, 9.0, 3.0, 9.0])[::2]
        assert ao.normalize_probs(strided).tolist() == [0.25, 0.75]
        with pytest.raises(ValueError, match="must not be negative"):
            ao.normalize_probs(np.array([-1.0, 1.0], dtype=np.float16))

    def test_integer_input_refused_by_numpy(self):
        with pytest.raises(ValueError):
            ao.normalize_probs(np.array([1, 2]))


class TestToPythonObj:
    @pytest.mark.parametrize(
        "value, expected, kind",
        [
            (np.int64(3), 3, int),
            (np.float32(0.5), 0.5, float),
            (np.float64(2.5), 2.5, float),
            (np.arange(4).reshape(2, 2), [[0, 1], [2, 3]], list),
            ((np.int64(1), [np.float64(2.0)]), (1, [2.0]), tuple),
            ("text", "text", str),
        ],
    )
    def test_conversions(self, value, expected, kind):
        out = ao._to_python_obj(value)
        assert out == expected and type(out) is kind

    def test_nested_values_are_plain(self):
        out = ao._to_python_obj([np.int32(1), (np.float64(2.0),)])
        assert type(out[0]) is int and type(out[1][0]) is float

    def test_unchanged_values(self):
        b = np.bool_(True)
        assert ao._to_python_obj(b) is b
        s = pd.Series([1])
        assert ao._to_python_obj(s) is s

    def test_dict_converted_in_place_keeping_order(self):
        d = {np.int64(1): np.array([1.0]), 2: np.float64(2.5), "z": [np.int64(4)]}
        out = ao._to_python_obj(d)
        assert out is d
        assert list(d.items()) == [(1, [1.0]), (2, 2.5), ("z", [4])]
        assert all(type(k) in (int, str) for k in d) and type(d[2]) is float

    def test_named_tuple_becomes_plain_tuple(self):
        P = namedtuple("P", "x y")
        out = ao._to_python_obj(P(np.int64(1), 2))
        assert type(out) is tuple and out == (1, 2)


class TestFilterMissingAndInf:
    @pytest.mark.parametrize("dtype", [np.float64, np.float32])
    def test_float_array(self, dtype):
        out = ao.filter_missing_and_inf(np.array([1.0, np.nan, np.inf, -np.inf, 2.0], dtype=dtype))
        assert out.tolist() == [1.0, 2.0] and out.dtype == dtype

    def test_series_keeps_labels(self):
        s = pd.Series([1.0, np.nan, np.inf, 4.0], index=list("abcd"))
        out = ao.filter_missing_and_inf(s)
        assert out.index.tolist() == ["a", "d"] and out.tolist() == [1.0, 4.0]

    def test_object_and_2d(self):
        obj = pd.Series([1, None, "x", float("inf"), pd.NaT], dtype=object)
        assert ao.filter_missing_and_inf(obj).tolist() == [1, "x"]
        assert ao.filter_missing_and_inf(np.array([[1.0, np.nan], [np.inf, 3.0]])).tolist() == [1.0, 3.0]
