import numpy as np
import pytest
import scipy.sparse as sp

from nimbrel.core.coreset import coreset_svd
from nimbrel.core.coreset.coreset_svd import (
    sensitivity_svd,
    sensitivity_svd_groups,
    sensitivity_svd_super,
    sensitivity_woodruff,
)

FUNCTIONS = [sensitivity_svd, sensitivity_svd_super, sensitivity_svd_groups, sensitivity_woodruff]


def reference(M, w=None, k=None):
    """Top-k leverage + share of the energy outside the top k + share of the weight."""
    M = np.asarray(M, dtype=np.float64)
    w = np.ones(len(M)) if w is None else np.asarray(w, dtype=np.float64)
    U, s, _ = np.linalg.svd(np.sqrt(w)[:, None] * M, full_matrices=False)
    r = int(np.sum(s > s[0] * max(M.shape) * np.finfo(float).eps))
    k = r if k is None else min(k, r)
    leverage = (U[:, :k] ** 2).sum(axis=1)
    outside = ((U[:, k:r] * s[k:r]) ** 2).sum(axis=1)
    share = outside / outside.sum() if outside.sum() > 0 else 0.0
    return leverage + share + w / w.sum()


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    M = rng.normal(size=(80, 5)) * [1.0, 5.0, 0.2, 2.0, 1.0]
    M[:2] *= 25.0  # rows that dominate some directions
    w = rng.uniform(0.1, 4.0, size=80)
    return M, w


