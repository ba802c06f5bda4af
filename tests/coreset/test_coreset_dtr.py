"""CoresetDTR: flavour choice, labels kept for sampling, sampling options, and
the quality of a tree trained on its coreset."""
import warnings

import numpy as np
import pytest
from sklearn.metrics import mean_squared_error
from sklearn.tree import DecisionTreeRegressor

import nimbrel.core.coreset.dtree_coreset as dt
from nimbrel.core.coreset import CoresetBase
from nimbrel.core.coreset.dtree_coreset import CoresetDTR, sensitivity_partition


class PartitionDTR(CoresetDTR):
    """A subclass that lists the partition flavour, which CoresetDTR itself refuses."""
    _possible_sensitivities = ["dtr_method_3"]


def piecewise(n, d=5, noise=0.3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.random((n, d))
    y = (np.floor(X[:, 0] * 4) * 2.0 + np.where(X[:, 1] > 0.7, 5.0, 0.0)
         - 3.0 * (X[:, 2] < 0.2) + rng.normal(0, noise, n))
    return X, y


@pytest.fixture
def labelled(monkeypatch):
    """A labelled flavour standing in for the density one: three classes of the
    target by value, scores growing with the target; records its calls."""
    calls = []

    def flavour(X, y, weights, random_state, **kwargs):
        calls.append({"random_state": random_state, "kwargs": kwargs, "weights": weights})
        labels = np.digitize(y, [2.0, 5.0]).astype(np.int64)
        return 1.0 + np.abs(y), labels

    monkeypatch.setattr(dt, "sensitivity_dtc_y_clust_kde_isj", flavour, raising=False)
    return calls


# -- construction ---------------------------------------------------------------------


def test_defaults():
    c = CoresetDTR()
    assert isinstance(c, CoresetBase)
    assert c.algorithm == "dtr_method_1" and c.sensitivity_kwargs == {}
    assert c.is_classification is False and c.y_encoded is None and c.random_state is None
    assert CoresetDTR._coreset_type == "regression"
    c = CoresetDTR(algorithm="dtr_method_4", random_state=3, preset_k=3)
    assert c.sensitivity_kwargs == {"preset_k": 3}
    assert isinstance(c.random_state, np.random.Generator)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"algorithm": "dtr_method_3"}, ValueError,
     r"^Sensitivity must be in \['dtr_method_1', 'dtr_method_2', 'dtr_method_4'\]$"),
    ({"algorithm": "dtr"}, ValueError, "^Sensitivity must be in "),
    ({"algorithm": None}, TypeError,
     r"^Argument 'algorithm' has incorrect type \(expected str, got NoneType\)$"),
])
def test_construction_refuses(kwargs, error, message):
    with pytest.raises(error, match=message):
        CoresetDTR(**kwargs)
    with pytest.raises(TypeError):
        CoresetDTR("dtr_method_1")


# -- labels and sensitivities ------------------------------------------------------------


def test_labelled_flavour_keeps_its_labels(labelled):
    X, y = piecewise(300)
    g = np.random.default_rng(0)
    c = CoresetDTR(random_state=g, dtype="float64")
    with pytest.raises(ValueError, match=r"^Call `.build\(\)` or `.sensitivity\(\)` before$"):
        c.y
    s = c.sensitivity(X, y)
    np.testing.assert_array_equal(s, 1.0 + np.abs(y))
    np.testing.assert_array_equal(c.y, np.digitize(y, [2.0, 5.0]))
    assert labelled[0] == {"random_state": g, "kwargs": {"dtype": "float64"}, "weights": None}
    # The keywords are handed over as a copy.
    labelled[0]["kwargs"]["dtype"] = "changed"
    assert c.sensitivity_kwargs == {"dtype": "float64"}


@pytest.mark.parametrize("result, error", [
    (np.ones(3), ValueError),                 # three parts
    ((np.ones(3),), ValueError),              # one part
    (None, TypeError),
])
def test_flavour_result_must_be_a_pair(monkeypatch, result, error):
    monkeypatch.setattr(dt, "sensitivity_dtc_y_clust_kde_isj", lambda *a, **k: result,
                        raising=False)
    c = CoresetDTR()
    c.y_encoded = "before"
    with pytest.raises(error, match="unpack"):
        c.sensitivity(np.ones((3, 1)), np.ones(3))
    assert c.y_encoded == "before"


