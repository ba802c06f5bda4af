import json

import numpy as np
import pytest
import scipy.sparse as sp

from nimbrel.core.coreset import CoresetAnalytics, CoresetBase
from nimbrel.core.coreset import analytics_coreset as ac
from nimbrel.core.helpers import aggregate_children

ROWS = np.array([[1, 2], [3, 4], [1, 2], [5, 6], [3, 4], [1, 2], [7, 8]])


def many_duplicates(seed=0):
    """Rows drawn from 30 distinct rows with very unequal frequencies."""
    rng = np.random.default_rng(seed)
    distinct = rng.normal(size=(30, 4))
    which = rng.choice(30, size=5000, p=rng.dirichlet(np.full(30, 0.5)))
    return distinct[which], which


def by_count(which):
    """(first position, count) of every distinct value, heaviest first, then first seen."""
    values, first, counts = np.unique(which, return_index=True, return_counts=True)
    order = np.lexsort((first, -counts))
    return first[order], counts[order]


# ---------------------------------------------------------------------------
# sensitivity_analytics
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("X, w, idx, weights", [
    (np.array([[1, 2], [3, 4], [1, 2]]), None, [0, 1], [2, 1]),
    (np.zeros((3, 2)), np.array([0.5, 2.0, 1.0]), [1, 2, 0], [2.0, 1.0, 0.5]),
    (np.full((5, 3), 7.0), None, [0], [5]),
    (np.empty((0, 3)), None, [], []),
    (np.ones((3, 2)), np.array([1.0, 3.0, 2.0]), [1, 2, 0], [3.0, 2.0, 1.0]),
], ids=["counts", "weights", "all_equal", "no_rows", "weighted_duplicates_stay"])
def test_sensitivity_analytics_lists_rows_heaviest_first(X, w, idx, weights):
    got_idx, got_weights = ac.sensitivity_analytics(X, w)
    np.testing.assert_array_equal(got_idx, idx)
    np.testing.assert_array_equal(got_weights, weights)


def test_sensitivity_analytics_counts_every_distinct_row_once():
    X, which = many_duplicates()
    idx, weights = ac.sensitivity_analytics(X)
    assert np.all(np.diff(weights) <= 0)
    first, counts = by_count(which)
    assert sorted(idx) == sorted(first)
    np.testing.assert_array_equal(weights, counts)
    np.testing.assert_array_equal(np.bincount(which)[which[idx]], weights)


@pytest.mark.parametrize("X, w, error, text", [
    (np.zeros((2, 2)), [1.0, 2.0], TypeError, ""),
    (np.zeros((3, 2)), np.ones(2), ValueError, r"one weight per row of X \(3\)"),
    (np.zeros((3, 2)), np.ones(4), ValueError, r"one weight per row of X \(3\)"),
    (sp.csr_matrix(np.eye(3)), None, TypeError, "dense"),
    (np.zeros(3), None, ValueError, "need more than 1 value to unpack"),
], ids=["list_weights", "short_weights", "long_weights", "sparse", "vector"])
def test_sensitivity_analytics_refusals(X, w, error, text):
    with pytest.raises(error, match=text or None):
        ac.sensitivity_analytics(X, w)


# ---------------------------------------------------------------------------
# aggregate_children
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("w, idx, weights", [
    (None, [0, 1, 3, 6], [3, 2, 1, 1]),
    (np.array([1.0, 1, 1, 10, 1, 0, 4]), [3, 6, 0, 1], [10.0, 4.0, 2.0, 2.0]),
    # A row of zero weight stands for nothing and does not represent its copies.
    (np.array([0.0, 1, 2, 0, 1, 0, 0]), [1, 2], [2.0, 2.0]),
    (np.zeros(7), [], []),
], ids=["counts", "weights", "zero_weights", "all_zero"])
def test_aggregate_children_merges_copies_heaviest_first(w, idx, weights):
    got_idx, got_weights = aggregate_children(ROWS, w)
    np.testing.assert_array_equal(got_idx, idx)
    np.testing.assert_array_equal(got_weights, weights)
    assert got_idx.dtype == np.int64
    assert got_weights.dtype == (np.int64 if w is None else np.float64)


