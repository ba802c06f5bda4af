"""Leaf grouping of fitted tree models and the partition-tree sensitivity."""
import lightgbm as lgb
import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeRegressor

from nimbrel.core.coreset.dtree_coreset import (
    dt_sample_idxs_by_leaves,
    rng_to_legacy_random_state,
    sensitivity_partition,
)
from nimbrel.services import helpers


def piecewise(n=600, d=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.random((n, d))
    y = np.floor(X[:, 0] * 3) * 2.0 + np.where(X[:, 1] > 0.6, 4.0, 0.0) + rng.normal(0, 0.2, n)
    return X, y


def groups_of(leaves):
    """The grouping written out: positions per distinct leaf, leaves ascending."""
    leaves = np.asarray(leaves)
    return [np.flatnonzero(leaves == v).tolist() for v in np.unique(leaves)]


class FixedLeaves(DecisionTreeRegressor):
    """A scikit-learn tree that reports the leaves it is given."""

    def __init__(self, leaves=None):
        super().__init__()
        self.leaves = leaves

    def apply(self, X):
        return np.asarray(self.leaves)


# -- leaf grouping -------------------------------------------------------------------


def test_groups_by_leaf_in_ascending_leaf_order():
    leaves = [1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1]
    assert dt_sample_idxs_by_leaves(FixedLeaves(leaves), np.zeros((18, 1))) == [
        [0, 1, 2, 3, 15, 16, 17], [4, 5, 6, 7], [8, 9, 10, 11, 12, 13, 14]]


@pytest.mark.parametrize("max_leaf_nodes, y_of", [
    (6, lambda X, y: y),
    (6, lambda X, y: np.full(len(y), 2.5)),          # one leaf: every row in one group
])
def test_sklearn_tree_groups_match_apply(max_leaf_nodes, y_of):
    X, y = piecewise()
    tree = DecisionTreeRegressor(max_leaf_nodes=max_leaf_nodes, random_state=0).fit(X, y_of(X, y))
    leaves = tree.apply(X)
    groups = dt_sample_idxs_by_leaves(tree_model=tree, X=X)
    assert groups == groups_of(leaves)
    assert all(type(i) is int for g in groups for i in g)
    # Node numbers of a real tree are not consecutive; the order follows them.
    assert len(groups) == len(np.unique(leaves))
    assert sorted(i for g in groups for i in g) == list(range(len(X)))


@pytest.mark.filterwarnings("ignore:X does not have valid feature names")
def test_lightgbm_models_are_grouped_by_their_last_tree():
    X, y = piecewise()
    model = lgb.LGBMRegressor(n_estimators=4, num_leaves=6, verbose=-1).fit(X, y)
    last = model.booster_.predict(X, pred_leaf=True)[:, -1]
    assert len(np.unique(last)) > 1
    assert not np.array_equal(last, model.booster_.predict(X, pred_leaf=True)[:, 0])
    assert dt_sample_idxs_by_leaves(model, X) == groups_of(last)
    assert dt_sample_idxs_by_leaves(model.booster_, X) == groups_of(last)


def test_xgboost_models_are_grouped_by_their_last_tree():
    xgb = pytest.importorskip("xgboost")
    X, y = piecewise()
    model = xgb.XGBRegressor(n_estimators=4, max_depth=3).fit(X, y)
    all_trees = model.apply(X)
    assert dt_sample_idxs_by_leaves(model, X) == groups_of(all_trees[:, -1])
    one = xgb.XGBRegressor(n_estimators=1, max_depth=3).fit(X, y)
    assert dt_sample_idxs_by_leaves(one, X) == groups_of(one.apply(X))


def test_other_models_are_refused():
    X, y = piecewise()
    with pytest.raises(ValueError, match=r"^Model type not supported. Found "
                       r"<class 'sklearn.linear_model._base.LinearRegression'>$"):
        dt_sample_idxs_by_leaves(LinearRegression().fit(X, y), X)


def test_a_library_whose_probe_answers_false_is_not_used(monkeypatch):
    X, y = piecewise()
    model = lgb.LGBMRegressor(n_estimators=2, verbose=-1).fit(X, y)
    monkeypatch.setattr(helpers, "is_lgb_installed", lambda: False)
    with pytest.raises(ValueError, match="Model type not supported"):
        dt_sample_idxs_by_leaves(model, X)


def test_model_errors_reach_the_caller():
    with pytest.raises(Exception, match="not fitted"):
        dt_sample_idxs_by_leaves(DecisionTreeRegressor(), np.zeros((3, 2)))


# -- partition-tree sensitivity -------------------------------------------------------


def reference(X, y, w, groups):
    """The partition sensitivities written out with numpy, leaf by leaf."""
    n, d = X.shape
    bound, dist = np.zeros(n), np.zeros(n)
    for rows in groups:
        rows = np.asarray(rows)
        for j in range(d):
            order = rows[np.argsort(X[rows, j], kind="stable")]
            before = np.cumsum(w[order])
            after = np.cumsum(w[order][::-1])[::-1]
            bound[order] = np.maximum(bound[order], np.maximum(1 / before, 1 / after))
        dist[rows] = (y[rows] - y[rows].mean()) ** 2
    if dist.sum() > 0:
        dist = dist / dist.sum()
    return w * np.maximum(np.maximum(4 * bound, dist), w / w.sum())


def partition_groups(X, y, w, seed, max_leaf_nodes=64):
    tree = DecisionTreeRegressor(max_leaf_nodes=max_leaf_nodes,
                                 random_state=rng_to_legacy_random_state(
                                     np.random.default_rng(seed)))
    return dt_sample_idxs_by_leaves(tree.fit(X, y, sample_weight=w), X)


@pytest.mark.parametrize("weights", ["none", "random"])
@pytest.mark.parametrize("dtype, order", [(np.float64, "C"), (np.float32, "F")])
@pytest.mark.parametrize("max_leaf_nodes", [2, 8, 64])
def test_matches_the_formula(weights, dtype, order, max_leaf_nodes):
    X, y = piecewise(n=500)
    X = np.asarray(X.astype(dtype), order=order)
    w = None if weights == "none" else np.random.default_rng(5).uniform(0.2, 3.0, len(y))
    got, labels = sensitivity_partition(X, y, w, np.random.default_rng(11),
                                        partition_tree_max_leaf_nodes=max_leaf_nodes)
    # The weights are taken relative to the largest.
    ww = np.ones(len(y)) if w is None else w / w.max()
    groups = partition_groups(X, y, ww, 11, max_leaf_nodes)
    assert labels is None
    np.testing.assert_allclose(got, reference(X.astype(np.float64), y, ww, groups), rtol=1e-12)


# Leaves small enough to write out: constant targets give one leaf.
@pytest.mark.parametrize("X, y, w, expected", [
    # Unit weights, one feature: terms 1/(k+1) and 1/(m-k) along the order.
    (np.arange(5.0)[:, None], np.ones(5), None,
     4 * np.array([1, 1 / 2, 1 / 3, 1 / 2, 1])),
    # Ties keep row order: the first of equal values comes first.
    (np.zeros((4, 1)), np.full(4, 7.0), None, 4 * np.array([1, 1 / 2, 1 / 2, 1])),
    # The largest term over the features counts.
    (np.array([[0.0, 3.0], [1.0, 2.0], [2.0, 1.0], [3.0, 0.0], [1.5, 1.5]]), np.ones(5), None,
     4 * np.array([1, 1 / 2, 1 / 2, 1, 1 / 3])),
    # Weighted: P and S are weight totals; weight / W takes over where larger.
    # The weights are taken relative to the largest: 1/8, 2/8 and 1.
    (np.arange(3.0)[:, None], np.ones(3), np.array([1.0, 2.0, 8.0]),
     np.array([1.0, 2.0, 8.0]) / 8 * np.maximum(4 * np.array([8, 8 / 3, 1]),
                                                np.array([1.0, 2.0, 8.0]) / 11)),
    (np.arange(3.0)[:, None], np.ones(3), np.array([1.0, 2.0, 8.0]) / 8,
     np.array([1.0, 2.0, 8.0]) / 8 * np.maximum(4 * np.array([8, 8 / 3, 1]),
                                                np.array([1.0, 2.0, 8.0]) / 11)),
    # A single row: P = S = its weight (1 relative to itself), distance 0.
    (np.ones((1, 2)), np.array([3.0]), np.array([0.5]), np.array([4.0])),
])
def test_written_out_cases(X, y, w, expected):
    got, labels = sensitivity_partition(X, y, w)
    assert labels is None
    np.testing.assert_allclose(got, expected, rtol=1e-12)


def test_zero_weight_rows_get_zero_and_the_rest_stays_finite():
    X, y = piecewise(n=300)
    w = np.random.default_rng(2).uniform(0.5, 2.0, len(y))
    # Zero weights at the ends of feature orders, where 1/P or 1/S would be 1/0.
    w[[np.argmin(X[:, 0]), np.argmax(X[:, 1]), 7]] = 0.0
    got, _ = sensitivity_partition(X, y, w, np.random.default_rng(0))
    assert np.isfinite(got).all()
    assert np.all(got[w == 0] == 0) and np.all(got[w > 0] > 0)
    groups = partition_groups(X, y, w, 0)
    keep = w > 0
    with np.errstate(divide="ignore", invalid="ignore"):
        np.testing.assert_allclose(got[keep], reference(X, y, w / w.max(), groups)[keep],
                                   rtol=1e-12)


def test_negative_weights_are_refused():
    X, y = piecewise(n=50)
    w = np.ones(50)
    w[3] = -1.0
    with pytest.raises(ValueError, match="weights must not contain negative values"):
        sensitivity_partition(X, y, w)


def test_missing_feature_values_sort_last():
    X = np.array([[np.nan], [1.0], [0.0], [np.nan], [2.0]])
    got, _ = sensitivity_partition(X, np.ones(5))
    # Order 2, 1, 4, 0, 3 (NaN last, ties by row): terms along it 1, 1/2, 1/3, 1/2, 1.
    np.testing.assert_allclose(got, 4 * np.array([1 / 2, 1 / 2, 1, 1, 1 / 3]), rtol=1e-12)


def test_seeded_calls_reproduce_and_advance_the_stream():
    X, y = piecewise(n=400, d=6)
    g = np.random.default_rng(3)
    first, _ = sensitivity_partition(X, y, None, g, 8)
    assert g.random() != np.random.default_rng(3).random()      # the tree drew from g
    again, _ = sensitivity_partition(X, y, None, np.random.default_rng(3), 8)
    seeded, _ = sensitivity_partition(X, y, None, 3, 8)         # a seed makes that Generator
    np.testing.assert_array_equal(first, again)
    np.testing.assert_array_equal(first, seeded)


@pytest.mark.parametrize("value", [1.5, None, True, np.int64(8)])
def test_leaf_budget_must_be_an_int(value):
    X, y = piecewise(n=50)
    with pytest.raises(TypeError, match="Argument 'partition_tree_max_leaf_nodes' has "
                                        "incorrect type \\(expected int, got "):
        sensitivity_partition(X, y, partition_tree_max_leaf_nodes=value)


@pytest.mark.parametrize("X, y, message", [
    (np.arange(5.0), np.ones(5), "2D array"),                   # the tree's own checks
    (np.ones((5, 2)), np.ones(4), "does not match number of samples"),
    (np.ones((5, 2)), np.ones(5), None),
])
def test_tree_fit_errors_reach_the_caller(X, y, message):
    if message is None:
        with pytest.raises(ValueError, match="min_samples_split|max_leaf_nodes"):
            sensitivity_partition(X, y, partition_tree_max_leaf_nodes=1)
    else:
        with pytest.raises(ValueError, match=message):
            sensitivity_partition(X, y)


def test_random_state_of_another_kind_is_refused():
    X, y = piecewise(n=50)
    with pytest.raises(TypeError):
        sensitivity_partition(X, y, None, np.random.RandomState(0))
