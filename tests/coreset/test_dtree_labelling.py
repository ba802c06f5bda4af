import re

import numpy as np
import pytest
from sklearn.metrics import calinski_harabasz_score, davies_bouldin_score, silhouette_score

from nimbrel.core.coreset import CoresetDTC
from nimbrel.core.coreset.dtree_coreset import (
    ClusterClassLabelingHeuristic,
    ClusterScorer,
    CoresetDTR,
    _sensitivity_dtc_y_clust_kde,
    produce_kde_based_labels,
    rng_to_legacy_random_state,
    sensitivity_dtc_y_clust_d_b,
    sensitivity_dtc_y_clust_kde_isj,
    sensitivity_dtc_y_clust_kde_silverman,
)

SILVERMAN_IGNORES_WEIGHTS = "Silverman's rule currently ignores all weights"


def blobs_1d(n_per=300, centres=(0.0, 20.0, 40.0), seed=0):
    rng = np.random.default_rng(seed)
    return np.concatenate([rng.normal(c, 1.0, n_per) for c in centres])


def features(n, seed=1):
    return np.random.default_rng(seed).normal(size=(n, 3))


# -- cluster scorer ---------------------------------------------------------------


@pytest.mark.parametrize("scorer_type, index, sign", [
    ("silhouette", silhouette_score, 1),
    ("davies_bouldin", davies_bouldin_score, -1),
    ("calinski_harabasz", calinski_harabasz_score, 1),
])
def test_score_is_the_index_oriented_larger_better(scorer_type, index, sign):
    X = blobs_1d().reshape(-1, 1)
    good = np.repeat([0, 1, 2], 300)
    shuffled = np.random.default_rng(0).permutation(good)
    scorer = ClusterScorer(scorer_type)
    assert scorer.scoring_func is index
    got = scorer.score(X, good)
    assert got == sign * index(X, good)
    assert got > scorer.score(X_sample=X, cluster_labels=shuffled)


@pytest.mark.parametrize("scorer_type, n, size", [
    ("davies_bouldin", 0, 0),
    ("davies_bouldin", 5, 5),
    ("davies_bouldin", 100_000, 100_000),
    ("davies_bouldin", 1_000_000, 100_000),
    ("davies_bouldin", 2_000_000, 200_000),
    ("calinski_harabasz", 1_000_025, 100_002),      # 100002.5: half to even
    ("calinski_harabasz", 1_000_035, 100_004),      # 100003.5
    ("silhouette", 5000, 5000),
    ("silhouette", 10_000, 10_000),
    ("silhouette", 1_000_000, 10_000),
    ("silhouette", 2_000_000, 20_000),
    ("silhouette", 1_000_250, 10_002),              # 10002.5
])
def test_scoring_sample_size(scorer_type, n, size):
    got = ClusterScorer(scorer_type).scoring_sample_size(n)
    assert got == size and type(got) is int


@pytest.mark.parametrize("n", [True, np.int64(5), None, 5.0])
def test_scoring_sample_size_takes_only_ints(n):
    with pytest.raises(TypeError, match="Argument 'full_training_size' has incorrect type"):
        ClusterScorer("silhouette").scoring_sample_size(n)


@pytest.mark.parametrize("scorer_type", ["Silhouette", " silhouette", "kmeans", ""])
def test_unknown_scorer_types_are_refused(scorer_type):
    expected = (f"Unexpected scorer_type={scorer_type!r}, must be in "
                "['silhouette', 'davies_bouldin', 'calinski_harabasz']")
    with pytest.raises(ValueError, match=re.escape(expected)):
        ClusterScorer(scorer_type)


@pytest.mark.parametrize("scorer_type", [None, 1, b"silhouette"])
def test_scorer_type_must_be_text(scorer_type):
    with pytest.raises(TypeError, match="Argument 'scorer_type' has incorrect type"):
        ClusterScorer(scorer_type)


# -- labelling heuristic ------------------------------------------------------------


