import json

import numpy as np
import pytest

from nimbrel.core.coreset import CoresetBase
from nimbrel.core.coreset._base import _encode_labels


class Toy(CoresetBase):
    """Sensitivity: squared row norm + 1."""

    def __init__(self, random_state=None):
        super().__init__(random_state=random_state)
        self._algorithm = "toy"
        self.calls = 0

    def sensitivity(self, X, y=None, w=None):
        self.calls += 1
        X = np.asarray(X, dtype=float)
        return (X ** 2).sum(axis=1) + 1.0


class ToyClassification(Toy):
    _coreset_type = "classification"


class ToyZero(Toy):
    def sensitivity(self, X, y=None, w=None):
        return np.zeros(len(X))


class ToyOwnLabels(Toy):
    """A regression coreset that derives class labels in its sensitivity."""

    _coreset_type = "regression"

    def sensitivity(self, X, y=None, w=None):
        self.y_encoded = (np.asarray(y) > 0).astype(int)
        return super().sensitivity(X)


class ToyOverridesCompute(ToyClassification):
    """Stores sensitivities without going through the base's compute_sensitivities."""

    def compute_sensitivities(self, X, y=None, w=None, estimate=False):
        self.sensitivities = self.sensitivity(X, y, w)
        return self


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 3))
    X[:5] *= 6  # a few rows of high sensitivity
    w = rng.uniform(0.5, 2.0, size=200)
    y = np.array(["a"] * 120 + ["b"] * 70 + ["c"] * 10)
    return X, y, w


# ---------------------------------------------------------------------------
# Construction and contract
# ---------------------------------------------------------------------------

def test_random_state_kinds():
    gen = np.random.default_rng(3)
    assert Toy(random_state=gen).random_state is gen
    assert Toy().random_state is None
    seeded = Toy(random_state=np.int64(7)).random_state
    assert isinstance(seeded, np.random.Generator)
    assert seeded.random() == np.random.default_rng(7).random()


@pytest.mark.parametrize("bad", ["1", 1.5, True, np.random.RandomState(0)])
def test_random_state_refused(bad):
    with pytest.raises(TypeError, match="random_state must be None, an int seed or a numpy Generator"):
        Toy(random_state=bad)


def test_algorithm_is_read_only_view():
    c = Toy()
    assert c.algorithm == "toy"
    with pytest.raises(AttributeError):
        c.algorithm = "other"


def test_union_and_plain_sensitivity_not_implemented():
    with pytest.raises(NotImplementedError):
        Toy().union([Toy()])
    with pytest.raises(NotImplementedError):
        CoresetBase().sensitivity(np.ones((2, 2)))


def test_estimation_requirements():
    c = Toy()
    with pytest.raises(ValueError, match="not enabled"):
        c._check_estimation_requirements()
    c.enable_estimation = True
    with pytest.raises(ValueError, match="no estimation state"):
        c._check_estimation_requirements()
    c.estimation_params_ = {"mu": np.zeros(2)}
    c._check_estimation_requirements()


# ---------------------------------------------------------------------------
# Sensitivities
# ---------------------------------------------------------------------------

def test_compute_sensitivities_stores_scores(data):
    X, _, w = data
    c = Toy()
    assert c.compute_sensitivities(X, w=w) is c
    np.testing.assert_allclose(c.sensitivities, (X ** 2).sum(axis=1) + 1)
    assert c.n_samples == 200
    np.testing.assert_array_equal(c.sample_weight_, w)


def test_compute_sensitivities_without_rows_skips_sensitivity():
    c = Toy()
    c.compute_sensitivities(np.empty((0, 3)))
    assert c.calls == 0
    assert c.sensitivities.shape == (0,) and c.sensitivities.dtype == np.float64
    idx, wts = c.sample(coreset_size=5)
    assert idx.size == 0 and wts.size == 0


