"""Estimation states of rows that hold one-hot columns, held by their
categories: they score new rows, unite and survive a save as the state held
by a basis of every column does, at the cost of the categories times the
other columns."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from nimbrel.core.coreset._indicator_state import is_indicator_state
from nimbrel.core.coreset._state import _to_arrays, _to_plain
from nimbrel.core.coreset.logit_coreset import (
    CoresetLG,
    estimate_unified,
    estimate_unified_one,
    sensitivity_unified,
    union_unified,
)
from nimbrel.core.estimator import SensitivityEstimatorBase
from nimbrel.core.estimator.unified import SensitivityEstimatorUnified
from nimbrel.core.tree import _tree
from nimbrel.core.tree import utils as tree_utils
from nimbrel.core.tree._state import _check_estimation
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from ._estimates import numpy_estimates


def one_hot(codes, k):
    n = codes.size
    held = codes >= 0
    return sp.csr_matrix((np.ones(held.sum()), (np.flatnonzero(held), codes[held])),
                         shape=(n, k))


def rows(rng, n, widths, numbers=2, gaps=True):
    """Sparse rows: a one-hot block per width (some codes never drawn with
    `gaps`), then `numbers` columns of numbers."""
    blocks = []
    for k in widths:
        codes = rng.integers(0, k, n)
        if gaps:
            codes[codes % 7 == 3] = 0
        blocks.append(one_hot(codes, k))
    blocks.append(sp.csr_matrix(rng.normal(size=(n, numbers)) * [3.0, 0.5][:numbers] + 1.0))
    return sp.hstack(blocks, format="csr")


# name: (rows, widths of the one-hot columns, weighted, a category of one row)
CASES = {
    "150 values, weights": (700, [150], True, False),
    "300 values": (900, [300], False, False),
    "a category of one row": (600, [150], True, True),
    "several columns": (800, [150, 40], True, False),
}


def data(name, seed=3):
    n, widths, weighted, single = CASES[name]
    rng = np.random.default_rng(seed)
    X = rows(rng, n, widths)
    y = rng.integers(0, 2, n)
    if single:
        # Code 5 held by row 0 alone (of class 0).
        codes = X[:, :widths[0]].indices.copy()
        codes[codes == 5] = 6
        codes[0] = 5
        y[0] = 0
        X = sp.hstack([one_hot(codes, widths[0]), X[:, widths[0]:]], format="csr")
    w = rng.uniform(0.5, 3.0, n) if weighted else None
    # New rows: of every code (absent ones among them, for a class or both),
    # and rows of no code at all.
    new = rows(rng, 300, widths, gaps=False).toarray()
    new[:20, :widths[0]] = 0
    y_new = rng.integers(0, 2, 300)
    w_new = rng.uniform(0.5, 2.0, 300) if weighted else None
    return X, y, w, new, y_new, w_new


def state(X, y, w):
    return sensitivity_unified(X, y, w, return_info=True, dtype="float64")


@pytest.mark.parametrize("name", list(CASES))
def test_a_state_of_categories_scores_as_the_basis_does(name):
    """The sparse rows' state is held by their categories, the dense rows'
    by a basis of every column: the rows' sensitivities and the estimates of
    new rows (absent codes, rows of no code, weights) agree, and so does
    the estimate of one row."""
    X, y, w, new, y_new, w_new = data(name)
    s_sparse, by_categories = state(X, y, w)
    s_dense, by_basis = state(X.toarray(), y, w)
    assert all(is_indicator_state(e) for e in by_categories.values())
    assert not any(is_indicator_state(e) for e in by_basis.values())
    np.testing.assert_allclose(s_sparse, s_dense, rtol=1e-6)
    for c in by_basis:
        assert by_categories[c]["w_sum"] == pytest.approx(by_basis[c]["w_sum"], rel=1e-12)
        assert by_categories[c]["n_components"] == by_basis[c]["n_components"]
    want = estimate_unified(new, y_new, by_basis, w=w_new)
    np.testing.assert_allclose(estimate_unified(new, y_new, by_categories, w=w_new), want,
                               rtol=1e-6)
    for i in (0, 25, 299):
        wi = None if w_new is None else w_new[i]
        assert estimate_unified_one(new[i], y_new[i], by_categories, w=wi) == \
            pytest.approx(want[i], rel=1e-6)
    # The rows themselves, estimated, are their sensitivities.
    np.testing.assert_allclose(estimate_unified(X.toarray(), y, by_categories, w=w), s_dense,
                               rtol=1e-6)


def split_codes(X, k):
    """The rows' codes split in two parts whose codes overlap in part only:
    the first part holds the codes below 2k/3, the second those above k/3."""
    codes = X[:, :k].tocsr().indices
    return np.flatnonzero(codes < 2 * k // 3), np.flatnonzero(codes >= k // 3)


@pytest.mark.parametrize("parts", ["halves", "codes apart", "one held by a basis"])
def test_a_union_is_the_state_of_all_rows(parts):
    """Parts' states united score new rows as the basis of all the rows at
    once: parts of the same codes, parts holding different codes (each a
    group of columns the other holds empty), and a part whose state is
    held by a basis of every column."""
    X, y, w, new, y_new, w_new = data("several columns")
    if parts == "codes apart":
        first, second = split_codes(X, 150)
        second = np.setdiff1d(second, first)
    else:
        first, second = np.arange(0, 400), np.arange(400, X.shape[0])
    keep = np.concatenate([first, second])
    X, y, w = X[keep], y[keep], w[keep]
    first, second = np.arange(first.size), np.arange(first.size, keep.size)
    states = [state(X[first], y[first], w[first])[1],
              state(X[second].toarray() if parts == "one held by a basis" else X[second],
                    y[second], w[second])[1]]
    united = union_unified(states)
    assert all(is_indicator_state(e) for e in united.values())
    _, whole = state(X.toarray(), y, w)
    np.testing.assert_allclose(estimate_unified(new, y_new, united, w=w_new),
                               estimate_unified(new, y_new, whole, w=w_new), rtol=1e-6)
    for c, e in united.items():
        assert e["w_sum"] == pytest.approx(w[y == c].sum(), rel=1e-12)


@pytest.mark.parametrize("empty", ["array", "list"])
def test_an_empty_basis_unites_in_either_order(empty):
    """A basis of no rows (as built, or as JSON keeps it) beside a state held
    by its categories, or by a basis: it adds nothing but its weight, first
    or last."""
    X, y, w, new, y_new, w_new = data("150 values, weights")
    p = X.shape[1] + 1
    D = np.zeros((0, p)) if empty == "array" else []
    D_inv = np.zeros((p, 0)) if empty == "array" else []
    for held in (state(X, y, w)[1], state(X.toarray(), y, w)[1]):
        blank = {c: {"D": D, "D_inv": D_inv, "n_components": 0, "w_sum": 0.5} for c in held}
        first, last = union_unified([blank, held]), union_unified([held, blank])
        want = estimate_unified(new, y_new, held, w=w_new)
        for united in (first, last):
            assert {is_indicator_state(e) for e in united.values()} == \
                {is_indicator_state(e) for e in held.values()}
            for c, e in united.items():
                assert e["w_sum"] == pytest.approx(held[c]["w_sum"] + 0.5, rel=1e-12)
            # The weight counts in the bound; the leverage is the state's own.
            same_weight = {c: dict(e, w_sum=held[c]["w_sum"]) for c, e in united.items()}
            np.testing.assert_allclose(estimate_unified(new, y_new, same_weight, w=w_new), want,
                                       rtol=1e-6)
        np.testing.assert_array_equal(estimate_unified(new, y_new, first, w=w_new),
                                      estimate_unified(new, y_new, last, w=w_new))


def test_a_state_of_categories_saved_and_read_back_scores_alike():
    """Through JSON (an estimator's file, a coreset's saved state) the state
    scores the same numbers."""
    X, y, w, new, y_new, w_new = data("a category of one row")
    sensitivities, d_dict = state(X, y, w)
    estimator = SensitivityEstimatorUnified.from_sensitivities(d_dict, sensitivities, y)
    want = estimator.estimate(new, y_new, w=w_new)
    read = SensitivityEstimatorUnified.from_dict(
        SensitivityEstimatorUnified._key_to_class(json.loads(json.dumps(estimator.to_dict()))))
    np.testing.assert_array_equal(read.estimate(new, y_new, w=w_new), want)

    coreset = CoresetLG(enable_estimation=True, dtype="float64")
    coreset.compute_sensitivities(X, y, w)
    saved = json.loads(json.dumps(_to_plain(coreset.estimation_params_, True)))
    restored = {int(k): v for k, v in _to_arrays(saved).items()}
    np.testing.assert_array_equal(estimate_unified(new, y_new, restored, w=w_new),
                                  estimate_unified(new, y_new, coreset.estimation_params_,
                                                   w=w_new))


@pytest.mark.parametrize("broken", [
    lambda e: dict(e, category_means=e["category_means"][:-1]),
    lambda e: dict(e, categories=e["categories"][::-1]),
    lambda e: dict(e, categories=[c + 0.5 for c in e["categories"]]),
    lambda e: dict(e, category_weights=[-1.0] + e["category_weights"][1:]),
    lambda e: dict(e, residual=[[float("nan")] * len(row) for row in e["residual"]]),
    lambda e: dict(e, n_features=e["n_features"] + 1),
    lambda e: {k: v for k, v in e.items() if k != "residual"},
    lambda e: dict(e, w_sum=float("nan")),
    lambda e: dict(e, w_sum=0.0),
    lambda e: dict(e, w_sum=-e["w_sum"]),
    lambda e: dict(e, w_sum="1.0"),
    lambda e: dict(e, category_weights=[1e-308] + e["category_weights"][1:]),
    lambda e: dict(e, residual=e["residual"] * (len(e["residual"][0]) + 1)),
], ids=["means cut", "categories unsorted", "categories not whole", "negative weight",
        "residual not numbers", "features", "no residual", "total not a number", "total 0",
        "total negative", "total text", "subnormal weight", "residual taller than wide"])
def test_a_saved_state_of_categories_that_does_not_fit_is_refused(broken):
    """A saved tree and an estimator's data read a state of categories
    whose arrays fit its features, and refuse one that does not, naming it."""
    X, y, w, *_ = data("150 values, weights")
    sensitivities, d_dict = state(X, y, w)
    saved = json.loads(json.dumps(_to_plain(d_dict, True)))
    _check_estimation(saved, "coreset.estimation_params_")
    estimator = SensitivityEstimatorUnified.from_sensitivities(d_dict, sensitivities, y)
    SensitivityEstimatorUnified.from_dict(dict(estimator.to_dict(), d_dict={0: saved["0"]}))
    bad = broken(saved["0"])
    with pytest.raises(ValueError, match=r"estimation_params_\.0 is no estimation state of "
                                         r"categories"):
        _check_estimation({"0": bad}, "coreset.estimation_params_")
    with pytest.raises(ValueError, match=r"d_dict\[0\] is no estimation state of categories"):
        SensitivityEstimatorUnified.from_dict(dict(estimator.to_dict(), d_dict={0: bad}))


def test_a_wide_state_holds_what_its_categories_hold():
    """5,000 codes in 20,000 rows of two classes: each class's state holds a
    weight and a mean over the two numbers and the intercept per code and a
    residual of three columns, not a basis of 5,003 columns squared."""
    rng = np.random.default_rng(0)
    X = rows(rng, 20_000, [5_000], gaps=False)
    y = rng.integers(0, 2, 20_000)
    _, d_dict = sensitivity_unified(X, y, return_info=True)
    for e in d_dict.values():
        assert is_indicator_state(e)
        held = sum(np.size(v) for v in e.values())
        assert held <= 5_000 * 5 + 3 * 3 + 3


# A tree whose nodes keep their states, built on 200,000 rows of 5,000 codes
# at max_memory_gb=1, in a process of its own: the growth of its peak
# resident memory over the build, and over the estimator made from the tree
# with 1,000 new rows scored.
_PEAK_SCRIPT = textwrap.dedent("""
    import json, os, resource
    import numpy as np, pandas as pd
    from nimbrel.services.coreset_tree import CoresetTreeServiceLG

    def frame(n, seed):
        rng = np.random.default_rng(seed)
        x = rng.normal(size=(n, 2))
        codes = rng.integers(0, 5_000, n)
        names = np.array([f"c{c:05d}" for c in range(5_000)], dtype=object)
        score = x[:, 0] + rng.normal(size=5_000)[codes]
        return pd.DataFrame({"x0": x[:, 0], "x1": x[:, 1], "code": names[codes],
                             "y": (score + rng.logistic(size=n) > 0).astype(int)})

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    df, new = frame(200_000, 0), frame(1_000, 1)
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, max_memory_gb=1,
                                   chunk_sample_ratio=0.1, build_w_estimation=True)
    before = resident()
    service.build_from_df(df, verbose=0)
    built = peak() - before
    scores = service.get_estimator().estimate(new.drop(columns="y"), new["y"].to_numpy())
    print(json.dumps({"build": built, "estimate": peak() - before,
                      "scores": int(np.isfinite(scores).sum())}))
