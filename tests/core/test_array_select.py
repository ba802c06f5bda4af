"""Membership, selection by index values, set operations, grouping, shifting."""

import numpy as np
import pandas as pd
import pytest

import nimbrel.core.array_ops as ao

ELEMENT = np.array([0, 4, 5, 8, 10, 30, 45, 46])
TEST = np.array([5, 10, 46])


class TestArgisin:
    @pytest.mark.parametrize("invert, expected", [(False, [2, 4, 7]), (True, [0, 1, 3, 5, 6])])
    @pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint16, np.float64, np.float32])
    def test_documented_example(self, invert, expected, dtype):
        out = ao.argisin(ELEMENT.astype(dtype), TEST.astype(dtype), invert=invert)
        assert out.tolist() == expected and out.dtype == np.int64

    def test_no_common_value(self):
        out = ao.argisin(np.array([1, 2]), np.array([3]))
        assert out.size == 0 and out.dtype == np.int64

    @pytest.mark.parametrize("span", [10, 10**12])  # dense table and sorted search
    @pytest.mark.parametrize("assume_unique", [True, False])
    def test_agrees_with_numpy(self, span, assume_unique):
        rng = np.random.default_rng(3)
        e = rng.integers(-span, span, 2000)
        t = rng.integers(-span, span, 300)
        if assume_unique:
            e, t = np.unique(e), np.unique(t)
        for invert in (False, True):
            expected = np.argwhere(np.isin(e, t, invert=invert)).ravel()
            np.testing.assert_array_equal(ao.argisin(e, t, assume_unique, invert), expected)

    def test_floats_nan_and_signed_zero(self):
        e = np.array([np.nan, 0.0, -0.0, 1.5])
        t = np.array([np.nan, -0.0])
        assert ao.argisin(e, t).tolist() == [1, 2]
        assert ao.argisin(e, t, invert=True).tolist() == [0, 3]

    def test_other_inputs_go_through_numpy(self):
        assert ao.argisin(["a", "b", "c"], ["c", "a"]).tolist() == [0, 2]
        # coordinates of hits in row-major order for 2-D input
        assert ao.argisin(np.array([[1, 2], [3, 1]]), [1]).tolist() == [0, 0, 1, 1]


class TestCheckSameLength:
    @pytest.mark.parametrize(
        "arrays, kwargs, message",
        [
            ((), {}, "At least one array required as input"),
            ((None, [1]), {"allow_None": False}, "Found array that is None"),
            (([1], None, [1, 2]), {"allow_None": False}, "Found array that is None"),
            (([1, 2, 3, 4, 5], np.zeros(3)), {}, "Arrays must have the same length. 3 != 5"),
            ((None, pd.Series([1, 2]), None, pd.DataFrame({"a": [1]})), {},
             "Arrays must have the same length. 1 != 2"),
        ],
    )
    def test_errors(self, arrays, kwargs, message):
        with pytest.raises(ValueError) as err:
            ao.check_same_length(*arrays, **kwargs)
        assert str(err.value) == message

    @pytest.mark.parametrize(
        "arrays, kwargs",
        [((None,), {"allow_None": False}), ((None, [1, 2], None, np.zeros(2)), {}), ((None, None), {})],
    )
    def test_passes(self, arrays, kwargs):
        assert ao.check_same_length(*arrays, **kwargs) is None

    def test_object_without_length(self):
        with pytest.raises(TypeError):
            ao.check_same_length(1, [1])


