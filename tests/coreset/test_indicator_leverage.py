"""Leverage scores of rows holding one-hot encoded categories: taken through the
structure of the indicator columns, they are the scores of the whole matrix,
and the decomposition never sees the categories."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

from nimbrel.core import array_ops
from nimbrel.core.coreset import _indicators, _tall, coreset_svd, regression_coreset
from nimbrel.core.coreset.common import orth_sq_norms
from nimbrel.core.coreset.logit_coreset import sensitivity_unified

EPS = np.finfo(np.float64).eps


def plain_leverage(A):
    """Squared row norms of the left singular vectors of A's numerically
    nonzero directions, from one numpy SVD of the whole matrix."""
    with threadpool_limits(limits=1, user_api="blas"):
        U, s, _ = np.linalg.svd(np.asarray(A, dtype=np.float64), full_matrices=False)
    rank = int(np.sum(s > s[0] * max(A.shape) * EPS))
    return (U[:, :rank] ** 2).sum(axis=1)


def one_hot(codes, width):
    out = np.zeros((codes.size, width))
    rows = np.flatnonzero(codes >= 0)
    out[rows, codes[rows]] = 1.0
    return out


def features(case, n=400, seed=0):
    """(X, wide): numbers and one-hot blocks of the shape `case` names, and
    the number of columns of the widest block."""
    rng = np.random.default_rng(seed)
    numbers = rng.normal(size=(n, 2)) * [1.0, 30.0] + [0.0, 5.0]
    if case == "one_column":
        return np.hstack([numbers, one_hot(rng.integers(0, 40, n), 40)]), 40
    if case == "absent_categories":
        # Categories 10..19 hold no row of this chunk: zero columns.
        codes = rng.integers(0, 30, n)
        codes[(codes >= 10) & (codes < 20)] = 0
        return np.hstack([one_hot(codes, 30), numbers]), 30
    if case == "category_of_one_row":
        codes = rng.integers(1, 40, n)
        codes[17] = 0
        return np.hstack([numbers, one_hot(codes, 40)]), 40
    if case == "missing_category":
        # Rows without a category (a missing value): the block does not
        # hold the intercept.
        codes = rng.integers(0, 40, n)
        codes[rng.random(n) < 0.1] = -1
        return np.hstack([numbers, one_hot(codes, 40)]), 40
    if case == "two_columns":
        return np.hstack([one_hot(rng.integers(0, 25, n), 25), numbers,
                          one_hot(rng.integers(0, 5, n), 5)]), 25
    if case == "three_wide_columns":
        return np.hstack([numbers[:, :1], one_hot(rng.integers(0, 20, n), 20),
                          one_hot(rng.integers(0, 30, n), 30),
                          one_hot(rng.integers(0, 18, n), 18), numbers[:, 1:]]), 30
    if case == "nested_categories":
        # A city column and the region that holds each city: the region's
        # columns are sums of city columns.
        city = rng.integers(0, 40, n)
        return np.hstack([numbers, one_hot(city, 40), one_hot(city // 8, 5)]), 40
    if case == "flag_and_categories":
        flag = (rng.random((n, 1)) < 0.3).astype(float)
        return np.hstack([flag, numbers, one_hot(rng.integers(0, 40, n), 40)]), 40
    if case == "fewer_rows_than_columns":
        return np.hstack([numbers[:30], one_hot(rng.integers(0, 60, 30), 60)]), 60
    raise AssertionError(case)


CASES = ["one_column", "absent_categories", "category_of_one_row", "missing_category",
         "two_columns", "three_wide_columns", "nested_categories", "flag_and_categories",
         "fewer_rows_than_columns"]


def class_rows(X, index, form):
    """The rows `index` of X with the intercept, as the logistic sensitivity
    hands them to the decomposition: `Rows` of the dense matrix, or the rows
    of the sparse matrix with a column of ones."""
    if form == "dense":
        return _tall.Rows(X, index, intercept=True)
    ones = np.ones((len(X), 1), dtype=X.dtype)
    return sp.hstack([sp.csr_matrix(X), ones], format="csr")[index]


def assert_numpys_leverage(X, root, form):
    """The indicator leverage of the rows `X` (weighted by `root` squared),
    given in `form`, against numpy's leverage of the whole matrix [X | 1],
    which sums to numpy's rank. Returns the leverage."""
    rows = class_rows(X, np.arange(len(X)), form)
    got = _indicators.indicator_leverage(rows, root)
    assert got is not None
    A = np.hstack([X, np.ones((len(X), 1))])
    if root is not None:
        A = A * root[:, np.newaxis]
    expected = plain_leverage(A)
    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-12)
    # numpy's leverage sums to numpy's rank.
    assert got.sum() == pytest.approx(round(expected.sum()), rel=1e-9)
    return got


def _recorded(decompose, seen):
    """`decompose`, noting in `seen` the width of each matrix it is given."""
    def call(M, *args, **kwargs):
        seen.append(np.shape(M)[1])
        return decompose(M, *args, **kwargs)
    return call


def decomposed_widths(monkeypatch):
    """The list the widths of the matrices the indicator leverage decomposes
    are noted in, from here on."""
    seen = []
    monkeypatch.setattr(_indicators, "tall_svd", _recorded(_tall.tall_svd, seen))
    monkeypatch.setattr(_indicators, "cholesky_leverage", _recorded(_tall.cholesky_leverage, seen))
    return seen


@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("weighted", ["unweighted", "weighted", "category_without_weight"])
@pytest.mark.parametrize("case", CASES)
def test_leverage_of_one_hot_rows_is_that_of_the_whole_matrix(case, weighted, dtype, form):
    X, _ = features(case)
    X = X.astype(dtype)
    rng = np.random.default_rng(1)
    # The rows of one class, with the intercept, as the logistic sensitivity
    # reads them.
    index = np.sort(rng.choice(len(X), size=int(0.9 * len(X)), replace=False))
    root = None
    if weighted != "unweighted":
        root = np.sqrt(rng.uniform(0.2, 5.0, size=index.size)).astype(dtype)
    if weighted == "category_without_weight":
        # Every row of the smallest category weighs nothing, and so do a few
        # others: the category's mean and its rows' scores are zero.
        held = (X[index] != 0).sum(axis=0)
        binary = np.flatnonzero(np.all((X[index] == 0) | (X[index] == 1), axis=0) & (held > 0))
        smallest = binary[np.argmin(held[binary])]
        root[X[index, smallest] == 1] = 0
        root[::17] = 0
    rows = class_rows(X, index, form)
    assert _indicators.indicator_leverage(rows, root) is not None
    got = orth_sq_norms(rows, root=root)
    A = np.hstack([X[index].astype(np.float64), np.ones((index.size, 1))])
    if root is not None:
        A *= root.astype(np.float64)[:, np.newaxis]
    np.testing.assert_allclose(got, plain_leverage(A), rtol=1e-10, atol=1e-13)


