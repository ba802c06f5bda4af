"""The weighted SVD: its subspace, projection and reconstruction error."""

import numpy as np
import pytest

from nimbrel.core.sklearn_extra import WSVD


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    # Rank 3 plus a little noise: the top singular values are well apart.
    X = rng.normal(size=(100, 3)) @ rng.normal(size=(3, 5)) * [5, 4, 3, 2, 1]
    return X + 0.01 * rng.normal(size=X.shape)


def projector(model):
    """Singular vectors have no fixed sign; the subspace they span has."""
    return model.T @ model


@pytest.mark.parametrize("k, kept", [(None, 2), (1, 1), (4, 4), (5, 5), (10, 5)])
def test_model_keeps_the_top_k_right_singular_vectors(data, k, kept):
    model = WSVD() if k is None else WSVD(k=k)
    assert model.fit(data) is model
    assert model.model.shape == (kept, 5)
    np.testing.assert_allclose(model.model, np.linalg.svd(data, full_matrices=False)[2][:kept])
    assert model.predict(data).shape == (100, kept)


def test_weights_scale_rows_by_their_square_root(data):
    w = np.random.default_rng(0).uniform(0.1, 3.0, size=len(data))
    model = WSVD(k=3).fit(data, sample_weight=w).model
    expected = np.linalg.svd(np.sqrt(w)[:, None] * data, full_matrices=False)[2][:3]
    np.testing.assert_allclose(model, expected)


@pytest.mark.parametrize("k", [1, 2, 3])
def test_integer_weights_equal_repeated_rows(data, k):
    w = np.random.default_rng(1).integers(0, 4, size=len(data))
    weighted = WSVD(k=k).fit(data, sample_weight=w)
    repeated = WSVD(k=k).fit(np.repeat(data, w, axis=0))
    np.testing.assert_allclose(projector(weighted.model), projector(repeated.model), atol=1e-10)
    # Same subspace, so the same reconstruction error on any data.
    assert weighted.cost(data) == pytest.approx(repeated.cost(data), rel=1e-10)


def test_predict_projects_and_cost_measures_the_residual(data):
    model = WSVD(k=2).fit(data)
    V = model.model
    np.testing.assert_allclose(model.predict(data), data @ V.T)
    expected = np.sqrt(((data - data @ V.T @ V) ** 2).sum())
    assert model.cost(data) == pytest.approx(expected)
    assert model.cost({"X": data, "other": 1}) == model.cost(data)
    assert model.score(data, y=np.zeros(len(data))) == -model.cost(data)
    # Data inside the subspace is rebuilt exactly.
    assert model.cost(model.predict(data) @ V) == pytest.approx(0.0, abs=1e-10)


def test_k_is_read_when_fitting(data):
    model = WSVD(k=1)
    model.k = 3
    assert model.fit(data).model.shape == (3, 5)


def test_failures(data):
    model = WSVD()
    with pytest.raises(AttributeError, match="model"):
        model.predict(data)
    with pytest.raises(AttributeError, match="model"):
        model.score(data)
    model.fit(data)
    with pytest.raises(KeyError, match="'X'"):
        model.cost({"data": data})
    with pytest.raises(TypeError, match="unexpected keyword argument 'check_input'"):
        model.fit(data, check_input=False)
    with pytest.raises(TypeError, match="positional"):
        model.fit(data, None, None, None)
    # A failed fit keeps the model it had.
    before = model.model
    bad = data.copy()
    bad[0, 0] = np.nan
    with pytest.raises(np.linalg.LinAlgError):
        model.fit(bad)
    assert model.model is before
