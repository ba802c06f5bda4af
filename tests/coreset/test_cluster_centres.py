import warnings

import numpy as np
import pytest
from scipy.spatial.distance import cdist

import nimbrel.core.coreset.cluster_coreset as cc
from nimbrel.core.coreset.cluster_coreset import (
    adjust_centers_ind,
    sensitivity_offline,
    sensitivity_practical,
)
from nimbrel.core.sklearn_extra import kmeans_plusplus_w

FUNCTIONS = {"practical": sensitivity_practical, "offline": sensitivity_offline}

# Ten rows, four distinct values.
FOUR_VALUES = np.repeat(np.array([[0.0, 0.0], [1.0, 1.0], [5.0, 5.0], [9.0, 0.0]]),
                        [3, 3, 2, 2], axis=0)


def cut_warning(actual, planned):
    return (f"Number of actual distinct clusters found ({actual}) smaller than planned "
            f"({planned}), possibly due to duplicate points in X. "
            "Center indices array will be adjusted.")


def bound(name, X, w, centres, k):
    """Both bounds written out around the centres the function chose."""
    n = len(X)
    D = cdist(X, X[centres])
    pred = D.argmin(axis=1)
    d = D[np.arange(n), pred]
    size = np.bincount(pred, weights=w, minlength=len(centres))
    inertia = np.bincount(pred, weights=w * d ** 2, minlength=len(centres))
    cost = inertia.sum()
    eps = np.finfo(np.float64).eps
    if name == "practical":
        alpha = 16 * (np.log(k) + 2)
        c = cost / w.sum()  # the mean cost
        s = (alpha * w * d ** 2 / (c + eps) + 2 * alpha * inertia[pred] / (size[pred] * (c + eps))
             + 4 * n / size[pred])
    else:
        s = w * d ** 2 / (2 * cost + eps) + w / (2 * k * size[pred])
    return s, size, pred


@pytest.fixture
def blobs():
    rng = np.random.default_rng(0)
    centres = rng.uniform(-8, 8, size=(4, 3))
    X = np.vstack([c + rng.normal(size=(25, 3)) for c in centres])
    w = rng.uniform(0.5, 2.0, size=len(X))
    return X, w


def only_cut_warnings(record):
    return [r for r in record if str(r.message).startswith("Number of actual distinct")]


# ---------------------------------------------------------------------------
# The bounds
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("k, weighted, dtype", [
    (1, True, None), (5, True, None), (5, False, None), (4, True, "float32"),
], ids=["k1", "k5", "unit_weights", "float32"])
def test_sensitivities_follow_the_bound(blobs, name, k, weighted, dtype):
    X, w = blobs
    X_before, w_before = X.copy(), w.copy()
    np.random.seed(11)
    s, centres, sizes, pred = FUNCTIONS[name](X, w if weighted else None, k=k, dtype=dtype)

    # The centres are the weighted k-means++ seeds drawn from numpy's global generator.
    Xc = X if dtype is None else X.astype(dtype)
    wr = w if weighted else np.ones(len(X))
    np.random.seed(11)
    np.testing.assert_array_equal(centres, kmeans_plusplus_w(Xc, k, w=wr)[1])

    expected, exp_sizes, exp_pred = bound(name, Xc, wr, centres, k)
    assert s.dtype == np.float64 and s.shape == (100,)
    assert sizes.dtype == np.float64 and pred.dtype.kind in "iu"
    np.testing.assert_array_equal(pred, exp_pred)
    np.testing.assert_allclose(sizes, exp_sizes, rtol=1e-12)
    np.testing.assert_allclose(s, expected, rtol=1e-10)
    if not weighted:
        np.testing.assert_array_equal(sizes, np.bincount(pred))
    np.testing.assert_array_equal(X, X_before)
    np.testing.assert_array_equal(w, w_before)


