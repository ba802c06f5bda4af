"""Rows encoded after the build keep a wide one-hot block sparse, made from the
category codes: fit, predict, predict_proba, get_coreset and the tuning data
at the "auto" stage, resampled and refined fits, of the tree services and the
flat ones, and the flat build's coreset computed on them. Each path gives what
the route that encodes the dense matrix first gives, never makes that matrix,
and costs memory by the rows' nonzeros."""

import inspect
import tracemalloc

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.tree import DecisionTreeClassifier

import nimbrel.core.tree.utils as tree_utils
import nimbrel.services.coreset as flat_services
import nimbrel.services.coreset_tree as tree_services
from nimbrel._sparse_route import SPARSE_THRESHOLD
from nimbrel.data import data_auto_processor, encoding
from nimbrel.services import _encoding
from nimbrel.services.common import PreprocessingParams
from nimbrel.services.coreset import CoresetServiceDTC, CoresetServiceLG, CoresetServiceLR
from nimbrel.services.coreset_tree import (
    CoresetTreeServiceDTC,
    CoresetTreeServiceLG,
    CoresetTreeServiceLR,
)
from nimbrel.services.coreset_tree import _mixin as tree_mixin

K = 400            # categories: three entries in 402 columns, below the 1% density


def _frame(n=5_000, k=K, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    codes = rng.integers(0, k, n)
    frame = pd.DataFrame({"x0": x[:, 0], "x1": np.where(rng.random(n) < 0.1, 0.0, x[:, 1])})
    frame["code"] = np.array([f"c{c:04d}" for c in range(k)], dtype=object)[codes]
    frame.loc[rng.random(n) < 0.05, "code"] = None                   # gaps, filled
    effect = rng.normal(size=k)
    score = x[:, 0] - 0.5 * x[:, 1] + effect[codes]
    frame["y"] = np.where(score + rng.logistic(size=n) > 0, "yes", "no")
    frame["t"] = score + rng.normal(scale=0.1, size=n)
    return frame


_FEATURES = [{"name": "x0"}, {"name": "x1"}, {"name": "code", "dtype": "object"}]

# service class, target, model, build keywords
_SERVICES = {
    "tree_lg": (CoresetTreeServiceLG, "y", lambda: LogisticRegression(max_iter=3_000), {}),
    "tree_dtc": (CoresetTreeServiceDTC, "y",
                 lambda: DecisionTreeClassifier(max_depth=6, random_state=0), {}),
    "tree_dtc_xgb": (CoresetTreeServiceDTC, "y", lambda: None, {}),
    "tree_lr": (CoresetTreeServiceLR, "t", LinearRegression, {}),
    "flat_lg": (CoresetServiceLG, "y", lambda: LogisticRegression(max_iter=3_000), {}),
    "flat_dtc": (CoresetServiceDTC, "y",
                 lambda: DecisionTreeClassifier(max_depth=6, random_state=0), {}),
    "flat_lr": (CoresetServiceLR, "t", LinearRegression, {}),
}


def _service(name, frame, work):
    cls, target, _, kw = _SERVICES[name]
    data = frame.drop(columns="t" if target == "y" else "y")
    params = {"data_params": {"target": {"name": target}, "features": _FEATURES},
              "working_directory": str(work), "coreset_params": {"random_state": 0}, **kw}
    if name.startswith("tree"):
        params.update(chunk_size=1_000, chunk_sample_ratio=0.2, optimized_for="training")
    service = cls(**params)
    service.build_from_df(data, **({"verbose": 0} if name.startswith("tree") else {}))
    return service


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    frame = _frame()
    services = {name: _service(name, frame, tmp_path_factory.mktemp(name)) for name in _SERVICES}
    return frame.drop(columns=["y", "t"]), services, \
        lambda name: _service(name, frame, tmp_path_factory.mktemp(name))


def _dense_first(*args, sparse_below=None, **kwargs):
    """`encoded_matrix` as the services called it before: the dense matrix,
    made sparse afterwards by the service where it is sparse enough."""
    return data_auto_processor.encoded_matrix(*args, **kwargs)


def _dense_frames_made(monkeypatch):
    """The one-hot widths of the dense frames the encoding makes from now on."""
    made = []
    dense_frame = data_auto_processor._dense_frame

    def recorded(X, plan, *args):
        made.append(plan.one_hot_width)
        return dense_frame(X, plan, *args)

    monkeypatch.setattr(data_auto_processor, "_dense_frame", recorded)
    return made


def _values(X):
    if isinstance(X, pd.DataFrame):
        return np.column_stack([np.asarray(X[c], dtype=np.float64) for c in X.columns])
    return X.toarray() if sp.issparse(X) else np.asarray(X)


def _fit(service, name, **kw):
    model = _SERVICES[name][2]()
    service.fit(model=model, **kw) if model is not None else service.fit(**kw)


def _coreset_file(service, rows):
    """The table get_coreset writes of the "auto" rows, read back."""
    path = f"{service.working_directory}/coreset.csv"
    service.get_coreset(preprocessing_stage="auto", as_df=True, save_path=path)
    table = pd.read_csv(path)
    assert not any(isinstance(t, pd.SparseDtype) for t in table.dtypes)
    return [table]


def _paths(name):
    """(path, function of (service, rows) giving the path's results)."""
    classifier = _SERVICES[name][1] == "y"
    tree = name.startswith("tree")

    def fit_predict(s, rows):
        _fit(s, name)
        out = [s.predict(rows)]
        if classifier:
            out.append(s.predict_proba(rows))
        return out

    paths = [("fit_predict", fit_predict)]
    if tree:
        paths += [
            ("coreset", lambda s, rows: [s.get_coreset(preprocessing_stage="auto")["X"]]),
            ("coreset_df", lambda s, rows: [s.get_coreset(preprocessing_stage="auto",
                                                          as_df=True, with_index=True)["X"]]),
            ("coreset_file", _coreset_file),
            ("tuning", lambda s, rows: [s.get_hyperparameter_tuning_data(
                preprocessing_stage="auto", as_df=False)["X"]]),
            ("tuning_df", lambda s, rows: [s.get_hyperparameter_tuning_data(
                preprocessing_stage="auto")["X"]]),
        ]

        def rounds(s, rows):
            _fit(s, name, resample=True, refine=name == "tree_dtc")
            return [s.predict(rows)] + ([s.predict_proba(rows)] if classifier else [])

        paths.append(("resample_refine", rounds))
    return paths


_CASES = [(name, path) for name in _SERVICES for path, _ in _paths(name)]


@pytest.mark.parametrize("name, path", _CASES, ids=[f"{n}-{p}" for n, p in _CASES])
def test_each_path_gives_the_results_of_the_dense_encoding(built, monkeypatch, name, path):
    rows, services, fresh = built
    run = dict(_paths(name))[path]
    # Each round of a resampled fit draws anew from the nodes: a service of
    # its own for each route draws the same rounds.
    resampled = path == "resample_refine"
    service = fresh(name) if resampled else services[name]
    with monkeypatch.context() as m:
        m.setattr(encoding, "encoded_matrix", _dense_first)
        expected = run(service, rows)
    service = fresh(name) if resampled else service
    made = _dense_frames_made(monkeypatch)
    got = run(service, rows)
    # The one-hot block was never dense on the way.
    assert made == []
    for a, b in zip(got, expected, strict=True):
        if path in ("coreset", "tuning"):
            assert sp.issparse(a) and a.format == "csr" and a.has_canonical_format
        if path == "coreset_file":
            pd.testing.assert_frame_equal(a, b)
            continue
        if path.endswith("_df"):
            assert list(a.columns) == list(b.columns)
            assert all(isinstance(t, pd.SparseDtype) for t in a.dtypes.iloc[-K:])
        np.testing.assert_array_equal(_values(a), _values(b))


def test_dense_encodings_stay_dense_beside_the_threshold():
    # Three entries in 302 columns is just under 1%; in 298, just over.
    for k, kind in ((300, sp.csr_matrix), (296, np.ndarray)):
        frame = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0], "c": [0.0, 5.0]})
        params = dict(ohe_used_categories={2: list(np.arange(k, dtype=float))},
                      te_used_categories={}, missing_values={}, removed_columns=[])
        matrix, names = data_auto_processor.encoded_matrix(frame.to_numpy(), **params,
                                                           sparse_below=0.01)
        dense = data_auto_processor.encoded_frame(frame.to_numpy(), **params)
        assert isinstance(matrix, kind)
        assert names == list(dense.columns)
        np.testing.assert_array_equal(_values(matrix), dense.to_numpy())