def test_aggregate_children_order_is_that_of_first_appearance_among_equals():
    X, which = many_duplicates(1)
    idx, weights = aggregate_children(X)
    first, counts = by_count(which)
    np.testing.assert_array_equal(idx, first)
    np.testing.assert_array_equal(weights, counts)


@pytest.mark.parametrize("X, w, error", [
    (np.zeros(3), None, "two-dimensional"),
    (ROWS, np.ones(3), "sample_weight"),
    (ROWS, -np.ones(7), "Negative"),
])
def test_aggregate_children_refusals(X, w, error):
    with pytest.raises(ValueError, match=error):
        aggregate_children(X, w)


# ---------------------------------------------------------------------------
# CoresetAnalytics
# ---------------------------------------------------------------------------

def test_class_and_constructor():
    coreset = CoresetAnalytics(random_state=3)
    assert isinstance(coreset, CoresetBase)
    assert CoresetAnalytics._coreset_type == "analytics"
    assert coreset.random_state is None and coreset.sensitivity_kwargs == {"random_state": 3}
    assert not hasattr(coreset, "idxs") and not hasattr(coreset, "weights")
    with pytest.raises(TypeError):
        CoresetAnalytics(5)


@pytest.mark.parametrize("size, idx, weights", [
    (None, [0, 1, 3, 6], [3, 2, 1, 1]),
    (2, [0, 1], [3, 2]),
    (0, [], []),
    (10, [0, 1, 3, 6], [3, 2, 1, 1]),
])
def test_build_keeps_the_heaviest_entries(size, idx, weights):
    coreset = CoresetAnalytics()
    got = coreset.build(ROWS, np.arange(7), coreset_size=size, fair=False, class_size={1: 2})
    np.testing.assert_array_equal(got[0], idx)
    np.testing.assert_array_equal(got[1], weights)
    assert got[0] is coreset.idxs and got[1] is coreset.weights
    assert coreset.sensitivities is None


def test_build_of_many_duplicates_lists_each_row_once_by_its_count():
    X, which = many_duplicates(2)
    idx, weights = CoresetAnalytics().build(X, coreset_size=None)
    np.testing.assert_array_equal((idx, weights), by_count(which))
    assert weights.sum() == len(X)


@pytest.mark.parametrize("state, idx, weights", [
    ({"idxs": [0, 1], "weights": [2.9, 1.2]}, [0, 1], [2.9, 1.2]),
    ({"idxs": [4, 2, 7], "weights": [5, 3, 1]}, [4, 2], [5, 3]),
    ({"idxs": np.array([1]), "weights": np.array([0.1])}, [1], [0.1]),
    ({"idxs": [], "weights": []}, [], []),
])
def test_a_saved_list_comes_back_with_its_weights(state, idx, weights):
    got = CoresetAnalytics().build(ROWS, new_state=state, coreset_size=2)
    np.testing.assert_array_equal(got[0], idx)
    np.testing.assert_array_equal(got[1], weights)
    assert got[0].dtype == np.int64


@pytest.mark.parametrize("kwargs, error, text", [
    ({"coreset_size": -1}, ValueError, "coreset_size must be None or a non-negative int"),
    ({"coreset_size": 2.0}, TypeError, "'coreset_size' has incorrect type"),
    ({"coreset_size": True}, TypeError, "'coreset_size' has incorrect type"),
    ({"coreset_size": 2, "from_coresets": ()}, TypeError, "'from_coresets' has incorrect type"),
    ({"coreset_size": 2, "class_size": []}, TypeError, "'class_size' has incorrect type"),
    ({"coreset_size": 2, "new_state": {"idxs": [0, 1, 2], "weights": [1, 2]}}, ValueError,
     r"idxs \(3\) and weights \(2\) differ in length"),
    ({"coreset_size": 2, "new_state": {"idxs": [0.5], "weights": [1]}}, ValueError,
     "row indices"),
    ({"coreset_size": 2, "new_state": {"idxs": [0], "weights": ["a"]}}, ValueError, "numbers"),
    ({"coreset_size": 2, "new_state": {"idxs": [0]}}, KeyError, "weights"),
    ({}, TypeError, "build.. needs keyword-only argument coreset_size"),
])
def test_build_refusals_leave_the_list_alone(kwargs, error, text):
    coreset = CoresetAnalytics()
    before = coreset.build(ROWS, coreset_size=3)
    with pytest.raises(error, match=text):
        coreset.build(ROWS, **kwargs)
    np.testing.assert_array_equal(coreset.idxs, before[0])
    np.testing.assert_array_equal(coreset.weights, before[1])