@pytest.mark.parametrize("scores, message", [
    (np.array([1.0, -1.0, 2.0]), "must not be negative"),
    (np.array([1.0, np.nan, 2.0]), "NaN or infinite"),
    (np.array([1.0, 2.0]), r"one value per row \(3\)"),
])
def test_bad_sensitivities_refused(scores, message):
    class Bad(Toy):
        def sensitivity(self, X, y=None, w=None):
            return scores

    c = Bad()
    with pytest.raises(ValueError, match=message):
        c.compute_sensitivities(np.ones((3, 2)))
    assert c.sensitivities is None


@pytest.mark.parametrize("w, message", [
    (np.ones(4), r"one weight per row \(3\)"),
    (np.array([1.0, -1.0, 1.0]), "negative"),
    (np.array([1.0, np.inf, 1.0]), "NaN or infinite"),
])
def test_bad_weights_refused(w, message):
    with pytest.raises(ValueError, match=message):
        Toy().compute_sensitivities(np.ones((3, 2)), w=w)


# ---------------------------------------------------------------------------
# Sampling: the estimator
# ---------------------------------------------------------------------------

def test_draw_weights_follow_inverse_probability():
    # Sensitivities 2, 5, 1 (squared norm + 1) => p = 0.25, 0.625, 0.125.
    X = np.array([[1.0], [2.0], [0.0]])
    w = np.array([1.0, 2.0, 3.0])
    c = Toy(random_state=0).compute_sensitivities(X, w=w)
    p = np.array([0.25, 0.625, 0.125])
    idx, wts = c.sample(coreset_size=(50, 2), keep_duplicates=True)
    for i, v in zip(idx, wts):
        assert i.size == 2 and i[0] <= i[1]
        np.testing.assert_allclose(v, w[i] / (2 * p[i]))
    assert {int(i) for i in np.concatenate(idx)} == {0, 1, 2}
    merged = c.sample(coreset_size=(50, 2), random_state=1)
    dup = c.sample(coreset_size=(50, 2), keep_duplicates=True, random_state=1)
    for mi, mw, di, dw in zip(*merged, *dup):
        np.testing.assert_array_equal(mi, np.unique(di))
        np.testing.assert_allclose(mw, np.bincount(di, weights=dw)[mi])


class ToyFirstColumn(Toy):
    """Sensitivity: the first column itself."""

    def sensitivity(self, X, y=None, w=None):
        return np.asarray(X, dtype=float)[:, 0].copy()


# Sensitivities 2, 0, 5, 0, 1, 0: the zeros are never drawn. With one
# deterministic row (row 2) the draws come from rows 0 and 4 alone.
@pytest.mark.parametrize("det, top, p", [
    (None, [], {0: 0.25, 2: 0.625, 4: 0.125}),
    (1, [2], {0: 2 / 3, 4: 1 / 3}),
], ids=["all_drawn", "one_deterministic"])
def test_rows_without_sensitivity_are_never_drawn(det, top, p):
    X = np.array([[2.0], [0.0], [5.0], [0.0], [1.0], [0.0]])
    w = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    c = ToyFirstColumn(random_state=0).compute_sensitivities(X, w=w)
    idx, wts = c.sample(coreset_size=(40, 3), deterministic_size=det, keep_duplicates=True,
                        order=None)
    n_draws = 3 - len(top)
    for i, v in zip(idx, wts):
        np.testing.assert_array_equal(i[:len(top)], top)
        drawn, drawn_w = i[len(top):], v[len(top):]
        np.testing.assert_allclose(drawn_w, w[drawn] / (n_draws * np.array([p[r] for r in drawn])))
    assert set(np.concatenate(idx).tolist()) == set(p) | set(top)


UNBIASED_CASES = {
    "plain": (Toy, {}),
    "keep_duplicates": (Toy, {"keep_duplicates": True}),
    "deterministic": (Toy, {"deterministic_size": 0.3}),
    "deterministic_count": (Toy, {"deterministic_size": 4}),
    "zero_sensitivities": (ToyZero, {}),
    "classification": (ToyClassification, {}),
    "classification_sizes": (ToyClassification, {"class_size": {"c": 3}, "fair": False}),
}


