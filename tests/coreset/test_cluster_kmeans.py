import json
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest
from sklearn.cluster import KMeans

import nimbrel.core.coreset.cluster_coreset as cc
from nimbrel.core.coreset import CoresetBase
from nimbrel.core.coreset.cluster_coreset import CoresetKMeans

ALGORITHMS = ["lightweight", "lightweight_per_feature", "practical", "offline"]
LIGHTWEIGHT = ALGORITHMS[:2]
CENTRED = ALGORITHMS[2:]


@pytest.fixture
def blobs():
    rng = np.random.default_rng(0)
    centres = rng.uniform(-10, 10, size=(4, 3))
    X = np.vstack([c + rng.normal(size=(50, 3)) for c in centres])
    w = rng.uniform(0.5, 2.0, size=len(X))
    return X, w


@pytest.fixture
def small_clusters():
    """40 rows in 4 clusters: a small sample leaves some clusters short and hits some centres."""
    rng = np.random.default_rng(4)
    centres = np.array([[0.0, 0.0], [20.0, 0.0], [0.0, 20.0], [20.0, 20.0]])
    X = np.vstack([c + rng.normal(size=(10, 2)) for c in centres])
    w = rng.uniform(0.5, 3.0, size=40)
    return X, w


def centred(algorithm, X, w, k=4, seed=0, random_state=0):
    np.random.seed(seed)
    return CoresetKMeans(algorithm=algorithm, k=k, random_state=random_state) \
        .compute_sensitivities(X, w=w)


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, message", [
    ({"algorithm": "kmeans"}, ValueError,
     "`Algorithm` must be one of ['lightweight', 'lightweight_per_feature', 'practical', "
     "'offline'], found kmeans"),
    ({"algorithm": "offline", "enable_estimation": True}, ValueError,
     "For estimation, `algorithm` must be one of ['lightweight', 'lightweight_per_feature'], "
     "found offline"),
    ({"algorithm": b"practical"}, TypeError,
     "Argument 'algorithm' has incorrect type (expected str, got bytes)"),
    ({"random_state": "1"}, TypeError,
     "random_state must be None, an int seed or a numpy Generator, found str"),
], ids=["unknown", "estimation_practical", "algorithm_bytes", "random_state"])
def test_constructor_refuses(kwargs, error, message):
    with pytest.raises(error) as err:
        CoresetKMeans(**kwargs)
    assert str(err.value) == message