class TestIsinSelect:
    def test_selects_rows_and_keeps_none(self):
        arrays, idxs = ao.isin_select([10, 20, 30, 40], None, idxs=[5, 6, 7, 8], test_idxs=[6, 8])
        assert isinstance(arrays, list)
        assert arrays[0].tolist() == [20, 40] and arrays[1] is None and idxs.tolist() == [6, 8]
        only = ao.isin_select([10, 20, 30, 40], idxs=[5, 6, 7, 8], test_idxs=[6, 8], return_index=False)
        assert only[0].tolist() == [20, 40]

    def test_equal_lengths_skip_the_test(self):
        df = pd.DataFrame({"a": [1, 2, 3, 4]})
        arrays, idxs = ao.isin_select(df, idxs=[5, 6, 7, 8], test_idxs=[1, 2, 3, 4])
        assert isinstance(arrays, tuple) and arrays[0] is df and idxs.tolist() == [5, 6, 7, 8]

    def test_object_indices_use_a_set_and_ignore_keywords(self):
        idx = np.array(["a", "b", "c"], dtype=object)
        arrays, idxs = ao.isin_select(np.array([1, 2, 3]), idxs=idx, test_idxs=["c", "a"],
                                      invert=True)
        assert arrays[0].tolist() == [1, 3] and idxs.tolist() == ["a", "c"]

    def test_keywords_reach_numpy(self):
        arrays, idxs = ao.isin_select(np.array([1, 2, 3]), idxs=[5, 6, 7], test_idxs=[6], invert=True)
        assert arrays[0].tolist() == [1, 3]

    def test_length_mismatch(self):
        with pytest.raises(ValueError, match="3 != 4|4 != 3"):
            ao.isin_select([1, 2, 3], idxs=[1, 2, 3, 4], test_idxs=[1])


class TestExpandAndSelect:
    ITEMS = np.array(list("abcde"))
    ORIG = [1, 2, 3, 7, 5]

    @pytest.mark.parametrize("sel, expected", [([3, 7, 6], ["c", "d"]), ([7, 7, 3], ["d", "d", "c"])])
    def test_by_key(self, sel, expected):
        out = ao.expand_and_select(self.ITEMS, sel_idxs=sel, orig_idxs=self.ORIG)
        assert isinstance(out, list) and out[0].tolist() == expected

    def test_missing_key_selects_nothing_even_when_vouched_for(self):
        # 6 lies inside the keys' span but has no row
        out = ao.expand_and_select(self.ITEMS, sel_idxs=[3, 6, 7], orig_idxs=self.ORIG, sel_in_orig=True)
        assert out[0].tolist() == ["c", "d"]
        out = ao.expand_and_select(self.ITEMS, sel_idxs=[100], orig_idxs=self.ORIG, sel_in_orig=True)
        assert out[0].tolist() == []

    def test_sparse_huge_keys(self):
        keys = np.array([0, 10**15, 2 * 10**15, 5])
        out = ao.expand_and_select(np.arange(4), None, sel_idxs=[2 * 10**15, 5, 7], orig_idxs=keys)
        assert out[0].tolist() == [2, 3] and out[1] is None

    def test_empty_selection_keeps_dtype(self):
        out = ao.expand_and_select(np.zeros((3, 2), dtype=np.int32), None, sel_idxs=[], orig_idxs=[1, 2, 3])
        assert out[0].dtype == np.int32 and out[0].shape == (0,) and out[1] is None

    def test_positions_without_keys(self):
        assert ao.expand_and_select(list("abc"), sel_idxs=[2, 0])[0].tolist() == ["c", "a"]

    def test_no_shift_when_min_is_zero_and_empty_keys(self):
        out = ao.expand_and_select(np.array([10, 11, 12]), sel_idxs=[2, 4], orig_idxs=[0, 4, 2])
        assert out[0].tolist() == [12, 11]
        out = ao.expand_and_select(np.array([], dtype=np.int32), sel_idxs=[1], orig_idxs=[])
        assert out[0].dtype == np.float64 and out[0].size == 0

    def test_errors(self):
        with pytest.raises(ValueError, match="^At least one array required as input$"):
            ao.expand_and_select(sel_idxs=[1])
        with pytest.raises(ValueError, match="Arrays must have the same length"):
            ao.expand_and_select([1, 2], sel_idxs=[1], orig_idxs=[1, 2, 3])

    def test_agrees_with_a_dict_lookup(self):
        rng = np.random.default_rng(5)
        keys = rng.choice(10**6, 1000, replace=False)
        sel = rng.choice(10**6, 3000)
        row = {k: i for i, k in enumerate(keys)}
        expected = [row[s] for s in sel if s in row]
        assert ao.expand_and_select(np.arange(1000), sel_idxs=sel, orig_idxs=keys)[0].tolist() == expected