# Encodings whose share of nonzeros is counted before either matrix is made:
# (rows, one-hot categories, fills, removed columns). Zeros and gaps (filled
# with zero or left NaN) in the numbers, gaps and values unseen at build in
# the category columns, rows of codes as stored rows hold them.
_COUNTED = {
    "zeros_in_the_numbers": (
        pd.DataFrame({"a": [0.0, 0.0, -0.0, 2.0, 0.0, np.nan], "b": [0.0] * 6,
                      "code": ["p", "q", "p", "r", "q", "p"]}),
        {2: ["p", "q", "r", "s"]}, {}, []),
    "gaps_filled_with_zero": (
        pd.DataFrame({"a": [np.nan, 1.0, np.nan, 0.0, 3.0], "code": ["p", "q", None, "r", "zz"]}),
        {1: ["p", "q", "r"]}, {0: 0.0}, []),
    "category_gaps_and_unseen_values": (
        pd.DataFrame({"a": [1.0, 2.0, 0.0, 4.0, 5.0, 6.0],
                      "code": ["p", None, "zz", "q", np.nan, "yy"],
                      "size": ["s", None, "m", "xl", "s", None]}),
        {1: ["p", "q", "r"], 2: ["s", "m", "l"]}, {2: "m"}, []),
    "stored_codes": (
        np.array([[0.0, 0.0, 0.0], [1.5, 19.0, 1.0], [0.0, 20.0, 0.0], [0.0, np.nan, 0.0],
                  [2.0, 2.5, 0.0], [0.0, -1.0, 0.0], [0.0, 7.0, np.nan]]),
        {1: list(range(20))}, {2: 0.0}, []),
    "a_column_removed": (
        np.array([[0.0, 3.0, 1.0, 2.0], [0.0, np.nan, 0.0, 0.0], [5.0, 1.0, 1.0, 9.0]]),
        {1: [1.0, 3.0], 3: [0.0, 1.0, 2.0]}, {}, [2]),
}