def test_save_and_restore_keep_the_list_exactly():
    X, _ = many_duplicates(3)
    w = np.random.default_rng(3).uniform(0.1, 5.0, len(X))
    coreset = CoresetAnalytics()
    idx, weights = coreset.build(X, w=w, coreset_size=12)
    for to_list in (True, False):
        state = coreset.to_dict(to_list=to_list)
        if to_list:
            state = json.loads(json.dumps(state))
        restored = CoresetAnalytics()
        restored.set_state(state)
        np.testing.assert_array_equal(restored.idxs, idx)
        np.testing.assert_array_equal(restored.weights, weights)      # bit for bit
        again = CoresetAnalytics().build(X, new_state=state, coreset_size=None)
        np.testing.assert_array_equal(again[1], weights)
    assert "idxs" not in coreset.to_dict(with_important=False)


def test_rebuild_leaves_out_removed_rows():
    coreset = CoresetAnalytics()
    coreset.build(ROWS, coreset_size=None)
    # Rows 0 and 2 are copies of [1, 2]: its last copy (row 5) now stands alone.
    idx, weights = coreset.rebuild(ROWS, idxs_removed=[0, 2, 6])
    np.testing.assert_array_equal(idx, [1, 3, 5])
    np.testing.assert_array_equal(weights, [2, 1, 1])
    state = {"idxs": [0, 1, 3, 6], "weights": [3, 2, 1, 1]}
    idx, weights = coreset.rebuild(ROWS, new_state=state, idxs_removed=np.array([1, 6]))
    np.testing.assert_array_equal(idx, [0, 3])
    np.testing.assert_array_equal(weights, [3, 1])
    np.testing.assert_array_equal(coreset.rebuild(ROWS, coreset_size=1)[0], [0])


@pytest.mark.parametrize("kwargs, error, text", [
    ({"n_iter": None}, TypeError, "'n_iter' has incorrect type"),
    ({"deterministic_size": 1}, TypeError, "'deterministic_size' has incorrect type"),
    ({"iterative_threshold": "x"}, TypeError, "must be real number, not str"),
    ({"idxs_removed": [7]}, ValueError, r"idxs_removed must hold row positions in \[0, 7\)"),
    ({"idxs_removed": [-1]}, ValueError, "idxs_removed must hold row positions"),
])
def test_rebuild_refusals(kwargs, error, text):
    with pytest.raises(error, match=text):
        CoresetAnalytics().rebuild(ROWS, **kwargs)


def test_compute_sensitivities_stores_the_whole_list_and_returns_none():
    coreset = CoresetAnalytics()
    assert coreset.compute_sensitivities(ROWS) is None
    np.testing.assert_array_equal(coreset.weights, [3, 2, 1, 1])
    assert sorted(coreset.idxs[1:]) == [1, 3, 6] and coreset.idxs[0] == 0


@pytest.mark.parametrize("operation", ["sensitivity", "sample", "compute_sample",
                                       "get_cleaning_samples"])
def test_scoring_and_sampling_are_refused(operation):
    coreset = CoresetAnalytics()
    args = (ROWS,) if operation == "sensitivity" else (1, 2)
    with pytest.raises(NotImplementedError) as info:
        getattr(coreset, operation)(*args)
    assert info.value.args == ()


def test_builds_reproduce():
    X, _ = many_duplicates(4)
    first = CoresetAnalytics().build(X, coreset_size=10)
    again = CoresetAnalytics().build(X[:], coreset_size=10)
    np.testing.assert_array_equal(first, again)
