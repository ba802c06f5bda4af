"""A wide one-hot block reaches the logistic, decision-tree and least-squares
sensitivities sparse, made from the category codes: the encoding holds the dense matrix's values, and a tree
built that way holds the nodes, the model and the predictions of the dense
route, saved and loaded too. The route is taken from a number of one-hot
columns on; a small fixture forces it below that number."""

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.tree import DecisionTreeClassifier

from nimbrel.core.coreset import _indicators, coreset_svd
from nimbrel.core.coreset import common as coreset_common
from nimbrel.core.estimator import unified
from nimbrel.core.tree import _level, _tree
from nimbrel.data.data_auto_processor import _category_codes, encoded_frame, encoded_matrix
from nimbrel.services.coreset_tree import (
    CoresetTreeServiceDTC,
    CoresetTreeServiceLG,
    CoresetTreeServiceLR,
)


def _encodings():
    """Keywords of `encoded_matrix` for a frame with numbers (gaps filled or
    kept), a removed column and two categorical columns (gaps, a category
    not listed, a gap filled with a category)."""
    frame = pd.DataFrame({
        "x": [1.5, 0.0, np.nan, -2.0, 3.0],
        "code": ["a", "b", None, "zz", "c"],
        "gone": ["p", "q", "r", "s", "t"],
        "zero": [0.0, 0.0, 0.0, 0.0, np.nan],
        "size": ["s", None, "m", "l", "s"],
    })
    params = dict(ohe_used_categories={1: ["a", "b", "c"], 4: ["s", "m", "l", "xl"]},
                  te_used_categories={}, missing_values={0: 7.0, 4: "m"}, removed_columns=[2])
    return frame, params


@pytest.mark.parametrize("sparse_from", [1, 7])
def test_sparse_encoding_holds_the_values_and_names_of_the_dense_one(sparse_from):
    frame, params = _encodings()
    dense = encoded_frame(frame, **params)
    matrix, names = encoded_matrix(frame, **params, sparse_from=sparse_from)
    assert sp.issparse(matrix) and matrix.format == "csr"
    assert names == list(dense.columns)
    np.testing.assert_array_equal(matrix.toarray(), dense.to_numpy())
    # Zeros are no entries; a gap left a gap (NaN) is one.
    assert matrix.nnz == np.count_nonzero(dense.to_numpy())
    assert matrix.has_canonical_format


def test_narrow_encodings_stay_dense():
    frame, params = _encodings()
    matrix, names = encoded_matrix(frame, **params, sparse_from=8)
    assert isinstance(matrix, np.ndarray)
    np.testing.assert_array_equal(matrix, encoded_frame(frame, **params).to_numpy())


def _frame(n=3_000, k=300, seed=3, numeric_target=False):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    codes = rng.integers(0, k, n)
    frame = pd.DataFrame({"x0": x[:, 0], "x1": x[:, 1] * 20 + 3})
    frame["code"] = np.array([f"c{c:04d}" for c in range(k)], dtype=object)[codes]
    # Some rows have no category.
    frame.loc[rng.random(n) < 0.05, "code"] = None
    effect = rng.normal(size=k)
    score = x[:, 0] - 0.5 * x[:, 1] + effect[codes] + rng.logistic(size=n)
    frame["y"] = score if numeric_target else np.where(score > 0, "yes", "no")
    return frame


def _build(frame, work, cls=CoresetTreeServiceLG):
    data_params = {"target": {"name": "y"},
                   "features": [{"name": "x0"}, {"name": "x1"},
                                {"name": "code", "dtype": "object"}]}
    service = cls(data_params=data_params, chunk_size=1_000,
                                   optimized_for="training", working_directory=str(work),
                                   coreset_params={"random_state": 0})
    service.build_from_df(frame, verbose=0)
    return service


# Each service with a model of its kind, fitted on the coreset alike.
_SERVICES = {"lg": (CoresetTreeServiceLG, lambda: LogisticRegression(max_iter=2_000)),
             "dtc": (CoresetTreeServiceDTC, lambda: DecisionTreeClassifier(random_state=0)),
             "lr": (CoresetTreeServiceLR, LinearRegression)}