""")


@pytest.mark.measures_memory
def test_a_tree_of_wide_states_builds_and_scores_within_its_memory():
    out = subprocess.run([sys.executable, "-c", _PEAK_SCRIPT], check=True, capture_output=True,
                         text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1",
                                             OMP_NUM_THREADS="1", MKL_NUM_THREADS="1"))
    found = json.loads(out.stdout.strip().splitlines()[-1])
    assert found["scores"] == 1_000
    assert found["build"] <= 1.3 * 2**30
    assert found["estimate"] <= 1.3 * 2**30


def test_a_tree_keeps_states_of_categories_that_score_as_its_dense_twin(monkeypatch, tmp_path):
    """A tree of 200 codes whose nodes keep their states, built on sparse
    rows (from 100 one-hot features here), holds each node's state by the
    categories; the estimator of its head scores new rows (text as the data
    holds it) as the same tree built on dense rows, whose states are bases
    of every column."""
    rng = np.random.default_rng(5)
    n, k = 3_000, 200
    names = np.array([f"c{c:04d}" for c in range(k)], dtype=object)

    def frame(m):
        x = rng.normal(size=m)
        return pd.DataFrame({"x": x, "code": names[rng.permutation(np.arange(m) % k)],
                             "y": (x + rng.logistic(size=m) > 0).astype(int)})

    df, new = frame(n), frame(500)
    built = {}
    for sparse_rows in (False, True):
        if sparse_rows:
            monkeypatch.setattr(_tree, "SPARSE_ONE_HOT_FROM", 100)
        service = CoresetTreeServiceLG(
            data_params={"target": {"name": "y"}}, chunk_size=1_000, chunk_sample_ratio=0.1,
            build_w_estimation=True, optimized_for="training",
            coreset_params={"random_state": 0, "dtype": "float64"},
            working_directory=str(tmp_path / str(sparse_rows)))
        service.build_from_df(df, verbose=0)
        nodes = [node for level in service.trees[0].tree for node in level]
        assert {is_indicator_state(e) for node in nodes
                for e in node.coreset.estimation_params_.values()} == {sparse_rows}
        built[sparse_rows] = service
    dense, sparse = built[False], built[True]
    for a, b in zip(*[[node for level in s.trees[0].tree for node in level]
                      for s in (dense, sparse)], strict=True):
        np.testing.assert_array_equal(a.coreset_idxs, b.coreset_idxs)
    estimator = sparse.get_estimator()
    X_new, y_new = new.drop(columns="y"), new["y"].to_numpy()
    got = estimator.estimate(X_new, y_new)
    # The dense heads' bases united exactly: x^T G^+ x, G the sum of their D^T D.
    heads = dense.trees[0].get_all_nodes_at_some_generalised_level(0)[0]
    # Encoded as the estimator scores them (their one-hot block sparse).
    encoded = np.hstack([estimator._numeric_rows(X_new).toarray(), np.ones((len(new), 1))])
    want = np.empty(len(new))
    for c in (0, 1):
        states = [h.coreset.estimation_params_[c] for h in heads]
        G = sum(s["D"].T @ s["D"] for s in states)
        W = sum(s["w_sum"] for s in states)
        rows_c = encoded[y_new == c]
        leverage = np.einsum("ij,ij->i", rows_c @ np.linalg.pinv(G, rcond=1e-10, hermitian=True),
                             rows_c)
        want[y_new == c] = 32 / estimator.reg_lambda * (2 / W + leverage) * W
    np.testing.assert_allclose(got, want, rtol=1e-6)


@pytest.mark.parametrize("name", [*CASES, "a number fixed by others"])
def test_a_state_of_categories_scores_as_plain_numpy_does(name):
    """Each class's state of categories against the plain numpy bound of
    the rows it was made of: weights, a category of one row, several
    columns, one-hot columns that add up to the intercept, and a number
    that others fix (twice another plus one)."""
    X, y, w, new, y_new, w_new = data("several columns" if name not in CASES else name)
    if name not in CASES:
        fixed = X[:, -1].toarray() * 2 + 1
        X = sp.hstack([X, sp.csr_matrix(fixed)], format="csr")
        new = np.hstack([new, new[:, -1:] * 2 + 1])
    _, by_categories = state(X, y, w)
    assert all(is_indicator_state(e) for e in by_categories.values())
    np.testing.assert_allclose(estimate_unified(new, y_new, by_categories, w=w_new),
                               numpy_estimates(X, y, w, new, y_new, w_new), rtol=1e-6)
    # The rows it was made of, too.
    np.testing.assert_allclose(estimate_unified(X.toarray(), y, by_categories, w=w),
                               numpy_estimates(X, y, w, X.toarray(), y, w), rtol=1e-6)


@pytest.mark.parametrize("batch", [16, 100, 299])
def test_sparse_rows_scored_in_batches_stay_sparse_and_score_as_at_once(monkeypatch, batch):
    """An estimator of states held by categories scores sparse rows in
    batches (forced here, `MAX_BATCH_ROWS`; by max_memory_gb otherwise) cut
    from the sparse rows, never the dense block of all of them, exactly as
    their dense rows at once."""
    X, y, w, new, y_new, w_new = data("150 values, weights")
    sensitivities, d_dict = state(X, y, w)
    assert all(is_indicator_state(e) for e in d_dict.values())
    estimator = SensitivityEstimatorUnified.from_sensitivities(d_dict, sensitivities, y)
    whole = estimator.estimate(new, y_new, w=w_new)
    new = sp.csr_matrix(new)
    forms = []
    read = SensitivityEstimatorBase._numeric_rows

    def seen(self, X, *args, **kwargs):
        forms.append((sp.issparse(X), X.shape[0]))
        return read(self, X, *args, **kwargs)
    monkeypatch.setattr(SensitivityEstimatorBase, "_numeric_rows", seen)
    monkeypatch.setattr(tree_utils, "MAX_BATCH_ROWS", batch)
    np.testing.assert_array_equal(estimator.estimate(new, y_new, w=w_new), whole)
    # As few batches as `batch` rows each allow, of rows shared out evenly.
    size = -(-300 // -(-300 // batch))
    assert forms == [(True, min(size, 300 - at)) for at in range(0, 300, size)]
