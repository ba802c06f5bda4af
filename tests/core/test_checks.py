"""The shared argument checks: rules chosen by keyword, texts as callers give them."""

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from nimbrel._checks import check_random_state, check_sample_weight, one_of_message

GEN = np.random.default_rng(0)
LEGACY_STATE = np.random.RandomState(0)
DEFAULT_TYPE_ERROR = "random_state must be None, an int seed or a numpy Generator, found {}"


@pytest.mark.parametrize("args, kwargs, expected", [
    (("order", ("sort", None), "random"), {}, "order must be one of ['sort', None], found 'random'"),
    (("solver", ["a"], 3), {}, "solver must be one of ['a'], found 3"),
    (("mode", ("x", "y"), "z"), {"show": str}, "mode must be one of ['x', 'y'], found z"),
])
def test_one_of_message(args, kwargs, expected):
    assert one_of_message(*args, **kwargs) == expected


# (value, keywords, what comes back): "same" is the object given, ("rng", seed)
# a new Generator that draws as default_rng(seed), ("legacy", seed) a new
# RandomState seeded so.
ACCEPTED = {
    "none-kept": (None, {}, None),
    "generator": (GEN, {}, "same"),
    "generator-int-rules": (GEN, {"seeds": "int", "none": "new"}, "same"),
    "generator-legacy-rules": (GEN, {"seeds": "legacy", "legacy": True}, "same"),
    "int": (7, {}, ("rng", 7)),
    "numpy-int": (np.int64(7), {}, ("rng", 7)),
    "int-rule": (7, {"seeds": "int"}, ("rng", 7)),
    "int-rule-bool": (True, {"seeds": "int"}, ("rng", 1)),
    "legacy-state": (LEGACY_STATE, {"legacy": True}, "same"),
    "legacy-seed": (7, {"seeds": "legacy"}, ("legacy", 7)),
    "legacy-numpy-seed": (np.int32(7), {"seeds": "legacy"}, ("legacy", 7)),
    "legacy-bool-seed": (True, {"seeds": "legacy"}, ("legacy", 1)),
}


@pytest.mark.parametrize("case", ACCEPTED, ids=list(ACCEPTED))
def test_check_random_state_accepts(case):
    value, kwargs, expected = ACCEPTED[case]
    got = check_random_state(value, **kwargs)
    if expected is None or expected == "same":
        assert got is (value if expected == "same" else None)
    elif expected[0] == "rng":
        assert isinstance(got, np.random.Generator)
        assert got.random() == np.random.default_rng(expected[1]).random()
    else:
        assert type(got) is np.random.RandomState
        assert got.random_sample() == np.random.RandomState(expected[1]).random_sample()


def test_none_new_draws_fresh_entropy():
    a = check_random_state(None, none="new")
    b = check_random_state(None, none="new")
    assert isinstance(a, np.random.Generator) and a is not b
    assert not np.array_equal(a.random(4), b.random(4))


@pytest.mark.parametrize("value", [None, np.random], ids=["None", "np.random"])
def test_none_legacy_is_numpys_global_state(value):
    got = check_random_state(value, none="legacy", legacy=True)
    np.random.seed(11)
    assert got.random_sample() == np.random.RandomState(11).random_sample()


REFUSED = {
    "bool": (True, {}, TypeError, DEFAULT_TYPE_ERROR.format("bool")),
    "numpy-bool": (np.True_, {}, TypeError, DEFAULT_TYPE_ERROR.format("bool")),
    "float": (1.5, {}, TypeError, DEFAULT_TYPE_ERROR.format("float")),
    "string": ("7", {}, TypeError, DEFAULT_TYPE_ERROR.format("str")),
    "legacy-state-unless-asked": (LEGACY_STATE, {}, TypeError,
                                  DEFAULT_TYPE_ERROR.format("RandomState")),
    "numpy-int-under-int-rule": (np.int64(7), {"seeds": "int", "message": "bad seed"},
                                 ValueError, "bad seed"),
    "float-under-legacy-rule": (7.0, {"seeds": "legacy", "legacy": True, "message": "m"},
                                ValueError, "m"),
    "np.random-unless-legacy-none": (np.random, {}, TypeError,
                                     DEFAULT_TYPE_ERROR.format("module")),
    "unknown-none-rule": (None, {"none": "fresh"}, ValueError,
                          "none must be one of ['keep', 'new', 'legacy'], found 'fresh'"),
    "unknown-seed-rule": (1, {"seeds": "any"}, ValueError,
                          "seeds must be one of ['integral', 'int', 'legacy'], found 'any'"),
}


