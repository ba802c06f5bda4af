"""Leaf refinement of LightGBM boosters, against the real LightGBM."""

import types

import lightgbm as lgb
import numpy as np
import pytest
from sklearn.datasets import make_friedman1
from sklearn.metrics import log_loss

from nimbrel.core.coreset import CoresetKMeans
from nimbrel.core.training.refinement import lgb as refinement

BASE = {"verbose": -1, "num_leaves": 4, "min_data_in_leaf": 5, "learning_rate": 0.1,
        "reg_lambda": 0.0, "reg_alpha": 0.0, "boost_from_average": False, "seed": 0,
        "deterministic": True, "num_threads": 1}


def _data(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, 2 * X[:, 0] + np.sin(3 * X[:, 1]) + rng.normal(scale=0.2, size=n)


def _booster(rounds=5, y=None, **params):
    X, y_reg = _data()
    y = y_reg if y is None else y
    return lgb.train({**BASE, **params}, lgb.Dataset(X, y), num_boost_round=rounds), X, y


def _leaf_values(booster, tree):
    n_leaves = booster.dump_model()["tree_info"][tree]["num_leaves"]
    return np.array([booster.get_leaf_output(tree, leaf) for leaf in range(n_leaves)])


def _soft(s, alpha):
    return np.sign(s) * max(abs(s) - alpha, 0.0)


@pytest.fixture
def writes(monkeypatch):
    """Every leaf write, as (path, tree, leaf, value); the writes still happen."""
    seen = []
    real_direct = refinement.lgb_set_leaf_output
    real_booster = lgb.Booster.set_leaf_output

    def direct(self, tree_id, leaf_id, value):
        seen.append(("direct", tree_id, leaf_id, value))
        return real_direct(self, tree_id=tree_id, leaf_id=leaf_id, value=value)

    def own(self, tree_id, leaf_id, value):
        seen.append(("booster", tree_id, leaf_id, value))
        return real_booster(self, tree_id, leaf_id, value)

    monkeypatch.setattr(refinement, "lgb_set_leaf_output", direct)
    monkeypatch.setattr(lgb.Booster, "set_leaf_output", own)
    return seen


# ---------------------------------------------------------------------------
# Regression
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("ci", [0, 3])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("reg", [(0.0, 0.0), (0.5, 2.0)], ids=["plain", "alpha_lambda"])
def test_refine_iteration_takes_the_newton_step_of_the_residuals(ci, weighted, reg):
    alpha, lam = reg
    booster, X, y = _booster(reg_alpha=alpha, reg_lambda=lam)
    rng = np.random.default_rng(1)
    w = rng.uniform(0.2, 3.0, len(y)) if weighted else None
    y = y.copy()
    y[::17] = np.nan                       # rows without a target say nothing
    leaves = booster.predict(X, start_iteration=ci, num_iteration=1, pred_leaf=True).ravel()
    residual = y - (booster.predict(X, num_iteration=ci) if ci else 0.0)
    others = [_leaf_values(booster, t) for t in range(5)]

    refinement.refine_iteration(booster, X, y, weights=w, current_iteration=ci)

    ww = np.ones(len(y)) if w is None else w
    for leaf, got in enumerate(_leaf_values(booster, ci)):
        rows = (leaves == leaf) & np.isfinite(residual)
        s = np.sum(residual[rows] * ww[rows])
        expected = _soft(s, alpha) / (ww[rows].sum() + lam) * 0.1
        assert got == pytest.approx(expected, rel=1e-9, abs=1e-12), leaf
    for t in range(5):
        if t != ci:
            np.testing.assert_array_equal(_leaf_values(booster, t), others[t])


def _rows_in_one_leaf(booster, X, count):
    leaves = booster.predict(X, start_iteration=0, num_iteration=1, pred_leaf=True).ravel()
    leaf = np.bincount(leaves).argmax()
    return leaf, np.flatnonzero(leaves == leaf)[:count]


@pytest.mark.parametrize("targets, weights, params, expected", [
    ([1.0, 0.2], None, {"reg_alpha": 0.5}, 0.035),
    ([0.1, 0.1], None, {"reg_alpha": 0.5}, 0.0),          # inside the L1 band: no step
    ([-0.1, -0.3], None, {"reg_alpha": 0.5}, 0.0),
    ([-1.0, -0.5], None, {"reg_alpha": 0.5}, -0.05),
    ([1.0, 3.0], [2.0, 0.0], {"learning_rate": 1.0}, 1.0),
    ([1.0, 3.0], [1.0, 3.0], {"learning_rate": 1.0}, 2.5),  # the weighted mean
    ([np.nan, np.inf], None, {}, 0.0),                     # no finite target left
    ([1.0, 2.0], [0.0, 0.0], {}, 0.0),                     # rows that weigh nothing
], ids=["shrunk", "band_positive", "band_negative", "negative", "zero_weight_row",
        "weighted_mean", "no_finite_target", "no_weight"])
def test_refine_iteration_on_a_leaf_of_two_rows(targets, weights, params, expected):
    booster, X, _ = _booster(rounds=1, **params)
    leaf, rows = _rows_in_one_leaf(booster, X, 2)
    before = _leaf_values(booster, 0)
    w = None if weights is None else np.array(weights)
    refinement.refine_iteration(booster, X[rows], np.array(targets), weights=w)
    after = _leaf_values(booster, 0)
    assert after[leaf] == pytest.approx(expected, abs=1e-12)
    # Leaves that no row reached keep their trained values.
    np.testing.assert_array_equal(np.delete(after, leaf), np.delete(before, leaf))


def test_refine_iteration_defaults_to_the_last_iteration(writes):
    booster, X, y = _booster(rounds=5)
    refinement.refine_iteration(booster, X, y)
    assert {tree for _, tree, _, _ in writes} == {4}


@pytest.mark.parametrize("version, path", [
    ("3.3.5", "direct"), ("4.0.0", "booster"), ("4.5.0", "booster"), ("10.0.0", "direct"),
])
def test_leaves_are_written_by_the_rule_of_the_version_text(monkeypatch, writes, version, path):
    reference, X, y = _booster()
    refinement.refine_iteration(reference, X, y, current_iteration=2)
    writes.clear()
    monkeypatch.setattr(lgb, "__version__", version)
    booster, X, y = _booster()
    refinement.refine_iteration(booster, X, y, current_iteration=2)
    assert writes and {p for p, *_ in writes} == {path}
    # Through the C API or LightGBM's own setter, the same values land.
    np.testing.assert_array_equal(_leaf_values(booster, 2), _leaf_values(reference, 2))


@pytest.mark.parametrize("function", ["refine_iteration", "refine_iteration_clf"])
def test_refinement_needs_the_training_parameters(function):
    booster, X, y = _booster(rounds=2)
    del booster.params["reg_alpha"]
    before = booster.model_to_string()
    with pytest.raises(KeyError, match="reg_alpha"):
        getattr(refinement, function)(booster, X, (y > 0).astype(int))
    assert booster.model_to_string() == before


@pytest.mark.parametrize("function", ["refine_iteration", "refine_iteration_clf"])
@pytest.mark.parametrize("ci, error", [
    (3.0, TypeError), (np.int64(1), TypeError), (True, TypeError),
    (5, ValueError), (-1, ValueError),
], ids=["float", "numpy_int", "bool", "not_trained", "negative"])
def test_refinement_refuses_iterations_that_are_no_trained_ones(function, ci, error):
    booster, X, y = _booster(rounds=5)
    before = booster.model_to_string()
    with pytest.raises(error) as err:
        getattr(refinement, function)(booster, X, (y > 0).astype(int), current_iteration=ci)
    if error is TypeError:
        assert "'current_iteration'" in str(err.value)
    assert booster.model_to_string() == before


def test_a_booster_without_iterations_is_refused():
    X, y = _data()
    booster = lgb.Booster(params={**BASE, "objective": "regression"},
                          train_set=lgb.Dataset(X, y))
    with pytest.raises(ValueError, match="trained iteration"):
        refinement.refine_iteration(booster, X, y)


# ---------------------------------------------------------------------------
# Writing one leaf through the C API
# ---------------------------------------------------------------------------

def test_lgb_set_leaf_output_writes_through_the_c_api():
    booster, _, _ = _booster(rounds=3)
    assert refinement.lgb_set_leaf_output(booster, 2, 1, 0.25) is booster
    assert refinement.lgb_set_leaf_output(self=booster, tree_id=0, leaf_id=3, value="1.5") \
        is booster
    assert booster.get_leaf_output(2, 1) == 0.25 and booster.get_leaf_output(0, 3) == 1.5


@pytest.mark.parametrize("kwargs, error, named", [
    ({"tree_id": np.int64(0)}, TypeError, "tree_id"),
    ({"tree_id": True}, TypeError, "tree_id"),
    ({"tree_id": None}, TypeError, "tree_id"),
    ({"leaf_id": 1.0}, TypeError, "leaf_id"),
    ({"value": "high"}, ValueError, None),
    ({"tree_id": -1}, ValueError, "tree_id"),
    ({"tree_id": 3}, ValueError, "tree_id"),
    ({"leaf_id": -1}, ValueError, "leaf_id"),
    ({"leaf_id": 4}, ValueError, "leaf_id"),
    ({"tree_id": 2**40}, ValueError, "tree_id"),
])
def test_lgb_set_leaf_output_refuses_before_writing(kwargs, error, named):
    booster, _, _ = _booster(rounds=3)
    before = booster.model_to_string()
    with pytest.raises(error) as err:
        refinement.lgb_set_leaf_output(booster, **{"tree_id": 0, "leaf_id": 0, "value": 1.0,
                                                   **kwargs})
    if named:
        assert f"{named}" in str(err.value)
    assert booster.model_to_string() == before


# ---------------------------------------------------------------------------
# Classification
# ---------------------------------------------------------------------------

def _classifier(n_classes, rounds=3):
    X, y_reg = _data()
    y = np.digitize(y_reg, np.quantile(y_reg, np.linspace(0, 1, n_classes + 1)[1:-1]))
    params = {"objective": "binary"} if n_classes == 2 else \
        {"objective": "multiclass", "num_class": n_classes}
    return _booster(rounds=rounds, y=y, **params)


def test_binary_leaf_of_four_rows_at_the_first_iteration():
    booster, X, _ = _classifier(2, rounds=1)
    leaf, rows = _rows_in_one_leaf(booster, X, 4)
    refinement.refine_iteration_clf(booster, X[rows], np.array([1, 1, 1, 0]))
    # p = 0.5: gradients -0.5 * 3 + 0.5 = -1, hessians 4 * 0.25 = 1.
    assert booster.get_leaf_output(0, leaf) == pytest.approx(0.1)


@pytest.mark.parametrize("n_classes, ci", [(2, 0), (2, 2), (3, 0), (3, 2)])
@pytest.mark.parametrize("weighted", [False, True])
def test_refine_iteration_clf_takes_the_newton_step(writes, n_classes, ci, weighted):
    booster, X, y = _classifier(n_classes)
    w = np.random.default_rng(2).uniform(0.5, 2.0, len(y)) if weighted else np.ones(len(y))
    k = 1 if n_classes == 2 else n_classes
    leaves = booster.predict(X, start_iteration=ci, num_iteration=1, pred_leaf=True).reshape(-1, k)
    if ci == 0:
        p = np.full((len(y), k), 0.5 if k == 1 else 1 / k)
    else:
        p = booster.predict(X, num_iteration=ci).reshape(-1, k)
    y_ohe = y.reshape(-1, 1).astype(float) if k == 1 else np.eye(n_classes)[y]
    grad = (p - y_ohe) * w[:, None]
    hess = (1 if k == 1 else 2) * p * (1 - p) * w[:, None]

    refinement.refine_iteration_clf(booster, X, y, weights=w if weighted else None,
                                    current_iteration=ci)

    assert sorted({tree for _, tree, _, _ in writes}) == list(range(ci * k, ci * k + k))
    for t in range(k):
        for leaf, got in enumerate(_leaf_values(booster, ci * k + t)):
            rows = leaves[:, t] == leaf
            expected = -grad[rows, t].sum() / hess[rows, t].sum() * 0.1
            assert got == pytest.approx(expected, rel=1e-9), (t, leaf)


@pytest.mark.parametrize("labels, alpha, expected", [
    ([0, 0, 0, 1], 0.5, -0.05),     # g = 1, shrunk to 0.5
    ([1, 1, 1, 0], 0.5, 0.05),
    ([1, 0, 1, 0], 0.5, 0.0),       # g = 0
    ([0, 1, 1, 1], 1.5, 0.0),       # |g| = 1 within the band
])
def test_binary_l1_shrinks_towards_zero(labels, alpha, expected):
    booster, X, _ = _classifier(2, rounds=1)
    booster.params["reg_alpha"] = alpha
    leaf, rows = _rows_in_one_leaf(booster, X, 4)
    refinement.refine_iteration_clf(booster, X[rows], np.array(labels))
    assert booster.get_leaf_output(0, leaf) == pytest.approx(expected, abs=1e-12)


def test_refine_iteration_clf_refuses_labels_that_do_not_fit_the_booster():
    booster, X, y = _classifier(3)
    before = booster.model_to_string()
    with pytest.raises(ValueError):
        refinement.refine_iteration_clf(booster, X, np.minimum(y, 1))   # two of three classes
    assert booster.model_to_string() == before


# ---------------------------------------------------------------------------
# Callback
# ---------------------------------------------------------------------------

@pytest.fixture
def calls(monkeypatch):
    seen = []
    for name in ("refine_iteration", "refine_iteration_clf"):
        def record(booster, name=name, **kwargs):
            seen.append((name, kwargs))
        monkeypatch.setattr(refinement, name, record)
    return seen


@pytest.mark.parametrize("steps, refined", [("all", [0, 1, 2, 3, 4]), (3, [0, 1, 2]), (0, [])])
@pytest.mark.parametrize("is_classification", [False, True])
def test_callback_refines_the_first_iterations_inside_training(calls, steps, refined,
                                                               is_classification):
    X, y = _data()
    w = np.linspace(1, 2, len(y))
    labels = (y > 0).astype(int)
    target = labels if is_classification else y
    callback = refinement.RefinementCallbackLGB(X, target, sample_weight=w,
                                                n_refinement_steps=steps,
                                                is_classification=is_classification)
    params = {**BASE, "objective": "binary"} if is_classification else BASE
    lgb.train(params, lgb.Dataset(X, target), num_boost_round=5, callbacks=[callback])
    name = "refine_iteration_clf" if is_classification else "refine_iteration"
    assert [c[0] for c in calls] == [name] * len(refined)
    assert [c[1]["current_iteration"] for c in calls] == refined
    for _, kwargs in calls:
        assert kwargs["X"] is X and kwargs["y"] is target and kwargs["weights"] is w


def test_callback_skips_an_iteration_not_trained_yet(calls):
    model = types.SimpleNamespace(current_iteration=lambda: 2)
    callback = refinement.RefinementCallbackLGB(np.zeros((1, 1)), np.zeros(1))
    assert callback(types.SimpleNamespace(model=model, iteration=2)) is None
    callback(types.SimpleNamespace(model=model, iteration=1))
    assert [c[1]["current_iteration"] for c in calls] == [1]


def test_callback_with_a_step_count_that_is_no_number_fails_at_its_first_call(calls):
    callback = refinement.RefinementCallbackLGB(np.zeros((1, 1)), np.zeros(1),
                                                n_refinement_steps="some")
    model = types.SimpleNamespace(current_iteration=lambda: 1)
    with pytest.raises(TypeError):
        callback(types.SimpleNamespace(model=model, iteration=0))
    with pytest.raises(TypeError, match="positional argument"):
        callback()


def test_refinement_inside_training_fits_the_leaves_to_the_refinement_data():
    # Trained on a few rows, refined on all of them after every iteration.
    X, y = _data(2000)
    few = slice(0, 60)
    plain = lgb.train(BASE, lgb.Dataset(X[few], y[few]), num_boost_round=8)
    refined = lgb.train(BASE, lgb.Dataset(X[few], y[few]), num_boost_round=8,
                        callbacks=[refinement.RefinementCallbackLGB(X, y)])
    assert np.mean((refined.predict(X) - y) ** 2) < np.mean((plain.predict(X) - y) ** 2)


@pytest.mark.parametrize("task", ["regression", "binary", "multiclass"])
def test_a_booster_fitted_on_a_coreset_and_refined_on_all_rows_loses_no_quality(task):
    X, y = make_friedman1(n_samples=6000, noise=1.0, random_state=0)
    params = {**BASE, "num_leaves": 8, "learning_rate": 0.3, "reg_lambda": 1.0}
    if task == "regression":
        refine, loss = refinement.refine_iteration, lambda t, p: np.mean((t - p) ** 2)
    else:
        y = (y > np.median(y)).astype(int) if task == "binary" else \
            np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
        params.update({"objective": task} if task == "binary" else
                      {"objective": task, "num_class": 3})
        refine, loss = refinement.refine_iteration_clf, log_loss
    coreset = CoresetKMeans(algorithm="lightweight", random_state=0)
    idx, w = coreset.build(np.column_stack([X, y]), coreset_size=200)
    booster = lgb.train(params, lgb.Dataset(X[idx], y[idx], weight=w), num_boost_round=60)
    before = loss(y, booster.predict(X))
    for it in range(60):
        refine(booster, X, y, current_iteration=it)
    assert loss(y, booster.predict(X)) <= before