def heuristic(X, *, w=None, scorer="davies_bouldin", size=200, seed=0, cls=None):
    cls = cls or ClusterClassLabelingHeuristic
    return cls(X, w, ClusterScorer(scorer), size, seed)


def run(h, k=None):
    h.prepare_km_coreset()
    if k is None:
        h.approximate_optimal_k()
        k = h.optimal_k
    h.produce_k_cluster_labels(k)
    return h.cluster_labels


# (The Calinski-Harabasz index keeps rising past the blobs on such data.)
@pytest.mark.parametrize("scorer", ["silhouette", "davies_bouldin"])
def test_optimal_k_finds_well_separated_blobs(scorer):
    y = blobs_1d()
    h = heuristic(y.reshape(-1, 1), scorer=scorer)
    labels = run(h)
    assert h.optimal_k == 3
    # Each blob is one class.
    blocks = labels.reshape(3, -1)
    assert all(len(set(b.tolist())) == 1 for b in blocks)
    assert len({b[0] for b in blocks}) == 3


def test_optimal_k_in_two_dimensions():
    rng = np.random.default_rng(4)
    centres = np.array([[0, 0], [10, 0], [0, 10], [10, 10]])
    X = np.concatenate([c + rng.normal(size=(250, 2)) for c in centres])
    h = heuristic(X, w=rng.uniform(0.5, 2.0, len(X)))
    run(h)
    assert h.optimal_k == 4


def test_seeded_labelling_reproduces_and_draws_from_one_stream():
    y = blobs_1d(seed=3).reshape(-1, 1)
    runs = []
    for _ in range(2):
        legacy = np.random.RandomState(11)
        h = heuristic(y, seed=legacy)
        assert h._random_state is legacy and h._rng.bit_generator is legacy._bit_generator
        labels = run(h)
        runs.append((h._X_coreset, h._w_coreset, h.optimal_k, labels, legacy.random_sample()))
    for a, b in zip(*runs):
        np.testing.assert_array_equal(a, b)
    # The labelling consumed the stream it was given.
    assert runs[0][-1] != np.random.RandomState(11).random_sample()


def test_labels_come_from_the_last_k():
    h = heuristic(blobs_1d().reshape(-1, 1))
    h.prepare_km_coreset()
    h.produce_k_cluster_labels(k=3)
    h.produce_k_cluster_labels(k=5)
    assert len(np.unique(h.cluster_labels)) == 5
    with pytest.raises(ValueError, match="^Optimal k not approximated.$"):
        h.optimal_k


@pytest.mark.parametrize("steps, message", [
    (["prepare", "prepare"], "k-Means coreset already prepared."),
    (["optimal"], "k-Means coreset not prepared."),
    (["labels"], "k-Means coreset not prepared."),
    (["prepare", "optimal", "optimal"], "Optimal k already approximated."),
    (["read_k"], "Optimal k not approximated."),
    (["prepare", "read_labels"], "Cluster labels not predicted."),
])
def test_lifecycle_refusals(steps, message):
    h = heuristic(blobs_1d().reshape(-1, 1))
    do = {"prepare": h.prepare_km_coreset, "optimal": h.approximate_optimal_k,
          "labels": lambda: h.produce_k_cluster_labels(2),
          "read_k": lambda: h.optimal_k, "read_labels": lambda: h.cluster_labels}
    for step in steps[:-1]:
        do[step]()
    before = (h._X_coreset, h._optimal_k)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        do[steps[-1]]()
    assert (h._X_coreset, h._optimal_k) == before


def test_coreset_size_must_be_an_int():
    with pytest.raises(TypeError, match="Argument 'coreset_size' has incorrect type"):
        ClusterClassLabelingHeuristic(np.zeros((3, 1)), None, ClusterScorer("silhouette"),
                                      np.int64(3))


def test_all_rows_alike_are_one_cluster():
    h = heuristic(np.full((50, 1), 7.0))
    labels = run(h)
    assert h.optimal_k == 1
    np.testing.assert_array_equal(labels, np.zeros(50))