@pytest.mark.parametrize("k", [1, 4, 7])
def test_totals_of_the_bounds(blobs, k):
    # Offline: the distance terms are a share of the total inertia summing to
    # one half, the cluster terms w_i / (2k CS) sum to m / (2k).  Practical,
    # unit weights: the distance terms sum to alpha n over the mean cost, the
    # inertia terms to 2 alpha n, and 4n / CS to 4n per cluster.
    X, w = blobs
    np.random.seed(6)
    s_off, _, sizes, _ = sensitivity_offline(X, w, k=k)
    np.random.seed(6)
    s_pr, _, sizes_pr, _ = sensitivity_practical(X, k=k)
    alpha = 16 * (np.log(k) + 2)
    assert s_off.sum() == pytest.approx(0.5 + len(sizes) / (2 * k), rel=1e-12)
    assert s_pr.sum() == pytest.approx((3 * alpha + 4 * len(sizes_pr)) * len(X), rel=1e-12)


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("k", [1, 2, 4])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_far_row_has_the_highest_sensitivity(name, k, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(400, 3))
    X[123] = [300.0, -200.0, 100.0]
    np.random.seed(seed)
    s, centres, _, _ = FUNCTIONS[name](X, k=k)
    if k > 1:
        assert 123 in centres  # the seeding takes it: alone, its cluster term decides
    assert np.argmax(s) == 123
    assert s[123] > np.delete(s, 123).max()


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("dtype", [np.float32, np.int64])
def test_other_input_types_give_float64(blobs, name, dtype):
    X, w = blobs
    Xi = (X * 10).astype(dtype)
    np.random.seed(4)
    s, centres, sizes, _ = FUNCTIONS[name](Xi, w, k=4)
    assert s.dtype == np.float64 and sizes.dtype == np.float64
    expected, exp_sizes, _ = bound(name, Xi.astype(np.float64), w, centres, 4)
    np.testing.assert_allclose(sizes, exp_sizes, rtol=1e-6)
    np.testing.assert_allclose(s, expected, rtol=1e-5)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_memory_layout_does_not_matter(blobs, name):
    X, w = blobs
    wide = np.zeros((100, 6))
    wide[:, ::2] = X
    frozen = X.copy()
    frozen.setflags(write=False)
    np.random.seed(8)
    expected = FUNCTIONS[name](X, w, k=4)
    for Xl, wl in [(wide[:, ::2], np.repeat(w, 2)[::2]), (np.asfortranarray(X), w),
                   (frozen, w), (X.astype(">f8"), w)]:
        np.random.seed(8)
        for got, exp in zip(FUNCTIONS[name](Xl, wl, k=4), expected):
            np.testing.assert_allclose(got, exp, rtol=1e-13)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_identical_rows_form_one_cluster(name):
    X = np.full((12, 2), 3.5)
    w = np.arange(1.0, 13.0)
    with pytest.warns(UserWarning) as record:
        s, centres, sizes, pred = FUNCTIONS[name](X, w, k=3)
    cut = only_cut_warnings(record)
    assert [str(r.message) for r in cut] == [cut_warning(1, 3)]
    # The warning points at the caller's line, not into the library.
    assert cut[0].filename == __file__
    assert len(centres) == 1 and 0 <= centres[0] < 12
    np.testing.assert_allclose(sizes, [78.0])
    np.testing.assert_array_equal(pred, np.zeros(12))
    assert np.isfinite(s).all()
    # No spread at all: only the cluster terms remain, with k = 3 (not 1) offline.
    expected = np.full(12, 4 * 12 / 78.0) if name == "practical" else w / (6 * 78.0)
    np.testing.assert_allclose(s, expected, rtol=1e-12)


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_fewer_distinct_rows_than_k(name, seed):
    w = np.linspace(0.5, 2.0, 10)
    np.random.seed(seed)
    with pytest.warns(UserWarning) as record:
        s, centres, sizes, pred = FUNCTIONS[name](FOUR_VALUES, w, k=6)
    assert [str(r.message) for r in only_cut_warnings(record)] == [cut_warning(4, 6)]
    np.random.seed(seed)
    np.testing.assert_array_equal(centres, kmeans_plusplus_w(FOUR_VALUES, 6, w=w)[1][:4])
    assert len({tuple(FOUR_VALUES[c]) for c in centres}) == 4
    assert set(pred.tolist()) == {0, 1, 2, 3}
    assert sizes.sum() == pytest.approx(w.sum())
    expected, exp_sizes, _ = bound(name, FOUR_VALUES, w, centres, 6)
    np.testing.assert_allclose(sizes, exp_sizes, rtol=1e-12)
    np.testing.assert_allclose(s, expected, rtol=1e-10)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_enough_distinct_rows_do_not_warn(blobs, name):
    X, w = blobs
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _, centres, sizes, _ = FUNCTIONS[name](X, w, k=8)
    assert len(centres) == 8 and len(sizes) == 8