def test_constructor_takes_keywords_only():
    with pytest.raises(TypeError):
        CoresetKMeans("practical")


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_k_only_reaches_the_centre_algorithms(blobs, algorithm):
    X, w = blobs
    c = CoresetKMeans(algorithm=algorithm, k=3)
    assert c.algorithm == algorithm
    assert c.center_idxs_ is None and c.estimation_params_ is None
    # The lightweight function takes no k: the keyword must not reach it.
    s = c.sensitivity(X, w=w)
    assert s.shape == (200,)
    if algorithm in CENTRED:
        assert c.sensitivity_kwargs == {"k": 3}
        assert len(c.center_idxs_) == 3
    else:
        assert "k" not in c.sensitivity_kwargs


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_unknown_sensitivity_keyword_reaches_the_function(blobs, algorithm):
    c = CoresetKMeans(algorithm=algorithm, foo=1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'foo'"):
        c.sensitivity(blobs[0])


# ---------------------------------------------------------------------------
# Sensitivities
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("algorithm", LIGHTWEIGHT)
def test_lightweight_sensitivity_and_estimation(blobs, algorithm):
    X, w = blobs
    per_feature = algorithm == "lightweight_per_feature"
    expected, state = cc.sensitivity_lightweight(X, w, per_feature=per_feature, return_info=True)

    plain = CoresetKMeans(algorithm=algorithm)
    np.testing.assert_allclose(plain.sensitivity(X, w=w), expected, rtol=1e-14)
    assert plain.estimation_params_ is None
    with pytest.raises(ValueError, match="not enabled"):
        plain.sensitivity(X, w=w, estimate=True)

    c = CoresetKMeans(algorithm=algorithm, enable_estimation=True)
    s = c.sensitivity(X, w=w)
    np.testing.assert_allclose(s, expected, rtol=1e-14)
    params = c.estimation_params_
    assert list(params) == ["mu", "w_sum", "di_sum"]
    for key in params:
        np.testing.assert_allclose(params[key], state[key], rtol=1e-14)
    assert c._estimation_algorithm_used == algorithm
    # Estimating the same rows from the kept state gives the computed values,
    # and leaves the state alone.
    np.testing.assert_allclose(c.sensitivity(X, w=w, estimate=True), s, rtol=1e-12)
    assert c.estimation_params_ is params
    new = X[:25] * 1.5
    np.testing.assert_allclose(
        c.sensitivity(new, estimate=True),
        cc.estimate_lightweight(new, None, state["mu"], state["w_sum"], state["di_sum"],
                                per_feature),
        rtol=1e-14)


@pytest.mark.parametrize("algorithm", CENTRED)
def test_centre_algorithms_keep_their_centres(blobs, algorithm):
    X, w = blobs
    c = CoresetKMeans(algorithm=algorithm, k=5)
    np.random.seed(5)
    s = c.sensitivity(X, w=w)
    np.random.seed(5)
    f = cc.sensitivity_practical if algorithm == "practical" else cc.sensitivity_offline
    expected = f(X, w, k=5)
    np.testing.assert_array_equal(s, expected[0])
    np.testing.assert_array_equal(c.center_idxs_, expected[1])
    np.testing.assert_array_equal(c.cluster_sizes_, expected[2])
    np.testing.assert_array_equal(c.pred_idxs_, expected[3])


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("scale", [1e-3, 1e3])
def test_unit_of_the_data_does_not_change_the_sensitivities(blobs, algorithm, scale):
    # A k-means solution does not depend on the unit of X, and neither may
    # the sampling distribution: every distance term is a squared distance
    # over a sum or mean of squared distances.
    X, w = blobs
    base = centred(algorithm, X, w, k=4, seed=9)
    scaled = centred(algorithm, X * scale, w, k=4, seed=9)
    if algorithm in CENTRED:
        np.testing.assert_array_equal(scaled.center_idxs_, base.center_idxs_)
    np.testing.assert_allclose(scaled.sensitivities, base.sensitivities, rtol=1e-9)


def test_safe_mode_seeds_no_more_centres_than_rows(blobs):
    X = blobs[0][:5]
    c = CoresetKMeans(algorithm="practical")
    with pytest.raises(ValueError) as err:
        c.sensitivity(X)
    assert str(err.value) == "n_samples=5 should be >= n_clusters=8."
    c.safe_mode = True
    c.sensitivity(X)
    assert c.sensitivity_kwargs["k"] == 5
    assert sorted(c.center_idxs_.tolist()) == [0, 1, 2, 3, 4]


def test_compute_sensitivities(blobs):
    X, w = blobs
    np.random.seed(2)
    c = CoresetKMeans(algorithm="offline", k=4)
    assert c.compute_sensitivities(X, w=w) is c
    np.random.seed(2)
    np.testing.assert_array_equal(c.sensitivities, cc.sensitivity_offline(X, w, k=4)[0])
    assert c.n_samples == 200
    # No rows: nothing to seed, so the sensitivity function is not called at all.
    empty = CoresetKMeans(algorithm="practical")
    assert empty.compute_sensitivities(np.empty((0, 3))) is empty
    assert empty.sensitivities.shape == (0,) and empty.sensitivities.dtype == np.float64


def test_stored_algorithm_checked_when_computing(blobs):
    c = CoresetKMeans()
    c.set_state({"algorithm": "kmeans"})
    with pytest.raises(ValueError) as err:
        c.sensitivity(blobs[0])
    assert str(err.value) == ("`self.algorithm` must be one of ['lightweight', "
                              "'lightweight_per_feature', 'practical', 'offline'], found kmeans")


def test_union_always_refused():
    c = CoresetKMeans()
    with pytest.raises(NotImplementedError) as err:
        c.union([CoresetKMeans()])
    assert str(err.value) == ""
    with pytest.raises(TypeError) as err:
        c.union((CoresetKMeans(),))
    assert str(err.value) == "Argument 'coresets' has incorrect type (expected list, got tuple)"


# ---------------------------------------------------------------------------
# Sampling
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("size, shown", [
    ((2, 100), "<class 'tuple'>"), (0, "<class 'int'>"), (-5, "<class 'int'>"),
    (0.5, "<class 'float'>"), (True, "<class 'bool'>"),
])
def test_sample_refuses_sizes_other_than_positive_ints(blobs, size, shown):
    c = CoresetKMeans(random_state=0).compute_sensitivities(blobs[0])
    with pytest.raises(TypeError) as err:
        c.sample(coreset_size=size)
    assert str(err.value) == (f"`coreset_size` must be None or a positive int, found {shown} "
                              "(resampling is not yet supported for k-Means)")


def test_sample_needs_a_size(blobs):
    c = CoresetKMeans(random_state=0).compute_sensitivities(blobs[0])
    with pytest.raises(AssertionError) as err:
        c.sample()
    assert str(err.value) == "sample_kwargs should contain `coreset_size` different than None"


@pytest.mark.parametrize("kwargs, message", [
    ({"order": 1}, "Argument 'order' has incorrect type (expected str"),
    ({"det_weights_behaviour": None},
     "Argument 'det_weights_behaviour' has incorrect type (expected str, got NoneType)"),
])
def test_sample_argument_types(blobs, kwargs, message):
    c = CoresetKMeans(random_state=0).compute_sensitivities(blobs[0])
    with pytest.raises(TypeError) as err:
        c.sample(coreset_size=10, **kwargs)
    assert str(err.value).startswith(message)
    with pytest.raises(TypeError):
        c.sample(10)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_sample_before_any_sensitivities(algorithm):
    with pytest.raises(ValueError):
        CoresetKMeans(algorithm=algorithm).sample(coreset_size=10)


@pytest.mark.parametrize("algorithm", LIGHTWEIGHT)
@pytest.mark.parametrize("kwargs", [
    {"coreset_size": 30},
    {"coreset_size": np.int64(30), "order": None, "keep_duplicates": True,
     "deterministic_size": 0.2},
], ids=["plain", "options"])
def test_lightweight_sample_is_the_base_sample(blobs, algorithm, kwargs):
    X, w = blobs
    a = CoresetKMeans(algorithm=algorithm, random_state=3).compute_sensitivities(X, w=w)
    b = CoresetKMeans(algorithm=algorithm, random_state=3).compute_sensitivities(X, w=w)
    got, expected = a.sample(**kwargs), CoresetBase.sample(b, **kwargs)
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])