@pytest.mark.parametrize("case", UNBIASED_CASES, ids=list(UNBIASED_CASES))
def test_weighted_sums_are_unbiased(data, case):
    cls, kwargs = UNBIASED_CASES[case]
    X, y, w = data
    f = X[:, 0] ** 2 + X[:, 1]
    c = cls(random_state=0)
    c.compute_sensitivities(X, y, w)
    # One call with 300 rounds gives 300 independent samples.
    idx, wts = c.sample(coreset_size=(300, 30), **kwargs)
    estimates = np.array([np.dot(wi, f[ii]) for ii, wi in zip(idx, wts)])
    totals = np.array([wi.sum() for wi in wts])
    for est, truth in ((estimates, np.dot(w, f)), (totals, w.sum())):
        stderr = est.std(ddof=1) / np.sqrt(est.size)
        assert abs(est.mean() - truth) < 4 * stderr + 1e-9 * abs(truth)


def test_indices_ascending_unique_and_in_range(data):
    X, _, w = data
    c = Toy(random_state=1).compute_sensitivities(X, w=w)
    for idx in [c.sample(coreset_size=60)[0], *c.sample(coreset_size=(4, 60))[0]]:
        assert idx.dtype.kind == "i"
        assert np.all(np.diff(idx) > 0)
        assert idx.min() >= 0 and idx.max() < 200


def test_order_none_puts_deterministic_rows_first(data):
    X, _, _ = data
    c = Toy(random_state=1).compute_sensitivities(X)
    idx, _ = c.sample(coreset_size=20, deterministic_size=0.25, order=None)
    top5 = np.argsort(-c.sensitivities, kind="stable")[:5]
    np.testing.assert_array_equal(idx[:5], top5)


def test_seeds_reproduce(data):
    X, _, w = data
    a = Toy(random_state=5).compute_sensitivities(X, w=w)
    b = Toy(random_state=5).compute_sensitivities(X, w=w)
    for _ in range(2):  # the generator advances identically
        ra, rb = a.sample(coreset_size=30), b.sample(coreset_size=30)
        np.testing.assert_array_equal(ra[0], rb[0])
        np.testing.assert_array_equal(ra[1], rb[1])
    r1 = a.sample(coreset_size=30, random_state=11)
    r2 = Toy().compute_sensitivities(X, w=w).sample(coreset_size=30, random_state=11)
    np.testing.assert_array_equal(r1[0], r2[0])
    assert not np.array_equal(a.sample(coreset_size=30)[0], a.sample(coreset_size=30)[0])


def test_pair_size_gives_one_sample_per_round(data):
    X, _, w = data
    c = Toy(random_state=2).compute_sensitivities(X, w=w)
    result = c.sample(coreset_size=(3, 25))
    assert isinstance(result, tuple) and len(result) == 2
    idx, wts = result
    assert len(idx) == len(wts) == 3
    assert all(i.size == v.size for i, v in zip(idx, wts))
    assert not np.array_equal(idx[0], idx[1])
    assert c.sample_info_["rounds"] == 3 and c.sample_info_["size"] == 25


@pytest.mark.parametrize("size", [200, 500, 1.0])
def test_size_reaching_all_rows_returns_the_data(data, size):
    X, _, w = data
    idx, wts = Toy(random_state=0).compute_sensitivities(X, w=w).sample(coreset_size=size)
    np.testing.assert_array_equal(idx, np.arange(200))
    np.testing.assert_array_equal(wts, w)


def test_fraction_size_counts_rows(data):
    X, _, _ = data
    c = Toy(random_state=0).compute_sensitivities(X)
    c.sample(coreset_size=0.1)
    assert c.sample_info_["size"] == 20


@pytest.mark.parametrize("det, expected", [(0.25, 10), (7, 7)])
def test_deterministic_part_takes_top_rows_with_own_weights(data, det, expected):
    X, _, w = data
    c = Toy(random_state=3).compute_sensitivities(X, w=w)
    idx, wts = c.sample(coreset_size=40, deterministic_size=det)
    top = np.argsort(-c.sensitivities, kind="stable")[:expected]
    pos = np.searchsorted(idx, top)
    np.testing.assert_array_equal(idx[pos], top)
    np.testing.assert_array_equal(wts[pos], w[top])
    assert c.sample_info_["n_deterministic"] == expected
    assert c.sample_info_["n_draws"] == 40 - expected


