"""The weighted array encoder: classes by label weight, multi-hot output, names."""

import collections
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.exceptions import NotFittedError

from nimbrel.core.sklearn_extra.label_encoding import WeightedArrayEncoder


def cells(*columns):
    """An object matrix whose cells are the given sequences, one list per column."""
    X = np.empty((len(columns[0]), len(columns)), dtype=object)
    for j, column in enumerate(columns):
        for i, cell in enumerate(column):
            X[i, j] = cell
    return X


# Label weights without sample weights: 1 for label 1, 3 for label 2, 1 for label 3.
SMALL = cells([[1, 2], [2], [2, 3]])


@pytest.mark.parametrize("params, sample_weight, classes", [
    ({}, None, [1, 2, 3]),
    ({"max_categories": 1}, None, [2]),
    ({"max_categories": 2}, None, [1, 2]),          # the tie at the cut goes to the smaller label
    ({"max_categories": 3}, None, [1, 2, 3]),
    ({"max_categories": 0}, None, []),
    ({"min_frequency": 0.1}, None, [1, 2, 3]),      # threshold 0.5
    ({"min_frequency": 0.3}, None, [2]),            # threshold 1.5
    ({"min_frequency": 0.0}, None, [1, 2, 3]),
    ({"max_categories": 2}, [1, 1, 5], [2, 3]),     # weights 1, 7, 5
    ({"min_frequency": 0.35}, [1, 1, 5], [2, 3]),   # threshold 4.55 of 13: label 1 is folded
    ({"min_frequency": 0.4}, [1, 1, 5], [2]),       # threshold 5.2: label 3 (5) is folded too
    ({"min_frequency": 0.3}, [2, 2, 2], [2]),       # uniform: counts scaled by one weight
    ({"max_categories": 2}, [1, 1, np.nan], [1, 2]),  # a NaN weight makes them non-uniform
], ids=lambda v: repr(v))
def test_fitted_classes(params, sample_weight, classes):
    encoder = WeightedArrayEncoder(**params)
    assert encoder.fit(SMALL, sample_weight=sample_weight) is encoder
    assert encoder.feature_classes_ == {0: classes}


@pytest.mark.parametrize("threshold, classes", [(3, [2]), (1, [1, 2, 3]), (4, [])])
def test_integer_min_frequency_is_an_absolute_weight(threshold, classes):
    encoder = WeightedArrayEncoder()
    encoder.min_frequency = threshold  # only an attribute can hold an int
    assert encoder.fit(SMALL).feature_classes_ == {0: classes}


@pytest.mark.parametrize("name, value, expected", [
    ("min_frequency", 3, "expected float, got int"),
    ("min_frequency", np.float64(0.1), "expected float, got numpy.float64"),
    ("max_categories", True, "expected int, got bool"),
    ("max_categories", np.int64(2), "expected int, got numpy.int64"),
    ("array_columns", ("tags",), "expected list, got tuple"),
    ("feature_classes", collections.OrderedDict(), "expected dict, got collections.OrderedDict"),
])
def test_constructor_takes_exact_types(name, value, expected):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type \\({expected}\\)$"):
        WeightedArrayEncoder(**{name: value})


def test_counting_rules():
    weights, labels = WeightedArrayEncoder._get_bin_unique(
        np.array([3, 1, 3, 2, 1, 3]), [2.0, 9.0], True)[::-1]
    assert list(labels) == [3, 1, 2] and list(weights) == [6.0, 4.0, 2.0]
    assert WeightedArrayEncoder._get_bin_unique(np.array([3, 1, 3, 2])) == ([3, 1, 2], None)
    # Weighted: None cells and None or NaN labels count for nothing; a label
    # repeated in a cell counts each time.
    column = np.array([[1.0, np.nan], None, [2.0, None, 2.0], np.array([7, 7])], dtype=object)
    labels, weights = WeightedArrayEncoder._get_bucket_unique(column, [5.0, 100.0, 2.0, 1.5])
    assert list(labels) == [1.0, 2.0, 7] and list(weights) == [5.0, 4.0, 3.0]