@pytest.mark.parametrize("algorithm", CENTRED)
@pytest.mark.parametrize("order", ["sort", None])
@pytest.mark.parametrize("n_rows, k, size", [(200, 8, 8), (200, 8, 3), (6, 6, 50)],
                         ids=["size_is_m", "size_below_m", "m_is_n"])
def test_small_sizes_return_the_centres(blobs, algorithm, order, n_rows, k, size):
    X, w = blobs
    c = centred(algorithm, X[:n_rows], w[:n_rows], k=k, seed=1)
    centres, sizes = c.center_idxs_.copy(), c.cluster_sizes_.copy()
    assert np.any(np.diff(centres) < 0)  # seeding order is not index order
    idx, wts = c.sample(coreset_size=size, order=order)
    assert c.sample_info_ == {"size": size}
    by_index = np.argsort(centres) if order == "sort" else np.arange(k)
    np.testing.assert_array_equal(idx, centres[by_index])
    np.testing.assert_array_equal(wts, sizes[by_index])
    # The result is the caller's: editing it leaves the coreset as it was.
    idx[:] = 0
    wts[:] = -1.0
    np.testing.assert_array_equal(c.center_idxs_, centres)
    np.testing.assert_array_equal(c.cluster_sizes_, sizes)
    np.testing.assert_array_equal(c.sample(coreset_size=size, order=order)[0], centres[by_index])


def top_up(idx, wts, centres, sizes, pred):
    """Drawn rows, then every short cluster's centre carrying the uncovered weight."""
    idx, wts = list(idx), list(wts)
    for c, (r, S) in enumerate(zip(centres, sizes)):
        in_c = [j for j, i in enumerate(idx) if pred[i] == c]
        missing = S - sum(wts[j] for j in in_c)
        if missing > 0:
            own = [j for j in in_c if idx[j] == r]
            if own:
                wts[own[0]] += missing
            else:
                idx.append(r)
                wts.append(missing)
    return np.array(idx), np.array(wts)