@pytest.mark.parametrize("case", list(_COUNTED))
def test_the_route_follows_the_share_of_nonzeros_of_the_dense_encoding(case):
    X, ohe, fills, removed = _COUNTED[case]
    params = dict(ohe_used_categories=ohe, te_used_categories={}, missing_values=fills,
                  removed_columns=removed)
    frame = data_auto_processor.encoded_frame(X, **params)
    dense = frame.to_numpy()
    share = np.count_nonzero(dense) / dense.size
    # At the share itself the encoding stays dense; just above it, CSR.
    for below, kind in ((share, np.ndarray), (np.nextafter(share, 1.0), sp.csr_matrix)):
        matrix, names = data_auto_processor.encoded_matrix(X, **params, sparse_below=below)
        assert isinstance(matrix, kind), (below, share)
        assert names == list(frame.columns)
        if kind is np.ndarray:
            assert matrix.dtype == dense.dtype and matrix.tobytes() == dense.tobytes()
        else:
            assert matrix.nnz == np.count_nonzero(dense) and matrix.has_canonical_format
            np.testing.assert_array_equal(matrix.toarray(), dense)


# The flat build: the coreset is computed on the encoded rows of all the data,
# whose one-hot block reaches the logistic coreset (the decision-tree
# service's too) as CSR rows, wide or narrow. (service, coreset parameters,
# categories)
_FLAT_BUILDS = [
    ("flat_lg", {}, 1_500),
    ("flat_lg", {"class_weight": {"yes": 3.0}}, 1_500),
    ("flat_dtc", {}, 1_500),
    ("flat_lg", {}, 30),
]


