import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import OneHotEncoder

from nimbrel.data.data_auto_processor import encoded_frame, preprocess_data_ohe


def _reference(frame, ohe, fills, removed):
    """The same encoding with pandas filling and scikit-learn's one-hot encoder."""
    frame = frame.astype(object)
    for pos, value in fills.items():
        column = frame.iloc[:, pos].to_numpy()
        frame[frame.columns[pos]] = np.where(pd.isna(column), value, column)
    keep = [p for p in range(frame.shape[1]) if p not in removed and p not in ohe]
    parts = [frame.iloc[:, keep].to_numpy(dtype=float)]
    for pos in sorted(p for p in ohe if p not in removed):
        enc = OneHotEncoder(categories=[ohe[pos]], handle_unknown="ignore", sparse_output=False)
        parts.append(enc.fit(np.array(ohe[pos], dtype=object).reshape(-1, 1))
                     .transform(frame.iloc[:, [pos]].to_numpy(dtype=object)))
    return np.hstack(parts)


@pytest.fixture
def mixed():
    return pd.DataFrame({
        "num": [1.0, np.nan, 3.0, 4.0, np.nan],
        "colour": ["red", "blue", None, "green", "red"],
        "gone": [9, 9, 9, 9, 9],
        "size": [2, 1, 2, 3, 1],
        "count": [5, 6, 7, 8, 9],
    })


@pytest.mark.parametrize("as_array", [False, True], ids=["frame", "object array"])
def test_matches_pandas_and_scikit_learn(mixed, as_array):
    ohe = {3: [1, 2], 1: ["blue", "red"]}      # "green" and size 3 were not seen
    fills = {0: 2.5, 1: "red"}
    X = mixed.to_numpy(dtype=object) if as_array else mixed
    before = mixed.copy()
    out = preprocess_data_ohe(X, ohe_used_categories=ohe, te_used_categories={},
                              missing_values=fills, removed_columns=[2])
    expected = _reference(mixed, ohe, fills, {2})
    np.testing.assert_array_equal(out.to_numpy(), expected)
    # n_features - categorical + categories - removed
    assert out.shape == (5, 5 - 2 + 4 - 1)
    names = ["num", "count", "colour_blue", "colour_red", "size_1", "size_2"]
    assert list(out.columns) == (names if not as_array else [0, 4, "1_blue", "1_red", "3_1", "3_2"])
    pd.testing.assert_frame_equal(mixed, before)


@pytest.mark.parametrize("removed", [[1], []], ids=["a column removed", "none removed"])
@pytest.mark.parametrize("dtype", [np.float64, np.int64, np.int32, np.bool_])
def test_numeric_matrices_encode_as_their_columns_would(dtype, removed):
    """A numeric matrix without categorical columns gives what the same columns
    give as a frame: removed columns left out, gaps filled where a fill is
    given and kept elsewhere, the input unchanged."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(50, 4)) * 10
    if np.dtype(dtype).kind == "f":
        X[rng.random(X.shape) < 0.2] = np.nan
    X = X.astype(dtype)
    before = X.copy()
    args = dict(ohe_used_categories={}, te_used_categories={}, missing_values={0: 1.1, 3: -2},
                removed_columns=removed)
    out = preprocess_data_ohe(X, **args)
    expected = _reference(pd.DataFrame(X), {}, args["missing_values"], set(removed))
    np.testing.assert_array_equal(out.to_numpy(), expected)
    per_column = preprocess_data_ohe(pd.DataFrame(X), **args)
    pd.testing.assert_frame_equal(out, per_column)
    np.testing.assert_array_equal(X, before)
    assert not np.shares_memory(out.to_numpy(), X)


_PLAIN = np.array([[1.0, 0.5], [2.0, 7.0], [1.0, 3.0]])
_GAPPY = np.array([[1.0, 0.5], [2.0, np.nan], [1.0, 3.0]])


@pytest.mark.parametrize("X, options, shared", [
    (_PLAIN, {}, True),
    (np.asfortranarray(_PLAIN), {}, True),
    (_GAPPY, {}, True),  # a gap without a fill stays a gap
    (_GAPPY, {"missing_values": {1: 9.0}}, False),
    (_PLAIN, {"removed_columns": [0]}, False),
    (_PLAIN.astype(np.int64), {}, False),
    (_PLAIN, {"ohe_used_categories": {0: [1.0, 2.0]}}, False),
], ids=["plain", "column-major", "gap kept", "gap filled", "column removed", "integers",
        "categories"])
def test_shared_encodings_are_read_only_views_and_the_public_one_never_shares(X, options, shared):
    """Only the encoding asked to share may hand back X itself, read-only and
    equal to the copy the public function makes; X is never changed."""
    args = dict(ohe_used_categories={}, te_used_categories={}, missing_values={},
                removed_columns=[]) | options
    before = X.copy()
    public = preprocess_data_ohe(X, **args)
    assert not np.shares_memory(public.to_numpy(), X)
    got = encoded_frame(X, share=True, **args)
    pd.testing.assert_frame_equal(got, public)
    values = got.to_numpy()
    assert np.shares_memory(values, X) == shared
    if shared:
        assert not values.flags.writeable
        with pytest.raises(ValueError, match="read-only"):
            values[0, 0] = 5.0
    np.testing.assert_array_equal(X, before)


def test_unseen_categories_keep_the_width_fixed():
    enc = dict(ohe_used_categories={0: ["a", "b"]}, te_used_categories={},
               missing_values={}, removed_columns=[])
    seen = preprocess_data_ohe(pd.DataFrame({"c": ["a", "b"], "x": [1, 2]}), **enc)
    unseen = preprocess_data_ohe(pd.DataFrame({"c": ["z", None], "x": [1, 2]}), **enc)
    assert seen.shape == unseen.shape == (2, 3)
    np.testing.assert_array_equal(unseen[["c_a", "c_b"]].to_numpy(), np.zeros((2, 2)))


def test_categories_as_text_match_across_types():
    X = pd.DataFrame({"c": [1, 2, 1]})
    saved = {0: ["1", "2"]}        # categories read back from JSON as text
    args = dict(te_used_categories={}, missing_values={}, removed_columns=[])
    as_text = preprocess_data_ohe(X, ohe_used_categories=saved, categories_as_str=True, **args)
    np.testing.assert_array_equal(as_text.to_numpy(), [[1, 0], [0, 1], [1, 0]])
    as_is = preprocess_data_ohe(X, ohe_used_categories=saved, **args)
    np.testing.assert_array_equal(as_is.to_numpy(), np.zeros((3, 2)))


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(te_used_categories={0: ["a"]}), NotImplementedError, "Target encoding"),
    (dict(ohe_used_categories={5: ["a"]}), ValueError, "column position 5 is outside X"),
    (dict(removed_columns=[-1]), ValueError, "column position -1 is outside X"),
    (dict(ohe_used_categories={}), ValueError, "column 'c' is not numeric"),
])
def test_refused_requests(kwargs, error, message):
    args = dict(ohe_used_categories={0: ["a"]}, te_used_categories={}, missing_values={},
                removed_columns=[])
    with pytest.raises(error, match=message):
        preprocess_data_ohe(pd.DataFrame({"c": ["a", "b"]}), **{**args, **kwargs})
