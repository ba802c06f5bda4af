"""Leaf refinement of fitted scikit-learn regression trees."""

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor, ExtraTreeRegressor
from sklearn.tree._tree import TREE_LEAF

from nimbrel.core.training.refinement.sklearn import refine_tree


def _data(n=400, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, X[:, 0] * 3 + rng.normal(size=n)


def _tree(cls=DecisionTreeRegressor, rows=80, **params):
    X, y = _data()
    return cls(max_depth=3, random_state=0, **params).fit(X[:rows], y[:rows]), X, y


@pytest.mark.parametrize("cls", [DecisionTreeRegressor, ExtraTreeRegressor])
@pytest.mark.parametrize("weighted", [False, True])
def test_each_reached_leaf_takes_the_weighted_mean_of_its_rows(cls, weighted):
    model, X, y = _tree(cls)
    w = np.random.default_rng(1).uniform(0.1, 5.0, len(y)) if weighted else None
    tree = model.tree_
    before = tree.value.copy()
    thresholds = tree.threshold.copy()
    leaf_ids = model.apply(X)
    assert refine_tree(model, X, y, weights=w) is model
    for node in range(tree.node_count):
        rows = leaf_ids == node
        if tree.children_left[node] == TREE_LEAF and rows.any():
            expected = np.average(y[rows], weights=None if w is None else w[rows])
            assert tree.value[node, 0, 0] == pytest.approx(expected, rel=1e-12)
        else:
            # Split nodes and leaves that no row reaches stay as fitted.
            np.testing.assert_array_equal(tree.value[node], before[node])
    np.testing.assert_array_equal(tree.threshold, thresholds)


def test_a_leaf_of_two_rows_takes_their_weighted_mean():
    model, X, _ = _tree()
    leaf_ids = model.apply(X)
    leaf = np.bincount(leaf_ids).argmax()
    rows = np.flatnonzero(leaf_ids == leaf)[:2]
    refine_tree(model, X[rows], np.array([1.0, 3.0]), weights=np.array([1.0, 3.0]))
    assert model.tree_.value[leaf, 0, 0] == 2.5
    assert model.predict(X[rows[:1]])[0] == 2.5


def test_a_leaf_whose_rows_weigh_nothing_keeps_its_value_and_the_others_are_refined():
    model, X, y = _tree()
    leaf_ids = model.apply(X)
    leaves = np.unique(leaf_ids)
    before = model.tree_.value.copy()
    w = np.where(leaf_ids == leaves[0], 0.0, 1.0)
    refine_tree(model, X, y, weights=w)
    assert model.tree_.value[leaves[0], 0, 0] == before[leaves[0], 0, 0]
    for leaf in leaves[1:]:
        assert model.tree_.value[leaf, 0, 0] == pytest.approx(y[leaf_ids == leaf].mean())


@pytest.mark.parametrize("make", [
    lambda: DecisionTreeClassifier(max_depth=2).fit(_data()[0], _data()[1] > 0),
    lambda: DecisionTreeRegressor(max_depth=2).fit(_data()[0], np.c_[_data()[1], _data()[1]]),
], ids=["classifier", "two_outputs"])
def test_trees_that_one_mean_would_corrupt_are_refused(make):
    model = make()
    X, y = _data()
    before = model.tree_.value.copy()
    with pytest.raises(ValueError, match="single-output regression"):
        refine_tree(model, X, y)
    np.testing.assert_array_equal(model.tree_.value, before)


@pytest.mark.parametrize("y, weights", [
    (np.ones(10), None), (np.ones(400), np.ones(3)),
], ids=["short_y", "short_weights"])
def test_targets_and_weights_need_one_value_per_row(y, weights):
    model, X, _ = _tree()
    before = model.tree_.value.copy()
    with pytest.raises(ValueError):
        refine_tree(model, X, y, weights=weights)
    np.testing.assert_array_equal(model.tree_.value, before)


def test_an_unfitted_tree_raises_its_own_error():
    with pytest.raises(NotFittedError):
        refine_tree(DecisionTreeRegressor(), *_data())


def test_refined_on_all_rows_the_tree_fits_them_better():
    model, X, y = _tree(rows=40)
    before = np.mean((model.predict(X) - y) ** 2)
    refine_tree(model, X, y)
    assert np.mean((model.predict(X) - y) ** 2) < before