@pytest.mark.parametrize("name, coreset_params, k", _FLAT_BUILDS,
                         ids=[f"{n}-{'weighted' if p else 'plain'}-{k}" for n, p, k in _FLAT_BUILDS])
def test_a_flat_build_draws_the_coreset_of_the_dense_encoding(tmp_path, monkeypatch, name,
                                                              coreset_params, k):
    cls, target, _, _ = _SERVICES[name]
    frame = _frame(n=4_000, k=k, seed=3)
    data = frame.drop(columns="t")
    rows = data.drop(columns=target)
    made = _dense_frames_made(monkeypatch)
    taken = []
    build = cls.coreset_cls.build

    def recorded(self, X, *args, **kwargs):
        # The rows the coreset is computed on, and the dense frames made so far.
        taken.append((X, len(made)))
        return build(self, X, *args, **kwargs)

    monkeypatch.setattr(cls.coreset_cls, "build", recorded)

    def run():
        made.clear()
        service = cls(data_params={"target": {"name": target}, "features": _FEATURES},
                      working_directory=str(tmp_path),
                      coreset_params={"random_state": 0, **coreset_params})
        service.build_from_df(data)
        _fit(service, name)
        idxs, w = service.get_coreset()
        return [np.asarray(idxs), np.asarray(w), service.predict(rows),
                service.predict_proba(rows)]

    with monkeypatch.context() as m:
        m.setattr(encoding, "encoded_matrix",
                  lambda *a, sparse_from=None, **kw: _dense_first(*a, **kw))
        expected = run()
    dense_rows, _ = taken.pop()
    assert isinstance(dense_rows, np.ndarray)
    got = run()
    X, dense_before = taken.pop()
    # The block was never dense on the way to the coreset: it took CSR rows.
    assert dense_before == 0 and sp.issparse(X) and X.format == "csr"
    np.testing.assert_array_equal(X.toarray(), dense_rows)
    for a, b in zip(got, expected, strict=True):
        np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------------------
# Memory by the nonzeros
# ---------------------------------------------------------------------------

def _peak_bytes(run, *args):
    tracemalloc.start()
    try:
        result = run(*args)
        return tracemalloc.get_traced_memory()[1], result
    finally:
        tracemalloc.stop()


def _nonzero_bytes(X):
    """What a result's nonzeros cost: a value and a column index each, and
    a row pointer per row (an array of predictions: its bytes)."""
    if isinstance(X, pd.DataFrame):
        nnz = X.sparse.to_coo().nnz if all(isinstance(t, pd.SparseDtype) for t in X.dtypes) \
            else np.count_nonzero(X.to_numpy())
    elif sp.issparse(X):
        nnz = X.nnz
    else:
        return np.asarray(X).nbytes
    return 12 * nnz + 8 * X.shape[0]


@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    """20,000 rows with 2,000 codes, built with and without the column."""
    frame = _frame(n=20_000, k=2_000, seed=9).drop(columns="t")
    out = {}
    for with_codes in (True, False):
        data = frame if with_codes else frame.drop(columns="code")
        features = _FEATURES if with_codes else _FEATURES[:2]
        service = CoresetTreeServiceLG(
            data_params={"target": {"name": "y"}, "features": features}, chunk_size=4_000,
            working_directory=str(tmp_path_factory.mktemp("wide")),
            coreset_params={"random_state": 0})
        service.build_from_df(data, verbose=0)
        service.fit()
        out[with_codes] = (service, data.drop(columns="y"))
    return out


