"""The weighted PCA: without weights it is scikit-learn's PCA; a weight repeats a row."""

import numpy as np
import pytest
from sklearn.decomposition import PCA

from nimbrel.core.sklearn_extra import WPCA

FITTED = ["mean_", "components_", "explained_variance_", "explained_variance_ratio_",
          "singular_values_", "noise_variance_", "n_components_"]


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    return rng.normal(size=(60, 6)) @ np.diag([6.0, 4.0, 3.0, 1.0, 0.5, 0.2]) + 3.0


def assert_same_model(got, want, X):
    for name in FITTED:
        np.testing.assert_allclose(getattr(got, name), getattr(want, name), rtol=1e-9,
                                   atol=1e-10, err_msg=name)
    np.testing.assert_allclose(got.transform(X), want.transform(X), rtol=1e-9, atol=1e-10)
    assert got.score(X) == pytest.approx(want.score(X), rel=1e-9)


@pytest.mark.parametrize("n_components", [None, 3, 0, 0.8])
@pytest.mark.parametrize("whiten", [False, True])
def test_unweighted_is_pca(data, n_components, whiten):
    got = WPCA(n_components=n_components, whiten=whiten).fit(data)
    want = PCA(n_components=n_components, whiten=whiten, svd_solver="full").fit(data)
    assert_same_model(got, want, data)


@pytest.mark.parametrize("n_components", [2, 4, 0.9])
def test_integer_weights_equal_repeated_rows(data, n_components):
    w = np.random.default_rng(2).integers(0, 4, size=len(data))
    weighted = WPCA(n_components=n_components).fit(data, sample_weight=w)
    repeated = WPCA(n_components=n_components).fit(np.repeat(data, w, axis=0))
    assert_same_model(weighted, repeated, data)
    np.testing.assert_allclose(weighted.inverse_transform(weighted.transform(data)),
                               repeated.inverse_transform(repeated.transform(data)))


def test_fewer_weighted_rows_than_features_keep_the_components_of_the_repeated_rows():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(5, 8))
    w = np.array([3, 2, 4, 1, 2])
    weighted = WPCA().fit(X, sample_weight=w)
    repeated = PCA(svd_solver="full").fit(np.repeat(X, w, axis=0))
    assert weighted.n_components_ == repeated.n_components_ == 8
    # The first four span the data; the rest have no variance, in either fit.
    np.testing.assert_allclose(weighted.explained_variance_, repeated.explained_variance_,
                               atol=1e-10)
    np.testing.assert_allclose(weighted.components_[:4], repeated.components_[:4], atol=1e-10)


def test_fit_transform_is_fit_then_transform(data):
    w = np.linspace(0.5, 2.0, len(data))
    model = WPCA(n_components=3)
    np.testing.assert_allclose(model.fit_transform(data, sample_weight=w),
                               WPCA(n_components=3).fit(data, sample_weight=w).transform(data))


@pytest.mark.parametrize("params, w, message", [
    ({}, -np.ones(60), "Negative values in data passed to `sample_weight`"),
    ({}, np.zeros(60), "must not all be zero"),
    ({}, np.ones(59), "sample_weight.shape == \\(59,\\), expected \\(60,\\)"),
    ({"n_components": "mle"}, None, "not available with sample weights"),
    ({"n_components": 7}, None, "n_components=7 must be between 0 and"),
])
def test_refused(data, params, w, message):
    with pytest.raises(ValueError, match=message):
        WPCA(**params).fit(data, sample_weight=w)
