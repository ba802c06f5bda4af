from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss

import nimbrel.core.coreset.logit_coreset as lc
from nimbrel.core.coreset import CoresetLG
from nimbrel.core.coreset.cluster_coreset import sensitivity_lightweight


@pytest.fixture
def data():
    rng = np.random.default_rng(21)
    X = rng.normal(size=(120, 4))
    y = rng.integers(0, 3, size=120)
    w = rng.uniform(0.5, 2.0, size=120)
    return X, y, w


def test_defaults():
    c = CoresetLG()
    assert (c.algorithm, c.enable_estimation, c.estimation_params_, c.sensitivity_kwargs) == \
        ("unified", False, None, {})
    assert c._coreset_type == "classification"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"algorithm": "qda", "enable_estimation": True}, ValueError,
     "For estimation, `algorithm` must be one of ['unified', 'lightweight', "
     "'lightweight_per_feature'], found qda"),
    ({"algorithm": "svd"}, ValueError,
     "Sensitivity must be in ['unified', 'qda', 'lightweight', 'lightweight_per_feature']"),
    ({"algorithm": None}, TypeError,
     "Argument 'algorithm' has incorrect type (expected str, got NoneType)"),
])
def test_constructor_refuses(kwargs, error, message):
    with pytest.raises(error) as err:
        CoresetLG(**kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("algorithm, kept", [("unified", True), ("qda", True),
                                             ("lightweight", False),
                                             ("lightweight_per_feature", False)])
def test_class_weight_entry(data, algorithm, kept):
    X, y, w = data
    c = CoresetLG(algorithm=algorithm, class_weight={1: 3.0})
    for _ in range(2):
        s = c.sensitivity(X, y, w)
        assert ("class_weight" in c.sensitivity_kwargs) is kept
    if algorithm == "unified":
        np.testing.assert_array_equal(s, lc.sensitivity_unified(X, y, w, class_weight={1: 3.0}))
    elif algorithm == "qda":
        np.testing.assert_array_equal(s, lc.sensitivity_lgqda(X, y, w, class_weight={1: 3.0}))
    else:
        per_feature = algorithm.endswith("per_feature")
        np.testing.assert_array_equal(s, sensitivity_lightweight(X, w, per_feature))


def test_return_info_follows_enable_estimation(data):
    X, y, w = data
    c = CoresetLG(return_info=True)
    np.testing.assert_array_equal(c.sensitivity(X, y, w), lc.sensitivity_unified(X, y, w))
    assert c.sensitivity_kwargs["return_info"] is False and c.estimation_params_ is None
    with pytest.raises(TypeError, match="return_info"):
        CoresetLG(algorithm="qda", return_info=True).sensitivity(X, y, w)


def test_per_feature_algorithm_overrides_the_keyword(data):
    X, y, w = data
    c = CoresetLG(algorithm="lightweight_per_feature", enable_estimation=True, per_feature=False)
    s = c.sensitivity(X, y, w)
    expected, state = sensitivity_lightweight(X, w, True, True)
    np.testing.assert_array_equal(s, expected)
    assert np.shape(c.estimation_params_["di_sum"]) == (4,)
    np.testing.assert_allclose(c.sensitivity(X, y, w, estimate=True), expected, rtol=1e-12)


@pytest.mark.parametrize("algorithm", ["unified", "lightweight"])
def test_estimation_state(data, algorithm):
    X, y, w = data
    c = CoresetLG(algorithm=algorithm, enable_estimation=True)
    c.compute_sensitivities(X, y, w)
    state = c.estimation_params_
    assert state is not None and c._estimation_algorithm_used == algorithm
    got = c.sensitivity(X[:7], y[:7], estimate=True)
    assert got.shape == (7,)
    assert c.estimation_params_ is state and c.sensitivities.shape == (120,)
    if algorithm == "unified":
        np.testing.assert_allclose(got, lc.estimate_unified(X[:7], y[:7], state), rtol=1e-12)
    off = CoresetLG(algorithm=algorithm)
    off.compute_sensitivities(X, y, w)
    assert off.estimation_params_ is None
    with pytest.raises(ValueError):
        off.sensitivity(X, y, estimate=True)


def test_estimates_use_the_regularisation_the_coreset_was_built_with(data):
    X, y, w = data
    c = CoresetLG(enable_estimation=True, reg_lambda=4.0, solver="full")
    s = c.sensitivity(X, y, w)
    np.testing.assert_allclose(c.sensitivity(X, y, w, estimate=True), s, rtol=1e-9)


def test_no_rows_store_an_empty_array(data, monkeypatch):
    def fail(*args, **kwargs):
        raise AssertionError("no rows: nothing to compute")

    c = CoresetLG()
    monkeypatch.setattr(lc, "sensitivity_unified", fail)
    assert c.compute_sensitivities(np.empty((0, 4)), np.empty(0)) is c
    assert c.sensitivities.shape == (0,) and c.sensitivities.dtype == np.float64


def test_union_refusals(data):
    X, y, w = data
    with pytest.raises(NotImplementedError, match=r"^union for qda does not exist yet$"):
        CoresetLG(algorithm="qda").union([object()])
    light = CoresetLG(algorithm="lightweight", enable_estimation=True)
    unified = CoresetLG(enable_estimation=True)
    with pytest.raises(ValueError, match="same sensitivity algorithm"):
        CoresetLG().union([unified, light])
    computed = CoresetLG(enable_estimation=True).compute_sensitivities(X, y, w)
    with pytest.raises(ValueError, match="same sensitivity algorithm"):
        CoresetLG().union([computed, unified])  # one never computed its state
    target = CoresetLG()
    with pytest.raises(ValueError, match="No coresets available"):
        target.union([])
    assert target.enable_estimation is False
    with pytest.raises(TypeError, match="expected list, got tuple"):
        target.union((computed,))


def test_union_of_node_coresets_estimates_like_all_their_rows(data):
    X, y, w = data
    parts = [slice(0, 50), slice(50, 120)]
    nodes = [CoresetLG(enable_estimation=True, solver="full").compute_sensitivities(
        X[p], y[p], w[p]) for p in parts]
    before = [n.estimation_params_ for n in nodes]
    target = CoresetLG()
    assert target.union(nodes) is target
    assert target.enable_estimation is True and target._estimation_algorithm_used == "unified"
    assert [n.estimation_params_ for n in nodes] == before
    np.testing.assert_allclose(target.sensitivity(X, y, w, estimate=True),
                               lc.sensitivity_unified(X, y, w), rtol=1e-9)


@pytest.mark.parametrize("algorithm", ["unified", "lightweight_per_feature"])
def test_estimating_from_many_threads_matches_serial_calls(algorithm):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(3000, 6))
    y = rng.integers(0, 4, size=3000)
    c = CoresetLG(algorithm=algorithm, enable_estimation=True)
    c.compute_sensitivities(X[:1000], y[:1000])
    # An entry the estimating calls each remove: they must not trip over one another.
    c.sensitivity_kwargs["class_weight"] = {0: 2.0}
    chunks = [slice(i, i + 50) for i in range(1000, 3000, 50)] * 4
    with ThreadPoolExecutor(max_workers=8) as pool:
        threaded = list(pool.map(lambda p: c.sensitivity(X[p], y[p], estimate=True), chunks))
    serial = [c.sensitivity(X[p], y[p], estimate=True) for p in chunks]
    for a, b in zip(threaded, serial):
        np.testing.assert_array_equal(a, b)
    expected = {"return_info": True}
    if algorithm != "unified":
        expected["per_feature"] = True
    else:
        expected["class_weight"] = {0: 2.0}
    assert c.sensitivity_kwargs == expected


def _outlying_binary_rows(n, m, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, m))
    p = 1 / (1 + np.exp(-(X @ rng.normal(size=m) + 0.5)))
    y = (rng.uniform(size=n) < p).astype(int)
    far = rng.choice(n, n // 500, replace=False)
    X[far] *= 25.0
    y[far] = 1 - y[far]
    return X, y


def test_model_on_the_coreset_is_close_to_the_model_on_all_rows():
    X, y = _outlying_binary_rows(20_000, 10, seed=0)
    full = log_loss(y, LogisticRegression(max_iter=1000).fit(X, y).predict_proba(X))
    excess = []
    for seed in range(3):
        idx, weights = CoresetLG(random_state=seed).build(X, y, coreset_size=1000)
        model = LogisticRegression(max_iter=1000).fit(X[idx], y[idx], sample_weight=weights)
        excess.append(log_loss(y, model.predict_proba(X)) / full - 1)
    assert np.median(excess) < 0.05 and max(excess) < 0.10, excess