@pytest.mark.parametrize("path", ["predict", "coreset", "tuning", "tuning_df", "fit"])
def test_memory_of_a_path_follows_the_nonzeros(wide, path):
    runs = {
        "predict": lambda s, rows: s.predict_proba(rows),
        "coreset": lambda s, rows: s.get_coreset(preprocessing_stage="auto")["X"],
        "tuning": lambda s, rows: s.get_hyperparameter_tuning_data(
            preprocessing_stage="auto", as_df=False)["X"],
        "tuning_df": lambda s, rows: s.get_hyperparameter_tuning_data(
            preprocessing_stage="auto")["X"],
        "fit": lambda s, rows: s.fit().coef_,
    }
    peaks = {}
    for with_codes, (service, rows) in wide.items():
        peaks[with_codes] = _peak_bytes(runs[path], service, rows)
    peak, result = peaks[True]
    # The dense block alone would be 20,000 x 2,002 x 8 bytes (320 MB) for
    # predict; a few times the result beside the same path without it.
    assert peak <= 4 * _nonzero_bytes(result) + 2 * peaks[False][0] + 8 * 2**20, \
        (peak, _nonzero_bytes(result), peaks[False][0])


@pytest.mark.parametrize("name, k", [("flat_lg", 2_000), ("flat_dtc", 2_000), ("flat_lg", 200)])
def test_memory_of_a_flat_build_follows_the_nonzeros(tmp_path, name, k):
    """10,000 rows with 2,000 codes: the dense block would be 160 MB (16 MB
    with 200 codes)."""
    cls = _SERVICES[name][0]
    frame = _frame(n=10_000, k=k, seed=9).drop(columns="t")

    def build(data, features):
        service = cls(data_params={"target": {"name": "y"}, "features": features},
                      working_directory=str(tmp_path), coreset_params={"random_state": 0})
        service.build_from_df(data)
        return service

    peak_without, _ = _peak_bytes(build, frame.drop(columns="code"), _FEATURES[:2])
    peak, service = _peak_bytes(build, frame, _FEATURES)
    # The rows the coreset is computed on, as a CSR matrix: 3 entries a row.
    rows = sp.csr_matrix(service._encode_input(frame.drop(columns="y")))
    assert rows.shape[0] == 10_000
    assert peak <= 4 * _nonzero_bytes(rows) + 2 * peak_without + 8 * 2**20, \
        (peak, _nonzero_bytes(rows), peak_without)


def _batches_of(monkeypatch):
    """The rows of each batch predict encodes from now on."""
    sizes = []
    encode = _encoding.RowsScorer.encode

    def recorded(self, X):
        sizes.append(len(X))
        return encode(self, X)

    monkeypatch.setattr(_encoding.RowsScorer, "encode", recorded)
    return sizes


@pytest.mark.parametrize("name", ["tree_lg", "tree_dtc_xgb", "tree_lr"])
def test_a_predict_of_more_rows_than_memory_holds_runs_in_batches(built, monkeypatch, name):
    rows, services, _ = built
    service = services[name]
    _fit(service, name)
    classifier = _SERVICES[name][1] == "y"
    whole = [service.predict(rows)] + ([service.predict_proba(rows)] if classifier else [])
    sizes = _batches_of(monkeypatch)
    # The rows the memory holds at once, forced; a frame and an array alike.
    monkeypatch.setattr(tree_utils, "MAX_BATCH_ROWS", 700)
    for given in (rows, rows.to_numpy(dtype=object)):
        sizes.clear()
        batched = [service.predict(given)] + \
            ([service.predict_proba(given)] if classifier else [])
        assert max(sizes) == 700 and sum(sizes) == len(rows) * len(batched)
        for a, b in zip(batched, whole, strict=True):
            np.testing.assert_array_equal(a, b)


@pytest.fixture(scope="module")
def wide_small(tmp_path_factory):
    """8,000 rows with 1,500 codes, built under 0.05 GB: their dense encoding
    (1,502 values a row) lets a batch of that memory hold about 900 rows."""
    frame = _frame(n=8_000, k=1_500, seed=11)
    out = {}
    for name in ("tree_lg", "tree_dtc", "tree_lr"):
        cls, target, _, _ = _SERVICES[name]
        service = cls(data_params={"target": {"name": target}, "features": _FEATURES},
                      chunk_size=2_000, max_memory_gb=0.05, coreset_params={"random_state": 0},
                      optimized_for="training", chunk_sample_ratio=0.2,
                      working_directory=str(tmp_path_factory.mktemp(name)))
        service.build_from_df(frame.drop(columns="t" if target == "y" else "y"), verbose=0)
        out[name] = service
    return frame.drop(columns=["y", "t"]), out