def test_none_cells_hold_no_label_on_either_route():
    X = cells([[1, 2], None, [2]])
    assert WeightedArrayEncoder().fit(X).feature_classes_ == {0: [1, 2]}
    assert WeightedArrayEncoder().fit(X, sample_weight=[1, 2, 3]).feature_classes_ == {0: [1, 2]}
    assert WeightedArrayEncoder(max_categories=1).fit(cells([None, []])).feature_classes_ == {0: []}


@pytest.mark.parametrize("X, sample_weight, error, message", [
    ([[[1]]], None, TypeError, "^X must be a numpy array$"),
    (np.array([1, 2]), None, ValueError, "^Expected a 2D array, but got 1D array instead.$"),
    (np.empty((0, 1), dtype=object), None, ValueError,
     "^Cannot fit an encoder with an empty dataset.$"),
    (SMALL, [1.0, 2.0], ValueError, "^Arrays must have the same length. 2 != 3$"),
])
def test_fit_refuses_bad_input_and_keeps_earlier_classes(X, sample_weight, error, message):
    encoder = WeightedArrayEncoder().fit(SMALL)
    before = encoder.feature_classes_
    with pytest.raises(error, match=message):
        encoder.fit(X, sample_weight=sample_weight)
    assert encoder.feature_classes_ is before


def test_classes_given_in_advance_are_taken_as_they_are():
    given = {0: [7]}
    encoder = WeightedArrayEncoder(feature_classes=given, max_categories=0)
    assert encoder.fit(SMALL).feature_classes_ is given
    with pytest.raises(ValueError, match="empty dataset"):
        encoder.fit(np.empty((0, 1), dtype=object))


@pytest.mark.parametrize("X, sample_weight, classes, expected", [
    (cells([[1, 2], None, [2]]), None, [[1, 2]], [[1, 1], [0, 0], [0, 1]]),
    (cells([[1, 2], None, [2]]), [1, 5, 2], [[1, 2]], [[1, 1], [0, 0], [0, 1]]),
    (cells([np.array([3, 1]), None, np.array([3])]), None, [[1, 3]], [[1, 1], [0, 0], [0, 1]]),
    (cells([["a", "b"], None, ["b"]]), None, [["a", "b"]], [[1, 1], [0, 0], [0, 1]]),
    (cells([None, None]), None, [[]], np.zeros((2, 0))),
    (cells([[1], [2]], [None, [5]]), [2, 3], [[1, 2], [5]], [[1, 0, 0], [0, 1, 1]]),
], ids=["uniform", "weighted", "int-arrays", "text", "all-none", "two-columns"])
@pytest.mark.parametrize("sparse_output", [False, True], ids=["dense", "sparse"])
def test_none_cells_hold_no_label_in_fit_and_transform(X, sample_weight, classes, expected,
                                                       sparse_output):
    encoder = WeightedArrayEncoder(sparse_output=sparse_output).fit(X, sample_weight=sample_weight)
    assert [list(encoder.feature_classes_[i]) for i in range(X.shape[1])] == classes
    out = encoder.transform(X)
    np.testing.assert_array_equal(out.toarray() if sparse_output else out, expected)
    again = WeightedArrayEncoder(sparse_output=sparse_output).fit_transform(
        X, sample_weight=sample_weight)
    np.testing.assert_array_equal(again.toarray() if sparse_output else again, expected)


def test_transform_multi_hot():
    encoder = WeightedArrayEncoder().fit(SMALL)
    np.testing.assert_array_equal(encoder.transform(SMALL), [[1, 1, 0], [0, 1, 0], [0, 1, 1]])
    filters = list(warnings.filters)
    # A label outside the classes gives nothing and no warning (warnings are errors here).
    np.testing.assert_array_equal(encoder.transform(cells([[4], [2, 2]])), [[0, 0, 0], [0, 1, 0]])
    assert warnings.filters == filters
    # A None cell holds no label, as in fitting.
    np.testing.assert_array_equal(encoder.transform(cells([[1], None])), [[1, 0, 0], [0, 0, 0]])
    assert warnings.filters == filters
    encoder.sparse_output = True
    out = encoder.transform(SMALL)
    assert isinstance(out, sp.csr_matrix)
    np.testing.assert_array_equal(out.toarray(), [[1, 1, 0], [0, 1, 0], [0, 1, 1]])


@pytest.mark.parametrize("method", ["transform", "get_feature_names_out"])
def test_needs_fit(method):
    with pytest.raises(NotFittedError):
        getattr(WeightedArrayEncoder(array_columns=["a"]), method)(*([SMALL] if method ==
                                                                    "transform" else []))


