"""DTMixin: refining the leaves of a trained tree model on more rows."""

import types

import numpy as np
import pytest
from sklearn.ensemble import GradientBoostingRegressor, RandomForestClassifier, RandomForestRegressor
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
from sklearn.tree._tree import TREE_LEAF

from nimbrel.services.coreset_tree import CoresetTreeServiceDTC, CoresetTreeServiceLR
from nimbrel.services.coreset_tree._dt_mixin import DTMixin


def _rows(n=400, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = X[:, 0] * 2 + rng.normal(size=n)
    return X, y, rng.uniform(0.5, 2.0, size=n)


def _leaf_means(tree, X, y, w):
    leaves = tree.apply(X)
    return {leaf: np.average(y[leaves == leaf], weights=w[leaves == leaf])
            for leaf in np.unique(leaves)}


@pytest.mark.parametrize("make", [lambda: DecisionTreeRegressor(max_depth=3, random_state=0),
                                  lambda: RandomForestRegressor(n_estimators=3, max_depth=3,
                                                                random_state=0)])
def test_scikit_learn_trees_get_the_weighted_mean_of_the_new_rows(make):
    X, y, _ = _rows(60, seed=1)
    model = make().fit(X, y)
    X2, y2, w2 = _rows(500, seed=2)
    service = CoresetTreeServiceDTC(chunk_size=100)
    assert service._refine_model(model, X2, y2, w2, rounds=1) is model
    for tree in getattr(model, "estimators_", [model]):
        for leaf, mean in _leaf_means(tree, X2, y2, w2).items():
            assert tree.tree_.value[leaf, 0, 0] == pytest.approx(mean)


@pytest.mark.parametrize("make", [
    lambda: DecisionTreeClassifier(max_depth=3, random_state=0),
    lambda: RandomForestClassifier(n_estimators=3, max_depth=3, random_state=0),
], ids=["tree", "forest"])
def test_classifier_leaves_get_the_weighted_class_shares_of_the_new_rows(make):
    X, y, _ = _rows(80, seed=1)
    labels = np.array(["a", "b", "c"])
    model = make().fit(X, labels[np.digitize(y, [-1, 1])])
    X2, y2, w2 = _rows(600, seed=2)
    y2 = labels[np.digitize(y2, [-1, 1])]
    # Rows of a label the model never saw have no place in its leaves.
    y2[:50] = "z"
    service = CoresetTreeServiceDTC(chunk_size=100)
    assert service._refine_model(model, X2, y2, w2, rounds=1) is model
    seen = slice(50, None)
    for tree in getattr(model, "estimators_", [model]):
        leaves = tree.apply(X2[seen])
        for leaf in np.unique(leaves):
            assert tree.tree_.children_left[leaf] == TREE_LEAF
            rows = leaves == leaf
            mass = w2[seen][rows].sum()
            shares = [w2[seen][rows][y2[seen][rows] == c].sum() / mass for c in labels]
            np.testing.assert_allclose(tree.tree_.value[leaf, 0], shares)
    np.testing.assert_allclose(model.predict_proba(X2).sum(axis=1), 1.0)


@pytest.mark.parametrize("make", [
    lambda X, y: LinearRegression().fit(X, y),
    # Its trees fit gradients, not the target: a mean target would corrupt them.
    lambda X, y: GradientBoostingRegressor(n_estimators=3, random_state=0).fit(X, y),
], ids=["linear", "gradient_boosting"])
def test_other_models_are_kept_with_a_warning(make):
    X, y, w = _rows(50)
    model = make(X, y)
    before = model.predict(X)
    with pytest.warns(UserWarning, match=type(model).__name__):
        assert CoresetTreeServiceDTC()._refine_model(model, X, y, w, rounds=2) is model
    np.testing.assert_array_equal(model.predict(X), before)


def test_the_base_refines_nothing():
    with pytest.raises(NotImplementedError):
        CoresetTreeServiceLR(optimized_for="training")._refine_model(None, None, None, None, 1)


def test_lightgbm_is_refit_with_the_refinement_callback():
    lgb = pytest.importorskip("lightgbm")
    X, y, w = _rows(300, seed=3)
    # One thread: LightGBM's spinning workers crawl on a busy machine.
    params = dict(n_estimators=5, verbose=-1, random_state=0, n_jobs=1)
    plain = lgb.LGBMRegressor(**params).fit(X, y, sample_weight=w)
    model = lgb.LGBMRegressor(**params)
    # No shipped tree service refines a regressor: the mixin's own step, on a
    # service that keeps no refinement rows and is no classification.
    regression = types.SimpleNamespace(is_classification=False, _refine_training_data=lambda: None)
    assert DTMixin._refine_model(regression, model, X, y, w, rounds=1) is model
    assert model.booster_.num_trees() == 5
    assert not np.allclose(model.predict(X), plain.predict(X))