class ToyTies(Toy):
    """Few distinct sensitivities, so the top rows end inside runs of equal values."""

    def sensitivity(self, X, y=None, w=None):
        return np.minimum(np.floor(np.abs(np.asarray(X, dtype=float)[:, 0]) * 2), 3) + 1.0


# The fixture's data give runs of 21, 47, 55 and 77 equal values, highest first.
@pytest.mark.parametrize("det", [1, 21, 22, 45, 0.5])
def test_deterministic_rows_among_equal_sensitivities(data, det):
    # Equal sensitivities go to the earlier row, and the deterministic rows
    # come out highest first, as a full stable sort would give them.
    X, _, w = data
    c = ToyTies(random_state=4).compute_sensitivities(X, w=w)
    assert np.unique(c.sensitivities, return_counts=True)[1].tolist() == [77, 55, 47, 21]
    idx, wts = c.sample(coreset_size=100, deterministic_size=det, order=None)
    k = c.sample_info_["n_deterministic"]
    assert k == (det if isinstance(det, int) else 50)
    top = np.argsort(-c.sensitivities, kind="stable")[:k]
    np.testing.assert_array_equal(idx[:k], top)
    np.testing.assert_array_equal(wts[:k], w[top])
    assert not np.isin(idx[k:], top).any()


@pytest.mark.parametrize("cls", [Toy, ToyClassification])
def test_sum_to_previous_restores_total_weight(data, cls):
    X, y, w = data
    c = cls(random_state=4).compute_sensitivities(X, y, w)
    idx, wts = c.sample(coreset_size=40, deterministic_size=0.2, sum_to_previous=True)
    if cls is Toy:
        assert wts.sum() == pytest.approx(w.sum())
    else:
        for label in "abc":
            in_class = y[idx] == label
            assert wts[in_class].sum() == pytest.approx(w[y == label].sum())


# ---------------------------------------------------------------------------
# Classification sampling
# ---------------------------------------------------------------------------

def _draws_per_class(c, y, **kwargs):
    idx, _ = c.sample(keep_duplicates=True, **kwargs)
    labels, counts = np.unique(y[idx], return_counts=True)
    return dict(zip(labels.tolist(), counts.tolist()))


def test_class_size_and_minimum_size(data):
    X, y, w = data
    c = ToyClassification(random_state=0).compute_sensitivities(X, y, w)
    assert _draws_per_class(c, y, coreset_size=40, class_size={"b": 4}, fair=False)["b"] == 4
    counts = _draws_per_class(c, y, coreset_size=40, minimum_size={"c": 8}, fair=False)
    assert counts["c"] >= 8 and sum(counts.values()) == 40
    assert c.sample_info_["class_sizes"]["c"] == 8


@pytest.mark.parametrize("kwargs", [
    {"coreset_size": 2**63},
    {"coreset_size": 2**66},                                  # the fair minimums exceed int64
    {"coreset_size": 2**64 + 1, "sample_all": ["a", "b"]},   # all of it for one class
    {"coreset_size": 10**400, "fair": False},
    {"coreset_size": 40, "minimum_size": 2**64 + 1},
    {"coreset_size": 40, "minimum_size": {"a": 2**70, "b": 2**64, "c": 2**63}},
    {"coreset_size": 2**64 + 1, "class_size": {"b": 2**64}},
    {"coreset_size": (2, 2**64 + 1)},
], ids=["2**63", "2**66", "2**64+1-one-class", "10**400-unfair", "minimum", "minimum-per-class", "class-size",
        "rounds"])
