"""Rows given to predict reach the model in the form it was trained on, a
dense array or a CSR matrix, whatever their own share of zeros: gradient-
boosted trees read the entries a sparse matrix leaves out as missing values,
not as zeros, so the other form predicts otherwise."""

import numpy as np
import pandas as pd
import pytest
from scipy import sparse
from sklearn.ensemble import HistGradientBoostingClassifier
from xgboost import XGBClassifier

from nimbrel.services.coreset import CoresetServiceDTC
from nimbrel.services.coreset_tree import CoresetTreeServiceDTC

N = 600
# One-hot columns enough that a row with its number at zero has fewer than
# 1 entry in 100 that is not zero (the density below which a fit's default
# makes a sparse matrix), and one with it has more.
CODES = 150


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(0)
    x = np.where(rng.random(N) < 0.25, 0.0, rng.normal(size=N))
    code = rng.integers(0, CODES, N)
    out = pd.DataFrame({"x": x, "code": [f"c{v:03d}" for v in code]})
    out["y"] = ((x > 0.3) ^ (code % 3 == 0)).astype(int)
    return out


def _one_hot(table):
    """[x | one column per code, in sorted order]: the encoding of `table`."""
    codes = np.array(sorted(table["code"].unique()))
    return np.column_stack([table["x"], table["code"].to_numpy()[:, None] == codes[None, :]]
                           ).astype(np.float64)


SERVICES = {
    "tree": lambda: CoresetTreeServiceDTC(data_params={"target": {"name": "y"}},
                                          coreset_params={"random_state": 0}),
    "flat": lambda: CoresetServiceDTC(data_params={"target": {"name": "y"}},
                                      coreset_params={"random_state": 0}),
}


@pytest.mark.parametrize("service", list(SERVICES))
@pytest.mark.parametrize("sparse_threshold, form", [(0.0, np.asarray), (1.0, sparse.csr_matrix)],
                         ids=["trained dense", "trained sparse"])
def test_rows_reach_the_model_in_the_form_it_was_trained_on(tmp_path, table, service,
                                                            sparse_threshold, form):
    made = SERVICES[service]()
    if service == "tree":
        made.build_from_df(table, verbose=0)
    else:
        made.build_from_df(table)
    made.fit(sparse_threshold=sparse_threshold)
    X = table.drop(columns="y")
    assert len(made.preprocessing_info["features_out"]) == _one_hot(table).shape[1]
    want = made.model.predict_proba(form(_one_hot(table)))
    np.testing.assert_array_equal(made.predict_proba(X), want)
    # Rows one at a time, with their number at zero or not, as all at once.
    alone = [int(np.flatnonzero(X["x"] == 0)[0]), int(np.flatnonzero(X["x"] != 0)[0])]
    for row in alone:
        np.testing.assert_array_equal(made.predict_proba(X.iloc[[row]]), want[[row]])
    # A save keeps the form.
    loaded = type(made).load(made.save(tmp_path / "saved"))
    np.testing.assert_array_equal(loaded.predict_proba(X.iloc[alone]), want[alone])


@pytest.mark.parametrize("sparse_threshold", [0.0, 1.0])
def test_a_model_that_takes_no_sparse_rows_gets_dense_ones(table, sparse_threshold):
    """A model that says it takes dense rows alone trains on them whatever
    the threshold, and is given them at predict, however many zeros a row
    holds."""
    made = SERVICES["tree"]()
    made.build_from_df(table, verbose=0)
    made.fit(model=HistGradientBoostingClassifier(max_iter=5, random_state=0),
             sparse_threshold=sparse_threshold)
    X = table.drop(columns="y")
    want = made.model.predict_proba(_one_hot(table))
    row = int(np.flatnonzero(X["x"] == 0)[0])
    np.testing.assert_array_equal(made.predict_proba(X.iloc[[row]]), want[[row]])
    np.testing.assert_array_equal(made.predict_proba(X), want)


class _FormsSeen(XGBClassifier):
    """XGBoost that notes whether each set of rows it fits, scores or
    predicts on is sparse."""

    seen = []

    def fit(self, X, y, **kw):
        self.seen.append(sparse.issparse(X))
        return super().fit(X, y, **kw)

    def score(self, X, y, sample_weight=None):
        self.seen.append(sparse.issparse(X))
        return super().score(X, y, sample_weight=sample_weight)

    def predict_proba(self, X, **kw):
        self.seen.append(sparse.issparse(X))
        return super().predict_proba(X, **kw)


# Densities of the test's rows: the first fit's 0.0108, each round's about
# 0.0104 and the random samples that score the rounds 0.0098.
@pytest.mark.parametrize("sparse_threshold", [0.01, 0.0105])
def test_every_resampling_round_sees_rows_in_the_first_fits_form(sparse_threshold):
    """A fit with resampling trains each round, and scores it, on rows in the
    form the first round was trained on (which predict then gives the kept
    round), whatever the density of each set of rows."""
    rng = np.random.default_rng(0)
    n = 4_000
    x = np.where(rng.random(n) < 0.5, 0.0, rng.normal(size=n))
    code = rng.integers(0, CODES, n)
    wide = pd.DataFrame({"x": x, "code": [f"c{v:03d}" for v in code]})
    wide["y"] = ((x > 0.3) ^ (code % 3 == 0)).astype(int)
    made = CoresetTreeServiceDTC(data_params={"target": {"name": "y"}}, chunk_size=1_000,
                                 chunk_sample_ratio=0.3, coreset_params={"random_state": 0})
    made.build_from_df(wide, verbose=0)
    _FormsSeen.seen = []
    made.fit(model=_FormsSeen(n_estimators=5), resample=True, sparse_threshold=sparse_threshold)
    made.predict_proba(wide.drop(columns="y").iloc[:5])
    assert len(_FormsSeen.seen) > 3
    assert _FormsSeen.seen == [_FormsSeen.seen[0]] * len(_FormsSeen.seen)
