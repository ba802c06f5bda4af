import numpy as np
import pytest
import scipy.sparse as sp

from nimbrel.core.coreset.coreset_qda import sensitivity_qda
from nimbrel.core.coreset.logit_coreset import sensitivity_lgqda


def mahalanobis_scores(X, y, w):
    """Weight times (1 / W + Mahalanobis distance to the weighted class mean), plus w / W."""
    out = np.zeros(len(y))
    for c in np.unique(y):
        i = y == c
        Xc, wc = X[i], w[i]
        W = wc.sum()
        mu = wc @ Xc / W
        S = (wc[:, None] * (Xc - mu)).T @ (Xc - mu)
        dist = np.einsum("ij,jk,ik->i", Xc - mu, np.linalg.pinv(S), Xc - mu)
        out[i] = wc * (1 / W + dist) + wc / W
    return out


@pytest.fixture
def data():
    rng = np.random.default_rng(31)
    X = rng.normal(size=(100, 3)) * [1.0, 10.0, 0.1]
    X[:2] += 8.0
    y = rng.choice([3, 5], size=100)
    w = rng.uniform(0.5, 2.5, size=100)
    return X, y, w


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
def test_scores_are_weighted_mahalanobis_distances(data, sparse):
    X, y, w = data
    s = sensitivity_qda(sp.csr_matrix(X) if sparse else X, y, w, dtype="float64")
    assert s.dtype == np.float64
    np.testing.assert_allclose(s, mahalanobis_scores(X, y, w), rtol=1e-8)
    # Each class's scores add up to its rank plus one.
    for c in (3, 5):
        assert s[y == c].sum() == pytest.approx(3 + 1 + 1)
    np.testing.assert_array_equal(s, sensitivity_lgqda(X, y, w, dtype="float64"))


def test_priors_class_weight_and_components(data):
    X, y, w = data
    base = sensitivity_qda(X, y, w, dtype="float64")
    scaled = sensitivity_qda(X, y, w, priors=np.array([2.0, 0.5]), dtype="float64")
    np.testing.assert_allclose(scaled, base * np.where(y == 3, 2.0, 0.5), rtol=1e-12)
    # A class factor multiplies the class's weights: leverage stays, the share too.
    np.testing.assert_allclose(sensitivity_qda(X, y, w, class_weight={5: 4.0}, dtype="float64"),
                               base, rtol=1e-9)
    fewer = sensitivity_qda(X, y, w, n_components=2, dtype="float64")
    assert np.all(fewer <= base * (1 + 1e-12)) and not np.allclose(fewer, base)
    single = sensitivity_qda(X, y, w)
    np.testing.assert_allclose(single, base, rtol=1e-3)


@pytest.mark.parametrize("kwargs, match", [
    ({"svd_function": "eig"}, "svd_function must be one of"),
    ({"priors": np.ones(3)}, "one value per class"),
    ({"priors": np.array([1.0, -1.0])}, "not negative"),
    ({"y": np.zeros(5)}, "one label per row"),
    ({"w": -np.ones(100)}, "negative"),
])
def test_refusals(data, kwargs, match):
    X, y, w = data
    args = {"y": y, "w": w, **kwargs}
    with pytest.raises(ValueError, match=match):
        sensitivity_qda(X, **args)


def test_type_checks_of_the_coreset_entry(data):
    X, y, w = data
    with pytest.raises(TypeError, match=r"expected int, got float"):
        sensitivity_lgqda(X, y, w, n_components=2.0)
    with pytest.raises(TypeError, match=r"expected dict, got list"):
        sensitivity_lgqda(X, y, w, class_weight=[1.0])


def test_integer_rows_keep_their_weights_whole():
    # Integer rows without a working dtype: the roots of the weights were
    # once rounded to the rows' integer dtype, a weight of 3 counting as 1.
    rng = np.random.default_rng(0)
    X = rng.integers(0, 5, size=(300, 3))
    y = rng.integers(0, 2, size=300)
    w = rng.uniform(1.0, 4.0, size=300)
    np.testing.assert_array_equal(sensitivity_qda(X, y, w, dtype=None),
                                  sensitivity_qda(X.astype(np.float64), y, w, dtype=None))