def test_sizes_beyond_the_rows_take_every_row(data, kwargs):
    # Whatever the size of the integer, a size or minimum that the rows cannot
    # fill takes them all, with their own weights: the same sample as asking
    # for exactly the rows.
    X, y, w = data
    c = ToyClassification(random_state=0).compute_sensitivities(X, y, w)
    idx, wts = c.sample(**kwargs)
    samples = list(zip(idx, wts)) if isinstance(kwargs["coreset_size"], tuple) else [(idx, wts)]
    for got_idx, got_w in samples:
        np.testing.assert_array_equal(got_idx, np.arange(200))
        np.testing.assert_array_equal(got_w, w)


def test_fair_keeps_small_classes(data):
    X, y, w = data
    X = X.copy()
    X[y == "c"] = 0.0  # class c carries very little sensitivity
    c = ToyClassification(random_state=0).compute_sensitivities(X, y, w)
    c.sample(coreset_size=12, fair=False)
    unfair = c.sample_info_["class_sizes"]
    c.sample(coreset_size=12)
    fair = c.sample_info_["class_sizes"]
    assert unfair["c"] == 0
    assert fair["c"] >= 2 and sum(fair.values()) == 12


def test_sample_all_takes_whole_classes(data):
    X, y, w = data
    c = ToyClassification(random_state=0).compute_sensitivities(X, y, w)
    idx, wts = c.sample(coreset_size=20, sample_all=["c", "not-there"])
    in_c = y[idx] == "c"
    np.testing.assert_array_equal(idx[in_c], np.flatnonzero(y == "c"))
    np.testing.assert_array_equal(wts[in_c], w[y == "c"])
    assert c.sample_info_["sample_all"] == ["c"]
    # the size goes to the other classes
    assert c.sample_info_["n_draws"] == 20


def test_labels_set_by_subclass_with_as_classification():
    X = np.linspace(-1, 1, 40)[:, None]
    y = np.linspace(-3, 5, 40)
    c = ToyOwnLabels(random_state=0).compute_sensitivities(X, y)
    idx, _ = c.sample(coreset_size=10, as_classification=True, class_size={0: 4})
    assert set(c.sample_info_["class_sizes"]) == {0, 1}
    assert c.sample_info_["class_sizes"][0] == 4
    c.sample(coreset_size=10)
    assert c.sample_info_["class_sizes"] is None


def test_build_keeps_labels_when_subclass_computes_alone(data):
    X, y, w = data
    c = ToyOverridesCompute(random_state=0)
    idx, wts = c.build(X, y, w, coreset_size=30, sample_all=["c"])
    assert c.n_samples == 200
    np.testing.assert_array_equal(c.sample_weight_, w)
    assert set(c._decode_classes(c.y_encoded[idx])) == {"a", "b", "c"}
    assert np.count_nonzero(y[idx] == "c") == 10


@pytest.mark.parametrize("kwargs, message", [
    ({"class_size": {"zzz": 3}}, "class_size: unknown class label 'zzz'"),
    ({"class_size": {"a": -1}}, r"class_size\['a'\] must be a non-negative int"),
    ({"class_size": {"c": 2}, "sample_all": ["c"]}, "both in sample_all and class_size"),
    ({"minimum_size": "most"}, "minimum_size must be"),
    ({"fair": "yes"}, "fair must be True, False or 'training'"),
])
def test_class_options_refused(data, kwargs, message):
    X, y, w = data
    c = ToyClassification().compute_sensitivities(X, y, w)
    with pytest.raises(ValueError, match=message):
        c.sample(coreset_size=20, **kwargs)


@pytest.mark.parametrize("kwargs", [
    {"sample_all": ["a"]}, {"class_size": {"a": 2}}, {"minimum_size": 2},
    {"deterministic_size": {"a": 0.5}},
])
def test_class_options_need_labels(data, kwargs):
    X, _, _ = data
    c = Toy().compute_sensitivities(X)
    with pytest.raises(ValueError, match="need class labels"):
        c.sample(coreset_size=20, **kwargs)


