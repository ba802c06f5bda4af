import numpy as np
import pytest
import scipy.sparse as sp

from nimbrel.core.coreset.cluster_coreset import _seeding_step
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


@pytest.mark.parametrize("value, message", [(np.nan, "NaN"), (np.inf, "infinity")])
def test_non_finite_rows_refused(value, message):
    X = FOUR_VALUES.copy()
    X[0, 0] = value
    with pytest.raises(ValueError, match=message):
        kmeans_plusplus_w(X, 2)


@pytest.mark.parametrize("make", [np.asarray, sp.csr_matrix], ids=["dense", "sparse"])
def test_distances_too_large_refused(make):
    # Squared distances overflow to inf: no draw can be made from them.
    X = np.random.default_rng(0).normal(size=(30, 3)) * 1e300
    with pytest.raises(ValueError, match="squared distances between rows are not finite"):
        kmeans_plusplus_w(make(X), 3, random_state=0)


def test_seeded_draws_are_pinned():
    # Indices of this seeded run as the draws were first written: a change in
    # the order or number of generator calls shows here.
    X = np.random.default_rng(1).normal(size=(60, 3))
    w = np.linspace(0.5, 2.0, 60)
    for make in [np.asarray, sp.csr_matrix]:
        for state, expected in [(3, [40, 26, 15, 16, 46]),
                                (np.random.default_rng(3), [10, 44, 35, 51, 31])]:
            _, indices = kmeans_plusplus_w(make(X), 5, w=w, random_state=state)
            assert indices.tolist() == expected


def test_layouts_and_chunks_give_the_same_seeds():
    # Enough rows for the compiled pass to split them into chunks; integer
    # values, so float32 holds them exactly.
    rng = np.random.default_rng(5)
    X = rng.integers(-50, 50, size=(20_003, 4)) + rng.integers(0, 6, size=(20_003, 1)) * 200.0
    w = rng.uniform(0.5, 2.0, size=len(X))
    expected = kmeans_plusplus_w(X, 8, w=w, random_state=7)[1]
    wide = np.zeros((len(X), 8))
    wide[:, ::2] = X
    for Xl in [X, np.asfortranarray(X), wide[:, ::2], X.astype(np.float32), sp.csr_matrix(X)]:
        np.testing.assert_array_equal(kmeans_plusplus_w(Xl, 8, w=w, random_state=7)[1], expected)


# ---------------------------------------------------------------------------
# The compiled step behind dense seeding
# ---------------------------------------------------------------------------

def reference_step(X, w, closest, candidates):
    """The step written out in numpy: potentials, choice, new closest distances."""
    X = np.asarray(X, dtype=np.float64)
    d2 = ((X[None, :, :] - X[candidates][:, None, :]) ** 2).sum(axis=2)
    cand_sq = np.minimum(closest, d2)
    potentials = cand_sq @ w
    best = int(np.argmin(potentials))
    return potentials, best, cand_sq[best]


def layouts():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(40, 6)) + rng.integers(0, 3, size=(40, 1)) * 5
    X[7] = X[3]  # a repeated row: at exactly zero distance from it
    wide = np.zeros((40, 12))
    wide[:, ::2] = X
    long = rng.normal(size=(20_001, 3)) * [1, 4, 0.5]
    long[7] = long[3]
    return {"C": X, "F": np.asfortranarray(X), "strided": wide[:, ::2],
            "float32": X.astype(np.float32), "many_chunks": long,
            "many_chunks_F": np.asfortranarray(long)}


@pytest.mark.parametrize("X", layouts().values(), ids=layouts().keys())
def test_step_matches_numpy(X):
    n = len(X)
    w = np.random.default_rng(4).uniform(0.1, 3.0, size=n)
    closest = np.full(n, np.inf)
    cum = np.empty(n)
    expected_closest = closest.copy()
    # A first centre, then five candidates (one drawn twice, one repeated row).
    for candidates in [np.array([3]), np.array([10, 7, 25, 10, n - 1])]:
        potentials_ref, best_ref, expected_closest = reference_step(X, w, expected_closest,
                                                                     candidates)
        best, potentials = _seeding_step(X, w, closest, candidates, cum)
        assert best == best_ref
        np.testing.assert_allclose(potentials, potentials_ref, rtol=1e-12)
        np.testing.assert_allclose(closest, expected_closest, rtol=1e-13)
        np.testing.assert_allclose(cum, np.cumsum(w * expected_closest), rtol=1e-12)
        assert cum[-1] == potentials[best]
    assert closest[3] == 0.0 and closest[7] == 0.0


def test_step_gives_the_same_bits_in_every_layout():
    # Each distance sums its columns in the same order whatever the layout.
    rng = np.random.default_rng(6)
    X = rng.integers(-9, 9, size=(9_001, 5)) * 0.25  # exact in float32 too
    w = rng.uniform(0.1, 3.0, size=len(X))
    wide = np.zeros((len(X), 10))
    wide[:, ::2] = X
    results = []
    for Xl in [X, np.asfortranarray(X), wide[:, ::2], X.astype(np.float32)]:
        closest, cum = np.full(len(X), np.inf), np.empty(len(X))
        _seeding_step(Xl, w, closest, np.array([0]))
        best, potentials = _seeding_step(Xl, w, closest, np.array([1, 2, 3, 9_000, 4, 5]), cum)
        results.append((best, potentials, closest, cum))
    for got in results[1:]:
        assert got[0] == results[0][0]
        for a, b in zip(got[1:], results[0][1:]):
            np.testing.assert_array_equal(a, b)