def test_verbose_output(capsys):
    h = heuristic(blobs_1d().reshape(-1, 1))
    h.prepare_km_coreset(verbose=True)
    assert capsys.readouterr().out == ""
    h.produce_k_cluster_labels(3, verbose=True)
    assert capsys.readouterr().out == (
        "---Cluster stats: clusters=array([0, 1, 2], dtype=int32) "
        "cluster_counts=array([300, 300, 300]) %=[33.33333333 33.33333333 33.33333333]\n")


class CountingModel:
    """A fitted model whose labels are given: all rows 0 but those in `ones`."""

    def __init__(self, X, ones=()):
        self.X, self.ones, self.calls = X, set(ones), 0

    def predict(self, rows):
        self.calls += 1
        rows = np.asarray(rows).ravel()
        return np.isin(rows, [self.X[i, 0] for i in self.ones]).astype(np.int32)


@pytest.mark.parametrize("n, calls", [
    (500, 1),          # the sample is every row: a redraw would repeat it
    (20_000, 2),       # one sample, then all rows once
])
def test_a_single_cluster_is_refused_without_redrawing(n, calls):
    X = np.arange(float(n)).reshape(-1, 1)
    h = heuristic(X, scorer="silhouette")
    model = CountingModel(X)
    with pytest.raises(ValueError, match="assigns every row to one cluster"):
        h._score_clustering_model(model)
    assert model.calls == calls


def test_a_rare_cluster_is_found_by_redrawing(capsys):
    X = np.arange(20_000.0).reshape(-1, 1)
    h = heuristic(X, scorer="davies_bouldin", seed=2)   # every row is scored
    assert h._score_clustering_model(CountingModel(X, ones=[7])) < 0
    h = heuristic(X, scorer="silhouette", seed=2)        # half the rows per sample
    model = CountingModel(X, ones=[7])
    assert -1 <= h._score_clustering_model(model, verbose=True) <= 1
    warnings = capsys.readouterr().out.splitlines()
    assert all(line == "WARNING: num_labels=1, retrying to find new sample" for line in warnings)
    assert model.calls >= 2 + len(warnings) - 1


class Scripted(ClusterClassLabelingHeuristic):
    """Scores given by a function of k; the candidates asked for are recorded."""

    score_of = None

    def _score_k_candidate(self, k_cand, verbose=False):
        self.asked.append(k_cand)
        return self.score_of(k_cand)


def scripted(n_distinct, score_of):
    X = np.arange(float(n_distinct)).reshape(-1, 1)
    h = heuristic(X, size=n_distinct, cls=Scripted)
    h.asked, h.score_of = [], score_of
    h.prepare_km_coreset()
    return h


@pytest.mark.parametrize("n_distinct, score_of, best, asked", [
    # k_max 2: phase 1 scores 2, phase 2 scores 2 twice.
    (4, lambda k: 1.0, 2, [2, 2, 2]),
    # k_max 3: candidates [2, 3]; phase 2 probes positions 0 and 1.
    (9, {2: 0.4, 3: 0.9}.get, 3, [2, 3, 2, 3]),
    # Equal scores: phase 1 keeps 2, the zoom goes to the lower side.
    (10_000, lambda k: 0.5, 2, None),
    # A single peak between two candidates is found by the zoom.
    (10_000, lambda k: -abs(k - 11), 11, [2, 3, 7, 14, 27, 52, 100, 10, 20, 8, 11, 11, 12]),
    (10_000, lambda k: -abs(k - 60), 60, None),
])
def test_optimal_k_search(n_distinct, score_of, best, asked):
    h = scripted(n_distinct, score_of)
    h.approximate_optimal_k()
    assert h.optimal_k == best
    if asked is not None:
        assert h.asked == asked


