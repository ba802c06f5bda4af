import numpy as np
import pytest
import scipy.sparse as sp

from nimbrel.core.coreset import (
    CoresetBase,
    CoresetUniform,
    CoresetUniformClassification,
    CoresetUniformRegression,
)
from nimbrel.core.coreset import uniform_coreset as uc

UNIFORM_CLASSES = [CoresetUniform, CoresetUniformClassification, CoresetUniformRegression]


def blobs(sizes, seed=0):
    """Well separated groups of the given sizes, rows shuffled."""
    rng = np.random.default_rng(seed)
    X = np.vstack([rng.normal(scale=0.1, size=(s, 2)) + 50.0 * i for i, s in enumerate(sizes)])
    group = np.repeat(np.arange(len(sizes)), sizes)
    order = rng.permutation(len(X))
    return X[order], group[order]


# ---------------------------------------------------------------------------
# sensitivity_uniform, sensitivity_kmeans
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("X", [np.zeros((4, 3)), np.zeros((4, 3), dtype=np.float32),
                               [[1, 2], [3, 4], [5, 6], [7, 8]], sp.csr_matrix(np.eye(4, 3))],
                         ids=["f64", "f32", "list", "sparse"])
@pytest.mark.parametrize("dtype", [None, "float32"])
def test_uniform_gives_every_row_one_over_n(X, dtype):
    got = uc.sensitivity_uniform(X, None, None, dtype)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, np.full(4, 0.25))


def test_uniform_of_no_rows_is_empty():
    got = uc.sensitivity_uniform(np.empty((0, 3)))
    assert got.dtype == np.float64 and got.shape == (0,)


@pytest.mark.parametrize("k, sizes", [(1, [24]), (2, [4, 2]), (3, [5, 7, 12])])
@pytest.mark.parametrize("dtype", [None, "float32"])
def test_kmeans_scores_k_times_cluster_size(k, sizes, dtype):
    X, group = blobs(sizes)
    got = uc.sensitivity_kmeans(X, k=k, dtype=dtype, random_state=0)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, k * np.asarray(sizes, dtype=float)[group])


def test_kmeans_leaves_its_input_alone_and_ignores_y_and_w():
    X, group = blobs([5, 9])
    before = X.copy()
    a = uc.sensitivity_kmeans(X, k=2, random_state=3)
    b = uc.sensitivity_kmeans(X, group, np.arange(14.0), k=2, random_state=3)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(X, before)


@pytest.mark.parametrize("call", [
    lambda X: uc.sensitivity_kmeans(X, k=2.0),
    lambda X: uc.sensitivity_kmeans(X, k=np.int64(2)),
    lambda X: uc.sensitivity_kmeans(X, k=None),
    lambda X: uc.sensitivity_kmeans(X, dtype=np.float32),
    lambda X: uc.sensitivity_uniform(X, dtype=np.float32),
], ids=["k_float", "k_numpy_int", "k_none", "kmeans_dtype_type", "uniform_dtype_type"])
def test_argument_types_are_exact(call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call(blobs([3, 3])[0])


def test_kmeans_with_more_clusters_than_rows_fails_in_the_clustering():
    with pytest.raises(ValueError, match="n_clusters"):
        uc.sensitivity_kmeans(np.zeros((2, 2)), k=3)


# ---------------------------------------------------------------------------
# The classes
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("cls, coreset_type, given, stored", [
    (CoresetUniform, "unsupervised", False, False),
    (CoresetUniform, "unsupervised", True, True),
    (CoresetUniformRegression, "regression", False, False),
    (CoresetUniformClassification, "classification", False, True),
])
def test_classes_and_their_classification_flag(cls, coreset_type, given, stored):
    coreset = cls(is_classification=given)
    assert isinstance(coreset, CoresetBase)
    assert cls._coreset_type == coreset_type
    assert cls._possible_sensitivities == ["uniform", "kmeans"]
    assert coreset.is_classification is stored
    assert coreset.algorithm == "uniform" and coreset.sensitivity_kwargs == {}


@pytest.mark.parametrize("cls", UNIFORM_CLASSES)
@pytest.mark.parametrize("kwargs, error, text", [
    ({"algorithm": "Uniform"}, ValueError, r"Sensitivity must be in \['uniform', 'kmeans'\]"),
    ({"algorithm": None}, TypeError, "'algorithm' has incorrect type"),
    ({"det_weights_behaviour": None}, TypeError, "'det_weights_behaviour' has incorrect type"),
    ({"deterministic_size": 5}, TypeError, "'deterministic_size' has incorrect type"),
])
def test_constructor_refusals(cls, kwargs, error, text):
    with pytest.raises(error, match=text):
        cls(**kwargs)


def test_sensitivity_picks_the_function_and_passes_the_keywords():
    X, group = blobs([6, 10, 8])
    coreset = CoresetUniform(algorithm="kmeans", k=3, random_state=0)
    np.testing.assert_array_equal(coreset.sensitivity(X), 3 * np.array([6.0, 10, 8])[group])
    assert coreset.sensitivity_kwargs == {"k": 3}   # the coreset's generator is not stored there
    np.testing.assert_array_equal(CoresetUniform().sensitivity(X), np.full(24, 1 / 24))


def test_keywords_the_function_does_not_take_fail_when_scoring():
    coreset = CoresetUniform(algorithm="uniform", k=3)
    with pytest.raises(TypeError, match="unexpected keyword argument 'k'"):
        coreset.sensitivity(np.zeros((4, 2)))
    for clash in ("X", "w"):
        with pytest.raises(TypeError, match=f"multiple values for keyword argument '{clash}'"):
            CoresetUniform(**{clash: None}).sensitivity(np.zeros((4, 2)))
    coreset = CoresetUniform()
    coreset._algorithm = "other"
    with pytest.raises(ValueError, match="Sensitivity must be in"):
        coreset.sensitivity(np.zeros((4, 2)))


def _build(cls, algorithm, random_state, X, y):
    coreset = cls(algorithm=algorithm, random_state=random_state,
                  **({"k": 4} if algorithm == "kmeans" else {}))
    idx, w = coreset.build(X, y, coreset_size=30)
    return idx, w, coreset.sensitivities


@pytest.mark.parametrize("cls", UNIFORM_CLASSES)
@pytest.mark.parametrize("algorithm", ["uniform", "kmeans"])
def test_seeded_builds_reproduce(cls, algorithm):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(200, 3))                   # no clear clusters: the seed matters
    y = (rng.random(200) < 0.1).astype(int)
    np.random.seed(0)
    first = _build(cls, algorithm, 7, X, y)
    np.random.seed(1)                                # the global generator plays no part
    again = _build(cls, algorithm, np.random.default_rng(7), X, y)
    for a, b in zip(first, again):
        np.testing.assert_array_equal(a, b)
    other = _build(cls, algorithm, 8, X, y)
    assert not np.array_equal(first[0], other[0])


def test_classification_sample_keeps_a_rare_class():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(300, 2))
    y = np.where(np.arange(300) < 6, "rare", "common")
    idx, w = CoresetUniformClassification(random_state=0).build(X, y, coreset_size=20)
    assert set(y[idx]) == {"rare", "common"}
    # Uniform scores: the drawn weights stand for every row of each class.
    assert w[y[idx] == "rare"].sum() == pytest.approx(6, rel=0.5)
    assert w.sum() == pytest.approx(300, rel=0.2)