def structured(case, seed=0):
    """(X, root): rows whose numbers follow their category, as the shape
    `case` names, and the square roots of their weights (None: unweighted)."""
    rng = np.random.default_rng(seed)
    n, k = 600, 40
    code = rng.integers(0, k, n)
    root = None
    if case == "numbers_fixed_by_category":
        # A product's price, a zip code's latitude and longitude.
        per = rng.normal(size=(k, 3)) * [10.0, 1.0, 1.0] + [50.0, 40.0, -90.0]
        numbers = per[code]
    elif case == "numbers_fixed_weighted":
        numbers = (rng.normal(size=(k, 2)) * 7.0 + 3.0)[code]
        root = np.sqrt(rng.uniform(0.1, 10.0, n))
    elif case == "partly_fixed":
        numbers = np.column_stack([(rng.normal(size=k) * 4.0 + 20.0)[code],
                                   rng.normal(size=n)])
    elif case == "constant_within_some_categories":
        numbers = rng.normal(size=(n, 2)) * 3.0 + 1.0
        fixed = code < k // 2
        numbers[fixed] = (rng.normal(size=(k, 2)) * 5.0)[code[fixed]]
    elif case == "categories_of_one_row":
        code = np.arange(n) % 250
        numbers = rng.normal(size=(n, 2)) * 2.0
        k = 250 + 30
        code[:30] = 250 + np.arange(30)
    elif case == "rare_class_alone_weighted":
        # The rows of a rare class, each alone in its category, weighted.
        n = 30
        code = rng.permutation(k)[:n]
        numbers = rng.normal(size=(n, 2)) * [1.0, 100.0]
        root = np.sqrt(rng.uniform(0.5, 40.0, n))
    elif case == "fixed_by_category_and_another_group":
        # Two groups: the price follows the product, the region is free.
        numbers = (rng.normal(size=k) * 9.0 + 30.0)[code][:, None]
        numbers = np.hstack([numbers, one_hot(rng.integers(0, 20, n), 20)])
    else:
        raise AssertionError(case)
    return np.hstack([numbers, one_hot(code, k)]), root


STRUCTURED = ["numbers_fixed_by_category", "numbers_fixed_weighted", "partly_fixed",
              "constant_within_some_categories", "categories_of_one_row",
              "rare_class_alone_weighted", "fixed_by_category_and_another_group"]


@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("case", STRUCTURED)
def test_leverage_where_numbers_follow_the_category_is_numpys(case, form):
    """Where the other columns are (nearly) fixed by the category, their
    residual is rounding: no direction of it counts, as none does for numpy's
    decomposition of the whole matrix."""
    X, root = structured(case)
    got = assert_numpys_leverage(X, root, form)
    assert got.max() <= 1 + 1e-9


def regression_rows(case, seed=0):
    """(X, y): numbers and one-hot blocks of the shape `case` names, and a
    target."""
    rng = np.random.default_rng(seed)
    n = 800
    numbers = rng.normal(size=(n, 2)) * [1.0, 40.0]
    code = rng.integers(0, 300, n)
    y = 3.0 * numbers[:, 0] + rng.normal(size=n)
    if case == "zip_code":
        blocks = [one_hot(code, 300)]
    elif case == "target_follows_the_category":
        # The residual of the target is rounding alone.
        blocks = [one_hot(code, 300)]
        y = rng.normal(size=300)[code]
    elif case == "categories_of_one_row":
        blocks = [one_hot(rng.integers(0, 2000, n), 2000)]
    elif case == "two_columns":
        blocks = [one_hot(code, 300), one_hot(rng.integers(0, 150, n), 150)]
    else:
        raise AssertionError(case)
    return np.hstack([numbers] + blocks), y


REGRESSION = ["zip_code", "target_follows_the_category", "categories_of_one_row",
              "two_columns"]


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("route", ["rows_in_float64", "rows_in_float32", "sparse",
                                   "csr_rows_in_float64", "csr_rows_in_float32"])
@pytest.mark.parametrize("case", REGRESSION)
def test_regression_sensitivities_of_one_hot_rows_are_numpys(monkeypatch, case, route,
                                                            weighted):
    """The least-squares coreset's scores over every direction of [X | 1 | y]:
    numpy's leverage plus the weight's share, the one-hot block never
    decomposed (a chunk of a 1,000-category column took a second a call);
    X given as CSR rows, those of the same rows dense."""
    X, y = regression_rows(case)
    w = np.random.default_rng(5).uniform(0.2, 4.0, len(X)) if weighted else None
    decomposed = []
    monkeypatch.setattr(coreset_svd, "_decompose", _recorded(coreset_svd._decompose, decomposed))
    if route == "sparse":
        M = sp.csr_matrix(np.hstack([X, np.ones((len(X), 1)), y[:, np.newaxis]]))
        got = coreset_svd.sensitivity_svd(M, w=w)
    elif route.startswith("csr_"):
        dtype = route[len("csr_rows_in_"):]
        got = regression_coreset.sensitivity_lrsvd(sp.csr_matrix(X), y, w, dtype=dtype)
        np.testing.assert_allclose(
            got, regression_coreset.sensitivity_lrsvd(X, y, w, dtype=dtype), rtol=1e-9)
    else:
        got = regression_coreset.sensitivity_lrsvd(X, y, w, dtype=route[len("rows_in_"):])
    Xr = X.astype(np.float32).astype(np.float64) if route.endswith("float32") else X
    A = np.hstack([Xr, np.ones((len(X), 1)), y[:, np.newaxis]])
    weights = np.ones(len(X)) if w is None else w
    expected = plain_leverage(A * np.sqrt(weights)[:, np.newaxis]) + weights / weights.sum()
    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-12)
    assert decomposed == []


@pytest.mark.parametrize("target", ["free", "fixed_by_category"])
@pytest.mark.parametrize("case", STRUCTURED)
def test_regression_sensitivities_of_csr_rows_whose_numbers_follow_the_category_are_numpys(
        monkeypatch, case, target):
    """CSR rows whose numbers (and target) follow their category: numpy's
    leverage of the weighted [X | 1 | y] plus the weight's share, as the same
    rows dense give it, the rows never made dense."""
    X, root = structured(case)
    rng = np.random.default_rng(4)
    # The last 40 columns are one-hot columns of the row's category.
    y = rng.normal(size=len(X)) if target == "free" else X[:, -40:] @ rng.normal(size=40)
    w = None if root is None else root ** 2
    densified = []
    monkeypatch.setattr(coreset_svd, "_decompose", _recorded(coreset_svd._decompose, densified))
    made = _tall.Rows.__init__

    def rows_made(self, M, *args, **kwargs):
        # Dense rows [X | 1 | y] are read through `Rows`.
        densified.append(M.shape[1])
        made(self, M, *args, **kwargs)

    monkeypatch.setattr(_tall.Rows, "__init__", rows_made)
    got = regression_coreset.sensitivity_lrsvd(sp.csr_matrix(X), y, w, dtype="float64")
    assert densified == []
    weights = np.ones(len(X)) if w is None else w
    A = np.hstack([X, np.ones((len(X), 1)), y[:, np.newaxis]]) * np.sqrt(weights)[:, np.newaxis]
    np.testing.assert_allclose(got, plain_leverage(A) + weights / weights.sum(), rtol=1e-6,
                               atol=1e-12)
    np.testing.assert_allclose(got, regression_coreset.sensitivity_lrsvd(X, y, w, dtype="float64"),
                               rtol=1e-9)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
@pytest.mark.parametrize("row", ["alone_in_its_category", "in_a_shared_category"])
@pytest.mark.parametrize("scores", ["logistic_dense", "logistic_sparse", "leverage_sparse",
                                    "regression_value", "regression_target"])
def test_values_that_are_no_numbers_are_refused_as_the_decomposition_refuses_them(
        scores, row, bad):
    """A row alone in its category has leverage 1 whatever its numbers: a
    value that is no number there was scored without a look at it."""
    rng = np.random.default_rng(8)
    codes = rng.integers(0, 300, 400)
    X = np.hstack([rng.normal(size=(400, 2)), one_hot(codes, 300)])
    counts = np.bincount(codes, minlength=300)[codes]
    i = np.flatnonzero(counts == 1 if row == "alone_in_its_category" else counts > 1)[0]
    y = np.arange(len(X)) % 2
    target = np.random.default_rng(9).normal(size=len(X))
    if scores == "regression_target":
        target[i] = bad
    else:
        X[i, 0] = bad
    call = {
        "logistic_dense": lambda: sensitivity_unified(X, y),
        "logistic_sparse": lambda: sensitivity_unified(sp.csr_matrix(X), y),
        "leverage_sparse": lambda: orth_sq_norms(class_rows(X, np.arange(len(X)), "sparse")),
        "regression_value": lambda: regression_coreset.sensitivity_lrsvd(X, target),
        "regression_target": lambda: regression_coreset.sensitivity_lrsvd(X, target),
    }[scores]
    with pytest.raises(ValueError, match="must not contain infs or NaNs"):
        call()