@pytest.mark.parametrize("params, input_features, names", [
    ({"array_columns": ["tags"]}, None, ["tags_0", "tags_1", "tags_2"]),
    ({"array_columns": ["tags"]}, ["kinds"], ["kinds_0", "kinds_1", "kinds_2"]),
    ({}, [5], ["5_0", "5_1", "5_2"]),
    ({"array_columns": ["tags"], "max_categories": 0}, None, []),
])
def test_feature_names(params, input_features, names):
    encoder = WeightedArrayEncoder(**params).fit(SMALL)
    assert encoder.get_feature_names_out(input_features) == names


@pytest.mark.parametrize("params, input_features, error, message", [
    ({}, ["a", "b"], ValueError,
     "^input_features should have length equal to number of features \\(1\\), got 2$"),
    ({"array_columns": ["a", "b"]}, None, ValueError, "\\(1\\), got 2$"),
    ({}, None, TypeError, None),
])
def test_feature_names_refused(params, input_features, error, message):
    encoder = WeightedArrayEncoder(**params).fit(SMALL)
    with pytest.raises(error, match=message):
        encoder.get_feature_names_out(input_features)


def test_blocks_follow_columns_and_names_follow_the_mapping():
    X = cells([[1], [2]], [["a"], ["b", "a"]])
    encoder = WeightedArrayEncoder(feature_classes={1: ["a", "b"], 0: [2]},
                                   array_columns=["s", "n"]).fit(X)
    np.testing.assert_array_equal(encoder.transform(X), [[0, 1, 0], [1, 1, 1]])
    assert encoder.get_feature_names_out() == ["s_0", "s_1", "n_0"]


def weighted_classes(column, w, min_weight, max_categories=None):
    """The classes of one column by plain counting."""
    total = collections.Counter()
    for cell, weight in zip(column, w):
        for label in cell or ():
            if label is None or (isinstance(label, float) and np.isnan(label)):
                continue
            total[label] += weight
    ranked = sorted(total.items(), key=lambda item: (-item[1], item[0]))[:max_categories]
    return sorted(label for label, weight in ranked if weight >= min_weight(sum(total.values())))


@pytest.mark.parametrize("min_frequency, min_weight", [
    (0.15, lambda total: 0.15 * total),   # a fraction of the column's label weight
    (4, lambda total: 4),                 # an absolute weight
], ids=["fraction", "count"])
@pytest.mark.parametrize("uniform", [True, False], ids=["uniform", "weighted"])
def test_round_trip_on_mixed_columns(min_frequency, min_weight, uniform):
    rng = np.random.default_rng(11)
    n = 40
    X = cells(
        [list(rng.choice([1, 2, 3, 4], size=rng.integers(0, 4))) for _ in range(n)],
        [list(rng.choice(["red", "green", "blue"], size=rng.integers(1, 3))) for _ in range(n)],
        [[float(v) for v in rng.choice([0.5, 1.5, np.nan], size=2)] for _ in range(n)],
    )
    # One occurrence each: below both thresholds.
    X[0, 0] = X[0, 0] + [9]
    X[1, 1] = X[1, 1] + ["mauve"]
    w = np.full(n, 2.0) if uniform else rng.uniform(0.5, 2.0, size=n)
    encoder = WeightedArrayEncoder(array_columns=["ints", "colours", "halves"])
    if isinstance(min_frequency, float):
        encoder.set_params(min_frequency=min_frequency)
    else:
        encoder.min_frequency = min_frequency
    out = encoder.fit_transform(X, sample_weight=w)

    expected = {j: weighted_classes(X[:, j], w, min_weight) for j in range(3)}
    assert encoder.feature_classes_ == expected
    assert "mauve" not in expected[1] and 9 not in expected[0]  # the rare ones are folded away
    names = [f"{column}_{p}" for column, j in zip(["ints", "colours", "halves"], range(3))
             for p in range(len(expected[j]))]
    assert encoder.get_feature_names_out() == names
    hot = [[int(label in (X[i, j] or ())) for j in range(3) for label in expected[j]]
           for i in range(n)]
    np.testing.assert_array_equal(out, hot)
    np.testing.assert_array_equal(encoder.transform(X), out)
