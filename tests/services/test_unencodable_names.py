"""Text UTF-8 cannot encode where a service meets it after intake: in the rows
given to predict."""

import re

import numpy as np
import pandas as pd
import pytest

from nimbrel.services.coreset import CoresetServiceLG
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from ._flat_service import make_frame
from .tree._tree_services import frame as tree_frame

pytestmark = pytest.mark.usefixtures("isolated")

SERVICES = {
    "tree": (CoresetTreeServiceLG, lambda: tree_frame(600), {"chunk_size": 200}),
    "flat": (CoresetServiceLG, lambda: make_frame(300), {"data_tuning_params": {"coreset_size": 60}}),
}


def make(kind, **kw):
    cls, _, settings = SERVICES[kind]
    return cls(data_params={"target": {"name": "y"}}, coreset_params={"random_state": 0},
               **settings, **kw)


def fitted(kind, **kw):
    service = make(kind, **kw)
    service.build_from_df(SERVICES[kind][1]())
    service.fit()
    return service


def features(kind):
    return SERVICES[kind][1]().drop(columns="y").iloc[:6]


def with_unencodable(X, form):
    """The rows `X` with text UTF-8 cannot encode in "colour" at rows 1 and 3
    (met twice: what makes pandas' string hashing misbehave), as a frame of
    object columns, an object array or a categorical column."""
    colour = np.array(X["colour"], dtype=object)
    colour[[1, 3]] = "\ud800"
    if form == "categorical":
        categories = [*{v for v in colour if isinstance(v, str)}]
        codes = [categories.index(v) if isinstance(v, str) else -1 for v in colour]
        column = pd.Categorical.from_codes(codes, dtype=pd.CategoricalDtype(
            pd.Index(categories, dtype=object)))
    else:
        column = pd.Series(colour, index=X.index, dtype=object)
    X = X.astype(object).assign(colour=column)
    return X.to_numpy(dtype=object) if form == "array" else X


@pytest.mark.parametrize("kind", SERVICES)
def test_predict_refuses_text_utf8_cannot_encode_by_column(kind):
    service = fitted(kind)
    X = features(kind)
    message = re.escape("Column 'colour' holds text that cannot be encoded as UTF-8 at row 1: "
                        "'\\ud800'")
    for form in ("frame", "array", "categorical"):
        for method in (service.predict, service.predict_proba):
            with pytest.raises(ValueError, match=message):
                method(with_unencodable(X, form))
    # The same rows with their text whole predict as before.
    np.testing.assert_array_equal(service.predict(X.astype(object)), service.predict(X))