# ---------------------------------------------------------------------------
# Argument errors
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, message", [
    ({"coreset_size": -1}, ValueError, "must not be negative"),
    ({"coreset_size": 1.5}, ValueError, r"must lie in \(0, 1\]"),
    ({"coreset_size": "10"}, TypeError, "found str"),
    ({"coreset_size": True}, TypeError, "found bool"),
    ({"coreset_size": (0, 10)}, ValueError, "number of rounds must be a positive int"),
    ({"coreset_size": (1, 2, 3)}, ValueError, "must be a pair"),
    ({}, ValueError, "coreset_size must be given"),
    ({"coreset_size": 10, "deterministic_size": 1.5}, ValueError, r"must lie in \[0, 1\]"),
    ({"coreset_size": 10, "deterministic_size": 11}, ValueError, "exceeds coreset_size"),
    ({"coreset_size": 10, "det_weights_behaviour": "inv"}, ValueError,
     r"det_weights_behaviour must be one of \['keep'\]"),
    ({"coreset_size": 10, "order": "random"}, ValueError, "order must be one of"),
])
def test_sample_arguments_refused(data, kwargs, error, message):
    X, _, _ = data
    c = Toy().compute_sensitivities(X)
    with pytest.raises(error, match=message):
        c.sample(**kwargs)


def test_sample_before_sensitivities():
    with pytest.raises(ValueError, match="No sensitivities"):
        Toy().sample(coreset_size=3)


class CountedReads:
    """An array-like that counts how often it is read."""

    def __init__(self, values):
        self.values = values
        self.reads = 0

    def __array__(self, dtype=None, copy=None):
        self.reads += 1
        return np.asarray(self.values, dtype=dtype)


def test_build_reads_weights_and_labels_once(data):
    X, y, w = data
    y_read, w_read = CountedReads(y), CountedReads(w)
    c = ToyClassification(random_state=0)
    c.build(X, y_read, w_read, coreset_size=30)
    assert (y_read.reads, w_read.reads) == (1, 1)
    np.testing.assert_array_equal(c.sample_weight_, w)
    np.testing.assert_array_equal(c.classes_[c.y_encoded], y)


def test_build_refuses_bad_size_before_computing(data):
    X, _, _ = data
    c = Toy()
    with pytest.raises(ValueError):
        c.build(X, coreset_size=-3)
    assert c.calls == 0


# ---------------------------------------------------------------------------
# build / rebuild
# ---------------------------------------------------------------------------

def test_build_equals_compute_then_sample(data):
    X, y, w = data
    built = ToyClassification(random_state=9).build(X, y, w, coreset_size=30,
                                                    deterministic_size=0.1)
    c = ToyClassification(random_state=9).compute_sensitivities(X, y, w)
    sampled = c.sample(coreset_size=30, deterministic_size=0.1)
    np.testing.assert_array_equal(built[0], sampled[0])
    np.testing.assert_allclose(built[1], sampled[1])


def test_rebuild_reuses_stored_keywords(data):
    X, _, w = data
    c = Toy(random_state=1)
    c.build(X, w=w, coreset_size=30, deterministic_size=0.2)
    assert c.sample_kwargs["coreset_size"] == 30
    c.rebuild(X[:100], w=w[:100])
    assert c.n_samples == 100
    assert c.sample_info_["size"] == 30 and c.sample_info_["n_deterministic"] == 6
    c.rebuild(X[:100], coreset_size=10)
    assert c.sample_info_["size"] == 10 and c.sample_info_["n_deterministic"] == 2


def test_build_with_new_state_continues_its_generator(data):
    X, _, _ = data
    first = Toy(random_state=21)
    state = first.to_dict()
    expected = first.build(X, coreset_size=25)
    got = Toy().build(X, new_state=state, coreset_size=25)
    np.testing.assert_array_equal(expected[0], got[0])