# (service, fit keywords, whether the model takes the one-hot block sparse)
_BATCH_CASES = [("tree_lg", {}, True), ("tree_dtc", {}, True), ("tree_lr", {}, True),
                # Trained on dense rows: predict's rows are dense too.
                ("tree_lg", {"sparse_threshold": 0}, False)]


@pytest.mark.parametrize("name, fit, kept_sparse", _BATCH_CASES,
                         ids=[f"{n}-{'sparse' if k else 'dense'}" for n, _, k in _BATCH_CASES])
def test_a_one_hot_block_kept_sparse_sizes_predict_batches_by_its_entries(
        wide_small, monkeypatch, name, fit, kept_sparse):
    rows, services = wide_small
    service = services[name]
    _fit(service, name, **fit)
    # The rows a batch holds by the dense rule: the codes the rows hold.
    dense = tree_utils.encoded_rows_per_batch(
        3, service.preprocessing_info["ohe_used_categories"].values(), service.max_memory_gb)
    classifier = _SERVICES[name][1] == "y"
    sizes = _batches_of(monkeypatch)
    batched = [service.predict(rows)] + ([service.predict_proba(rows)] if classifier else [])
    assert sum(sizes) == len(rows) * len(batched)
    if kept_sparse:
        # One batch, where the dense rule would cut nine.
        assert dense < len(rows) // 8 and sizes == [len(rows)] * len(batched), (sizes, dense)
    else:
        assert max(sizes) == dense < len(rows) // 8
    # One batch of all the rows gives the same, exactly.
    monkeypatch.setattr(tree_utils, "MAX_BATCH_ROWS", len(rows))
    sizes.clear()
    whole = [service.predict(rows)] + ([service.predict_proba(rows)] if classifier else [])
    assert sizes == [len(rows)] * len(whole)
    for a, b in zip(batched, whole, strict=True):
        np.testing.assert_array_equal(a, b)


def test_predict_batches_count_what_the_encoding_holds():
    """The block is counted sparse only where every batch's encoding is
    sure to be: trained sparse, or below the threshold for a row of every
    entry; the "user" stage encodes no block."""
    pp = PreprocessingParams.from_dict({"ohe_used_categories": {2: list(range(1_500))}})
    block = encoding.encoded_block
    assert block(pp, "auto", np.inf, 3)[1] == 1_500
    assert block(pp, "auto", None, 3)[1] == 0
    assert block(pp, "auto", SPARSE_THRESHOLD, 3)[1] == 1_500     # 3 in 1,502
    few = PreprocessingParams.from_dict({"ohe_used_categories": {2: list(range(250))}})
    assert block(few, "auto", SPARSE_THRESHOLD, 3)[1] == 0        # 3 in 252: rows decide
    assert block(pp, "user", np.inf, 3) == ([], 0)


def test_every_sparse_threshold_defaults_to_the_one_named_density():
    """The density below which rows come sparse after a build is one value,
    whichever operation hands rows out, in Python or compiled."""
    defaults = {}
    classes = [getattr(module, name) for module in (tree_services, flat_services)
               for name in module.__all__]
    classes += [cls for cls in vars(tree_mixin).values() if inspect.isclass(cls)]
    for cls in classes:
        for name in dir(cls):
            try:
                parameter = inspect.signature(getattr(cls, name)).parameters.get("sparse_threshold")
            except (TypeError, ValueError):
                continue
            # The internal hooks' None is no threshold: their callers give one.
            if parameter is not None and isinstance(parameter.default, float):
                defaults[f"{cls.__name__}.{name}"] = parameter.default
    assert {"CoresetTreeServiceLG.get_coreset", "CoresetTreeServiceKMeans._fit_internal",
            "RefinementMixin._get_refinement_data", "CoresetServiceLG.fit"} <= set(defaults)
    assert {name for name, value in defaults.items() if value is not SPARSE_THRESHOLD} == set()