@pytest.mark.parametrize("algorithm", CENTRED)
@pytest.mark.parametrize("options", [
    {}, {"keep_duplicates": True}, {"deterministic_size": 0.25},
], ids=["merged", "duplicates", "deterministic"])
def test_sample_tops_up_short_clusters_with_their_centres(small_clusters, algorithm, options):
    X, w = small_clusters
    size = 16
    seen = {"centre drawn and topped up": 0, "centre appended": 0, "cluster covered": 0}
    # A centre lies at distance 0 and so is drawn less often than most rows:
    # sixty seeds reach every path for both algorithms.
    for seed in range(60):
        c = centred(algorithm, X, w, k=4, seed=seed, random_state=seed)
        m = len(c.center_idxs_)
        centres, sizes, pred = c.center_idxs_, c.cluster_sizes_, c.pred_idxs_
        # The rows drawn for the sample: size - m of them, from the same generator state.
        twin = CoresetKMeans()
        twin.set_state(c.to_dict(to_list=False))
        d_idx, d_wts = CoresetBase.sample(twin, coreset_size=size - m, order=None, **options)
        exp_idx, exp_wts = top_up(d_idx, d_wts, centres, sizes, pred)

        state = c.to_dict(to_list=False)
        idx, wts = c.sample(coreset_size=size, order=None, **options)
        np.testing.assert_array_equal(idx, exp_idx)
        np.testing.assert_allclose(wts, exp_wts, rtol=1e-12)
        assert idx.dtype.kind in "iu"

        c.set_state(state)
        s_idx, s_wts = c.sample(coreset_size=size, **options)
        assert np.all(np.diff(s_idx) >= 0)
        by_pair = np.lexsort((exp_wts, exp_idx))
        got_pair = np.lexsort((s_wts, s_idx))
        np.testing.assert_array_equal(s_idx[got_pair], exp_idx[by_pair])
        np.testing.assert_allclose(s_wts[got_pair], exp_wts[by_pair], rtol=1e-12)

        # Every cluster ends up carrying at least its own weight, exactly its
        # weight when its drawn rows fell short.
        for cl in range(m):
            drawn = d_wts[pred[d_idx] == cl].sum()
            total = wts[pred[idx] == cl].sum()
            assert total == pytest.approx(max(sizes[cl], drawn), rel=1e-12)
            if drawn >= sizes[cl]:
                seen["cluster covered"] += 1
            elif centres[cl] in d_idx:
                seen["centre drawn and topped up"] += 1
            else:
                seen["centre appended"] += 1
    assert all(seen.values()), seen


# ---------------------------------------------------------------------------
# State and build
# ---------------------------------------------------------------------------

def test_to_dict_and_set_state_carry_the_centres(blobs):
    X, w = blobs
    c = CoresetKMeans(algorithm="offline", k=4)
    for to_list in (True, False):
        state = c.to_dict(to_list=to_list)
        assert [state[key] for key in ("center_idxs_", "cluster_sizes_", "pred_idxs_")] == \
            [None, None, None]
    c.compute_sensitivities(X, w=w)
    listed, arrays = c.to_dict(), c.to_dict(to_list=False)
    for key in ("center_idxs_", "cluster_sizes_", "pred_idxs_"):
        assert listed[key] == getattr(c, key).tolist()
        assert isinstance(arrays[key], np.ndarray)
        np.testing.assert_array_equal(arrays[key], getattr(c, key))

    fresh = CoresetKMeans()
    fresh.set_state({"center_idxs_": None, "cluster_sizes_": None, "pred_idxs_": None})
    for key in ("center_idxs_", "cluster_sizes_", "pred_idxs_"):
        value = getattr(fresh, key)
        assert isinstance(value, np.ndarray) and value.size == 0


