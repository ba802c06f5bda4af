import numpy as np
import pytest
import scipy.sparse as sp

from nimbrel.core.coreset import CoresetBase, CoresetSVD
from nimbrel.core.coreset.coreset_svd import sensitivity_svd
from nimbrel.services.common import CoresetParamsSVD


def low_rank(n, d, rank=3, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, rank)) @ rng.normal(size=(rank, d)) + 0.01 * rng.normal(size=(n, d))


def test_class_and_parameter_record():
    assert issubclass(CoresetSVD, CoresetBase)
    assert CoresetSVD._coreset_type == "unsupervised"
    coreset = CoresetSVD(**CoresetParamsSVD(random_state=1).to_coreset_kwargs())
    assert coreset.algorithm == "svd" and coreset.dtype == "float32"


@pytest.mark.parametrize("kwargs, error, text", [
    ({"algorithm": "woodruff"}, ValueError, r"^Sensitivity must be in \['svd'\]$"),
    ({"k": 3}, TypeError, "unexpected keyword argument 'k'"),
])
def test_constructor_refusals(kwargs, error, text):
    with pytest.raises(error, match=text):
        CoresetSVD(**kwargs)


@pytest.mark.parametrize("n_components", [None, 2])
def test_scores_are_sensitivity_svd_of_the_rows_in_the_working_dtype(n_components):
    X = low_rank(300, 6)
    w = np.random.default_rng(1).uniform(0.5, 2.0, size=300)
    X_before = X.copy()
    scores = CoresetSVD(n_components=n_components).sensitivity(X, w=w)
    expected = sensitivity_svd(X.astype(np.float32), w=w, n_components=n_components)
    np.testing.assert_allclose(scores, expected, rtol=1e-6)
    # The caller's matrix is never the working copy the decomposition consumes.
    np.testing.assert_array_equal(X, X_before)
    float64 = CoresetSVD(dtype="float64").sensitivity(X)
    np.testing.assert_allclose(float64, sensitivity_svd(X), rtol=1e-12)


def test_dense_and_sparse_agree():
    X = low_rank(200, 5)
    X[np.abs(X) < 0.5] = 0.0
    dense = CoresetSVD(dtype="float64").sensitivity(X)
    sparse = CoresetSVD(dtype="float64").sensitivity(sp.csr_matrix(X))
    np.testing.assert_allclose(dense, sparse, rtol=1e-6, atol=1e-9)


def test_seeded_builds_reproduce():
    X = low_rank(500, 6)
    first = CoresetSVD(random_state=4).build(X, coreset_size=50)
    again = CoresetSVD(random_state=np.random.default_rng(4)).build(X, coreset_size=50)
    other = CoresetSVD(random_state=5).build(X, coreset_size=50)
    for a, b in zip(first, again):
        np.testing.assert_array_equal(a, b)
    assert not np.array_equal(first[0], other[0])
    idx, w = first
    assert (w > 0).all() and len(idx) <= 50


def test_coreset_keeps_the_top_directions():
    # A rank-3 matrix: the weighted coreset spans the same top subspace.
    X = low_rank(5000, 12)
    idx, w = CoresetSVD(random_state=0).build(X, coreset_size=200)
    full = np.linalg.svd(X, full_matrices=False)[2][:3]
    ours = np.linalg.svd(X[idx] * np.sqrt(w)[:, None], full_matrices=False)[2][:3]
    residual = X - X @ ours.T @ ours
    best = X - X @ full.T @ full
    assert np.sum(residual ** 2) <= 1.1 * np.sum(best ** 2)
