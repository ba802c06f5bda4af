"""An empty text ("") in a target is a gap, as pandas reads an empty field of
a file: whether the rows come as a frame, a file or arrays, a service treats
such a row exactly as one whose target is NaN or None (a tree stores it and
leaves it out of every coreset, with the build's warning that counts such
rows; a single coreset refuses it), never as a class of its own."""

import warnings

import numpy as np
import pandas as pd
import pytest

from nimbrel.services.coreset import CoresetServiceDTC, CoresetServiceLG, CoresetServiceLR
from nimbrel.services.coreset_tree import (
    CoresetTreeServiceDTC,
    CoresetTreeServiceLG,
    CoresetTreeServiceLR,
)

pytestmark = pytest.mark.usefixtures("isolated")

N = 600
EMPTY = np.arange(5, N, 23)  # 26 rows, in both chunks


def _data(regression):
    rng = np.random.default_rng(4)
    X = rng.normal(size=(N, 3))
    if regression:
        y = (2.0 * X[:, 0] + rng.normal(scale=0.1, size=N)).astype(object)
    else:
        y = np.where(X[:, 0] + 0.3 * rng.normal(size=N) > 0, "yes", "no").astype(object)
    y[EMPTY] = ""
    return X, y


def _frame(X, y):
    out = pd.DataFrame(X, columns=["a", "b", "c"])
    out["y"] = pd.Series(y, dtype=object)
    return out


def _as_none(y):
    y = np.array(y, dtype=object)
    y[y == ""] = None
    return y


# Each route builds the rows (X, y) one way; "gaps" builds them with None
# where y holds "", the form whose treatment "" must share.
def _from_frame(service, X, y):
    service.build_from_df(_frame(X, y), verbose=0)


def _from_text_frame(service, X, y):
    # pandas' own text type (StringDtype), as pandas 3 gives text columns.
    frame = _frame(X, y)
    frame["y"] = frame["y"].astype("string")
    service.build_from_df(frame, verbose=0)


def _from_file(service, X, y, tmp="data.csv"):
    # Read with keep_default_na=False, an empty field stays "" in the frame.
    _frame(X, y).to_csv(tmp, index=False)
    service.build_from_file(tmp, reader_kwargs={"keep_default_na": False}, verbose=0)


def _from_text_array(service, X, y):
    service.build(X, y.astype(str), verbose=0)


def _from_object_array(service, X, y):
    service.build(X, y, verbose=0)


def _from_file_with_gaps(service, X, y, tmp="gaps.csv"):
    _frame(X, y).to_csv(tmp, index=False)
    service.build_from_file(tmp, verbose=0)


ROUTES = [_from_frame, _from_text_frame, _from_file, _from_text_array, _from_object_array]
# Where a route cannot carry None, the rows with gaps come the nearest way.
GAP_ROUTES = {_from_file: _from_file_with_gaps, _from_text_array: _from_object_array}


def _tree(cls):
    kw = {"optimized_for": "training"} if cls is CoresetTreeServiceLR else {}
    return cls(chunk_size=300, data_params={"target": {"name": "y"}},
               coreset_params={"random_state": 1}, **kw)


def _built(cls, route, X, y):
    service = _tree(cls)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        route(service, X, y)
    return service, [str(w.message) for w in caught]


@pytest.mark.parametrize("route", ROUTES, ids=lambda f: f.__name__[1:])
@pytest.mark.parametrize("cls", [CoresetTreeServiceDTC, CoresetTreeServiceLG,
                                 CoresetTreeServiceLR], ids=lambda c: c.__name__)
def test_a_tree_treats_empty_text_labels_as_missing(cls, route):
    regression = cls is CoresetTreeServiceLR
    X, y = _data(regression)
    service, said = _built(cls, route, X, y)
    assert said == [
        f"The target column 'y' has no value (NaN, None or empty text \"\") on {len(EMPTY)} "
        "rows of this build: they are stored but left out of every coreset, so no model, "
        "tuning data or cleaning sample uses them; drop them or fill in their targets (an "
        "empty text meant as a label: give it a name) before building to silence this warning"]
    coreset = service.get_coreset()
    assert not set(EMPTY) & set(np.asarray(coreset["ind"]).tolist())
    # The same coreset as the rows with None for "" (read as NaN from a
    # file): the same rows, the same weights.
    gaps, _ = _built(cls, GAP_ROUTES.get(route, route), X, _as_none(y))
    expected = gaps.get_coreset()
    np.testing.assert_array_equal(coreset["ind"], expected["ind"])
    np.testing.assert_array_equal(coreset["w"], expected["w"])
    service.fit()
    predicted = service.predict(X)
    if regression:
        np.testing.assert_allclose(predicted, gaps.fit().predict(X))
    else:
        assert set(np.asarray(predicted).tolist()) == {"no", "yes"}


@pytest.mark.parametrize("route", [_from_frame, _from_file, _from_text_array],
                         ids=lambda f: f.__name__[1:])
@pytest.mark.parametrize("cls, message", [
    pytest.param(CoresetServiceDTC, f"The target column 'y' has no label on {len(EMPTY)} rows "
                 "(index 5, 28, 51, 74, 97, ...): missing labels (NaN, None or empty text \"\") "
                 "are not accepted in a classification target; drop those rows or fill in their "
                 "labels (an empty text meant as a label: give it a name) before building",
                 id="DTC"),
    pytest.param(CoresetServiceLG, f"The target column 'y' has no label on {len(EMPTY)} rows",
                 id="LG"),
    pytest.param(CoresetServiceLR, f"Missing target (y) in {len(EMPTY)} rows. Please provide "
                 "target data for every row.", id="LR"),
])
def test_a_single_coreset_refuses_empty_text_labels_as_missing(cls, message, route):
    regression = cls is CoresetServiceLR
    X, y = _data(regression)
    service = cls(data_params={"target": {"name": "y"}}, coreset_size=100)
    with pytest.raises(ValueError) as refused:
        if route is _from_file:
            _frame(X, y).to_csv("data.csv", index=False)
            service.build_from_file("data.csv", reader_kwargs={"keep_default_na": False})
        elif route is _from_frame:
            service.build_from_df(_frame(X, y))
        else:
            service.build(X, y.astype(str))
    assert str(refused.value).startswith(message)


def test_only_an_empty_text_is_a_gap():
    # Beside the edge: a blank, a label with a blank, "None" and "nan" as
    # text are labels of their own (rows of each, so each is a class).
    X, y = _data(False)
    near = [" ", "no ", "None", "nan"]
    rows = np.setdiff1d(np.arange(N), EMPTY)[:40].reshape(4, 10)
    y[rows] = np.array(near, dtype=object)[:, None]
    service, said = _built(CoresetTreeServiceDTC, _from_frame, X, y)
    assert len(said) == 1 and f"on {len(EMPTY)} rows" in said[0]
    service.fit()
    assert set(np.asarray(service.predict(X)).tolist()) <= {"no", "yes", *near}
    assert {str(c) for c in service.get_coreset()["y"]} >= set(near)