@pytest.mark.parametrize("empty", [None, []], ids=["none", "empty-list"])
def test_empty_centre_entries_load_with_the_types_of_computed_ones(blobs, empty):
    X, w = blobs
    computed = centred("offline", X, w)
    keys = ("center_idxs_", "cluster_sizes_", "pred_idxs_")
    fresh = CoresetKMeans(algorithm="offline")
    fresh.set_state(dict.fromkeys(keys, empty))
    # Twice: what the first load gives survives its own JSON round trip.
    for _ in range(2):
        for key in keys:
            value = getattr(fresh, key)
            assert value.shape == (0,) and value.dtype == getattr(computed, key).dtype, key
        state = json.loads(json.dumps(fresh.to_dict()))
        assert [state[key] for key in keys] == [[], [], []]
        fresh.set_state(state)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_state_round_trip_samples_identically(blobs, algorithm):
    X, w = blobs
    np.random.seed(0)
    c = CoresetKMeans(algorithm=algorithm, k=4, random_state=21)
    c.build(X, w=w, coreset_size=30)
    state = json.loads(json.dumps(c.to_dict()))
    fresh = CoresetKMeans()
    fresh.set_state(state)
    assert fresh.algorithm == algorithm
    for _ in range(2):  # the generators advance alike
        a, b = c.sample(coreset_size=30), fresh.sample(coreset_size=30)
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_allclose(a[1], b[1], rtol=1e-15)


@pytest.mark.parametrize("algorithm", LIGHTWEIGHT)
def test_estimation_state_survives_a_round_trip(blobs, algorithm):
    X, w = blobs
    c = CoresetKMeans(algorithm=algorithm, enable_estimation=True).compute_sensitivities(X, w=w)
    fresh = CoresetKMeans()
    fresh.set_state(json.loads(json.dumps(c.to_dict())))
    np.testing.assert_allclose(fresh.sensitivity(X, w=w, estimate=True), c.sensitivities,
                               rtol=1e-12)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_build_is_reproducible(blobs, algorithm):
    X, w = blobs

    def build():
        np.random.seed(7)
        c = CoresetKMeans(algorithm=algorithm, k=4, random_state=7)
        return c, c.build(X, w=w, coreset_size=40)

    c, (idx, wts) = build()
    _, (idx2, wts2) = build()
    np.testing.assert_array_equal(idx, idx2)
    np.testing.assert_array_equal(wts, wts2)
    assert np.all(np.diff(idx) > 0) and np.all(wts > 0)
    # A later sample falls back on the size given to build.
    assert c.sample()[0].size > 0


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_random_state_given_to_build_or_sample_takes_effect(blobs, algorithm):
    X, w = blobs

    def build(seed):
        np.random.seed(3)  # the centre seeding draws from the global generator
        c = CoresetKMeans(algorithm=algorithm, k=4)
        return c, c.build(X, w=w, coreset_size=40, random_state=seed)

    c1, (idx1, w1) = build(1)
    c2, (idx2, w2) = build(1)
    np.testing.assert_array_equal(idx1, idx2)
    np.testing.assert_array_equal(w1, w2)
    # A seeded sample reproduces, a different seed draws differently.
    a = c1.sample(coreset_size=40, random_state=5)
    b = c1.sample(coreset_size=40, random_state=5)
    other = c1.sample(coreset_size=40, random_state=6)
    np.testing.assert_array_equal(a[0], b[0])
    assert not np.array_equal(a[0], other[0])
    # Keywords the sampling does not know are still accepted and ignored.
    np.testing.assert_array_equal(c1.sample(coreset_size=40, random_state=5, unused=1)[0], a[0])


@pytest.mark.parametrize("change, message", [
    ({"center_idxs_": [-5, 1, 2, 3]}, "center_idxs_ must lie in"),
    ({"center_idxs_": [0, 1, 2, 10**6]}, "center_idxs_ must lie in"),
    ({"center_idxs_": [0.5, 1, 2, 3]}, "center_idxs_ must be a list of row numbers"),
    ({"cluster_sizes_": [1.0, 2.0]}, "4 centres but 2 cluster weights"),
    ({"cluster_sizes_": [1.0, -2.0, 1.0, 1.0]}, "cluster_sizes_ must be finite"),
    ({"pred_idxs_": [7] * 200}, "pred_idxs_ must lie in"),
    ({"pred_idxs_": [0] * 10}, "pred_idxs_ holds 10 rows"),
], ids=["negative-centre", "centre-past-rows", "float-centre", "sizes-length",
        "negative-size", "cluster-past-centres", "pred-length"])
