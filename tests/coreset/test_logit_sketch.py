import warnings

import numpy as np
import pytest

from nimbrel.core.coreset.logit_coreset import sensitivity_logit


def sketch_scores(X, y, w=None, sketch_size=None, use_y=True, dtype="float32", random=np.random):
    """The computation written out with numpy, drawing from `random` (the global
    generator by default) in the same order: buckets, signs (without labels only),
    Gaussian matrix."""
    X = np.hstack([X.astype(dtype), np.ones((len(X), 1), dtype=dtype)]).astype(np.float64)
    w = np.ones(len(X)) if w is None else np.asarray(w, dtype=np.float64)
    rows = X * np.sqrt(w)[:, None]
    n, d = rows.shape
    size = d * d if sketch_size is None else sketch_size
    f = random.randint(size, size=n)
    if use_y:
        labels = np.unique(y)
        g = np.where(y == labels[-1], 1.0, -1.0) if len(labels) > 1 else -np.ones(n)
    else:
        g = random.randint(2, size=n) * 2.0 - 1
    sketch = np.zeros((size, d))
    np.add.at(sketch, f, g[:, None] * rows)
    R_inv = np.linalg.pinv(np.linalg.qr(sketch, mode="r"))
    Q = R_inv @ random.normal(0, 1 / np.sqrt(20), size=(R_inv.shape[1], 20))
    return np.linalg.norm(rows @ Q, axis=1) + 1 / w.sum()


def seeded(f, *args, seed=0, **kwargs):
    np.random.seed(seed)
    return f(*args, **kwargs)


@pytest.fixture
def data():
    rng = np.random.default_rng(8)
    X = rng.normal(size=(300, 3)) * [1.0, 4.0, 0.3]
    y = (X[:, 0] + rng.normal(size=300) > 0).astype(int)
    w = rng.uniform(0.5, 3.0, size=300)  # differs within each label
    return X, y, w


@pytest.mark.parametrize("use_y", [True, False], ids=["labels", "random_signs"])
@pytest.mark.parametrize("weighted", [True, False], ids=["weights", "unit"])
@pytest.mark.parametrize("dtype, rtol", [("float64", 1e-9), ("float32", 1e-5)])
def test_scores_follow_the_computation(data, use_y, weighted, dtype, rtol):
    X, y, w = data
    v = w if weighted else None
    got = seeded(sensitivity_logit, X, y, v, use_y=use_y, dtype=dtype)
    assert got.dtype == np.float64 and got.shape == (300,)
    np.testing.assert_allclose(got, seeded(sketch_scores, X, y, v, use_y=use_y, dtype=dtype),
                               rtol=rtol)
    assert np.all(got >= 1 / (w.sum() if weighted else 300))


def test_many_rows_add_up_as_a_plain_loop():
    """Enough rows for the sketch to be built on several threads."""
    rng = np.random.default_rng(9)
    X = rng.normal(size=(100_000, 5))
    y = rng.integers(0, 2, size=100_000)
    w = rng.uniform(0.1, 2.0, size=100_000)
    got = seeded(sensitivity_logit, X, y, w, dtype="float64", seed=3)
    np.testing.assert_allclose(got, seeded(sketch_scores, X, y, w, dtype="float64", seed=3),
                               rtol=1e-9)


def test_small_sketch_warns_and_is_used(data):
    X, y, _ = data
    with pytest.warns(UserWarning) as record:
        got = seeded(sensitivity_logit, X, y, sketch_size=10, dtype="float64")
    assert [str(r.message) for r in record] == ["Sketch size (10) is smaller than d**2 (16)"]
    np.testing.assert_allclose(got, seeded(sketch_scores, X, y, sketch_size=10, dtype="float64"),
                               rtol=1e-9)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        seeded(sensitivity_logit, X, y, sketch_size=16)
        seeded(sensitivity_logit, X, y)


def test_seeded_runs_repeat_and_labels_only_give_signs(data):
    X, y, w = data
    first = seeded(sensitivity_logit, X, y, w, seed=5)
    np.testing.assert_array_equal(first, seeded(sensitivity_logit, X, y, w, seed=5))
    assert not np.array_equal(first, seeded(sensitivity_logit, X, y, w, seed=6))
    # Labels {0, 1}, {-1, 1} and {"a", "b"} give the same signs; class weights are ignored.
    for labels in (2 * y - 1, np.array(["a", "b"])[y]):
        np.testing.assert_array_equal(first, seeded(sensitivity_logit, X, labels, w, seed=5))
    np.testing.assert_array_equal(
        first, seeded(sensitivity_logit, X, y, w, class_weight={1: 9.0}, seed=5))
    # Random signs ignore the labels altogether.
    np.testing.assert_array_equal(seeded(sensitivity_logit, X, y, use_y=False),
                                  seeded(sensitivity_logit, X, 1 - y, use_y=False))


@pytest.mark.parametrize("use_y", [True, False], ids=["labels", "random_signs"])
@pytest.mark.parametrize("make", [lambda: 12, lambda: np.random.default_rng(12)],
                         ids=["seed", "generator"])
def test_random_state_is_the_only_source(data, use_y, make):
    # Seeded: every draw comes from the stream of `random_state`, in the same
    # order as from the global generator, which is left alone.
    X, y, w = data
    np.random.seed(1)
    got = sensitivity_logit(X, y, w, use_y=use_y, random_state=make(), dtype="float64")
    assert np.random.random() == np.random.RandomState(1).random()
    reference = np.random.RandomState(np.random.default_rng(12).bit_generator)
    np.testing.assert_allclose(
        got, sketch_scores(X, y, w, use_y=use_y, dtype="float64", random=reference), rtol=1e-9)


def test_float32_is_cast_before_the_bias_column(data):
    X, y, _ = data
    single = seeded(sensitivity_logit, X.astype(np.float32).astype(np.float64), y,
                    dtype="float64")
    np.testing.assert_allclose(seeded(sensitivity_logit, X, y), single, rtol=1e-9)


@pytest.mark.parametrize("kwargs, error, match", [
    ({"dtype": None}, TypeError, r"^Argument 'dtype' has incorrect type \(expected str, got NoneType\)$"),
    ({"class_weight": [1]}, TypeError, r"expected dict, got list"),
    ({"w": np.ones(5)}, ValueError, "sample_weight"),
    ({"w": -np.ones(300)}, ValueError, "negative"),
    ({"sketch_size": 0}, ValueError, r"^sketch_size must be at least 1, found 0$"),
    ({"sketch_size": -2**63 - 1}, ValueError, r"^sketch_size must be at least 1, found -9"),
    # No array holds a sketch of that many rows: refused before anything is drawn.
    ({"sketch_size": 2**63}, ValueError, r"^sketch_size \(9223372036854775808\) is too large"),
    ({"sketch_size": 2**64 + 1}, ValueError, "^sketch_size .* is too large"),
    ({"sketch_size": 2**59}, ValueError, "^sketch_size .* is too large"),
    ({"sketch_size": 10**400}, ValueError, "^sketch_size .* is too large"),
])
@pytest.mark.filterwarnings("ignore:Sketch size")
def test_bad_arguments(data, kwargs, error, match):
    X, y, _ = data
    with pytest.raises(error, match=match):
        seeded(sensitivity_logit, X, y, **kwargs)