def test_unknown_keyword_fails_in_the_flavour():
    c = PartitionDTR(algorithm="dtr_method_3", scoring_type="silhouette")
    with pytest.raises(TypeError, match="unexpected keyword argument 'scoring_type'"):
        c.sensitivity(*piecewise(50))


def test_partition_flavour_keeps_no_labels():
    X, y = piecewise(400)
    c = PartitionDTR(algorithm="dtr_method_3", random_state=4, partition_tree_max_leaf_nodes=8)
    s = c.sensitivity(X, y)
    expected, _ = sensitivity_partition(X, y, None, np.random.default_rng(4), 8)
    np.testing.assert_array_equal(s, expected)
    assert c.y_encoded is None
    with pytest.raises(ValueError, match="^y labels are not used with this sensitivity$"):
        c.y
    # An algorithm changed after construction selects its flavour at call time.
    other = CoresetDTR(random_state=4, partition_tree_max_leaf_nodes=8)
    other._algorithm = "dtr_method_3"
    np.testing.assert_array_equal(other.sensitivity(X, y), expected)
    other._algorithm = "dtr_method_9"
    with pytest.raises(ValueError, match="^Sensitivity must be in "):
        other.sensitivity(X, y)


# -- sampling ----------------------------------------------------------------------------


def test_labelled_flavour_samples_per_class(labelled):
    X, y = piecewise(600)
    c = CoresetDTR(random_state=1)
    idx, w = c.build(X, y, coreset_size=60, class_size={0: 25}, sample_all=[2])
    labels = c.y
    assert c.sample_info_["class_sizes"][0] == 25
    # The class taken whole comes with every row and its own weights.
    np.testing.assert_array_equal(np.intersect1d(idx, np.flatnonzero(labels == 2)),
                                  np.flatnonzero(labels == 2))
    # Each class's weights sum to its size: sampled per class.
    for k in (0, 1):
        rows = labels[idx] == k
        assert w[rows].sum() == pytest.approx(np.count_nonzero(labels == k), rel=0.35)
    # The caller's as_classification is replaced: still per class.
    c.sample(coreset_size=30, as_classification=False, minimum_size={1: 12}, fair=False)
    assert c.sample_info_["class_sizes"][1] >= 12


def test_partition_flavour_samples_as_regression():
    X, y = piecewise(500)
    c = PartitionDTR(algorithm="dtr_method_3", random_state=2)
    c.build(X, y, coreset_size=50)
    c.sample(coreset_size=40, as_classification=True, fair="not used")
    assert c.sample_info_["class_sizes"] is None
    with pytest.raises(ValueError, match="class_size need class labels"):
        c.sample(coreset_size=40, class_size={0: 3})


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"deterministic_size": 1}, "deterministic_size", "float", "int"),
    ({"class_size": [1]}, "class_size", "dict", "list"),
    ({"order": None}, "order", "str", "NoneType"),
    ({"det_weights_behaviour": None}, "det_weights_behaviour", "str", "NoneType"),
    ({"deterministic_size": 1, "order": None}, "deterministic_size", "float", "int"),
])
def test_sample_checks_argument_types(labelled, kwargs, name, expected, got):
    c = CoresetDTR(random_state=0).compute_sensitivities(*piecewise(100))
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type "
                                        rf"\(expected {expected}, got {got}\)$"):
        c.sample(coreset_size=10, **kwargs)
    with pytest.raises(TypeError):
        c.sample(10)


@pytest.mark.parametrize("make", [
    lambda seed: PartitionDTR(algorithm="dtr_method_3", random_state=seed),
    lambda seed: CoresetDTR(random_state=seed),
])
def test_seeded_builds_reproduce(labelled, make):
    X, y = piecewise(2000)
    runs = [make(9).build(X, y, coreset_size=200) for _ in range(2)]
    np.testing.assert_array_equal(runs[0][0], runs[1][0])
    np.testing.assert_array_equal(runs[0][1], runs[1][1])
    other = make(10).build(X, y, coreset_size=200)
    assert not np.array_equal(runs[0][0], other[0])


