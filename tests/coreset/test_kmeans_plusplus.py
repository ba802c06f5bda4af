import numpy as np
import pytest
import scipy.sparse as sp

from nimbrel.core.sklearn_extra import kmeans_plusplus_w

# Ten rows, four distinct values.
FOUR_VALUES = np.repeat(np.array([[0.0, 0.0], [1.0, 1.0], [5.0, 5.0], [9.0, 0.0]]),
                        [3, 3, 2, 2], axis=0)


@pytest.mark.parametrize("make", [np.asarray, sp.csr_matrix], ids=["dense", "sparse"])
def test_centres_are_rows_at_indices(make):
    X = np.random.default_rng(0).normal(size=(50, 4)).astype(np.float32)
    centers, indices = kmeans_plusplus_w(make(X), 5, random_state=0)
    assert isinstance(centers, np.ndarray) and centers.shape == (5, 4)
    assert centers.dtype == np.float32
    np.testing.assert_array_equal(centers, X[indices])
    assert len(set(indices.tolist())) == 5


@pytest.mark.parametrize("make", [np.asarray, sp.csr_matrix], ids=["dense", "sparse"])
@pytest.mark.parametrize("seed", range(5))
def test_repeats_only_after_all_distinct_centres(make, seed):
    centers, indices = kmeans_plusplus_w(make(FOUR_VALUES), 6, random_state=seed)
    first_four = {tuple(c) for c in centers[:4]}
    assert len(first_four) == 4
    assert {tuple(c) for c in centers[4:]} <= first_four


def test_identical_rows_repeat_one_centre():
    centers, indices = kmeans_plusplus_w(np.ones((7, 3)), 3, w=np.arange(1.0, 8.0))
    np.testing.assert_array_equal(centers, np.ones((3, 3)))
    assert indices.shape == (3,)


def test_zero_weight_rows_are_never_centres():
    w = np.ones(10)
    w[[6, 7]] = 0.0  # the rows at (5, 5)
    for seed in range(10):
        centers, indices = kmeans_plusplus_w(FOUR_VALUES, 5, w=w, random_state=seed)
        assert not set(indices.tolist()) & {6, 7}
        assert len({tuple(c) for c in centers[:3]}) == 3


def test_first_centre_follows_weights():
    X = np.arange(6.0).reshape(3, 2)
    for seed in range(5):
        _, indices = kmeans_plusplus_w(X, 1, w=[0.0, 0.0, 2.0], random_state=seed)
        assert indices.tolist() == [2]


def test_separated_clusters_get_one_centre_each():
    rng = np.random.default_rng(0)
    X = np.vstack([rng.normal(size=(40, 2)), rng.normal(size=(40, 2)) + 100.0])
    for seed in range(10):
        centers, _ = kmeans_plusplus_w(X, 2, random_state=seed)
        assert sorted((centers[:, 0] > 50).tolist()) == [False, True]


@pytest.mark.parametrize("make_state", [
    lambda: 3, lambda: np.random.RandomState(3), lambda: np.random.default_rng(3),
], ids=["int", "RandomState", "Generator"])
def test_random_state_reproduces(make_state):
    X = np.random.default_rng(1).normal(size=(60, 3))
    a = kmeans_plusplus_w(X, 4, random_state=make_state())
    b = kmeans_plusplus_w(X, 4, random_state=make_state())
    np.testing.assert_array_equal(a[1], b[1])


@pytest.mark.parametrize("kwargs, message", [
    ({"n_clusters": 11}, r"n_samples=10 should be >= n_clusters=11"),
    ({"n_clusters": 0}, "n_clusters must be a positive int"),
    ({"n_clusters": 2.0}, "n_clusters must be a positive int"),
    ({"n_clusters": 2, "w": np.zeros(10)}, "must sum to a positive value"),
    ({"n_clusters": 2, "w": -np.ones(10)}, "Negative values"),
    ({"n_clusters": 2, "w": np.ones(3)}, "sample_weight"),
])
def test_refused_arguments(kwargs, message):
    with pytest.raises(ValueError, match=message):
        kmeans_plusplus_w(FOUR_VALUES, **kwargs)


def test_non_finite_rows_refused():
    X = FOUR_VALUES.copy()
    X[0, 0] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        kmeans_plusplus_w(X, 2)