def test_step_takes_the_first_of_equal_potentials():
    X = np.repeat(np.arange(5.0), 2).reshape(-1, 1)  # rows 2k and 2k+1 are equal
    w = np.ones(10)
    closest = np.full(10, np.inf)
    for candidates, first in [([4, 5], 0), ([5, 4], 0), ([9, 4, 5], 1), ([6, 6, 7], 0)]:
        closest[:] = np.inf
        best, potentials = _seeding_step(X, w, closest, np.array(candidates))
        assert best == first
        assert potentials[best] == potentials.min()


@pytest.mark.parametrize("candidates", [[-1], [10], [0, 2**40], np.array([2**63 + 1], np.uint64)],
                         ids=["negative", "n", "far", "uint64"])
def test_step_refuses_rows_out_of_range(candidates):
    X = np.arange(20.0).reshape(10, 2)
    closest = np.full(10, np.inf)
    with pytest.raises(IndexError, match="out of range for 10 rows"):
        _seeding_step(X, np.ones(10), closest, np.asarray(candidates))
    assert np.isinf(closest).all()


def frozen(a):
    a.setflags(write=False)
    return a


@pytest.mark.parametrize("make_args, error, message", [
    (lambda X, w: {"closest": np.full(9, np.inf)}, ValueError,
     r"^closest must hold 10 entries, found 9$"),
    (lambda X, w: {"closest": np.full(10, np.inf, np.float32)}, TypeError,
     r"^closest must be a writeable one-dimensional array of float64$"),
    (lambda X, w: {"closest": frozen(np.full(10, np.inf))}, TypeError,
     r"^closest must be a writeable one-dimensional array of float64$"),
    (lambda X, w: {"closest": np.full((10, 1), np.inf)}, TypeError,
     r"^closest must be a writeable one-dimensional array of float64$"),
    (lambda X, w: {"cum_mass": np.empty(11)}, ValueError, r"^cum_mass must hold 10 entries"),
    (lambda X, w: {"scratch": np.empty(15)}, ValueError,
     r"^scratch must hold at least 20 entries, found 15$"),
    (lambda X, w: {"closest": w}, ValueError, "must not share memory"),
    (lambda X, w: {"scratch": X.reshape(-1)}, ValueError, "must not share memory"),
    (lambda X, w: (lambda b: {"closest": b[:10], "cum_mass": b[5:]})(np.full(15, np.inf)),
     ValueError, "must not share memory"),
], ids=["short", "float32", "read_only", "two_dimensional", "cum_short", "scratch_short",
        "closest_is_w", "scratch_is_X", "outputs_overlap"])
def test_step_refuses_unsafe_outputs(make_args, error, message):
    X = np.arange(20.0).reshape(10, 2)
    w = np.ones(10)
    args = {"closest": np.full(10, np.inf), "cum_mass": None, "scratch": None, **make_args(X, w)}
    with pytest.raises(error, match=message):
        _seeding_step(X, w, candidates=np.array([1, 2]), **args)


@pytest.mark.parametrize("layout", ["strided", "reversed", "big_endian"])
def test_step_writes_outputs_of_any_layout_in_place(layout):
    X = np.arange(20.0).reshape(10, 2)
    w = np.arange(1.0, 11.0)
    expected_closest = np.full(10, np.inf)
    expected_cum = np.empty(10)
    expected = _seeding_step(X, w, expected_closest, np.array([3, 7]), expected_cum)

    def view(values):
        if layout == "strided":
            buffer = np.zeros(20)
            buffer[::2] = values
            return buffer, buffer[::2]
        if layout == "reversed":
            buffer = values[::-1].copy()
            return buffer, buffer[::-1]
        buffer = values.astype(">f8")
        return buffer, buffer

    closest_buffer, closest = view(np.full(10, np.inf))
    cum_buffer, cum = view(np.zeros(10))
    before = closest_buffer.copy()
    best, potentials = _seeding_step(X, w, closest, np.array([3, 7]), cum)
    assert best == expected[0]
    np.testing.assert_array_equal(potentials, expected[1])
    np.testing.assert_array_equal(closest, expected_closest)
    np.testing.assert_array_equal(cum, expected_cum)
    if layout == "strided":
        # Exactly the view's elements changed.
        np.testing.assert_array_equal(closest_buffer[1::2], before[1::2])


def test_step_accepts_adjacent_views_of_one_buffer():
    both = np.full(20, np.inf)
    X = np.arange(20.0).reshape(10, 2)
    _seeding_step(X, np.ones(10), both[:10], np.array([4]), both[10:])
    d2 = ((X - X[4]) ** 2).sum(axis=1)
    np.testing.assert_array_equal(both, np.concatenate([d2, np.cumsum(d2)]))