@pytest.fixture(params=sorted(_SERVICES))
def routes(request, tmp_path, monkeypatch):
    """The same rows built on the dense route and on the sparse one by each
    service whose trees take sparse rows, with the forms the sensitivities
    were given."""
    cls, model = _SERVICES[request.param]
    frame = _frame(numeric_target=cls is CoresetTreeServiceLR)
    seen = []
    leverage = coreset_common.indicator_leverage

    def recorded(A, root=None):
        seen.append(sp.issparse(A))
        return leverage(A, root)

    monkeypatch.setattr(coreset_common, "indicator_leverage", recorded)
    # The least-squares scores reach it through coreset_svd.
    monkeypatch.setattr(coreset_svd, "indicator_leverage", recorded)
    # Sparse classes are read from the chunk's own arrays, past the call above.
    sparse_leverage = _indicators._sparse_leverage

    def recorded_sparse(M, root, **view):
        seen.append(True)
        return sparse_leverage(M, root, **view)

    monkeypatch.setattr(_indicators, "_sparse_leverage", recorded_sparse)
    dense = _build(frame, tmp_path / "dense", cls)
    dense_forms, seen[:] = set(seen), []
    monkeypatch.setattr(_tree, "SPARSE_ONE_HOT_FROM", 100)
    sparse = _build(frame, tmp_path / "sparse", cls)
    return frame, dense, sparse, dense_forms, set(seen), model


def test_a_tree_built_on_sparse_rows_is_the_tree_of_dense_rows(routes, tmp_path):
    frame, dense, sparse, dense_forms, sparse_forms, model = routes
    assert dense_forms == {False} and sparse_forms == {True}
    for a, b in zip(dense.trees, sparse.trees, strict=True):
        assert [len(level) for level in a.tree] == [len(level) for level in b.tree]
        assert sum(len(level) for level in a.tree) == 4      # three leaves and a merge
        for x, y in zip((n for level in a.tree for n in level),
                        (n for level in b.tree for n in level)):
            np.testing.assert_array_equal(x.coreset_idxs, y.coreset_idxs)
            np.testing.assert_allclose(x.coreset_weights, y.coreset_weights, rtol=1e-10)
            np.testing.assert_allclose(x.coreset.sensitivities, y.coreset.sensitivities,
                                       rtol=1e-10)

    rows = frame.drop(columns="y")
    dense.fit(model=model())
    sparse.fit(model=model())
    predicted = sparse.predict(rows)
    if isinstance(dense.model, LinearRegression):
        # scikit-learn fits the CSR rows of both by lsqr, which stops at its
        # tolerance (1e-6): on 300 categories of a few rows each its
        # coefficients along ill-determined directions move with the last
        # digit of a weight, and with the order the BLAS kernel of the
        # machine sums in. What both fits promise is the least weighted
        # squared error on the coreset, to that tolerance.
        coreset = dense.get_coreset(preprocessing_stage="auto")

        def error(fitted):
            residual = fitted.predict(coreset["X"]) - coreset["y"]
            return float(np.sum(coreset["w"] * residual ** 2))

        assert error(sparse.model) == pytest.approx(error(dense.model), rel=1e-6)
    else:
        if hasattr(dense.model, "coef_"):
            np.testing.assert_allclose(sparse.model.coef_, dense.model.coef_, rtol=1e-8,
                                       atol=1e-10)
        else:
            np.testing.assert_array_equal(sparse.model.tree_.feature, dense.model.tree_.feature)
            np.testing.assert_array_equal(sparse.model.tree_.threshold,
                                          dense.model.tree_.threshold)
        np.testing.assert_array_equal(predicted, dense.predict(rows))
    got, expected = sparse.get_coreset(), dense.get_coreset()
    np.testing.assert_array_equal(got["ind"], expected["ind"])
    np.testing.assert_allclose(got["w"], expected["w"], rtol=1e-10)
    loaded = type(sparse).load(sparse.save(tmp_path / "saves"))
    np.testing.assert_array_equal(loaded.predict(rows), predicted)
    if hasattr(sparse.model, "predict_proba"):
        np.testing.assert_array_equal(loaded.predict_proba(rows), sparse.predict_proba(rows))


