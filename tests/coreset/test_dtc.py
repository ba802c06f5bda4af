import numpy as np
import pytest

import nimbrel.core.coreset.logit_coreset as lc
from nimbrel.core.common import default_coreset_size
from nimbrel.core.coreset import CoresetDTC, CoresetLG


@pytest.fixture
def data():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(400, 4))
    y = (X[:, 0] + 0.3 * rng.normal(size=400) > 0).astype(int) + (X[:, 1] > 1)
    w = rng.uniform(0.5, 2.0, size=400)
    return X, y, w


def test_seeded_builds_reproduce_and_sample_per_class(data):
    X, y, w = data
    first = CoresetDTC(random_state=3).build(X, y, w, coreset_size=60)
    again = CoresetDTC(random_state=np.random.default_rng(3)).build(X, y, w, coreset_size=60)
    for a, b in zip(first, again):
        np.testing.assert_array_equal(a, b)
    idx, weights = first
    assert set(np.unique(y[idx])) == set(np.unique(y))
    assert np.all(weights > 0)


def test_labels_and_dtype_keyword_as_the_regression_flavours_pass_them(data):
    X, y, w = data
    s = CoresetDTC(random_state=np.random.default_rng(0), dtype="float32").sensitivity(
        X=X, y=y, w=w)
    assert s.shape == (len(y),) and np.all(np.isfinite(s)) and np.all(s > 0)


@pytest.mark.parametrize("algorithm", ["unified", "lightweight", "lightweight_per_feature"])
def test_estimation_for_every_estimator_type(data, algorithm):
    X, y, w = data
    coreset = CoresetDTC(algorithm=algorithm, enable_estimation=True)
    computed = coreset.compute_sensitivities(X, y, w)
    assert computed is coreset and coreset.estimation_params_ is not None
    np.testing.assert_allclose(coreset.sensitivity(X, y, w, estimate=True),
                               coreset.sensitivity(X, y, w), rtol=1e-9)


def test_union_of_node_coresets_estimates_like_all_rows(data):
    X, y, w = data
    nodes = [CoresetDTC(enable_estimation=True, solver="full").compute_sensitivities(
        X[p], y[p], w[p]) for p in (slice(0, 150), slice(150, 400))]
    target = CoresetDTC()
    assert target.union(nodes) is target and target.enable_estimation is True
    np.testing.assert_allclose(target.sensitivity(X, y, w, estimate=True),
                               lc.sensitivity_unified(X, y, w), rtol=1e-9)


def test_constructor_refuses_unknown_algorithms():
    with pytest.raises(ValueError):
        CoresetDTC(algorithm="gini")
    assert issubclass(CoresetDTC, CoresetLG)


@pytest.mark.parametrize("n_classes, n_features, n_instances, expected", [
    (2, 1, 300_000, 10 * 2 * 2 * 19),
    (2, 10, 100_000, 10 * 2 * 11 * 17),
    (3, 5, 50, 50),          # never more than the data
    (1, 1, 1, 1),
])
def test_default_coreset_size(n_classes, n_features, n_instances, expected):
    out = default_coreset_size(n_classes=n_classes, n_features=n_features,
                               n_instances=n_instances)
    assert out["coreset_size"] == expected and type(out["coreset_size"]) is int


@pytest.mark.parametrize("kwargs, error", [
    ({"n_classes": 0}, ValueError),
    ({"n_instances": -5}, ValueError),
    ({"n_features": 2.5}, TypeError),
    ({"n_features": True}, TypeError),
    ({"n_instances": None}, TypeError),
])
def test_default_coreset_size_refuses(kwargs, error):
    args = {"n_classes": 2, "n_features": 3, "n_instances": 100, **kwargs}
    with pytest.raises(error):
        default_coreset_size(**args)


def test_default_coreset_size_takes_numpy_counts():
    out = default_coreset_size(n_classes=np.int64(2), n_features=np.int32(3),
                               n_instances=np.int64(100))
    assert type(out["coreset_size"]) is int