@pytest.mark.parametrize("case", REFUSED, ids=list(REFUSED))
def test_check_random_state_refuses(case):
    value, kwargs, error, message = REFUSED[case]
    with pytest.raises(error) as err:
        check_random_state(value, **kwargs)
    assert str(err.value) == message


def test_negative_seed_keeps_numpys_error():
    with pytest.raises(ValueError, match="negative"):
        check_random_state(-1)


X32 = np.ones((3, 2), dtype=np.float32)


@pytest.mark.parametrize("w, X, kwargs, dtype, values", [
    (None, X32, {}, np.float32, [1, 1, 1]),
    (2, X32, {}, np.float32, [2, 2, 2]),
    ([1, 2, 3], np.ones((3, 2), dtype=np.int64), {}, np.float64, [1, 2, 3]),
    (None, X32, {"dtype": np.float64}, np.float64, [1, 1, 1]),
    (None, sp.csr_matrix(X32), {}, np.float32, [1, 1, 1]),
    (None, pd.DataFrame(X32), {}, np.float32, [1, 1, 1]),
    (None, pd.DataFrame({"a": [1.0, 2, 3], "b": np.ones(3, dtype=np.float32)}), {},
     np.float64, [1, 1, 1]),
    (None, pd.DataFrame({"a": ["x", "y", "z"]}), {}, np.float64, [1, 1, 1]),
    (None, [[0.0], [1.0], [2.0]], {}, np.float64, [1, 1, 1]),
    ([0.5, -1.0, 2.0], X32, {}, np.float32, [0.5, -1, 2]),
    ([0.0, 0.0, 0.0], X32, {}, np.float32, [0, 0, 0]),
    ([1e-320, 2e-320, 4e-320], X32, {"dtype": np.float64, "relative": True}, np.float64,
     [0.25, 0.5, 1]),
    ([3e300, 1e300, 0.0], X32, {"dtype": np.float64, "relative": True}, np.float64,
     [1, 1 / 3, 0]),
    ([0.0, 0.0, 0.0], X32, {"relative": True}, np.float32, [0, 0, 0]),
], ids=["none", "number", "int-X", "dtype-given", "sparse", "frame", "mixed-frame",
        "text-frame", "list-X", "negative-allowed", "zero-allowed", "relative-tiny",
        "relative-huge", "relative-all-zero"])
def test_check_sample_weight_values_and_dtype(w, X, kwargs, dtype, values):
    got = check_sample_weight(w, X, **kwargs)
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, values)


@pytest.mark.parametrize("w, kwargs, message", [
    (np.ones(2), {}, r"sample_weight.shape == (2,), expected (3,)!"),
    (np.ones((3, 1)), {}, "Sample weights must be 1D array or scalar, got 2D array. "
                          "Expected either a scalar value or a 1D array of length 3."),
    ([[[1.0]], [[1.0]], [[1.0]]], {"name": "weights"},
     "Sample weights must be 1D array or scalar, got 3D array. "
     "Expected either a scalar value or a 1D array of length 3."),
    ([1.0, np.nan, 1.0], {}, "w must not contain NaN or infinite values"),
    ([1.0, np.inf, 1.0], {"name": "weights"}, "weights must not contain NaN or infinite values"),
    (np.inf, {}, "w must not contain NaN or infinite values"),
    (-np.inf, {"relative": True}, "w must not contain NaN or infinite values"),
    (float("nan"), {}, "w must not contain NaN or infinite values"),
    ([0.0, 0.0, 0.0], {"nonzero": True}, "w must not all be zero"),
    (0, {"nonzero": True, "name": "weights"}, "weights must not all be zero"),
    ([1.0, -1.0, 1.0], {"non_negative": True}, "w must not contain negative values"),
    (-1, {"non_negative": True, "name": "sample_weight"},
     "sample_weight must not contain negative values"),
    ([1.0, -1.0, 1.0], {"ensure_non_negative": True},
     "Negative values in data passed to `sample_weight`."),
], ids=["shape", "2-d", "3-d-list", "nan", "inf-named", "inf-number", "minus-inf-relative",
        "nan-number", "all-zero", "zero-number-named", "negative", "negative-named",
        "negative-scikit-learn"])
def test_check_sample_weight_refuses(w, kwargs, message):
    with pytest.raises(ValueError) as err:
        check_sample_weight(w, X32, **kwargs)
    assert str(err.value) == message