@pytest.mark.parametrize("service", sorted(_SERVICES))
def test_a_level_drawn_afresh_takes_the_rows_of_the_dense_route(tmp_path, monkeypatch, service):
    # Two chunks merged and a buffer of the rest: the head level shares its
    # draws by the rows each node stands for, and both draw their share
    # afresh. A second, narrow category column gives sensitivities that the
    # two routes sum in another order: equal but for their last digits.
    cls, _ = _SERVICES[service]
    frame = _frame(n=1_581, seed=5, numeric_target=cls is CoresetTreeServiceLR)
    frame["flag"] = np.where(np.random.default_rng(1).random(len(frame)) < 0.4, "p", "q")
    features = [{"name": "x0"}, {"name": "x1"}, {"name": "code", "dtype": "object"},
                {"name": "flag", "dtype": "object"}]
    redrawn = []
    draw = _level._draw

    def recorded(tree, node, share):
        redrawn.append(node.is_buffer)
        return draw(tree, node, share)

    monkeypatch.setattr(_level, "_draw", recorded)
    samples = []
    for sparse_from in (10**9, 100):
        monkeypatch.setattr(_tree, "SPARSE_ONE_HOT_FROM", sparse_from)
        built = cls(data_params={"target": {"name": "y"}, "features": features}, chunk_size=700,
                    optimized_for="training", working_directory=str(tmp_path / str(sparse_from)),
                    coreset_params={"random_state": 0})
        built.build_from_df(frame, verbose=0)
        samples.append(built.get_coreset())
    assert sorted(set(redrawn)) == [False, True]
    dense, sparse = samples
    np.testing.assert_array_equal(sparse["ind"], dense["ind"])
    np.testing.assert_allclose(sparse["w"], dense["w"], rtol=1e-10)


def test_node_functions_get_dense_rows_on_the_sparse_route(tmp_path, monkeypatch):
    monkeypatch.setattr(_tree, "SPARSE_ONE_HOT_FROM", 100)
    given = []

    def train(X, y, w):
        given.append((type(X), X.shape))
        return None

    data_params = {"target": {"name": "y"},
                   "features": [{"name": "x0"}, {"name": "x1"},
                                {"name": "code", "dtype": "object"}]}
    service = CoresetTreeServiceLG(data_params=data_params, chunk_size=1_000,
                                   working_directory=str(tmp_path),
                                   coreset_params={"random_state": 0},
                                   node_train_function=train)
    service.build_from_df(_frame(), verbose=0)
    assert given and all(kind is np.ndarray and shape[1] == 302 for kind, shape in given)


def _object_codes(values, categories):
    index = pd.Index(pd.Series(values), dtype=object)
    codes = pd.Index(categories, dtype=object).get_indexer(index)
    codes[np.asarray(index.isna())] = -1
    return codes


@pytest.mark.parametrize("categories", [
    [0, 1, 2, 3], [0, 1, 2, 3, 4], [1, 3], [3.0, 0.5, 1], [True, 3], [0, 2**60],
    ["a", 1], [], [np.int64(0), np.int64(1)], [2**70, 1],
], ids=["codes", "more_codes", "some_codes", "floats", "bool_and_int", "beyond_float64",
        "text_and_int", "none", "numpy_ints", "beyond_int64"])
def test_stored_codes_find_their_categories_as_the_lookup_of_objects_does(categories):
    # Stored rows hold categories as numbers: every number, gap and stray
    # value finds the category (or none) that equal objects would.
    values = np.array([0.0, -0.0, 1.0, 2.5, 3.0, np.nan, np.inf, -1.0, 4.0, 1e300, 2.0**60])
    expected = _object_codes(values, categories)
    np.testing.assert_array_equal(_category_codes(pd.Series(values), categories, False), expected)
    frame = pd.DataFrame({"code": values})
    matrix, _ = encoded_matrix(frame.to_numpy(), ohe_used_categories={0: categories},
                               te_used_categories={}, missing_values={}, removed_columns=[],
                               sparse_from=1)
    dense = encoded_frame(frame.to_numpy(), ohe_used_categories={0: categories},
                          te_used_categories={}, missing_values={}, removed_columns=[])
    np.testing.assert_array_equal(np.asarray(matrix.todense()) if sp.issparse(matrix)
                                  else matrix, dense.to_numpy())
    known = expected >= 0
    np.testing.assert_array_equal(dense.to_numpy()[known, expected[known]], 1.0)


