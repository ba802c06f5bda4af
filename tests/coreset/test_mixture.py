import numpy as np
import pytest
from scipy.spatial.distance import cdist
from sklearn.mixture import GaussianMixture

from nimbrel.core.coreset import CoresetBase, CoresetGMM
from nimbrel.core.coreset import mixture_coreset as mc
from nimbrel.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w


def gmm_parts(X, w, k, seed):
    """(d_i / sum d, 5 / weight of the cluster of row i) around the same seeded centres."""
    weights = np.ones(len(X)) if w is None else w
    centres, _ = kmeans_plusplus_w(X, k, w=weights, random_state=seed)
    D = cdist(X, centres)
    nearest = D.argmin(axis=1)
    d = D[np.arange(len(X)), nearest]
    size = np.array([weights[nearest == c].sum() for c in range(k)])
    return d / d.sum(), 5 / size[nearest]


def gmm_reference(X, w, k, seed):
    return sum(gmm_parts(X, w, k, seed))


def groups(sizes, seed=0, d=2):
    rng = np.random.default_rng(seed)
    return np.vstack([rng.normal(size=(s, d)) + 100.0 * i for i, s in enumerate(sizes)])


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    return rng.normal(size=(80, 3)) * [1.0, 3.0, 0.5], rng.uniform(0.2, 4.0, 80)


# ---------------------------------------------------------------------------
# sensitivity_gmm
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("k", [1, 2, 5])
@pytest.mark.parametrize("weighted", [False, True], ids=["no_weights", "weights"])
def test_follows_the_formula(data, k, weighted):
    X, w = data
    before = X.copy(), w.copy()
    got = mc.sensitivity_gmm(X, w if weighted else None, k=k, random_state=9)
    assert got.dtype == np.float64 and got.shape == (80,)
    np.testing.assert_allclose(got, gmm_reference(X, w if weighted else None, k, 9), rtol=1e-12)
    np.testing.assert_array_equal(X, before[0])
    np.testing.assert_array_equal(w, before[1])


def test_two_clusters_of_four_and_six_rows():
    got = mc.sensitivity_gmm(groups([4, 6]), k=2, random_state=0)
    distance_part = got - np.repeat([5 / 4, 5 / 6], [4, 6])
    assert distance_part.min() >= 0 and distance_part.sum() == pytest.approx(1.0)
    assert got.sum() == pytest.approx(11.0)


def test_weights_enter_through_the_cluster_sizes(data):
    X, w = data
    unit = mc.sensitivity_gmm(X, k=3, random_state=1)
    np.testing.assert_array_equal(unit, mc.sensitivity_gmm(X, np.ones(80), k=3, random_state=1))
    # Doubled weights seed the same centres: the cluster part halves, the
    # distance part stays.
    distance, cluster = gmm_parts(X, w, 3, 1)
    np.testing.assert_allclose(mc.sensitivity_gmm(X, 2 * w, k=3, random_state=1),
                               distance + cluster / 2, rtol=1e-12)


@pytest.mark.parametrize("X, k, expected", [
    (np.repeat([[0.0, 0.0], [5.0, 5.0]], [3, 2], axis=0), 2, np.repeat([5 / 3, 5 / 2], [3, 2])),
    (np.ones((4, 3)), 1, np.full(4, 5 / 4)),
    (np.ones((4, 3)), 3, np.full(4, 5 / 4)),
], ids=["two_points", "one_point", "repeated_centres"])
def test_rows_all_on_centres_are_scored_by_their_clusters(X, k, expected):
    # No distance is left to share: the cluster part alone scores the rows.
    np.testing.assert_allclose(mc.sensitivity_gmm(X, k=k, random_state=0), expected)


@pytest.mark.parametrize("k", [2.0, np.int64(2), True, None])
def test_k_must_be_an_int(k):
    with pytest.raises(TypeError, match="'k' has incorrect type"):
        mc.sensitivity_gmm(np.zeros((4, 2)), k=k)


@pytest.mark.parametrize("X, error", [
    (np.zeros((3, 2, 2)), r"too many values to unpack \(expected 2\)"),
    (np.zeros(3), "need more than 1 value to unpack"),
])
def test_x_must_be_a_matrix(X, error):
    with pytest.raises(ValueError, match=error):
        mc.sensitivity_gmm(X)