# ---------------------------------------------------------------------------
# Labels and state
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("y", [
    np.array(["b", "a", "c", "a"]),
    np.array([3, -1, 3, 7], dtype=np.int32),
    np.array([0.5, 2.5, 0.5, 1.0]),
    np.array([True, False, False, True]),
    np.array(["x", 1, "x", 2.5], dtype=object),
], ids=["str", "int32", "float", "bool", "mixed"])
def test_decode_classes_round_trip(y):
    X = np.arange(8.0).reshape(4, 2)
    c = ToyClassification().compute_sensitivities(X, y)
    decoded = c._decode_classes(c.y_encoded)
    assert decoded.dtype == y.dtype
    assert decoded.tolist() == y.tolist()
    restored = ToyClassification()
    restored.set_state(json.loads(json.dumps(c.to_dict())))
    again = restored._decode_classes(restored.y_encoded[[2, 0]])
    assert again.dtype == y.dtype and again.tolist() == y[[2, 0]].tolist()


def test_decode_classes_refuses_unknown_codes():
    c = ToyClassification().compute_sensitivities(np.ones((3, 1)), np.array([1, 2, 1]))
    with pytest.raises(ValueError, match=r"must lie in \[0, 2\)"):
        c._decode_classes([0, 2])


@pytest.mark.parametrize("to_list", [True, False])
def test_state_round_trip_samples_identically(data, to_list):
    X, y, w = data
    c = ToyClassification(random_state=13)
    c.build(X, y, w, coreset_size=30, deterministic_size=0.1)
    state = c.to_dict(to_list=to_list)
    if to_list:
        state = json.loads(json.dumps(state))
    restored = ToyClassification()
    restored.set_state(state)
    for kwargs in ({}, {"coreset_size": (2, 15), "random_state": 4}):
        a, b = c.sample(**kwargs), restored.sample(**kwargs)
        np.testing.assert_array_equal(np.concatenate(a[0]) if kwargs else a[0],
                                      np.concatenate(b[0]) if kwargs else b[0])
    assert restored.algorithm == "toy"
    assert restored.sample_kwargs["deterministic_size"] == 0.1


def test_to_dict_variants(data):
    X, _, _ = data
    c = Toy(random_state=1).compute_sensitivities(X)
    assert set(c.to_dict(sensi_only=True)) == {"n_samples", "sensitivities"}
    light = c.to_dict(with_important=False)
    assert "sensitivities" not in light and light["n_samples"] == 200
    arrays = c.to_dict(to_list=False)
    assert isinstance(arrays["sensitivities"], np.ndarray)
    assert isinstance(c.to_dict()["sensitivities"], list)


def test_estimation_state_survives_list_round_trip():
    c = Toy()
    c.enable_estimation = True
    c._estimation_algorithm_used = "toy"
    c.estimation_params_ = {"mu": np.array([1.0, 2.0]), "w_sum": np.float64(3.0),
                            "di_sum": np.array([0.5, 0.25])}
    restored = Toy()
    restored.set_state(json.loads(json.dumps(c.to_dict())))
    restored._check_estimation_requirements()
    np.testing.assert_array_equal(restored.estimation_params_["mu"], [1.0, 2.0])
    assert restored.estimation_params_["w_sum"] == 3.0
    assert restored._estimation_algorithm_used == "toy"


def test_set_state_refuses_inconsistent_rows(data):
    X, _, _ = data
    c = Toy().compute_sensitivities(X)
    state = c.to_dict()
    state["sample_weight_"] = state["sample_weight_"][:10]
    fresh = Toy()
    with pytest.raises(ValueError, match="differ in length"):
        fresh.set_state(state)
    assert fresh.sensitivities is None


@pytest.mark.parametrize("y", [
    np.array([3, -2, 3, 7, -2, 0], dtype=np.int8),
    np.array([2**63 - 1, 0, 2**40, 0], dtype=np.uint64),
    np.array([True, False, False, True]),
    np.array([5, 5, 5]),
    np.array([1.5, -0.5, 1.5]),
    np.array(["b", "a", "b"]),
], ids=["int8", "uint64", "bool", "one_class", "float", "str"])
def test_labels_are_coded_as_their_sorted_distinct_values(y):
    codes, classes = _encode_labels(y, y.size)
    want_classes, want_codes = np.unique(y, return_inverse=True)
    np.testing.assert_array_equal(classes, want_classes)
    np.testing.assert_array_equal(codes, want_codes)
    assert codes.dtype == np.intp and classes.dtype == y.dtype