@pytest.mark.parametrize("name", FUNCTIONS)
def test_same_global_seed_same_result(blobs, name):
    X, w = blobs
    np.random.seed(3)
    a = FUNCTIONS[name](X, w=w, k=6)
    np.random.seed(3)
    b = FUNCTIONS[name](X=X, w=w, k=6)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_cluster_without_weight_adds_nothing(monkeypatch, name):
    # Weighted seeding never picks a row of zero weight; a seeding that does
    # leaves a cluster of total weight 0, whose cluster terms must stay 0.
    calls = []

    def seeding(X, n_clusters, w=None, random_state=None):
        calls.append(n_clusters)
        idx = np.array([0, 1])
        return X[idx], idx

    monkeypatch.setattr(cc, "kmeans_plusplus_w", seeding)
    X = np.array([[0.0], [10.0], [11.0], [1.0]])
    w = np.array([1.0, 0.0, 0.0, 2.0])
    s, centres, sizes, pred = FUNCTIONS[name](X, w, k=2)
    assert calls == [2]
    np.testing.assert_array_equal(pred, [0, 1, 1, 0])
    np.testing.assert_array_equal(sizes, [3.0, 0.0])
    assert np.isfinite(s).all()
    np.testing.assert_array_equal(s[[1, 2]], [0.0, 0.0])
    # Rows of the weighted cluster keep the ordinary bound (I = 2, from row 3;
    # total weight 3, so a mean cost of 2/3).
    eps = np.finfo(np.float64).eps
    if name == "practical":
        alpha = 16 * (np.log(2) + 2)
        c = 2 / 3
        expected = (alpha * w * [0, 0, 0, 1] / (c + eps) + 2 * alpha * 2 / (3 * (c + eps))
                    + 4 * 4 / 3)
    else:
        expected = w * [0, 0, 0, 1] / (4 + eps) + w / (4 * 3)
    np.testing.assert_allclose(s[[0, 3]], expected[[0, 3]], rtol=1e-12)


# ---------------------------------------------------------------------------
# Arguments
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("X, kwargs, error, message", [
    (np.ones((20, 2)), {"k": np.int64(8)}, TypeError,
     "Argument 'k' has incorrect type (expected int, got numpy.int64)"),
    (np.ones((20, 2)), {"k": 8.0}, TypeError,
     "Argument 'k' has incorrect type (expected int, got float)"),
    (np.ones((20, 2)), {"k": True}, TypeError,
     "Argument 'k' has incorrect type (expected int, got bool)"),
    (np.ones((20, 2)), {"dtype": np.float32}, TypeError,
     "Argument 'dtype' has incorrect type (expected str, got type)"),
    (np.ones((20, 2, 1)), {}, ValueError, "too many values to unpack (expected 2)"),
    (np.ones(20), {}, ValueError, "need more than 1 value to unpack"),
    (np.array(1.0), {}, ValueError, "need more than 0 values to unpack"),
    (np.ones((20, 2)), {"w": np.ones(3)}, ValueError, "sample_weight.shape == (3,), expected (20,)!"),
    (np.arange(10.0).reshape(5, 2), {}, ValueError, "n_samples=5 should be >= n_clusters=8."),
], ids=["k_numpy", "k_float", "k_bool", "dtype_type", "3d", "1d", "0d", "w_length", "k_above_n"])
def test_refused_arguments(name, X, kwargs, error, message):
    with pytest.raises(error) as err:
        FUNCTIONS[name](X, **kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("name", FUNCTIONS)
def test_k_is_keyword_only(blobs, name):
    X, w = blobs
    with pytest.raises(TypeError, match="positional argument"):
        FUNCTIONS[name](X, w, 4)


# ---------------------------------------------------------------------------
# adjust_centers_ind
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("actual, planned", [(5, 5), (6, 5)])
def test_adjust_keeps_the_indices_when_enough_clusters(actual, planned):
    ind = np.arange(10, 15)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert adjust_centers_ind(ind, actual, planned) is ind


def test_adjust_cuts_and_warns():
    ind = np.arange(10, 15)
    with pytest.warns(UserWarning) as record:
        out = adjust_centers_ind(ind, 3, 5)
    assert [str(r.message) for r in record] == [cut_warning(3, 5)]
    assert out.tolist() == [10, 11, 12]
    assert np.shares_memory(out, ind)  # a view, not a copy
    with pytest.warns(UserWarning, match=r"found \(2\) smaller than planned \(3\)"):
        assert adjust_centers_ind(centers_ind=[7, 8, 9], n_clusters_actual=2,
                                  n_clusters_planned=3) == [7, 8]


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_long_data_split_over_threads_gives_the_same_result(order, name):
    rng = np.random.default_rng(12)
    X = np.asarray(rng.normal(size=(40_003, 5)) + rng.integers(0, 4, size=(40_003, 1)) * 10,
                   order=order)
    w = rng.uniform(0.5, 2.0, size=len(X))
    np.random.seed(2)
    s, centres, sizes, pred = FUNCTIONS[name](X, w, k=4)
    dist = cdist(X, X[centres])
    np.testing.assert_array_equal(pred, dist.argmin(axis=1))
    np.testing.assert_allclose(sizes, np.bincount(pred, weights=w), rtol=1e-12)
    np.random.seed(2)
    np.testing.assert_array_equal(FUNCTIONS[name](X, w, k=4)[0], s)