def test_candidates_are_bounded_by_distinct_rows(capsys):
    X = np.repeat([1.0, 2.0, 5.0, 9.0], 250).reshape(-1, 1)
    h = scripted(1, lambda k: float(k))
    h._X, h._X_coreset = X, X
    h.approximate_optimal_k(verbose=True)
    first = capsys.readouterr().out.splitlines()[0]
    assert "k_max=4 (=min(sqrt_X=32, num_unique_X_coreset=4, num_unique_X=4)) k_cands=[2, 4]" \
        in first
    assert h.optimal_k == 4


def test_scores_that_are_all_nan_are_refused():
    h = scripted(100, lambda k: float("nan"))
    with pytest.raises(ValueError, match="every candidate's score is NaN"):
        h.approximate_optimal_k()
    assert h._optimal_k is None


# -- cluster- and density-labelled sensitivities -------------------------------------


def regression_data(n_per=200, seed=0):
    y = blobs_1d(n_per, seed=seed)
    return features(len(y)), y, np.random.default_rng(seed).uniform(0.5, 2.0, len(y))


def test_cluster_flavour_is_the_tree_sensitivity_of_the_cluster_labels():
    X, y, w = regression_data()
    sens, labels = sensitivity_dtc_y_clust_d_b(X, y, w, np.random.default_rng(5))
    assert labels.shape == (len(y),) and labels.dtype.kind == "i"
    assert len(np.unique(labels)) == 3
    # The same steps on one stream: the heuristic, then the tree coreset, both
    # with the weights relative to the largest.
    rng = np.random.default_rng(5)
    w = w / w.max()
    h = ClusterClassLabelingHeuristic(X=y.reshape(-1, 1), w=w, cluster_scorer=ClusterScorer(
        "davies_bouldin"), coreset_size=len(y), random_state=rng_to_legacy_random_state(rng))
    expected_labels = run(h)
    expected = CoresetDTC(random_state=rng).sensitivity(X=X, y=expected_labels, w=w)
    np.testing.assert_array_equal(labels, expected_labels)
    np.testing.assert_array_equal(sens, expected)


@pytest.mark.parametrize("seed", [3, None])
def test_cluster_flavour_with_preset_k_and_seeds(seed):
    X, y, w = regression_data()
    sens, labels = sensitivity_dtc_y_clust_d_b(X, y, w, seed, "silhouette", 4)
    assert len(np.unique(labels)) == 4 and sens.shape == (len(y),)
    if seed is not None:
        again = sensitivity_dtc_y_clust_d_b(X, y, w, seed, "silhouette", 4)
        np.testing.assert_array_equal(sens, again[0])
        np.testing.assert_array_equal(labels, again[1])


def test_cluster_flavour_of_a_constant_target():
    X = features(100)
    sens, labels = sensitivity_dtc_y_clust_d_b(X, np.full(100, 2.5), None, 0)
    np.testing.assert_array_equal(labels, np.zeros(100))
    assert np.all(np.isfinite(sens))


@pytest.mark.parametrize("flavour, bw", [
    (sensitivity_dtc_y_clust_kde_silverman, "silverman"),
    (sensitivity_dtc_y_clust_kde_isj, "ISJ"),
])
@pytest.mark.parametrize("weighted", [False, True])
def test_density_flavours(flavour, bw, weighted):
    X, y, w = regression_data()
    # The flavours take the weights relative to the largest.
    w = w / w.max() if weighted else None
    with pytest.warns(UserWarning, match=SILVERMAN_IGNORES_WEIGHTS) if weighted and bw == "silverman" \
            else _no_warning():
        sens, labels = flavour(X, y, w, 7, dtype="float64")
        expected_labels = produce_kde_based_labels(bw, y, w)
    np.testing.assert_array_equal(labels, expected_labels)
    if bw == "silverman":
        assert len(np.unique(labels)) == 3
    expected = CoresetDTC(random_state=7, dtype="float64").sensitivity(X=X, y=labels, w=w)
    np.testing.assert_array_equal(sens, expected)


