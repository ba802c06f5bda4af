"""A warning is shown at the line of the user's program that led to it, not
at a line of the package: from the service base, the data manager, the tree
builder and the compiled operations alike (the build's sizing warnings are
checked with their cases in tree/test_tree_service_build.py)."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from nimbrel.services.coreset_tree import CoresetTreeServiceKMeans, CoresetTreeServiceLG

pytestmark = pytest.mark.usefixtures("isolated")

_rng = np.random.default_rng(0)
X = _rng.normal(size=(300, 3))
Y = (X[:, 0] > 0).astype(float)


def _missing_targets():
    y = Y.copy()
    y[:5] = np.nan
    CoresetTreeServiceLG().build(X, y, verbose=0)


def _built():
    service = CoresetTreeServiceLG(optimized_for=["training", "cleaning"])
    service.build(X, Y, verbose=0)
    return service


def _unsupported_encoding():
    frame = pd.DataFrame(X, columns=list("abc")).assign(t=_rng.choice(["u", "v"], 300), y=Y)
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"},
                                                "cat_encoding_method": "TE"})
    service.build_from_df(frame, verbose=0)


@pytest.mark.parametrize("call, category, text", [
    (_missing_targets, UserWarning, 'has no value (NaN, None or empty text "") on 5 rows'),
    (lambda: _built().fit(model=LinearRegression()), UserWarning,
     "LinearRegression is a regressor, but this service trains classifiers"),
    (lambda: _built().get_important_samples(size=5), DeprecationWarning,
     "get_important_samples() is deprecated"),
    (_unsupported_encoding, UserWarning, "Categorical encoding 'TE' is not supported"),
    (lambda: CoresetTreeServiceKMeans(optimized_for=["training", "cleaning"],
                                      coreset_params={"algorithm": "offline"}),
     UserWarning, "the algorithm 'offline' in coreset_params is not used for cleaning"),
], ids=["missing-targets", "model-kind", "deprecated", "encoding", "kmeans-cleaning"])
def test_warnings_point_at_the_callers_line(call, category, text):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    found = [w for w in caught if text in str(w.message)]
    assert len(found) == 1, [str(w.message) for w in caught]
    assert found[0].category is category
    assert found[0].filename == __file__


def test_the_kmeans_cleaning_warning_says_how_to_name_the_training_algorithm_alone():
    # One dict for every tree, as a service for training alone takes it: the
    # warning tells how to give it to the training tree only, and that form
    # warns no more.
    with pytest.warns(UserWarning) as record:
        CoresetTreeServiceKMeans(optimized_for=["training", "cleaning"], k=3,
                                 coreset_params={"algorithm": "offline"})
    assert str(record[0].message).endswith(
        "To name the training tree's algorithm alone, give "
        "coreset_params={'training': {'algorithm': 'offline'}}.")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        service = CoresetTreeServiceKMeans(optimized_for=["training", "cleaning"], k=3,
                                           coreset_params={"training": {"algorithm": "offline"}})
    assert service.coreset_params["training"].algorithm == "offline"
    assert service.coreset_params["cleaning"].algorithm == "practical"