def test_more_centres_than_rows_fails_in_the_seeding():
    with pytest.raises(ValueError, match="n_clusters"):
        mc.sensitivity_gmm(np.zeros((2, 2)), k=3)


# ---------------------------------------------------------------------------
# CoresetGMM
# ---------------------------------------------------------------------------

def test_class_and_constructor():
    coreset = CoresetGMM()
    assert isinstance(coreset, CoresetBase)
    assert CoresetGMM._coreset_type == "unsupervised"
    assert CoresetGMM._possible_sensitivities == ["kmeans"]
    assert coreset.algorithm == "kmeans" and coreset.sensitivity_kwargs == {}


@pytest.mark.parametrize("algorithm, error, text", [
    ("KMeans", ValueError, r"^Sensitivity must be in \['kmeans'\]$"),
    (None, TypeError, "'algorithm' has incorrect type"),
])
def test_constructor_refusals(algorithm, error, text):
    with pytest.raises(error, match=text):
        CoresetGMM(algorithm=algorithm)


def test_sensitivity_uses_k_and_the_coresets_generator():
    X = groups([5, 9, 7])
    coreset = CoresetGMM(k=3, random_state=0)
    got = coreset.sensitivity(X, y=np.arange(21))
    assert coreset.sensitivity_f is mc.sensitivity_gmm
    assert coreset.sensitivity_kwargs == {"k": 3}
    # Three well separated groups, three centres: one cluster part per group.
    cluster = got - gmm_parts(X, None, 3, np.random.default_rng(0))[0]
    np.testing.assert_allclose(cluster, 5 / np.repeat([5.0, 9, 7], [5, 9, 7]))
    np.testing.assert_array_equal(
        got, mc.sensitivity_gmm(X, k=3, random_state=np.random.default_rng(0)))


def test_keywords_the_function_does_not_take_fail_when_scoring():
    with pytest.raises(TypeError, match="unexpected keyword argument 'n_components'"):
        CoresetGMM(n_components=3).sensitivity(np.zeros((4, 2)))
    coreset = CoresetGMM()
    coreset._algorithm = "other"
    with pytest.raises(ValueError, match=r"Sensitivity must be in \['kmeans'\]"):
        coreset.sensitivity(np.zeros((4, 2)))


def test_seeded_builds_reproduce():
    X = np.random.default_rng(1).normal(size=(300, 3))   # no clear clusters: the seed matters
    np.random.seed(0)
    first = CoresetGMM(k=4, random_state=7).build(X, coreset_size=30)
    np.random.seed(1)                                     # the global generator plays no part
    again = CoresetGMM(k=4, random_state=np.random.default_rng(7)).build(X, coreset_size=30)
    other = CoresetGMM(k=4, random_state=8).build(X, coreset_size=30)
    for a, b in zip(first, again):
        np.testing.assert_array_equal(a, b)
    assert not np.array_equal(first[0], other[0])


# ---------------------------------------------------------------------------
# Quality: a mixture fitted on the coreset scores the full data
# ---------------------------------------------------------------------------

class WeightedGaussianMixture(GaussianMixture):
    """scikit-learn's EM with row i counted w_i times: the responsibilities the
    M-step reads are scaled by the (mean-one) weights."""

    def fit_weighted(self, X, w):
        self._log_w = np.log(w / w.mean())[:, None]
        return self.fit(X)

    def _e_step(self, X, **kwargs):
        # Later scikit-learn releases pass the array namespace along.
        log_prob_norm, log_resp = super()._e_step(X, **kwargs)
        return log_prob_norm, log_resp + self._log_w


def test_mixture_fitted_on_the_coreset_scores_close_to_the_all_rows_fit():
    rng = np.random.default_rng(0)
    shares, d = [0.5, 0.3, 0.15, 0.05], 5
    X = np.vstack([rng.multivariate_normal(rng.normal(scale=6, size=d),
                                           np.diag(rng.uniform(0.5, 2.0, d)), int(s * 20_000))
                   for s in shares])
    full = GaussianMixture(4, n_init=3, random_state=0).fit(X).score(X)
    idx, w = CoresetGMM(random_state=0).build(X, coreset_size=2000)
    fitted = WeightedGaussianMixture(4, n_init=3, random_state=0).fit_weighted(X[idx], w)
    # Mean log-likelihood per row; about 0.02 below the all-rows fit.
    assert full - fitted.score(X) < 0.05