class _no_warning:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_density_flavour_of_a_single_mode_is_one_class():
    X = features(300)
    y = np.random.default_rng(2).normal(size=300)
    sens, labels = sensitivity_dtc_y_clust_kde_silverman(X, y)
    np.testing.assert_array_equal(labels, np.zeros(300))
    assert sens.shape == (300,) and np.all(np.isfinite(sens))


_BIG = 2**62    # float64 keeps every 1024th integer here


def _collapsing_targets():
    """Targets of three distinct integers that are one value in float64."""
    row = [_BIG, _BIG + 1, _BIG + 2]
    return [
        pytest.param(np.array(row * 20, dtype=np.int64), id="int64"),
        pytest.param(np.array([2**63 + 1, 2**63 + 2, 2**63 + 3] * 20, dtype=np.uint64),
                     id="uint64"),
        pytest.param(row * 20, id="python-ints"),
        pytest.param(np.array([2**64 + 1, 2**64 + 2, 2**64 + 3] * 20, dtype=object),
                     id="ints-beyond-int64"),
    ]


@pytest.mark.parametrize("y", _collapsing_targets())
def test_targets_equal_in_float64_are_one_class(y):
    # The density estimate works in float64, where these targets are one value:
    # one class, from every entry point, without the estimator ever seeing them.
    X = features(60)
    for bw in ("ISJ", "silverman"):
        np.testing.assert_array_equal(produce_kde_based_labels(bw, y), np.zeros(60))
    for flavour in (sensitivity_dtc_y_clust_kde_isj, sensitivity_dtc_y_clust_kde_silverman):
        sens, labels = flavour(X, y, None, 5, dtype="float64")
        np.testing.assert_array_equal(labels, np.zeros(60))
        expected = CoresetDTC(random_state=5, dtype="float64").sensitivity(X=X, y=labels)
        np.testing.assert_array_equal(sens, expected)
    coreset = CoresetDTR(random_state=5)            # the density flavour with ISJ
    idx, weights = coreset.build(X, y, coreset_size=20)
    np.testing.assert_array_equal(coreset.y_encoded, np.zeros(60))
    assert len(idx) == len(weights) > 0 and np.all(weights > 0)


@pytest.mark.parametrize("y, w, error, message", [
    (np.array([2**1100, 1, 2] * 5, dtype=object), None, ValueError, "beyond the float64 range"),
    (np.full(15, np.nan), None, ValueError, "infs or NaNs"),
    (np.full(15, np.inf), None, ValueError, "infs or NaNs"),
    # One class needs no estimate, but the weights are checked as for any target.
    (np.array([_BIG, _BIG + 1] * 5, dtype=np.int64), np.ones(9), ValueError, "weights"),
], ids=["beyond-float64", "all-nan", "all-inf", "one-value-weights-too-short"])
@pytest.mark.parametrize("bw", ["ISJ", "silverman"])
def test_targets_without_a_float64_value_are_refused(y, w, error, message, bw):
    # A single value counts as one class only when it is a finite number.
    with pytest.raises(error, match=message):
        produce_kde_based_labels(bw, y, w)


@pytest.mark.parametrize("call, error, message", [
    (lambda X, y: _sensitivity_dtc_y_clust_kde("isj", X, y), ValueError,
     "Unexpected value bw='isj'"),
    (lambda X, y: _sensitivity_dtc_y_clust_kde(None, X, y), TypeError, "Argument 'bw'"),
    (lambda X, y: sensitivity_dtc_y_clust_kde_isj(X, y, dtype=None), TypeError, "Argument 'dtype'"),
    (lambda X, y: sensitivity_dtc_y_clust_d_b(X, y, scoring_type=1), TypeError,
     "Argument 'scoring_type'"),
    (lambda X, y: sensitivity_dtc_y_clust_d_b(X, y, scoring_type="Silhouette"), ValueError,
     "Unexpected scorer_type='Silhouette'"),
])
def test_flavour_arguments_are_checked(call, error, message):
    X, y, _ = regression_data(20)
    with pytest.raises(error, match=re.escape(message)):
        call(X, y)