@pytest.mark.parametrize("service, categories, kwargs, sparse_rows", [
    ("lg", 1_000, {}, True),
    ("lg", 999, {}, False),
    ("lg", 1_000, {"optimized_for": ["training", "cleaning"]}, True),
    # The estimation state is held by the column's categories.
    ("lg", 1_000, {"build_w_estimation": True}, True),
    # The decision-tree coreset scores as the logistic one does.
    ("dtc", 1_000, {}, True),
    ("dtc", 999, {}, False),
    ("dtc", 1_000, {"optimized_for": ["training", "cleaning"]}, True),
    ("dtc", 1_000, {"build_w_estimation": True}, True),
    # The least-squares scores of every direction: "svd" (the default) and
    # "super", and "dm"'s leverage and fitted values; fewer components, the
    # grouped and sketched scores decompose the rows whole.
    ("lr", 1_000, {}, True),
    ("lr", 999, {}, False),
    ("lr", 1_000, {"coreset_params": {"svd_function": "super", "n_components": 2}}, True),
    ("lr", 1_000, {"coreset_params": {"n_components": 2}}, False),
    ("lr", 1_000, {"coreset_params": {"svd_function": "woodruff"}}, False),
    ("lr", 1_000, {"coreset_params": {"algorithm": "dm"}}, True),
], ids=["lg", "lg_just_under", "lg_training_and_cleaning", "lg_with_estimation", "dtc",
        "dtc_just_under", "dtc_training_and_cleaning", "dtc_with_estimation", "lr",
        "lr_just_under", "lr_super", "lr_fewer_components", "lr_woodruff", "lr_dm"])
def test_which_builds_compute_their_nodes_on_sparse_rows(tmp_path, monkeypatch, service,
                                                        categories, kwargs, sparse_rows):
    forms = set()
    compute = _tree.CoresetTree.compute

    def recorded(self, X_enc, *args, **kw):
        forms.add(sp.issparse(X_enc))
        return compute(self, X_enc, *args, **kw)

    monkeypatch.setattr(_tree.CoresetTree, "compute", recorded)
    n = 2_000
    rng = np.random.default_rng(7)
    frame = pd.DataFrame({"x": rng.normal(size=n)})
    # Every category in the first chunk.
    frame["code"] = np.array([f"c{c:04d}" for c in range(categories)],
                             dtype=object)[rng.permutation(np.arange(n) % categories)]
    frame["y"] = (frame["x"] + rng.logistic(size=n) > 0).astype(int)
    cls = {"lg": CoresetTreeServiceLG, "dtc": CoresetTreeServiceDTC,
           "lr": CoresetTreeServiceLR}[service]
    kwargs = dict(kwargs)
    params = {"random_state": 0, **kwargs.pop("coreset_params", {})}
    kwargs.setdefault("optimized_for", "training")
    built = cls(data_params={"target": {"name": "y"},
                             "features": [{"name": "x"}, {"name": "code", "dtype": "object"}]},
                chunk_size=1_000, working_directory=str(tmp_path),
                coreset_params=params, **kwargs)
    built.build_from_df(frame, verbose=0)
    assert forms == {sparse_rows}


@pytest.mark.parametrize("service", ["lg", "dtc"])
def test_an_estimator_scores_raw_rows_with_their_one_hot_block_sparse(tmp_path, monkeypatch,
                                                                      service):
    """Raw rows of a tree whose estimation states are held by a wide
    column's categories reach the estimate as a CSR matrix made from the
    category codes (never the dense block of rows x categories), weighted,
    with codes no build saw and gaps among them, and score as the same
    numbers given dense do."""
    forms = []
    estimate = unified.estimate_unified

    def recorded(X, *args, **kw):
        forms.append(X)
        return estimate(X, *args, **kw)

    monkeypatch.setattr(unified, "estimate_unified", recorded)
    rng = np.random.default_rng(4)
    codes = np.array([f"c{c:04d}" for c in range(1_000)], dtype=object)

    def rows(n, seed):
        r = np.random.default_rng(seed)
        frame = pd.DataFrame({"x": r.normal(size=n), "z": r.normal(size=n)})
        frame["code"] = codes[r.permutation(np.arange(n) % 1_000)]
        frame["y"] = (frame["x"] + r.logistic(size=n) > 0).astype(int)
        return frame

    cls = {"lg": CoresetTreeServiceLG, "dtc": CoresetTreeServiceDTC}[service]
    built = cls(data_params={"target": {"name": "y"}}, chunk_size=2_000, chunk_sample_ratio=0.2,
                build_w_estimation=True, optimized_for="training", working_directory=tmp_path,
                coreset_params={"random_state": 0})
    built.build_from_df(rows(4_000, 1), verbose=0)
    estimator = built.get_estimator()
    new = rows(600, 2)
    new.loc[:9, "code"] = "never seen"
    new.loc[10:19, "code"] = None
    y = new.pop("y").to_numpy()
    w = rng.uniform(0.5, 2.0, len(new))
    got = estimator.estimate(new, y, w)
    assert len(forms) == 1 and sp.issparse(forms[0]) and forms[0].shape[1] > 1_000
    dense = forms[0].toarray()
    np.testing.assert_allclose(got, estimator.estimate(dense, y, w), rtol=1e-12)
    assert np.isfinite(got).all()