class TestSetOps:
    @pytest.mark.parametrize(
        "func, b, keep, expected",
        [
            (ao.setdiff1d, [2], False, [1, 3]),
            (ao.setdiff1d, [2], True, [3, 1, 3]),
            (ao.intersect1d, [3, 2], False, [2, 3]),
            (ao.intersect1d, [3, 2], True, [3, 3, 2]),
        ],
    )
    def test_examples(self, func, b, keep, expected):
        assert func([3, 1, 3, 2], b, keep_duplicates=keep).tolist() == expected


class TestGroupByLabel:
    def test_groups_in_first_appearance_order(self):
        groups, idxs = ao.group_by_label(np.array([10, 20, 30, 40]), np.array([2, 1, 2, 3]), True)
        assert list(groups) == [2, 1, 3]
        assert [g.tolist() for g in groups.values()] == [[10, 30], [20], [40]]
        assert [[i.tolist() for i in t] for t in idxs.values()] == [[[0, 2]], [[1]], [[3]]]
        assert isinstance(next(iter(groups)), np.int64)

    def test_length_mismatch(self):
        with pytest.raises(ValueError, match="^`a` and `labels` must have the same length$"):
            ao.group_by_label(np.zeros(3), np.zeros(2))


class TestShifting:
    def test_reindex_after_delete_in_place(self):
        idxs = np.array([0, 3, 5, 7])
        assert ao.reindex_after_delete(idxs, np.array([1, 5, 5])) is idxs
        assert idxs.tolist() == [0, 2, 3, 5]
        one = np.array([1, 2])
        assert ao.reindex_after_delete(one, np.array([1])).tolist() == [0, 1]
        same = np.array([4, 2])
        assert ao.reindex_after_delete(same, np.array([], dtype=int)) is same and same.tolist() == [4, 2]

    def test_reindex_other_dtypes(self):
        idxs = np.array([0, 3, 5, 7], dtype=np.int32)
        ao.reindex_after_delete(idxs, np.array([5, 1]))
        assert idxs.tolist() == [0, 2, 3, 5] and idxs.dtype == np.int32

    @pytest.mark.parametrize(
        "idxs, deleted, expected",
        [([0, 3, 5, 7, 3], [1, 5, 5], [0, 2, 5]), ([5, 1], [], [1, 5])],
    )
    def test_delete_and_shift(self, idxs, deleted, expected):
        arg = np.array(idxs)
        assert ao.delete_and_shift(arg, deleted).tolist() == expected
        assert arg.tolist() == idxs

    @pytest.mark.parametrize(
        "a, b, down, expected",
        [([0, 3, 5, 7], [1, 5], True, [0, 2, 4, 5]), ([0, 3, 5, 7], [1, 5], False, [0, 4, 7, 9]),
         ([3], [1, 1], True, [2]), ([3, 1], [], True, [3, 1])],
    )
    def test_shift_indexes(self, a, b, down, expected):
        arg = np.array(a)
        out = ao.shift_indexes(arg, b, down)
        assert out.tolist() == expected and out is not arg and arg.tolist() == a

    def test_shifting_agrees_with_loops(self):
        rng = np.random.default_rng(2)
        a = rng.integers(0, 1000, 500)
        b = rng.integers(0, 1000, 100)
        ub = np.unique(b)
        down = np.array([v - np.sum(ub < v) for v in a])
        up = np.array([v + np.sum(ub <= v) for v in a])
        np.testing.assert_array_equal(ao.shift_indexes(a, b), down)
        np.testing.assert_array_equal(ao.shift_indexes(a, b, down=False), up)