def test_set_state_refuses_centres_that_do_not_fit_the_rows(blobs, change, message):
    X, w = blobs
    np.random.seed(0)
    c = CoresetKMeans(algorithm="practical", k=4).compute_sensitivities(X, w=w)
    state = {**c.to_dict(), **change}
    fresh = CoresetKMeans()
    before = fresh.to_dict()
    with pytest.raises(ValueError, match=message):
        fresh.set_state(state)
    assert fresh.to_dict() == before  # nothing was restored
    # The unchanged state restores and samples rows of the data only.
    fresh.set_state(c.to_dict())
    idx, _ = fresh.sample(coreset_size=30)
    assert idx.min() >= 0 and idx.max() < len(X)


# ---------------------------------------------------------------------------
# Quality
# ---------------------------------------------------------------------------

def blobs_with_outliers(n, d, n_blobs, seed, n_far=20, n_outliers=10):
    """Blobs of uneven sizes, one of them a small group far from the others, and a
    few scattered outliers: a uniform sample of 5% often misses the far group."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, size=(n_blobs, d))
    centres[-1] = 60.0
    counts = rng.multinomial(n - n_far - n_outliers, rng.dirichlet(np.full(n_blobs - 1, 3.0)))
    parts = [c + rng.normal(scale=rng.uniform(0.5, 1.5), size=(m, d))
             for c, m in zip(centres, np.append(counts, n_far))]
    parts.append(rng.uniform(-30, 30, size=(n_outliers, d)))
    return rng.permutation(np.vstack(parts))


@pytest.fixture(scope="module")
def quality_data():
    X = blobs_with_outliers(20_000, 8, 8, seed=1)
    full = KMeans(n_clusters=8, n_init=3, random_state=0).fit(X)
    return X, -full.score(X)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_kmeans_on_the_coreset_is_nearly_as_good(quality_data, algorithm):
    X, full_cost = quality_data
    np.random.seed(0)
    idx, wts = CoresetKMeans(algorithm=algorithm, k=8, random_state=0) \
        .build(X, coreset_size=1_000)
    assert idx.size <= 1_000
    assert wts.sum() == pytest.approx(len(X), rel=0.2)
    model = KMeans(n_clusters=8, n_init=3, random_state=0).fit(X[idx], sample_weight=wts)
    assert -model.score(X) <= 1.15 * full_cost


# ---------------------------------------------------------------------------
# Seeded builds draw from their own generator only
# ---------------------------------------------------------------------------

# Builds every seeded coreset in a fresh process, whose global generator starts
# from fresh entropy, and prints the samples exactly (floats as hex).
_SEEDED_BUILDS = """
import json, sys
import numpy as np
from nimbrel.core.coreset.cluster_coreset import CoresetKMeans
from nimbrel.core.coreset.logit_coreset import CoresetLGBinary
rng = np.random.default_rng(3)
X = np.vstack([c + rng.normal(size=(60, 2)) for c in ([0, 0], [8, 0], [0, 8], [8, 8])])
y = (X[:, 0] > 4).astype(int)
out = {}
for seed in (0, 1):
    for random_state in (seed, np.random.default_rng(seed)):
        name = sys.argv[1]
        if name == "logit":
            c = CoresetLGBinary("logit", random_state=random_state)
            idx, w = c.build(X, y, coreset_size=30)
        else:
            c = CoresetKMeans(algorithm=name, k=4, random_state=random_state)
            idx, w = c.build(X, coreset_size=30)
        kind = type(random_state).__name__
        out[f"{seed}-{kind}"] = [idx.tolist(), [float(v).hex() for v in w]]