@pytest.mark.parametrize("form", ["dense", "sparse"])
def test_logistic_sensitivities_of_products_and_their_prices_are_numpys(form):
    """Product codes and the price each product has, with a class weight: the
    sensitivities are those of numpy's leverage of each class's rows."""
    rng = np.random.default_rng(11)
    n, k = 3000, 200
    code = rng.integers(0, k, n)
    price = (rng.gamma(2.0, 20.0, k))[code]
    X = np.hstack([price[:, np.newaxis], one_hot(code, k)])
    y = (rng.random(n) < 0.1).astype(int)
    w = np.where(y == 1, 9.0, 1.0)
    got = sensitivity_unified(sp.csr_matrix(X) if form == "sparse" else X, y, w=w)
    expected = np.zeros(n)
    for c in (0, 1):
        i = np.flatnonzero(y == c)
        A = np.hstack([X[i], np.ones((i.size, 1))]) * np.sqrt(w[i])[:, np.newaxis]
        expected[i] = 32 * (2 * w[i] / w[i].sum() + plain_leverage(A)) * w[i].sum()
    np.testing.assert_allclose(got, expected, rtol=1e-6)


def several_groups(case, seed=0):
    """(X, root): rows of several one-hot groups, related as `case` names."""
    rng = np.random.default_rng(seed)
    # The chunks a build chooses: each category of two wide columns holds a
    # few rows of a class, and the residual a few nonzeros a row among
    # hundreds of columns (its Gram matrix plainly nonsingular). A number
    # of wider range leaves that matrix as badly conditioned as the
    # Cholesky route takes (estimated reciprocal condition 1.2e-7 to 1.4e-7).
    chunk = case in ("wide_groups_of_a_chunk", "wide_groups_and_a_wide_number")
    n = 1500 if chunk else 600
    numbers = rng.normal(size=(n, 2)) * [1.0, 20.0]
    root = np.sqrt(rng.uniform(0.2, 8.0, n))
    if chunk:
        numbers[:, 1] *= 0.45 if case == "wide_groups_and_a_wide_number" else 0.05
        blocks = [one_hot(rng.integers(0, 250, n), 250), one_hot(rng.integers(0, 250, n), 250)]
    elif case == "nested_groups":
        # A city and the region that holds it, the region's column first.
        city = rng.integers(0, 80, n)
        blocks = [one_hot(city // 4, 20), one_hot(city, 80)]
    elif case == "coinciding_groups":
        code = rng.integers(0, 50, n)
        blocks = [one_hot(code, 50), one_hot(code, 50)]
    elif case == "group_and_price_fixed_by_another":
        product = rng.integers(0, 60, n)
        brand = rng.integers(0, 25, 60)[product]
        # Every column follows the product: the residual is rounding alone.
        numbers = (rng.gamma(2.0, 9.0, 60))[product][:, np.newaxis]
        blocks = [one_hot(brand, 25), one_hot(product, 60)]
    elif case == "two_random_groups":
        blocks = [one_hot(rng.integers(0, 150, n), 150), one_hot(rng.integers(0, 150, n), 150)]
    elif case == "rare_categories_in_two_groups":
        # Most rows alone in a category of one group or the other.
        blocks = [one_hot(rng.integers(0, 700, n), 700), one_hot(rng.integers(0, 500, n), 500)]
    elif case == "eight_groups":
        # Fewer rows than columns, few of them alone in a category.
        blocks = [one_hot(rng.integers(0, 90, n), 90) for _ in range(8)]
    elif case == "repeated_rows_in_eight_groups":
        blocks = [one_hot(rng.integers(0, 90, n), 90) for _ in range(8)]
        X = np.hstack([numbers] + blocks)
        # 60 rows repeated, some of them twice.
        X[540:] = X[rng.choice(540, 60)]
        return X, root
    elif case == "dependent_row_in_eight_groups":
        codes = rng.integers(0, 90, (n, 8))
        # Rows 0..2 share their categories past the first two groups, and
        # row 3 is row 0 + row 1 - row 2: the rows are of deficient rank.
        codes[1:4, 2:] = codes[0, 2:]
        codes[2, :2] = codes[0, 0], codes[1, 1]
        codes[3, :2] = codes[1, 0], codes[0, 1]
        numbers[3] = numbers[0] + numbers[1] - numbers[2]
        blocks = [one_hot(codes[:, g], 90) for g in range(8)]
    elif case == "rows_without_weight":
        blocks = [one_hot(rng.integers(0, 300, n), 300), one_hot(rng.integers(0, 40, n), 40)]
        root[rng.random(n) < 0.3] = 0.0
    else:
        raise AssertionError(case)
    return np.hstack([numbers] + blocks), root


SEVERAL = ["nested_groups", "coinciding_groups", "group_and_price_fixed_by_another",
           "two_random_groups", "rare_categories_in_two_groups", "eight_groups",
           "repeated_rows_in_eight_groups", "dependent_row_in_eight_groups",
           "rows_without_weight", "wide_groups_of_a_chunk", "wide_groups_and_a_wide_number"]


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("case", SEVERAL)
def test_leverage_of_several_groups_of_categories_is_numpys(case, form, weighted):
    X, root = several_groups(case)
    if not weighted:
        root = None
    assert_numpys_leverage(X, root, form)


def residual_of_a_second_group(layout, seed=0):
    """A CSR matrix of the shape the residual of a second wide column takes:
    each row's category of the second column and a number, less their
    means over the row's category of the widest column (nonzero only on
    the columns that category's rows hold), stored as `layout` names."""
    rng = np.random.default_rng(seed)
    n, k = 1200, 200
    widest = rng.integers(0, k, n)
    if layout == "many_nonzeros_a_row":
        # Few categories of the widest column: their rows hold most columns.
        widest = rng.integers(0, 3, n)
    # One category of the second column left out: the others and the
    # widest column's categories span it (their sums are both the ones).
    D = np.hstack([one_hot(rng.integers(0, k, n), k)[:, 1:], rng.normal(size=(n, 1))])
    sums = np.zeros((k, D.shape[1]))
    np.add.at(sums, widest, D)
    D -= (sums / np.maximum(np.bincount(widest, minlength=k), 1)[:, np.newaxis])[widest]
    D[np.abs(D) < 1e-12] = 0.0
    if layout == "empty_rows":
        D[rng.random(n) < 0.1] = 0.0
    D = D[:, np.abs(D).sum(axis=0) > 0]
    if layout == "columns_of_far_apart_scales":
        # The span is the same, the Gram matrix as badly conditioned as
        # the route takes (estimated reciprocal condition 1.3e-7).
        D *= np.geomspace(1.0, 26.0, D.shape[1])
    M = sp.csr_matrix(D)
    if layout == "unsorted_columns":
        order = np.concatenate([rng.permutation(np.arange(a, b))
                                for a, b in zip(M.indptr[:-1], M.indptr[1:])])
        M = sp.csr_matrix((M.data[order], M.indices[order], M.indptr), shape=M.shape)
        assert not M.has_sorted_indices
    if layout == "split_entries":
        # The entries of the first 100 rows stored as two halves each, of
        # the same column.
        rows = np.repeat(np.arange(n), np.diff(M.indptr))
        halves = np.where(rows < 100, 2, 1)
        M = sp.csr_matrix((np.repeat(M.data / halves, halves), np.repeat(M.indices, halves),
                           np.r_[0, np.cumsum(np.bincount(rows, weights=halves, minlength=n))]
                           .astype(np.int64)), shape=M.shape)
        assert not M.has_canonical_format
    return M


@pytest.mark.parametrize("layout, pairs, in_hand", [
    ("canonical", True, None), ("unsorted_columns", True, None), ("split_entries", True, None),
    ("empty_rows", True, None), ("columns_of_far_apart_scales", True, None),
    ("many_nonzeros_a_row", False, None),
    # Taken in runs of rows: a run ends where the next row's pairs would
    # pass the budget (37 is below a single row's pairs for some rows).
    ("canonical", True, 37), ("split_entries", True, 500), ("empty_rows", True, 1000)])
def test_cholesky_leverage_of_sparse_rows_is_numpys(monkeypatch, layout, pairs, in_hand):
    """Rows of a few nonzeros among many columns take G^-1 on their own
    pairs of columns, rows of many the product with the inverse factor; in
    any CSR layout, and where G is as badly conditioned as the route takes,
    the leverage is numpy's, also taken a run of rows at a time."""
    M = residual_of_a_second_group(layout)
    taken, runs = [], []

    def forms(M, inverse):
        taken.append(M.shape)
        return row_forms(M, inverse)

    def run(block, stored, n_cols, out):
        counts = np.diff(block.indptr)
        runs.append((block.shape[0], int((counts * (counts + 1) // 2).sum())))
        return block_forms(block, stored, n_cols, out)

    row_forms, block_forms = _tall._row_forms, _tall._block_forms
    monkeypatch.setattr(_tall, "_row_forms", forms)
    monkeypatch.setattr(_tall, "_block_forms", run)
    if in_hand is not None:
        monkeypatch.setattr(_tall, "_PAIRS_IN_HAND", in_hand)
    got = _tall.cholesky_leverage(M)
    assert got is not None
    assert bool(taken) == pairs
    if pairs and in_hand is not None:
        assert sum(rows for rows, _ in runs) == M.shape[0]
        assert len(runs) > 1
        assert all(held <= in_hand or rows == 1 for rows, held in runs)
    expected = plain_leverage(M.toarray())
    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-12)
    assert got.sum() == pytest.approx(M.shape[1], rel=1e-9)


@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("case, taken", [
    # The columns' scales alone: the span is the same.
    ("columns_scaled_1e4_apart", True), ("a_number_in_the_ten_thousands", True),
    # Two columns nearly one: ill-posed at any scale.
    ("a_column_within_1e-7_of_another", False)])
def test_the_cholesky_route_asks_the_condition_of_the_columns_not_of_their_scales(case, taken,
                                                                                 form):
    """Columns of far-apart scales (a number in the ten thousands beside
    indicators of a few rows) leave the span and the leverage as they are:
    the factor is taken, and the leverage is numpy's. Columns nearly
    dependent are declined (the caller decomposes them)."""
    M = residual_of_a_second_group("canonical").toarray()
    if case == "columns_scaled_1e4_apart":
        M *= np.geomspace(1.0, 1e4, M.shape[1])
    elif case == "a_number_in_the_ten_thousands":
        M[:, -1] *= 3e4
    else:
        rng = np.random.default_rng(5)
        M[:, 0] = M[:, 1] + 1e-7 * rng.normal(size=M.shape[0]) * (M[:, 1] != 0)
    got = _tall.cholesky_leverage(sp.csr_matrix(M) if form == "sparse" else M)
    if not taken:
        assert got is None
        return
    assert got is not None
    np.testing.assert_allclose(got, plain_leverage(M), rtol=1e-6, atol=1e-12)
    assert got.sum() == pytest.approx(M.shape[1], rel=1e-9)


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("n", [1, 127, 300])
def test_the_norms_the_condition_is_asked_of_are_numpys(n, order):
    """The 1-norms of G and of D G D, from the whole symmetric G, or from
    its lower triangle alone with anything above it."""
    rng = np.random.default_rng(n)
    A = rng.normal(size=(n, n)) * np.geomspace(1.0, 1e3, n)[:, np.newaxis]
    G = A @ A.T
    d = np.ldexp(1.0, -np.round(np.log2(np.diag(G)) / 2).astype(np.int64))
    expected = (np.abs(G).sum(axis=0).max(), (np.abs(G) * np.outer(d, d)).sum(axis=0).max())
    stale = np.array(np.tril(G) + 1e9 * np.triu(rng.normal(size=(n, n)), 1), order=order)
    np.testing.assert_allclose(_tall._norms(G, d, False), expected, rtol=1e-12)
    np.testing.assert_allclose(_tall._norms(stale, d, True), expected, rtol=1e-12)


@pytest.mark.parametrize("case, full", [("rows_scaled_1e4_apart", True),
                                        ("a_row_within_1e-9_of_two_others", False)])
def test_full_row_rank_is_told_whatever_the_rows_scales(case, full):
    """Rows of full row rank are plainly so whatever their scales (weights
    10^8 apart); rows nearly dependent are not."""
    rng = np.random.default_rng(6)
    A = np.hstack([one_hot(rng.integers(0, 60, 150), 60), one_hot(rng.integers(0, 60, 150), 60),
                   one_hot(rng.integers(0, 60, 150), 60), rng.normal(size=(150, 2))])
    assert np.linalg.matrix_rank(A) == 150
    if case == "rows_scaled_1e4_apart":
        A *= np.geomspace(1.0, 1e4, len(A))[:, np.newaxis]
    else:
        A[0] = A[1] + A[2] + 1e-9 * rng.normal(size=A.shape[1])
    assert _tall.plainly_nonsingular(A @ A.T) == full


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("case", ["eight_groups", "repeated_rows_in_eight_groups"])
def test_rows_of_full_rank_fewer_than_the_columns_are_not_decomposed(monkeypatch, case, form,
                                                                     weighted, dtype):
    """Rows of several wide columns whose categories repeat: more columns
    than rows, and rows (their repeats merged) of full rank, each of
    leverage 1, split among the repeats by weight. A decomposition of them
    takes minutes at a chunk's size."""
    X, root = several_groups(case)
    X = X.astype(dtype)
    seen = decomposed_widths(monkeypatch)
    got = assert_numpys_leverage(X, root if weighted else None, form)
    assert seen == []
    assert (got == 1).sum() > 400


@pytest.mark.parametrize("form", ["dense", "sparse"])
def test_rows_alone_in_a_category_of_a_second_group_are_not_decomposed(monkeypatch, form):
    """Two columns of many categories, most rows alone in a category of one
    or the other: those rows' leverage is 1, and only what is left of the
    second group's columns is decomposed, not all of them."""
    rng = np.random.default_rng(3)
    n = 600
    X = np.hstack([rng.normal(size=(n, 2)), one_hot(rng.integers(0, 600, n), 600),
                   one_hot(rng.integers(0, 600, n), 600)])
    seen = decomposed_widths(monkeypatch)
    got = orth_sq_norms(class_rows(X, np.arange(n), form))
    assert max(seen, default=0) < 100
    np.testing.assert_allclose(got, plain_leverage(np.hstack([X, np.ones((n, 1))])), rtol=1e-6,
                               atol=1e-12)


@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("case", ["one_column", "three_wide_columns"])
def test_the_decomposition_sees_the_numbers_not_the_categories(monkeypatch, case, form):
    X, wide = features(case, n=2000)
    seen = decomposed_widths(monkeypatch)
    monkeypatch.setattr("nimbrel.core.coreset.common.tall_svd", _recorded(_tall.tall_svd, seen))
    orth_sq_norms(class_rows(X, np.arange(len(X)), form))
    # The widest block is taken through its structure; only the other
    # columns (less the intercept the block holds) are decomposed.
    assert seen and max(seen) <= X.shape[1] + 1 - wide


def test_scores_do_not_depend_on_the_thread_count():
    X, _ = features("three_wide_columns", n=20_000)
    rows = _tall.Rows(X, np.arange(len(X)), intercept=True)
    root = np.sqrt(np.random.default_rng(2).uniform(0.5, 2.0, size=len(X)))
    results = []
    for threads in (1, 4):
        with threadpool_limits(limits=threads, user_api="blas"):
            results.append(orth_sq_norms(rows, root=root))
    np.testing.assert_array_equal(*results)


@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("X", [
    np.random.default_rng(0).normal(size=(300, 20)),
    # 0/1 columns with two nonzeros in many rows: no block of indicators.
    (np.random.default_rng(0).random((300, 20)) < 0.5).astype(float),
    # A block of too few categories to be worth its structure.
    one_hot(np.random.default_rng(0).integers(0, 8, 300), 8),
], ids=["numbers", "multi_hot", "narrow_block"])
def test_rows_without_a_wide_block_of_indicators_are_decomposed_whole(X, form):
    rows = class_rows(X, np.arange(len(X)), form)
    assert _indicators.indicator_leverage(rows) is None
    whole = np.hstack([X, np.ones((len(X), 1))])
    np.testing.assert_allclose(orth_sq_norms(rows), plain_leverage(whole),
                               rtol=1e-9, atol=1e-13)


def _layout(M, layout):
    """The CSR matrix M's values held as `layout` says: each row's entries in
    reverse order, each entry split in two halves (duplicates scipy sums),
    or 64-bit column numbers."""
    M = M.tocsr()
    if layout == "int64_indices":
        return sp.csr_matrix((M.data, M.indices.astype(np.int64), M.indptr.astype(np.int64)),
                             shape=M.shape)
    rows = np.repeat(np.arange(M.shape[0]), np.diff(M.indptr))
    if layout == "reversed_rows":
        order = np.lexsort((-M.indices, rows))
        out = sp.csr_matrix((M.data[order], M.indices[order], M.indptr), shape=M.shape)
        out.has_sorted_indices = False
        return out
    assert layout == "split_entries"
    indptr = 2 * M.indptr
    out = sp.csr_matrix((np.repeat(M.data / 2, 2), np.repeat(M.indices, 2), indptr),
                        shape=M.shape)
    out.has_canonical_format = False
    return out


@pytest.mark.parametrize("layout", ["reversed_rows", "split_entries", "int64_indices"])
@pytest.mark.parametrize("case", ["one_column", "two_columns", "missing_category"])
def test_sparse_rows_in_any_csr_layout_score_as_their_values(case, layout):
    X, _ = features(case)
    rows = class_rows(X, np.arange(len(X)), "sparse")
    held = _layout(rows, layout)
    arrays = [a.copy() for a in (held.data, held.indices, held.indptr)]
    root = np.sqrt(np.random.default_rng(3).uniform(0.2, 5.0, size=len(X)))
    got = _indicators.indicator_leverage(held, root)
    assert got is not None
    A = np.hstack([X, np.ones((len(X), 1))]) * root[:, np.newaxis]
    np.testing.assert_allclose(got, plain_leverage(A), rtol=1e-10, atol=1e-13)
    # The caller's matrix is only read.
    for before, after in zip(arrays, (held.data, held.indices, held.indptr)):
        np.testing.assert_array_equal(before, after)


@pytest.mark.parametrize("order", ["sorted", "shuffled"])
@pytest.mark.parametrize("case", ["one_column", "missing_category", "two_columns",
                                  "nested_categories", "fewer_rows_than_columns"])
def test_rows_of_a_sparse_matrix_with_the_intercept_score_as_the_rows_taken_out(case, order):
    """The rows of a class and a column of ones, read in place, score as
    the same rows copied out with the column (as the logistic sensitivity
    made them before)."""
    X, _ = features(case)
    rng = np.random.default_rng(7)
    index = np.sort(rng.choice(len(X), size=int(0.7 * len(X)), replace=False))
    if order == "shuffled":
        index = rng.permutation(index)
    root = np.sqrt(rng.uniform(0.2, 5.0, size=index.size))
    stored = sp.csr_matrix(X)
    got = _indicators.rows_leverage(stored, index, root)
    assert got is not None
    taken = class_rows(X, index, "sparse")
    np.testing.assert_allclose(got, _indicators.indicator_leverage(taken, root), rtol=1e-12,
                               atol=1e-15)
    A = np.hstack([X[index], np.ones((index.size, 1))]) * root[:, np.newaxis]
    np.testing.assert_allclose(got, plain_leverage(A), rtol=1e-10, atol=1e-13)


@pytest.mark.parametrize("stored_zeros", [False, True], ids=["nonzeros", "stored_zeros"])
@pytest.mark.parametrize("case", ["one_column", "missing_category", "two_columns"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_logistic_sensitivities_of_sparse_one_hot_rows_are_those_of_the_dense_rows(
        case, weighted, stored_zeros):
    # Three classes, in float32 as a tree's coreset computes them.
    X, _ = features(case, n=900)
    y = np.random.default_rng(5).integers(0, 3, len(X))
    w = np.random.default_rng(6).uniform(0.5, 2.0, len(X)) if weighted else None
    stored = sp.csr_matrix(X)
    if stored_zeros:
        # Zeros kept as entries put no row in a category.
        stored.data[::7] = 0.0
    dense = sensitivity_unified(stored.toarray(), y, w=w, dtype="float32")
    np.testing.assert_allclose(sensitivity_unified(stored, y, w=w, dtype="float32"), dense,
                               rtol=1e-10)


@pytest.mark.parametrize("shape", ["tall", "fewer_rows_than_columns"])
@pytest.mark.parametrize("return_info", [False, True], ids=["scores", "with_estimation_state"])
def test_logistic_sensitivities_of_one_hot_rows_are_made_where_lapacks_driver_gives_up(
        default_svd_driver_gives_up, shape, return_info):
    # The whole-matrix route (kept for the estimation state) reaches a thin
    # SVD of a rank-deficient factor, or of the rows themselves when they are
    # fewer than the columns.
    X, _ = features("one_column" if shape == "tall" else "fewer_rows_than_columns")
    y = np.arange(len(X)) % 2
    w = np.random.default_rng(4).uniform(0.5, 2.0, size=len(X))
    got = sensitivity_unified(X, y, w=w, return_info=return_info)
    got = got[0] if return_info else got
    expected = np.zeros(len(X))
    for c in (0, 1):
        i = np.flatnonzero(y == c)
        A = np.hstack([X[i], np.ones((i.size, 1))]) * np.sqrt(w[i])[:, np.newaxis]
        expected[i] = 32 * (2 * w[i] / w[i].sum() + plain_leverage(A)) * w[i].sum()
    np.testing.assert_allclose(got, expected, rtol=1e-8)


@pytest.mark.parametrize("case", ["one_column", "fewer_rows_than_columns"])
def test_thin_svd_is_made_where_both_lapack_drivers_give_up(monkeypatch, case):
    X, _ = features(case)
    A = np.hstack([X, np.ones((len(X), 1))])
    U, s, Vt = np.linalg.svd(A, full_matrices=False)

    def gives_up(*args, **kwargs):
        raise np.linalg.LinAlgError("SVD did not converge")

    monkeypatch.setattr(scipy.linalg, "svd", gives_up)
    U2, s2, Vt2 = _tall.thin_svd(A)
    rank = int(np.sum(s > s[0] * max(A.shape) * EPS))
    # Through the Gram matrix: the nonzero directions, half the digits of
    # the smallest singular values.
    np.testing.assert_allclose(s2[:rank], s[:rank], rtol=1e-6)
    np.testing.assert_allclose(U2[:, :rank] * s2[:rank] @ Vt2[:rank], A, atol=1e-8)
    np.testing.assert_allclose(U2[:, :rank].T @ U2[:, :rank], np.eye(rank), atol=1e-6)


def _rows_lapack_gives_up_on():
    """433 rows of 266 categories (217 present) and two numbers, float32: the
    factor of their decomposition with the intercept is a matrix LAPACK's
    default SVD driver does not converge on (the numbers of this generator
    were found by a search)."""
    rng = np.random.default_rng(200037)
    n = int(rng.integers(150, 700))
    k = int(rng.integers(n // 2, n + 50))
    rng.choice(["uniform", "zipf"])  # a draw of the search, kept for the numbers after it
    codes = rng.integers(0, k, n)
    X = np.zeros((n, k + 2), dtype=np.float32)
    X[:, :2] = rng.normal(size=(n, 2))
    X[np.arange(n), 2 + codes] = 1
    assert X.shape == (433, 268)
    return X


@pytest.mark.parametrize("return_info", [False, True], ids=["scores", "with_estimation_state"])
def test_logistic_sensitivities_of_rows_lapacks_default_svd_driver_gives_up_on(return_info):
    X = _rows_lapack_gives_up_on()
    y = np.zeros(len(X), dtype=int)
    got = sensitivity_unified(X, y, return_info=return_info)
    got = got[0] if return_info else got
    A = np.hstack([X.astype(np.float64), np.ones((len(X), 1))])
    expected = 32 * (2 / len(X) + plain_leverage(A)) * len(X)
    np.testing.assert_allclose(got, expected, rtol=1e-8)


CSR_PTR = np.array([0, 2, 4, 6])
CSR_COLUMNS = np.array([0, 1, 0, 3, 0, 1])
CSR_VALUES = np.array([1.5, 1.0, 3.0, 1.0, 0.5, 1.0])


# The one-hot block of CSR_* (columns 1 to 3) taken apart, the number column
# kept for the residual.
CSR_CATEGORY = np.array([-1, 0, 1, 2])
CSR_PLACE = np.array([0, -1, -1, -1])


# Arrays that are no CSR view of rows (as both compiled passes read them),
# and maps of columns that are none of the view's: each refused, and what
# the refusal says.
NO_VIEW = {
    "mask": ({"rows": np.array([True, False, True])}, TypeError, "boolean mask"),
    "row_past_end": ({"rows": np.array([0, 3])}, ValueError, "rows must be numbers below"),
    "negative_row": ({"rows": np.array([-1])}, ValueError, "rows must be numbers below"),
    "columns_past_any_size": ({"n_cols": 2**63 - 1, "intercept": True}, ValueError,
                              "n_cols must be at most"),
    "column_past_end": ({"n_cols": 1, "category": np.array([-1]), "place": np.array([0])},
                        ValueError, "column index out of range"),
    "falling_offsets": ({"indptr": np.array([0, 2, 1, 6])}, ValueError, "indptr must rise"),
    "offsets_past_entries": ({"indptr": np.array([0, 2, 4, 7])}, ValueError,
                             "indptr must rise"),
}
NO_MAP = {
    "root_of_other_rows": ({"root": np.ones(2)}, "one value per row"),
    "map_of_fewer_columns": ({"category": CSR_CATEGORY[:3]},
                             "category must hold one entry per column"),
    "map_without_the_intercept": ({"intercept": True},
                                  r"category must hold one entry per column of the rows \(5\)"),
    "category_past_the_columns": ({"category": np.array([-1, 0, 1, 4])},
                                  "category must hold -1 or numbers below the 4 columns"),
    "category_past_any_size": ({"category": np.array([-1, 0, 1, 2**62])},
                               "category must hold -1 or numbers below"),
    "place_below_minus_one": ({"place": np.array([-2, -1, -1, -1])},
                              "place must hold -1 or numbers below"),
}
_REFUSED = {**NO_VIEW, **{name: (change, ValueError, message)
                          for name, (change, message) in NO_MAP.items()}}


@pytest.mark.parametrize("share", [0, 4])
@pytest.mark.parametrize("change, error, message", list(_REFUSED.values()), ids=list(_REFUSED))
def test_the_compiled_leverage_refuses_arrays_that_are_no_csr_view(change, error, message,
                                                                   share):
    arguments = {"indptr": CSR_PTR, "indices": CSR_COLUMNS, "data": CSR_VALUES, "n_cols": 4,
                 "category": CSR_CATEGORY, "place": CSR_PLACE, "sparse_share": share, **change}
    with pytest.raises(error, match=message):
        array_ops.csr_indicator_leverage(*[arguments.pop(k) for k in (
            "indptr", "indices", "data", "n_cols", "category", "place")], **arguments)


@pytest.mark.parametrize("change, error, message", list(NO_VIEW.values()), ids=list(NO_VIEW))
def test_the_compiled_pass_over_the_columns_refuses_arrays_that_are_no_csr_view(change, error,
                                                                               message):
    arguments = {"indptr": CSR_PTR, "indices": CSR_COLUMNS, "data": CSR_VALUES, "n_cols": 4,
                 **{k: v for k, v in change.items() if k not in ("category", "place")}}
    with pytest.raises(error, match=message):
        array_ops.csr_indicator_columns(*[arguments.pop(k) for k in (
            "indptr", "indices", "data", "n_cols")], **arguments)


def test_rows_and_offsets_written_by_another_thread_during_the_call_are_safe():
    """The offsets and rows the kernel indexes by are its own copies: another
    thread writing the caller's arrays mid-call changes no memory it reads."""
    script = textwrap.dedent("""
        import threading, time
        import numpy as np
        from nimbrel.core import array_ops
        from nimbrel.core.coreset._indicators import _indicator_plan
        n = 3_000_000
        indptr = np.arange(0, 2 * n + 1, 2)
        indices = np.tile([0, 20], n)
        indices[0::2] = np.arange(n) % 20
        data = np.ones(2 * n)
        rows = np.arange(n)
        plan = _indicator_plan(*array_ops.csr_indicator_columns(
            indptr, indices, data, 21, rows=rows, intercept=True), n)

        def spoil():
            # Row numbers far past the matrix, once the call has begun.
            time.sleep(0.02)
            rows[n // 2:] = 1 << 40

        threading.Thread(target=spoil).start()
        try:
            array_ops.csr_indicator_columns(indptr, indices, data, 21, rows=rows, intercept=True)
            array_ops.csr_indicator_leverage(indptr, indices, data, 21, *plan, rows=rows,
                                             intercept=True)
            print("done")
        except ValueError:
            print("refused")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300)
    # The call reads a consistent copy, or refuses one taken mid-write.
    assert done.returncode == 0 and done.stdout.strip() in ("done", "refused"), \
        done.stderr[-2000:]


def test_column_numbers_spoiled_by_another_thread_during_the_call_are_refused():
    """The pass that tells the columns apart finds every row in order;
    another thread then puts the last row's column numbers out of order,
    back and forth, while the residual's pass reads them. The call refuses,
    or answers False, or gives what it gives for the matrix as it was: never
    arrays it did not wholly make."""
    script = textwrap.dedent("""
        import threading
        import numpy as np
        from nimbrel.core import array_ops
        from nimbrel.core.coreset._indicators import _indicator_plan
        n = 200_000
        indptr = np.arange(0, 2 * n + 1, 2)
        indices = np.tile([0, 20], n)
        indices[0::2] = np.arange(n) % 20
        data = np.ones(2 * n)
        data[1::2] = np.random.default_rng(0).normal(size=n)
        last = int(indices[-2])
        plan = _indicator_plan(*array_ops.csr_indicator_columns(
            indptr, indices, data, 21, intercept=True), n)
        clean = array_ops.csr_indicator_leverage(indptr, indices, data, 21, *plan,
                                                 intercept=True)
        stop = False

        def spoil():
            # The last row's two column numbers swapped back and forth.
            while not stop:
                indices[-2], indices[-1] = 20, last
                indices[-2], indices[-1] = last, 20

        thread = threading.Thread(target=spoil)
        thread.start()
        outcomes = {"same": 0, "refused": 0, "false": 0, "other": 0}
        try:
            for _ in range(60):
                try:
                    got = array_ops.csr_indicator_leverage(indptr, indices, data, 21, *plan,
                                                           intercept=True)
                except RuntimeError:
                    outcomes["refused"] += 1
                    continue
                if got is False:
                    outcomes["false"] += 1
                elif all(np.array_equal(a, b) for a, b in zip(got, clean)):
                    outcomes["same"] += 1
                else:
                    outcomes["other"] += 1
        finally:
            stop = True
            thread.join()
        print(outcomes)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "'other': 0}" in done.stdout, done.stdout


def related_groups(case, shape, seed=0, widest=None):
    """(X, root): numbers and several one-hot groups related as `case` names,
    in rows that outnumber the columns ("tall": the residual of the further
    groups is decomposed) or that the columns outnumber ("wide": rows of full
    row rank, or not); `widest`: the categories of the first column, if not
    those of the others."""
    rng = np.random.default_rng(seed)
    n, k, groups = (1500, 40, 3) if shape == "tall" else (500, 90, 8)
    codes = rng.integers(0, k, (n, groups))
    if widest is not None:
        codes[:, 0] = rng.integers(0, widest, n)
    numbers = rng.normal(size=(n, 2)) * [1.0, 20.0]
    root = np.sqrt(rng.uniform(0.2, 8.0, n))
    if case == "repeated_rows":
        # A third of the rows repeat others (numbers too), some many times.
        copies = rng.choice(n // 2, n // 3)
        codes[-copies.size:], numbers[-copies.size:] = codes[copies], numbers[copies]
    elif case == "one_row_categories_in_the_second_group":
        # Categories of the second group alone hold one row each.
        codes[:30, 1] = k + np.arange(30)
    elif case == "row_alone_in_a_column_of_the_third_group":
        codes[:, 2] = np.minimum(codes[:, 2], k - 2)
        codes[7, 2] = k - 1
    elif case == "numbers_fixed_by_a_further_group":
        numbers = (rng.normal(size=(k, 2)) * [3.0, 40.0])[codes[:, 1]]
    elif case == "numbers_fixed_by_the_widest_group":
        numbers = (rng.normal(size=(widest or k, 2)) * [3.0, 40.0])[codes[:, 0]]
    elif case == "rows_without_a_category":
        # A missing value in the widest column: the group does not hold the
        # intercept.
        codes[rng.random(n) < 0.1, 0] = -1
    elif case == "coinciding_further_groups":
        codes[:, 2] = codes[:, 1]
    elif case == "dependent_row":
        # Row 3 is row 0 + row 1 - row 2: the rows are of deficient rank.
        codes[1:4, 2:] = codes[0, 2:]
        codes[2, :2] = codes[0, 0], codes[1, 1]
        codes[3, :2] = codes[1, 0], codes[0, 1]
        numbers[3] = numbers[0] + numbers[1] - numbers[2]
    elif case == "dependent_through_the_categories":
        # Rows 0 - 1 - 2 + 3 = 0, the categories' columns among them: in each
        # group rows 0 and 1 share a category and rows 2 and 3 another, or
        # rows 0 and 2 and rows 1 and 3 (alternately, so that whichever
        # group is taken in closed form, the rows left beside its first rows
        # differ in the others); of no rank below the rows' without them.
        for g in range(groups):
            a, b = rng.choice(k, 2, replace=False)
            codes[:4, g] = (a, a, b, b) if g % 2 else (a, b, a, b)
        numbers[3] = numbers[1] + numbers[2] - numbers[0]
    elif case == "category_of_tiny_weight":
        # The rows of a category of the widest group weigh next to nothing.
        root[codes[:, 0] == 3] = 1e-9
    else:
        assert case == "random"
    width = k + 30 if case == "one_row_categories_in_the_second_group" else k
    blocks = [one_hot(codes[:, 0], (widest or k) + 10)] + [one_hot(codes[:, g], width if g == 1 else k)
                                               for g in range(1, groups)]
    return np.hstack([numbers] + blocks), root


RELATED = ["random", "repeated_rows", "one_row_categories_in_the_second_group",
           "row_alone_in_a_column_of_the_third_group", "numbers_fixed_by_a_further_group",
           "numbers_fixed_by_the_widest_group", "rows_without_a_category",
           "coinciding_further_groups", "dependent_row", "dependent_through_the_categories",
           "category_of_tiny_weight"]


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("case, shape", [
    (case, shape) for case in RELATED for shape in ("tall", "wide")
    # In the taller rows numpy's own SVD loses digits in the directions of
    # the category of tiny weight (1e-11 of the largest singular value).
    if (case, shape) != ("category_of_tiny_weight", "tall")])
def test_leverage_of_related_groups_of_categories_is_numpys(monkeypatch, case, shape, form,
                                                           weighted):
    # Rows of full row rank told so on the directions the widest group
    # leaves, however few.
    monkeypatch.setattr(_indicators, "_PROJECTED_ROWS", 0)
    X, root = related_groups(case, shape)
    assert_numpys_leverage(X, root if weighted else None, form)


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("form", ["dense", "sparse"])
def test_rows_each_repeated_alone_in_a_category_have_leverage_one(monkeypatch, form, weighted):
    """Each category of the widest column holds one row twice: the rows,
    their repeats merged, have full row rank through that column alone, and
    nothing is left on the directions it leaves (nor decomposed)."""
    monkeypatch.setattr(_indicators, "_PROJECTED_ROWS", 0)
    seen = decomposed_widths(monkeypatch)
    rng = np.random.default_rng(4)
    # 16 rows, each twice: fewer than the columns holding their nonzeros.
    X = np.hstack([rng.normal(size=(16, 6)), one_hot(np.arange(16), 16),
                   one_hot(rng.permutation(16), 16)])
    X = np.repeat(X, 2, axis=0)
    root = np.sqrt(rng.uniform(0.2, 8.0, len(X))) if weighted else None
    got = assert_numpys_leverage(X, root, form)
    np.testing.assert_allclose(got[0::2] + got[1::2], 1.0, rtol=1e-12)
    assert seen == []


@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("case", ["random", "repeated_rows", "one_row_categories_in_the_second_group",
                                  "rows_without_a_category"])
def test_the_residual_of_further_groups_is_made_by_its_nonzeros(monkeypatch, case, form):
    """Where the widest column's categories hold a few rows each, the
    residual of further groups of indicators comes from the compiled pass as
    CSR: never a dense array of the rows by the further groups' categories,
    whose nonzeros were then searched for."""
    X, root = related_groups(case, "tall", widest=300)
    given = []

    def residual(D, *args):
        given.append(sp.issparse(D))
        return _indicators._with_residual.__wrapped__(D, *args)

    residual.__wrapped__ = _indicators._with_residual
    monkeypatch.setattr(_indicators, "_with_residual", residual)
    assert_numpys_leverage(X, root, form)
    assert given == [True]


@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("case", ["random", "repeated_rows", "rows_without_a_category",
                                  "numbers_fixed_by_the_widest_group"])
def test_rows_of_full_rank_are_told_so_without_the_widest_groups_categories(monkeypatch, case,
                                                                           form):
    """Rows fewer than the columns are of full row rank when their Gram
    matrix is nonsingular on the directions the widest group leaves: the
    matrix factored is of the rows (their repeats merged) less that group's
    categories, and nothing is decomposed. (Taken from a chunk's rows on,
    where factoring them all costs more: here for fewer.)"""
    monkeypatch.setattr(_indicators, "_PROJECTED_ROWS", 0)
    X, root = related_groups(case, "wide")
    orders = []

    def nonsingular(G, floor=0.0):
        orders.append(G.shape[0])
        return _tall.plainly_nonsingular(G, floor)

    monkeypatch.setattr(_indicators, "plainly_nonsingular", nonsingular)
    seen = decomposed_widths(monkeypatch)
    got = assert_numpys_leverage(X, root, form)
    assert seen == []
    # 90 categories in the widest column, at least 80 of them among any
    # rows left.
    assert len(orders) == 1 and orders[0] <= len(np.unique(X, axis=0)) - 80
    assert (got == 1).sum() > 100


@pytest.mark.parametrize("root_case", ["none", "weights_and_zeros", "not_a_number"])
@pytest.mark.parametrize("case", ["random", "repeated_rows", "rows_without_a_category",
                                  "stored_zeros"])
def test_the_compiled_residual_by_its_nonzeros_is_the_dense_one(case, root_case):
    """The CSR residual holds the dense residual's values (every nonzero, at
    its place), with the same closed-form scores and scale."""
    X, root = related_groups("random" if case == "stored_zeros" else case, "tall", widest=300)
    M = sp.hstack([sp.csr_matrix(X), np.ones((len(X), 1))], format="csr")
    if case == "stored_zeros":
        # Zeros kept as entries: of numbers and of the further groups.
        M.data[::5] = 0.0
    rows = np.arange(0, len(X), 2)
    root = {"none": None, "weights_and_zeros": np.where(rows % 7 == 0, 0.0, root[rows]),
            "not_a_number": np.where(rows == 8, np.nan, root[rows])}[root_case]

    plan = _indicators._indicator_plan(*array_ops.csr_indicator_columns(
        M.indptr, M.indices, M.data, M.shape[1], rows=rows), rows.size)

    def call(share):
        return array_ops.csr_indicator_leverage(M.indptr, M.indices, M.data, M.shape[1], *plan,
                                                rows=rows, root=root, sparse_share=share)

    dense, leverage, squares = call(0)
    (data, indices, indptr), sparse_leverage, sparse_squares = call(4)
    held = sp.csr_matrix((data, indices, indptr), shape=dense.shape)
    assert held.has_sorted_indices
    np.testing.assert_array_equal(sparse_leverage, leverage)
    if root_case == "not_a_number":
        assert np.isnan(squares) and np.isnan(sparse_squares)
        return
    np.testing.assert_array_equal(held.toarray(), dense)
    assert sparse_squares == pytest.approx(squares, rel=1e-12)
    # A row's entries are its category's columns: fewer than the cells.
    assert held.nnz * 4 <= dense.size


def _class_codes(layout, seed=0):
    """(codes of each group, their categories): one class's rows as the
    chunk sizing reads them."""
    rng = np.random.default_rng(seed)
    if layout == "peeled":
        # Wide random categories: nearly every row alone in one.
        return [rng.integers(0, 4000, size=300), rng.integers(0, 3000, size=300)], [4000, 3000]
    if layout == "by-rows":
        # Two rows a category in each group, the categories of the two
        # groups one cycle through the rows: none alone, no more rows than
        # columns, and the numbers make them of full row rank.
        n = np.arange(300)
        return [n // 2, (n + 1) // 2 % 150], [150, 150]
    if layout == "pairs":
        # A few rows a category of wide groups: a dozen nonzeros a residual
        # row among hundreds of columns.
        return [rng.integers(0, 1000, size=5000), rng.integers(0, 600, size=5000)], [1000, 600]
    # Many rows a category: a residual row holds most of the further
    # categories of its rows, still a sparse residual.
    return [rng.integers(0, 300, size=5000), rng.integers(0, 100, size=5000)], [300, 100]


@pytest.mark.parametrize("layout", ["peeled", "by-rows", "pairs", "product"])
def test_the_leverage_work_the_chunk_sizing_counts_is_the_route_that_runs(monkeypatch, layout):
    """`leverage_work`, told from a class's category codes alone, names the
    route the leverage of those rows then takes: the rows reaching the
    decomposition once those alone in a category are peeled, whether they
    are factored as they are, and whether the factor's inverse is taken on
    each row's pairs of nonzeros or through the product."""
    codes, widths = _class_codes(layout)
    n = codes[0].size
    numbers = np.random.default_rng(1).normal(size=(n, 2))
    X = sp.csr_matrix(np.hstack([one_hot(c, w) for c, w in zip(codes, widths)] + [numbers]))
    factored, routes = [], []
    full_row_rank, pairs_cheaper = _indicators._full_row_rank, _tall._pairs_cheaper

    def by_rows(M, rows, intercept, r):
        out = full_row_rank(M, rows, intercept, r)
        if out is not None:
            factored.append(M.shape[0] if rows is None else rows.size)
        return out

    def by_pairs(M):
        out = pairs_cheaper(M)
        routes.append((M.shape[0], out))
        return out
    monkeypatch.setattr(_indicators, "_full_row_rank", by_rows)
    monkeypatch.setattr(_tall, "_pairs_cheaper", by_pairs)
    leverage = _indicators.rows_leverage(X, np.arange(n))
    work = _indicators.leverage_work(codes, widths, np.ones(n), 2)
    assert leverage is not None
    if layout == "peeled":
        assert work is None or work.rows < 20
        assert factored == [] and routes == []
        return
    assert work is not None
    if work.by_rows:
        assert layout == "by-rows"
        assert factored == [work.rows] and routes == []
        return
    assert factored == []
    assert routes == [(work.rows, work.by_pairs)]
    assert work.by_pairs == (layout == "pairs")


def _one_hot_blocks(widths, rows, seed=0):
    """Two number columns, then a one-hot block per entry of `widths`:
    (categories, share of the rows that hold one, categories present)."""
    rng = np.random.default_rng(seed)
    blocks = [rng.normal(size=(rows, 2))]
    for width, share, present in widths:
        codes = rng.integers(0, present, rows)
        codes[rng.random(rows) >= share] = -1
        block = np.zeros((rows, width))
        held = codes >= 0
        block[np.flatnonzero(held), codes[held]] = 1.0
        blocks.append(block)
    return np.hstack(blocks)


# Groups of one-hot columns (categories, share of rows in one, categories
# present) whose choice the rule decides: the group taken in closed form is
# the one of the most present categories, the first of equals, none below
# the fewest the routes take.
PLAN_LAYOUTS = {
    "equal groups": [(20, 1.0, 20), (20, 1.0, 20)],
    "a narrow group before the widest": [(17, 1.0, 17), (30, 1.0, 30)],
    "the most present, not the most columns": [(40, 1.0, 10), (20, 1.0, 20)],
    "rows without a category of the widest": [(30, 0.5, 30), (20, 1.0, 20)],
    "further complete groups": [(20, 1.0, 20), (18, 1.0, 18), (16, 1.0, 16)],
    "no group wide enough": [(10, 1.0, 10), (12, 1.0, 12)],
}


@pytest.mark.parametrize("layout", list(PLAN_LAYOUTS))
def test_the_compiled_pass_finds_the_groups_the_dense_route_finds(layout):
    """The compiled pass over a CSR matrix's entries tells the indicator
    columns, their counts and the columns sharing rows as the dense route
    finds them from the same rows, so the one rule (`_indicator_plan`:
    `_runs`, `_widest`, `_dropped`) takes the same group and keeps the same
    residual columns on both; and the leverage the compiled route gives is
    numpy's."""
    X = _one_hot_blocks(PLAN_LAYOUTS[layout], 400)
    n, d = X.shape
    M = sp.csr_matrix(X)
    plan = _indicators._indicator_plan(*array_ops.csr_indicator_columns(
        M.indptr, M.indices, M.data, d), n)
    candidates = np.flatnonzero(((X == 0) | (X == 1)).all(axis=0))
    columns, nz_rows, nz_cols, _ = _indicators._indicators(X, np.arange(n), candidates)
    counts = np.bincount(nz_cols, minlength=columns.size)
    groups = _indicators._groups(nz_rows, nz_cols, columns.size)
    widest = _indicators._widest(_indicators._present(groups, counts))
    if widest is None:
        assert plan is None
        return
    start, stop = groups[widest]
    category, place = plan
    np.testing.assert_array_equal(np.flatnonzero(category >= 0), columns[start:stop])
    drop = _indicators._dropped(n, d, columns, counts, groups, widest,
                                int(counts[start:stop].sum()) == n)
    np.testing.assert_array_equal(np.flatnonzero(place >= 0), np.flatnonzero(~drop))
    root = np.random.default_rng(1).uniform(0.5, 2.0, n)
    got = _indicators.indicator_leverage(M, root, peel=False)
    np.testing.assert_allclose(got, plain_leverage(X * root[:, np.newaxis]), atol=1e-9)