def test_sample_returns_a_pair_of_arrays():
    X, y = piecewise(300)
    c = PartitionDTR(algorithm="dtr_method_3", random_state=0)
    c.build(X, y, coreset_size=30)
    out = c.sample(coreset_size=(3, 20))
    assert isinstance(out, tuple) and len(out[0]) == 3


# -- quality -----------------------------------------------------------------------------


def test_tree_on_the_partition_coreset_is_close_to_the_full_tree():
    X, y = piecewise(20_000)
    depth = 4
    full = DecisionTreeRegressor(max_depth=depth, random_state=0).fit(X, y)
    full_mse = mean_squared_error(y, full.predict(X))
    c = PartitionDTR(algorithm="dtr_method_3", random_state=0)
    idx, w = c.build(X, y, coreset_size=6000)
    assert len(idx) < 0.25 * len(y)
    tree = DecisionTreeRegressor(max_depth=depth, random_state=0).fit(X[idx], y[idx],
                                                                      sample_weight=w)
    assert mean_squared_error(y, tree.predict(X)) <= 1.10 * full_mse


# -- the labelled flavours themselves ---------------------------------------------------------


@pytest.mark.parametrize("algorithm, kwargs, n_classes", [
    ("dtr_method_1", {}, None),
    pytest.param("dtr_method_2", {}, None, marks=pytest.mark.filterwarnings(
        "ignore:Silverman's rule currently ignores all weights")),
    ("dtr_method_4", {"preset_k": 3}, 3),
])
def test_labelled_flavours_sample_per_class_of_their_labels(algorithm, kwargs, n_classes):
    X, y = piecewise(1500, noise=0.1)
    w = np.random.default_rng(1).uniform(0.5, 2.0, len(y))
    runs = []
    for _ in range(2):
        c = CoresetDTR(algorithm=algorithm, random_state=5, **kwargs)
        idx, weights = c.build(X, y, w, coreset_size=150, sum_to_previous=True)
        runs.append((idx, weights, c.y))
    np.testing.assert_array_equal(runs[0][0], runs[1][0])
    np.testing.assert_array_equal(runs[0][1], runs[1][1])
    idx, weights, labels = runs[0]
    assert labels.shape == y.shape and np.issubdtype(labels.dtype, np.integer)
    classes = np.unique(labels)
    assert len(classes) > 1 and (n_classes is None or len(classes) == n_classes)
    assert set(c.sample_info_["class_sizes"]) == set(classes.tolist())
    # Drawn per class: every class's weights add up to its own total weight.
    for k in classes:
        assert weights[labels[idx] == k].sum() == pytest.approx(w[labels == k].sum())


def test_density_flavour_refuses_a_cluster_keyword():
    c = CoresetDTR(algorithm="dtr_method_2", scoring_type="silhouette")
    with pytest.raises(TypeError, match="unexpected keyword argument 'scoring_type'"):
        c.sensitivity(*piecewise(200))
    assert c.y_encoded is None


@pytest.mark.parametrize("algorithm", ["dtr_method_1", "dtr_method_2", "dtr_method_4"])
@pytest.mark.parametrize("size", [2**63, 2**64 + 1, 10**30])
def test_sizes_beyond_the_rows_take_every_row(algorithm, size):
    # As for every coreset: a size larger than the data takes all rows with
    # their own weights, however large the integer.
    X, y = piecewise(300, noise=0.1)
    w = np.random.default_rng(2).uniform(0.5, 2.0, len(y))
    kwargs = {"preset_k": 3} if algorithm == "dtr_method_4" else {}
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Silverman's rule currently ignores all weights")
        idx, weights = CoresetDTR(algorithm=algorithm, random_state=0, **kwargs).build(
            X, y, w, coreset_size=size)
    np.testing.assert_array_equal(idx, np.arange(300))
    np.testing.assert_array_equal(weights, w)