print(json.dumps(out))
"""


@pytest.mark.parametrize("algorithm", ["practical", "offline", "logit"])
def test_seeded_builds_reproduce_across_processes(algorithm):
    runs = []
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", _SEEDED_BUILDS, algorithm],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        runs.append(json.loads(done.stdout))
    assert runs[0] == runs[1]
    got = runs[0]
    # A seed and a Generator of that seed are one stream; other seeds differ.
    assert got["0-int"] == got["0-Generator"] and got["1-int"] == got["1-Generator"]
    assert got["0-int"] != got["1-int"]


@pytest.mark.parametrize("algorithm", CENTRED)
def test_seeded_centres_leave_the_global_generator_alone(blobs, algorithm):
    X, w = blobs
    np.random.seed(0)
    c = CoresetKMeans(algorithm=algorithm, k=4, random_state=np.random.default_rng(7))
    c.build(X, w=w, coreset_size=30)
    assert np.random.random() == np.random.RandomState(0).random()
    # The seeding drew first from the coreset's stream, the sample after it.
    f = cc.sensitivity_practical if algorithm == "practical" else cc.sensitivity_offline
    stream = np.random.default_rng(7)
    np.testing.assert_array_equal(f(X, w, k=4, random_state=stream)[1], c.center_idxs_)


# ---------------------------------------------------------------------------
# Values that are not finite
# ---------------------------------------------------------------------------

def _bad_rows(kind, dtype):
    """60 rows of 3 columns, one or two cells spoiled as `kind` says."""
    X = np.random.default_rng(5).normal(size=(60, 3)).astype(dtype)
    w = np.ones(len(X))
    if kind == "nan":
        X[7, 1] = np.nan
    elif kind == "inf_zero_weight":
        # A row of no weight adds nothing to a weighted sum, but must not
        # pass for finite.
        X[7, 1] = np.inf
        w[7] = 0.0
    elif kind == "nan_zero_weight":
        X[7, 1] = np.nan
        w[7] = 0.0
    elif kind == "inf_and_minus_inf":
        # Opposite infinities in one column do not cancel into a finite sum.
        X[7, 1], X[30, 1] = np.inf, -np.inf
    elif kind == "minus_inf_last_row":
        X[-1, 2] = -np.inf
    return X, w


BAD_ROWS = ["nan", "inf_zero_weight", "nan_zero_weight", "inf_and_minus_inf",
            "minus_inf_last_row"]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("per_feature", [False, True], ids=["plain", "per_feature"])
@pytest.mark.parametrize("kind", BAD_ROWS)
def test_lightweight_scores_refuse_rows_that_are_not_finite(kind, per_feature, dtype):
    X, w = _bad_rows(kind, dtype)
    for return_info in (False, True):
        with pytest.raises(ValueError, match="^X must not contain NaN or infinite values$"):
            cc.sensitivity_lightweight(X, w, per_feature=per_feature, return_info=return_info)
    # Under 20 rows the scores read no row, but the rows are refused alike.
    with pytest.raises(ValueError, match="^X must not contain NaN or infinite values$"):
        cc.sensitivity_lightweight(X[:20] if kind != "minus_inf_last_row" else X[-20:],
                                   w[:20], per_feature=per_feature)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("kind, message", [
    ("nan", "^X must not contain NaN or infinite values$"),
    ("inf_zero_weight", r"^X holds infinite values \(in column 1\)"),
    ("inf_and_minus_inf", r"^X holds infinite values \(in column 1\)"),
    ("minus_inf_last_row", r"^X holds infinite values \(in column 2\)"),
])
def test_builds_refuse_rows_that_are_not_finite(algorithm, kind, message):
    X, w = _bad_rows(kind, np.float64)
    if algorithm in CENTRED and kind == "nan":
        message = "NaN"  # the seeding's own refusal
    with pytest.raises(ValueError, match=message):
        CoresetKMeans(algorithm=algorithm, k=4, random_state=0).build(X, w=w, coreset_size=20)


@pytest.mark.parametrize("algorithm", LIGHTWEIGHT)
def test_lightweight_build_makes_no_array_of_the_size_of_the_data(algorithm):
    # The rows' finiteness is read by the scores' own pass: a build adds
    # per-row arrays (scores, weights, the sample's), nothing of the size of
    # X nor a mask of its cells.
    X = np.random.default_rng(6).normal(size=(20_000, 200))
    tracemalloc.start()
    try:
        CoresetKMeans(algorithm=algorithm, random_state=0).build(X, coreset_size=200)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < X.nbytes / 16