# Few rows: one group, and no more rows than sketch buckets, so every flavour is
# the exact formula (super ignores the cut).
@pytest.mark.parametrize("f", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("k", [None, 2, 5, 40], ids=["k_none", "k2", "k_rank", "k_above_rank"])
@pytest.mark.parametrize("weighted", [True, False], ids=["weights", "no_weights"])
# A column-ordered matrix is the layout the decomposition could work in
# directly: the caller's own must still come back untouched.
@pytest.mark.parametrize("order", ["C", "F"])
def test_scores_follow_the_formula(data, f, k, weighted, order):
    M, w = data
    M = np.asarray(M, order=order)
    before = M.copy(), w.copy()
    got = f(M, w=w if weighted else None, n_components=k)
    want = reference(M, w if weighted else None, None if f is sensitivity_svd_super else k)
    assert got.dtype == np.float64 and got.shape == (80,)
    np.testing.assert_allclose(got, want, rtol=1e-9)
    np.testing.assert_array_equal(M, before[0])
    np.testing.assert_array_equal(w, before[1])


@pytest.mark.parametrize("f", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("fmt", ["csr", "csc", "coo"])
def test_sparse_gives_the_dense_result(f, fmt, monkeypatch):
    # Enough rows for several groups and for the sketch to be used.
    monkeypatch.setattr(coreset_svd, "_MIN_GROUP_ROWS", 300)
    rng = np.random.default_rng(4)
    M = sp.random(1000, 6, density=0.4, random_state=rng, format=fmt)
    w = rng.uniform(0.5, 2.0, size=1000)
    got = f(M, w=w, n_components=3)
    assert sp.issparse(M) and got.shape == (1000,)
    # The sparse path squares singular values (Gram matrix): float64 keeps ~1e-8.
    np.testing.assert_allclose(got, f(M.toarray(), w=w, n_components=3), rtol=1e-6, atol=1e-12)


@pytest.mark.parametrize("f", FUNCTIONS, ids=lambda f: f.__name__)
def test_float32_works_in_its_own_precision(data, f):
    M, w = data
    got = f(M.astype(np.float32), w=w, n_components=3)
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, f(M, w=w, n_components=3), rtol=1e-3)


@pytest.mark.parametrize("f", [sensitivity_svd, sensitivity_svd_super, sensitivity_svd_groups],
                         ids=lambda f: f.__name__)
def test_scores_bound_every_rows_share_of_the_cost(data, f, monkeypatch):
    # Full rank: w_i (m_i . x)^2 <= score_i * |A x|^2 for every x, also when each
    # group is scored on its own.
    monkeypatch.setattr(coreset_svd, "_MIN_GROUP_ROWS", 20)
    monkeypatch.setattr(coreset_svd, "_GROUP_ROWS_PER_COLUMN", 1)
    M, w = data
    scores = f(M, w=w)
    xs = np.random.default_rng(5).normal(size=(5, 200))
    xs = np.hstack([xs, np.linalg.pinv(M)])  # directions aimed at single rows
    share = w[:, None] * (M @ xs) ** 2 / (w[:, None] * (M @ xs) ** 2).sum(axis=0)
    assert (share.max(axis=1) <= scores * (1 + 1e-9)).all()


def test_groups_score_each_group_on_its_own(data, monkeypatch):
    monkeypatch.setattr(coreset_svd, "_MIN_GROUP_ROWS", 30)
    monkeypatch.setattr(coreset_svd, "_GROUP_ROWS_PER_COLUMN", 1)
    M, w = data
    got = sensitivity_svd_groups(M, w=w, n_components=2)
    uniform = w / w.sum()
    for start in (0, 30, 60):
        part = slice(start, start + 30)
        want = reference(M[part], w[part], 2) - w[part] / w[part].sum() + uniform[part]
        np.testing.assert_allclose(got[part], want, rtol=1e-9)
    # Over all directions a group's leverage is at least the leverage in the
    # whole matrix.
    assert (sensitivity_svd_groups(M, w=w) >= sensitivity_svd(M, w=w) - 1e-12).all()


def test_woodruff_sketch_approximates_leverage():
    rng = np.random.default_rng(6)
    M = rng.normal(size=(20000, 5)) * [1.0, 10.0, 0.1, 3.0, 1.0]
    M[:5] *= 40.0
    assert len(M) > coreset_svd._sketch_rows(5)
    got = sensitivity_woodruff(M)
    exact = sensitivity_svd(M)
    assert 0.5 < (got / exact).min() and (got / exact).max() < 2.0
    assert got.sum() == pytest.approx(exact.sum(), rel=0.1)
    # A fixed seed: the same matrix gives the same scores.
    np.testing.assert_array_equal(got, sensitivity_woodruff(M))


@pytest.mark.parametrize("f", FUNCTIONS, ids=lambda f: f.__name__)
def test_rank_deficient_and_zero_matrices(f):
    rng = np.random.default_rng(7)
    base = rng.normal(size=(50, 2))
    M = np.hstack([base, base[:, :1] * 2.0, np.zeros((50, 1))])  # rank 2 of 4 columns
    scores = f(M, n_components=10)
    # Leverage over the rank sums to it; nothing lies outside; uniform adds one.
    assert scores.sum() == pytest.approx(3.0)
    np.testing.assert_allclose(scores, reference(base), rtol=1e-9)
    w = rng.uniform(1.0, 2.0, size=50)
    np.testing.assert_allclose(f(np.zeros((50, 3)), w=w), w / w.sum(), rtol=1e-12)
    assert f(np.zeros((0, 3))).shape == (0,)


@pytest.mark.parametrize("f", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("bad, message", [
    ({"n_components": 0}, "n_components"),
    ({"n_components": 1.5}, "n_components"),
    ({"w": np.ones(3)}, "w must be one-dimensional"),
    ({"w": -np.ones(80)}, "negative"),
])
def test_bad_arguments_are_refused(data, f, bad, message):
    with pytest.raises(ValueError, match=message):
        f(data[0], **bad)


@pytest.mark.parametrize("f", FUNCTIONS, ids=lambda f: f.__name__)
def test_non_finite_values_are_refused(data, f):
    M = data[0].copy()
    M[3, 1] = np.nan
    with pytest.raises(ValueError, match="infs or NaNs"):
        f(M)


@pytest.mark.parametrize("f", FUNCTIONS, ids=lambda f: f.__name__)
def test_small_but_real_directions_count_in_float32(f):
    # A column a thousand times smaller than the others is still a direction of
    # its own: many float32 rows must not push it under the rank cut.
    M = np.random.default_rng(8).normal(size=(20000, 3)) * [1.0, 1.0, 1e-3]
    scores = f(M.astype(np.float32))
    if f is sensitivity_woodruff:  # a sketch: leverage within a constant factor
        ratio = scores / reference(M)
        assert 0.5 < ratio.min() and ratio.max() < 2.0
    else:
        assert scores.sum() == pytest.approx(4.0, rel=1e-3)
        np.testing.assert_allclose(scores, reference(M), rtol=1e-3)
