"""Leverage scores of rows that hold one-hot encoded categories.

A category column encoded one-hot becomes a block of 0/1 columns with at most
one nonzero in each row. Such a block is rank-deficient by construction (its
columns sum to the intercept, and categories absent from a chunk are zero
columns), which sends a decomposition of the whole matrix down its slow,
refining path, and it is as wide as the column has categories: a chunk of
2,000 rows with 1,000 categories cost a second and a half, against a
hundredth without the column.

Leverage scores depend only on the span of the columns. With S the block of
the widest such group (scaled rows: S_ij = r_i where row i is of category j)
the span of A = [S | D] is that of S, plus that of D with S projected out:

    leverage_i = r_i^2 / c_j(i) + leverage_i of (I - P_S) D,

c_j the sum of r^2 over the rows of category j, and (I - P_S) D the rows of D
less r_i times the weighted mean of their category (sum of r D / c). S^T S is
diagonal, so none of it is decomposed; only the residual of the other columns
is, through `tall_svd`. Zero columns (absent categories, the intercept once the
categories hold it) leave it exactly, and so does one column of every further
complete group of indicators, whose columns sum to the intercept too. Further
groups stay columns of the residual: the closed form is exact for one group
only, and the residual keeps the others exact. Its rank is cut relative to the
scale of the whole matrix, as a decomposition of it would cut it: where the
other columns follow the category the residual is rounding alone.

Before that, a row alone in a category of any group has leverage 1 and is
taken off (`_peeled`): wide columns of random categories leave few rows, and
so few columns of further groups in the residual. Where further groups are
left, their residual (mostly zeros) is made by its nonzeros by the compiled
pass, as CSR, and a plainly nonsingular one is taken through the Cholesky
factor of its Gram matrix. Where the rows left are no more than the columns
and (their repeats merged) of plainly full row rank, each one's leverage is
1, told by the Cholesky factor of the rows' Gram matrix on the directions the
widest group's columns leave (`_full_row_rank`, `_category_complement`).
"""

from typing import NamedTuple

import numpy as np
import scipy.linalg
import scipy.sparse as sp

from nimbrel.core import array_ops
from nimbrel.core.coreset._tall import (
    _CHOLESKY_MARGIN,
    _PAIR_COST,
    _PAIRS_IN_HAND,
    Rows,
    _plain_cholesky,
    cholesky_leverage,
    least_squares_terms,
    pairs_cheaper,
    pairs_cost,
    plainly_nonsingular,
    row_blocks,
    row_sums,
    tall_svd,
)

__all__ = ["indicator_leverage", "indicator_least_squares", "indicator_rows", "rows_leverage",
           "LeverageWork", "leverage_work", "rows_factored", "rows_gram_order"]

# The fewest present categories for which the structure is used: narrower
# groups (a yes/no column, a handful of levels) cost the decomposition
# little, and their rows keep the numbers of the whole-matrix route.
_MIN_GROUP = 16
# Rows of the first look at which columns may be indicators: ordinary numbers
# rule themselves out there, before any pass over the whole matrix.
_HEAD_ROWS = 256
_EPS = np.finfo(np.float64).eps
# A residual with fewer than one nonzero in this many entries is decomposed
# from its nonzeros.
_SPARSE_SHARE = 4


def indicator_leverage(A, root=None, peel=True):
    """The squared row norms of U, the left singular vectors of diag(root) @ A
    (its leverage scores), through the structure of its widest group of
    one-hot columns; None when A holds no group of at least `_MIN_GROUP`
    present categories (the caller then decomposes A as it is).

    `A`: `Rows` of a dense float matrix (an intercept column and trailing
    columns, such as a target, allowed; no rounding or scale of their own),
    a dense float array or a sparse float matrix (whose indicators are found
    from its stored values alone, the nonzeros of a one-hot block). `root`:
    the square roots of the rows' weights, or None. `peel`: rows alone in a
    category first (`_peeled`)."""
    if sp.issparse(A):
        if A.ndim != 2 or A.dtype.kind != "f" or A.shape[0] == 0 or A.shape[1] < _MIN_GROUP:
            return None
        # Values that are no numbers are left to the decomposition by
        # `_sparse_leverage` (the rows it takes out) and the checks after it.
        return _sparse_leverage(A.tocsr(), root, peel=peel)
    trailing = working = None
    if isinstance(A, Rows):
        if A.root is not None:
            # Rows scaled on reading: decomposed as they read.
            return None
        M, index, intercept = A.M, A.index, A.intercept
        if A.working is not None and A.working != M.dtype:
            # M's values rounded to `working` as they are read (0 and 1 stay
            # what they are): the numbers taken are rounded alike.
            if A.working.kind != "f":
                return None
            working = A.working
        if A.trailing is not None:
            if A.trailing.dtype.kind not in "biuf":
                return None
            trailing = np.asarray(A.trailing, dtype=np.float64)
            if not np.isfinite(trailing).all():
                return None
    elif isinstance(A, np.ndarray):
        M, index, intercept = A, None, None
    else:
        return None
    if not isinstance(M, np.ndarray) or M.ndim != 2 or M.dtype.kind != "f":
        return None
    n = M.shape[0] if index is None else index.shape[0]
    d = M.shape[1]
    # The trailing columns' count: columns of the whole matrix after the
    # intercept, numbers of the residual as the others are.
    t = 0 if trailing is None else trailing.shape[1]
    if n == 0 or d < _MIN_GROUP:
        return None
    rows_all = np.arange(n) if index is None else index
    head = M[rows_all[:_HEAD_ROWS]]
    candidates = np.flatnonzero(((head == 0) | (head == 1)).all(axis=0))
    if candidates.size < _MIN_GROUP:
        return None
    found = _indicators(M, rows_all, candidates)
    if found is None:
        return None
    columns, nz_rows, nz_cols, entries = found
    m = columns.size
    counts = np.bincount(nz_cols, minlength=m)
    groups = _groups(nz_rows, nz_cols, m)
    widest = _widest(_present(groups, counts))
    if widest is None:
        return None
    start, stop = groups[widest]

    r = np.ones(n) if root is None else np.asarray(root, dtype=np.float64).reshape(-1)
    peeled = _peeled(nz_rows, nz_cols, m, r) if peel else None
    if peeled is not None:
        # The rows left, with the nonzeros of their indicators (no second
        # pass over the rows).
        whole, left = peeled
        if left.size == 0:
            return whole
        position = np.full(n, -1, dtype=np.int64)
        position[left] = np.arange(left.size)
        kept = position[nz_rows] >= 0
        nz_rows, nz_cols = position[nz_rows[kept]], nz_cols[kept]
        rows_all, r, n = rows_all[left], r[left], left.size
        if trailing is not None:
            trailing = trailing[left]
        counts = np.bincount(nz_cols, minlength=m)
        groups = _groups(nz_rows, nz_cols, m)
        widest = _widest(_present(groups, counts))
        if widest is None:
            rest = Rows(M, rows_all, intercept=False if intercept is None else intercept,
                        trailing=trailing, working=working)
            whole[left] = _whole_leverage(rest, r)
            return whole
        start, stop = groups[widest]
    others = m - (stop - start)
    if others >= _MIN_GROUP and intercept in (None, 1.0):
        # Further groups of indicators: their residual is mostly zeros, made
        # by the compiled pass from the rows' nonzeros (the sparse route's,
        # the same numbers) rather than from dense copies of their columns.
        all_rows, all_cols, values = entries
        if working is not None:
            values = values.astype(working).astype(np.float64)
        if peeled is not None:
            kept = position[all_rows] >= 0
            all_rows, all_cols, values = position[all_rows[kept]], all_cols[kept], values[kept]
        indptr = np.r_[0, np.cumsum(np.bincount(all_rows, minlength=n))]
        held = sp.csr_matrix((values, all_cols, indptr), shape=(n, d))
        if trailing is not None:
            held = sp.hstack([held, sp.csr_matrix(trailing)], format="csr")
        leverage = _sparse_leverage(held, r, intercept=intercept is not None, peel=False)
        if peeled is None or leverage is None:
            return leverage
        whole[left] = leverage
        return whole
    # The category of every row in the widest group (-1: none).
    in_group = (nz_cols >= start) & (nz_cols < stop)
    category = np.full(n, -1, dtype=np.int64)
    category[nz_rows[in_group]] = nz_cols[in_group] - start
    complete = bool(np.all(category >= 0))
    drop = _dropped(n, d, columns, counts, groups, widest, complete or bool(intercept))
    rest = np.flatnonzero(~drop)
    D = np.empty((n, rest.size + int(intercept is not None) + t))
    D[:, :rest.size] = M[np.ix_(rows_all, rest)] if working is None else \
        M[np.ix_(rows_all, rest)].astype(working)
    if intercept is not None:
        D[:, rest.size] = intercept
    if t:
        D[:, D.shape[1] - t:] = trailing
    D *= r[:, np.newaxis]
    # The squares of the columns kept (the group's and the rest, before the
    # projection): the scale of the whole matrix that decides what is rounding.
    squares = float(np.einsum("ij,ij->", D, D))

    k = stop - start
    if complete:
        rows_in, keys = None, category
    else:
        rows_in = np.flatnonzero(category >= 0)
        keys = category[rows_in]
    # Sums over each category's rows of r D and of r r, in row order (the
    # same additions for both: an intercept's mean comes out exactly 1): the
    # rows sorted by category, each category's run summed at once. A stable
    # sort of 16-bit keys is a radix sort.
    order = np.argsort(keys.astype(np.int16) if k <= np.iinfo(np.int16).max else keys,
                       kind="stable")
    by_category = order if rows_in is None else rows_in[order]
    sorted_categories = keys[order]
    # (The widest group's present categories hold rows: never none.)
    firsts = np.flatnonzero(np.r_[True, sorted_categories[1:] != sorted_categories[:-1]])
    r_sorted = r[by_category, np.newaxis]
    weighted_rows = np.hstack([D[by_category], r_sorted])
    weighted_rows *= r_sorted
    sums = np.add.reduceat(weighted_rows, firsts, axis=0)
    # Each category's mean and its sum of r r, by category (zero for a category
    # of no rows or of rows without weight).
    present = sorted_categories[firsts]
    c = np.zeros(k)
    c[present] = sums[:, -1]
    squares += float(c.sum())
    means = np.zeros((k, D.shape[1]))
    if (sums[:, -1] > 0).all():
        means[present] = sums[:, :-1] / sums[:, -1:]
    else:
        means[present] = np.divide(sums[:, :-1], sums[:, -1:], out=np.zeros_like(sums[:, :-1]),
                                   where=sums[:, -1:] > 0)
    # A category without weight holds rows whose r^2 is 0: their scores come
    # out 0, no sum of zero divided by.
    c_held = np.where(c > 0, c, 1.0)
    if rows_in is None:
        D -= r[:, np.newaxis] * means[keys]
        leverage = r ** 2 / c_held[keys]
    else:
        r_in = r[rows_in]
        D[rows_in] -= r_in[:, np.newaxis] * means[keys]
        leverage = np.zeros(n)
        leverage[rows_in] = r_in ** 2 / c_held[keys]

    leverage = _with_residual(D, leverage, squares, d + int(intercept is not None) + t)
    if peeled is None or leverage is None:
        return leverage
    whole[left] = leverage
    return whole


def rows_leverage(X, rows, root=None):
    """`indicator_leverage` of the rows `rows` of the sparse matrix `X`
    followed by a column of ones (the rows of a class with the intercept, as
    the logistic sensitivity decomposes them): the rows are taken out once,
    as CSR, to find those alone in a category, the column of ones is never
    made unless rows are left after them, and the compiled pass reads X's
    own arrays where none is alone. None as there, and where X is not a
    float matrix."""
    if not sp.issparse(X) or X.ndim != 2 or X.dtype.kind != "f":
        return None
    rows = np.asarray(rows)
    if rows.ndim != 1 or rows.size == 0 or X.shape[1] + 1 < _MIN_GROUP:
        return None
    return _sparse_leverage(X.tocsr(), root, rows=rows, intercept=True)


def _sparse_leverage(M, root, rows=None, intercept=False, peel=True):
    """`indicator_leverage` of a CSR matrix (its rows `rows`, all when None,
    followed by a column of ones with `intercept`): its indicator columns
    found from the stored values alone (the nonzeros of a one-hot block),
    their groups and the residual of the other columns made in one compiled
    pass over the stored entries (the rules of the dense route below); with
    `peel`, the rows alone in a category taken off first (`_peeled`)."""
    r = None if root is None else np.asarray(root, dtype=np.float64).reshape(-1)
    # Rows (and weights) the compiled pass would refuse are left to it.
    peel = peel and (rows is None or (rows.dtype.kind in "iu" and
                                      0 <= rows.min() and rows.max() < M.shape[0]))
    if peel:
        taken = M if rows is None else M[rows]
        if not taken.has_canonical_format:
            taken = taken.copy()
            taken.sum_duplicates()
        if not np.isfinite(taken.data).all():
            # Left to the decomposition, which reports them.
            return None
        n = taken.shape[0]
        weights = np.ones(n) if r is None else r
        found = _sparse_indicators(taken) if weights.shape == (n,) else None
        peeled = None if found is None else _peeled(*found, weights)
        if peeled is not None:
            leverage, left = peeled
            if left.size:
                rest = taken[left]
                if intercept:
                    rest = sp.hstack([rest, np.ones((left.size, 1))], format="csr")
                leverage[left] = _left_leverage(rest, weights[left])
            return leverage

    whole = _full_row_rank(M, rows, intercept, r)
    if whole is not None:
        return whole

    def parts(M):
        columns = array_ops.csr_indicator_columns(M.indptr, M.indices, M.data, M.shape[1],
                                                  rows=rows, intercept=intercept)
        if columns is False:
            return False
        n = M.shape[0] if rows is None else rows.size
        plan = _indicator_plan(*columns, n)
        if plan is None:
            return None
        return array_ops.csr_indicator_leverage(M.indptr, M.indices, M.data, M.shape[1], *plan,
                                                rows=rows, intercept=intercept, root=r,
                                                sparse_share=_SPARSE_SHARE)

    found = parts(M)
    if found is False:
        # Column numbers out of order or repeated in a row: sorted, and
        # duplicates summed, in a copy (the caller's matrix is only read).
        M = M.copy()
        M.sum_duplicates()
        found = parts(M)
    if found is None:
        return None
    residual, leverage, squares = found
    if isinstance(residual, tuple):
        # Held by its nonzeros (further groups of indicators): never dense.
        data, indices, indptr = residual
        width = int(indices.max()) + 1 if indices.size else 0
        residual = sp.csr_matrix((data, indices, indptr), shape=(leverage.size, width))
    return _with_residual(residual, leverage, squares, M.shape[1] + int(intercept))


def indicator_rows(X):
    """The dense float matrix X as a CSR matrix in canonical form (its
    nonzeros, in X's dtype) where X is mostly zeros (fewer than one nonzero
    in `_SPARSE_SHARE` entries) and holds at least `_MIN_GROUP` columns of
    only 0 and 1; else None, and for values that are no numbers (left to the
    decomposition, which reports them).

    A one-hot block narrower than the width from which chunks are made
    sparse reaches the coresets dense: taken from its nonzeros, its
    structure spares the decomposition of the whole block (two columns of
    300 categories in 2,000 rows: 0.02 s a call against 0.37). Dense
    numbers beside a narrow block stay dense, where BLAS takes them faster
    than products of sparse rows would."""
    if not isinstance(X, np.ndarray) or X.ndim != 2 or \
            X.dtype not in (np.float32, np.float64) or X.size == 0 or X.shape[1] < _MIN_GROUP:
        return None
    n, d = X.shape
    head = X[:_HEAD_ROWS]
    if np.count_nonzero(head) * _SPARSE_SHARE >= head.size:
        return None
    candidates = np.flatnonzero(((head == 0) | (head == 1)).all(axis=0))
    if candidates.size < _MIN_GROUP:
        return None
    found = _indicators(X, np.arange(n), candidates)
    if found is None:
        return None
    rows, columns, values = found[3]
    if rows.size * _SPARSE_SHARE >= X.size:
        return None
    # The nonzeros come ordered by row, then column: canonical as they are.
    indptr = np.r_[0, np.cumsum(np.bincount(rows, minlength=n))]
    return sp.csr_matrix((values, columns, indptr), shape=(n, d))


def indicator_least_squares(M, A, r, b):
    """(leverage, fit) of the rows of A = diag(r) M, M a float64 CSR matrix
    in canonical form that ends in a column of ones: each row's leverage in
    A and its squared least-squares fitted value(s) |(P_A b)_i|^2 (summed
    over b's columns; b, 2-D, the rows' targets already scaled by r),
    through the structure of M's widest group of one-hot columns; None
    where M holds no such group or values that are no numbers (the caller
    then decomposes the rows dense, as a least-squares solve would).

    `A` holds M's nonzeros scaled as the caller's dense rows are (the same
    stored entries): M's values tell the indicators, A's give the numbers.
    The span is taken apart as `indicator_leverage` takes it: a row alone
    in a category spans a direction of its own (leverage 1, its target
    fitted whole); rows of full row rank (repeats merged) are fitted whole
    too, a set of equal rows by b's projection on their r; otherwise the
    widest group's columns project b on each category's r (r_i times the
    category's sum of r b over its sum of r^2), and the residual of the
    other columns (`_orthonormal_span`) takes the residual of b."""
    found = _sparse_indicators(M)
    if found is None or not np.isfinite(A.data).all() or not np.isfinite(b).all() or \
            not np.isfinite(r).all():
        return None
    peeled = _peeled(*found, r)
    if peeled is None:
        return _least_squares_rows(M, A, r, b)
    leverage, left = peeled
    # Rows alone in a category and rows of no weight (zero targets) alike.
    fit = np.einsum("ij,ij->i", b, b)
    if left.size:
        terms = _least_squares_rows(M[left], A[left], r[left], b[left])
        if terms is None:
            return None
        leverage[left], fit[left] = terms
    return leverage, fit


def _least_squares_rows(M, A, r, b):
    """`indicator_least_squares` of rows none of which is alone in a
    category (the rows left after `_peeled`)."""
    n = M.shape[0]
    whole = _full_row_rank(M, None, False, r)
    if whole is not None:
        # Every direction of the rows is spanned: a set of equal rows spans
        # their r, on which b is projected.
        alive = np.flatnonzero(r != 0)
        taken = M[alive]
        taken.eliminate_zeros()
        one, inverse = _repeats(taken)
        r_alive = r[alive]
        if one.size < alive.size and not np.array_equal(
                A.data, M.data * np.repeat(r, np.diff(M.indptr))):
            # Rows scaled in a narrower dtype than float64 are rounded apart:
            # repeats are no longer of one direction, and the dense rows'
            # decomposition keeps the rounding's directions.
            return None
        c = np.bincount(inverse, weights=r_alive ** 2)
        sums = np.zeros((c.size, b.shape[1]))
        np.add.at(sums, inverse, r_alive[:, np.newaxis] * b[alive])
        fitted = r_alive[:, np.newaxis] * (sums / c[:, np.newaxis])[inverse]
        fit = np.zeros(n)
        fit[alive] = np.einsum("ij,ij->i", fitted, fitted)
        return whole, fit
    found = _sparse_indicators(M, columns=True)
    if found is None:
        # No wide group among the rows left: their nonzero columns decomposed
        # (as `_whole_leverage` takes them).
        B = A.toarray()
        B = B[:, np.abs(B).T @ np.ones(n) > 0]
        if B.shape[1] == 0:
            return np.zeros(n), np.zeros(n)
        return least_squares_terms(B, b)
    nz_rows, nz_cols, m, good = found
    d = M.shape[1]
    counts = np.bincount(nz_cols, minlength=m)
    groups = _groups(nz_rows, nz_cols, m)
    widest = _widest(_present(groups, counts))
    start, stop = groups[widest]
    k = stop - start
    in_group = (nz_cols >= start) & (nz_cols < stop)
    category = np.full(n, -1, dtype=np.int64)
    category[nz_rows[in_group]] = nz_cols[in_group] - start
    has = np.flatnonzero(category >= 0)
    # (The ones column is an indicator column of its own: a complete group.)
    drop = _dropped(n, d, np.flatnonzero(good), counts, groups, widest, bool(has.size == n))
    D = A[:, np.flatnonzero(~drop)].tocsr()
    keys, r_in = category[has], r[has]
    S = sp.csr_matrix((r_in, (has, keys)), shape=(n, k))
    c = np.bincount(keys, weights=r_in ** 2, minlength=k)
    # The squares of the columns kept, the group's and the others' before
    # the projection: the scale of the whole matrix that decides rounding.
    squares = float(np.dot(D.data, D.data)) + float(c.sum())
    if not np.isfinite(squares):
        return None
    # A category of no weight holds zero rows: their terms come out 0.
    scale = np.divide(1.0, c, out=np.zeros(k), where=c > 0)
    leverage = np.zeros(n)
    leverage[has] = r_in ** 2 * scale[keys]
    # The other columns and b less r times their category's weighted means.
    residual = (D - S @ (sp.diags(scale) @ (S.T @ D))).tocsr()
    fitted = np.asarray(S @ (scale[:, np.newaxis] * (S.T @ b)))
    rest = b - fitted
    residual.eliminate_zeros()
    kept = np.zeros(residual.shape[1], dtype=bool)
    kept[residual.indices] = True
    if kept.any():
        residual = residual[:, np.flatnonzero(kept)]
        floor = np.sqrt(squares) * max(n, d) * _EPS
        Q = _orthonormal_span(residual, floor)
        leverage += np.einsum("ij,ij->i", Q, Q)
        fitted += Q @ (Q.T @ rest)
    return leverage, np.einsum("ij,ij->i", fitted, fitted)


def _orthonormal_span(residual, floor):
    """Orthonormal columns spanning the CSR matrix `residual`'s, singular
    values at or below `floor` cut as rounding of the whole matrix (as
    `_with_residual` cuts them): residual L^-T, L the Cholesky factor of its
    Gram matrix, where that is plainly nonsingular, else U of its
    decomposition, the residual made dense (the rows left, of its nonzero
    columns alone)."""
    if residual.shape[0] >= residual.shape[1]:
        L = _plain_cholesky((residual.T @ residual).toarray(), floor)
        if L is not None:
            inverse, info = scipy.linalg.lapack.dtrtri(np.asfortranarray(L), lower=1)
            if info == 0 and np.isfinite(inverse).all():
                return residual @ np.tril(inverse).T
    D = residual.toarray()
    s, Vt = tall_svd(D, floor=floor)
    return D @ (Vt.T / s) if s.size else np.zeros((D.shape[0], 0))


# The fewest rows (repeats merged) whose Gram matrix is taken on the
# directions the widest group leaves: below them the factorization of all
# the rows costs less than making that matrix (chunks of 2,000 rows leave a
# few hundred rows a class, 0.3 s a build against 0.7 s).
_PROJECTED_ROWS = 2000

# The bands of rows `_category_complement`'s Gram matrix is made in: each
# against the rows from its first on, (bands + 1) / (2 bands) of the whole
# sparse product (four: 0.11-0.14 s a call against 0.15-0.16 for one, eight
# columns of 900 categories; more bands add little and cost a product each).
_GRAM_BANDS = 4


def _full_row_rank(M, rows, intercept, r):
    """The leverage of the rows `rows` of the CSR matrix M (with a column of
    ones with `intercept`) scaled by r, where those rows, their repeats
    merged, are of plainly full row rank; else None.

    A matrix of full row rank spans every direction its rows can take: each
    row's leverage is 1. Wide category columns whose categories repeat a few
    times in a chunk leave thousands of rows after `_peeled` and more columns
    than rows (8 columns of 900 categories in a class's 5,000 rows: about
    6,000 columns of residual), which an SVD takes minutes over; the Cholesky
    factor of the rows' Gram matrix (rows by rows, summed from the nonzeros)
    tells full rank in a second or so. Rows that repeat one another (their
    weights aside) share one leverage, split by weight: r_i^2 / c times that
    of their one row scaled by sqrt(c), c the sum of their r^2. The
    decision cuts rounding as the decomposition of the whole matrix would
    (`_with_residual`): a rank below the rows', or not plainly full, leaves
    the rows to the decomposition."""
    n = M.shape[0] if rows is None else rows.size
    d = M.shape[1] + int(intercept)
    if n < _MIN_GROUP or not rows_factored(n, d):
        return None
    if rows is not None and not (rows.ndim == 1 and rows.dtype.kind in "iu" and
                                 0 <= rows.min() and rows.max() < M.shape[0]):
        # Rows the compiled pass refuses: left to it, and to its message.
        return None
    weights = np.ones(n) if r is None else r
    if weights.shape != (n,) or not np.isfinite(weights).all():
        return None
    alive = np.flatnonzero(weights != 0)
    taken = M[alive] if rows is None else M[rows[alive]]
    if taken.nnz and not (0 <= taken.indices.min() and taken.indices.max() < M.shape[1]):
        # Column numbers out of range: left to the compiled pass's message.
        return None
    # More rows of weight than columns with a nonzero: no full row rank (the
    # rows are not merged first; what merging would leave is decomposed).
    held = np.bincount(taken.indices[taken.data != 0], minlength=M.shape[1])
    if alive.size == 0 or not rows_factored(alive.size,
                                            int(np.count_nonzero(held)) + int(intercept)):
        return None
    # Sums in float64 whatever the rows' type: the rounding the check allows
    # for is float64's.
    taken = taken.astype(np.float64, copy=False)
    taken.sum_duplicates()
    taken.eliminate_zeros()
    if not np.isfinite(taken.data).all():
        return None
    one, inverse = _repeats(taken)
    c = np.bincount(inverse, weights=weights[alive] ** 2)
    B = sp.diags(np.sqrt(c)) @ taken[one]
    m = one.size
    columns = np.bincount(B.indices, minlength=B.shape[1])
    if not rows_factored(m, int(np.count_nonzero(columns)) + int(intercept)):
        return None
    # The square of the Frobenius norm of the rows (the trace of their Gram
    # matrix) gives the cut, as the decomposition of the whole matrix would.
    squares = float(np.dot(B.data, B.data)) + (float(c.sum()) if intercept else 0.0)
    if not np.isfinite(squares):
        return None
    floor = np.sqrt(squares) * max(n, d) * _EPS
    # Columns with few nonzeros (indicators) give the Gram matrix through a
    # sparse product; those of many (numbers, the intercept) through a dense one.
    many = columns * 16 > m
    complement = None if not _projected(m) else \
        _category_complement(taken[one], np.sqrt(c), floor)
    if complement is None:
        light, heavy = B[:, ~many], B[:, many].toarray(order="F")
        if intercept:
            heavy = np.hstack([heavy, np.sqrt(c)[:, np.newaxis]])
        G = (light @ light.T).toarray()
        if heavy.shape[1]:
            # Added to the lower triangle of G's transpose (column-major, no
            # copy), the triangle `plainly_nonsingular` reads.
            G = scipy.linalg.blas.dsyrk(1.0, np.asfortranarray(heavy), beta=1.0, c=G.T,
                                        lower=1, overwrite_c=1).T
    else:
        # The rows' Gram matrix on the directions the widest group's columns
        # leave (`_category_complement`): of order the rows less its
        # categories, the group's columns never in it.
        group, complete, gram = complement
        others = ~group
        light, heavy = B[:, others & ~many], B[:, others & many].toarray()
        if intercept and not complete:
            # The intercept is a column of the group's span only where the
            # group holds every row.
            heavy = np.hstack([heavy, np.sqrt(c)[:, np.newaxis]])
        rest = float(np.dot(light.data, light.data)) + float(np.einsum("ij,ij->", heavy, heavy))
        G = gram(light, heavy)
        # What the projection's sums round, far below that cut where the rows
        # are plainly of full rank, is cut too.
        floor = max(floor, np.sqrt(G.shape[0] * _EPS * rest))
    # (No rows left on those directions: each category holds one row, its
    # repeats merged, and the group's columns alone have full row rank.)
    if G.shape[0] and not plainly_nonsingular(G, floor):
        return None
    leverage = np.zeros(n)
    leverage[alive] = weights[alive] ** 2 / c[inverse]
    return leverage


def _category_complement(A, s, floor):
    """(group, complete, gram) for the rows of the CSR matrix A (canonical,
    no stored zeros) scaled by s > 0, through its widest group of indicator
    columns (`group`: a mask of A's columns; `complete`: every row holds one
    of them); None where no group holds `_MIN_GROUP` present categories, or
    where a category's sum of s^2 is not plainly above `floor` squared (a
    direction the whole matrix's decomposition may cut).

    The group's columns, scaled, are S = diag(s) E (E the rows' categories).
    The rows are of full row rank exactly when no y != 0 has y^T [S | D] = 0,
    that is, when the Gram matrix of D's rows is nonsingular on the null
    space of S^T: within each category, the directions orthogonal to its
    rows' s. A Householder reflection H = I - V diag(beta) V^T, one per
    category, maps the category's unit vector u = s / |s| to -e_p (p its
    first row; v = u + e_p, beta = 2 / v^T v = 1 / (1 + u_p)); its other
    columns are an orthonormal basis of those directions. `gram(light,
    heavy)` gives the Gram matrix of the rows of H [light | heavy] but the
    categories' first rows (`light` sparse columns of the scaled rows but
    the group's, `heavy` dense ones): of order the rows less the categories
    (eight columns of 900 categories: about 3,800 against 4,700, half the
    factorization's work). An orthonormal basis compresses the rows' Gram
    matrix: its eigenvalues lie within the whole one's, plainly nonsingular
    where that one is."""
    found = _sparse_indicators(A, columns=True)
    if found is None:
        return None
    nz_rows, nz_cols, m_ind, good = found
    groups = _groups(nz_rows, nz_cols, m_ind)
    counts = np.bincount(nz_cols, minlength=m_ind)
    widest = _widest(_present(groups, counts))
    if widest is None:
        return None
    start, stop = groups[widest]
    group = np.zeros(A.shape[1], dtype=bool)
    group[np.flatnonzero(good)[start:stop]] = True
    m, k = A.shape[0], stop - start
    in_group = (nz_cols >= start) & (nz_cols < stop)
    category = np.full(m, -1, dtype=np.int64)
    category[nz_rows[in_group]] = nz_cols[in_group] - start
    has = np.flatnonzero(category >= 0)
    mass = np.bincount(category[has], weights=s[has] ** 2, minlength=k)
    present = counts[start:stop] > 0
    if not (mass[present] > _CHOLESKY_MARGIN * floor * floor).all():
        return None
    u = np.zeros(m)
    u[has] = s[has] / np.sqrt(mass[category[has]])
    # The first row of each category (rows in order: np.unique's first).
    _, first = np.unique(category[has], return_index=True)
    pivots = has[first]
    v = u.copy()
    v[pivots] += 1.0
    beta = np.zeros(k)
    beta[category[pivots]] = 1.0 / (1.0 + u[pivots])
    V = sp.csr_matrix((v[has], (has, category[has])), shape=(m, k))
    kept = np.ones(m, dtype=bool)
    kept[pivots] = False
    kept = np.flatnonzero(kept)
    V_kept = V[kept]
    v_kept = v[kept]
    # A row of no category has no v: any category's entries, times 0.
    category_kept = np.maximum(category[kept], 0)
    V_t = V.T.tocsr()

    def gram(light, heavy):
        # W W^T for W = (H [light | heavy]) on the rows kept: W = B_K - V_K N,
        # N = beta V^T B (each category's rows summed, by v, times beta). The
        # sparse columns' W is sparse too (a row's own nonzeros and its
        # category's row of N: about 50 of 6,000 columns with eight columns
        # of 900 categories), and one sparse product of it makes their part,
        # where the expanded sum (B_K B_K^T, its cross terms with N, and N
        # N^T gathered to every pair of rows) wrote the whole matrix twice
        # and added sparse terms at their nonzeros: 0.11-0.14 s a call
        # against 0.25. It is made a band of rows at a time, against the
        # rows from the band's first on, into the band's rows in place (zeros
        # before it): the upper triangle and the diagonal blocks, not the
        # whole product. The dense columns' part is added by one BLAS product
        # to the upper triangle (the lower of the transpose, column-major:
        # what `plainly_nonsingular` reads).
        if kept.size == 0:
            return np.zeros((0, 0))
        N = (sp.diags(beta) @ (V_t @ light)).tocsr()
        W = (light[kept] - V_kept @ N).tocsr()
        size = W.shape[0]
        out = np.empty((size, size))
        edges = np.linspace(0, size, _GRAM_BANDS + 1).astype(np.int64)
        for first, last in zip(edges[:-1], edges[1:]):
            # The rows from `first` on (those before emptied): their product
            # with the band is zero in the columns before it.
            start = W.indptr[first]
            indptr = np.concatenate([np.zeros(first, dtype=W.indptr.dtype),
                                     W.indptr[first:] - start])
            later = sp.csr_matrix((W.data[start:], W.indices[start:], indptr), shape=W.shape)
            (W[first:last] @ later.T).toarray(out=out[first:last])
        if heavy.shape[1]:
            D = heavy[kept] - v_kept[:, np.newaxis] * (beta[:, np.newaxis] * (V_t @ heavy))[
                category_kept]
            out = scipy.linalg.blas.dsyrk(1.0, np.asfortranarray(D), beta=1.0, c=out.T,
                                          lower=1, overwrite_c=1).T
        return out

    return group, bool(has.size == m), gram


def _repeats(A):
    """(one, inverse): a row of each set of equal rows of the CSR matrix A
    (canonical, no stored zeros), and the set of every row, numbered as
    `one`. Rows are told apart by two random sums of their values, and rows
    whose sums agree are compared entry by entry: those that differ from
    their set's row are sets of their own."""
    n = A.shape[0]
    probe = np.random.default_rng(0x5EED).uniform(0.5, 1.5, size=(A.shape[1], 2))
    keys = np.column_stack([A @ probe, np.diff(A.indptr)])
    _, first, inverse = np.unique(keys, axis=0, return_index=True, return_inverse=True)
    inverse = inverse.reshape(-1)
    first_of = first[inverse]
    repeat = np.flatnonzero(first_of != np.arange(n))
    if repeat.size:
        difference = A[repeat] - A[first_of[repeat]]
        difference.eliminate_zeros()
        differs = repeat[np.diff(difference.indptr) > 0]
        if differs.size:
            first_of[differs] = differs
            one, inverse = np.unique(first_of, return_inverse=True)
            return one, inverse.reshape(-1)
    return first, inverse


# Rounds of `_peeled`: each takes the rows alone in a category then, and
# may leave others alone; what is left after them is decomposed.
_PEEL_ROUNDS = 32


def _peeled(nz_rows, nz_cols, m, r):
    """(leverage, left) when some row of weight is alone in one of the m
    indicator columns (nonzeros at rows `nz_rows`, columns `nz_cols`, among
    the rows of positive weight r**2), else None.

    A column whose only nonzero is row i holds e_i: the row's leverage is 1,
    and the leverage of the other rows is that of the matrix without row i
    (and without the column, then zero). A row of no weight is a zero row
    of leverage 0. So rows alone in a category are taken off, round after
    round (taking rows off leaves others alone), and `left`, the rows of
    weight still there, come back with their leverage to be found (0 in
    `leverage` until then). Wide columns of random categories leave few
    rows: a build's chunks hold many categories of a row or two, which the
    decomposition of a second group's residual would otherwise carry as
    hundreds of columns."""
    if not np.isfinite(r).all():
        # Weights that are no numbers: left to the decomposition's checks.
        return None
    alive = r > 0
    leverage = np.zeros(r.size)
    taken = False
    for _ in range(_PEEL_ROUNDS):
        live = alive[nz_rows]
        rows, cols = nz_rows[live], nz_cols[live]
        single = np.bincount(cols, minlength=m) == 1
        alone = rows[single[cols]]
        if alone.size == 0:
            break
        leverage[alone] = 1.0
        alive[alone] = False
        taken = True
    if not taken:
        return None
    return leverage, np.flatnonzero(alive)


class LeverageWork(NamedTuple):
    """What the leverage of one class's rows works on, told from their
    category codes before any row is encoded (`leverage_work`)."""

    # The rows of weight left once those alone in a category are taken off.
    rows: int
    # The columns of their residual: the further groups' categories present
    # among them, the numbers and the intercept.
    width: int
    # The categories present of the group taken in closed form.
    widest: int
    # Whether the rows, no more than the columns, are factored as they are
    # (`_full_row_rank`), and the order of their Gram matrix then (on the
    # directions the widest group leaves, from `_PROJECTED_ROWS` rows).
    by_rows: bool
    gram_order: int
    # Otherwise: the cost of the quadratic forms of each residual row's pairs
    # of nonzeros against the product with the inverse factor
    # (`pairs_cost`), and the pairs the forms take at once.
    pairs_cost: float
    pairs_in_hand: float
    # The residual's nonzeros, the pairs of each row's nonzeros, and whether
    # `cholesky_leverage` takes the forms of those pairs (`pairs_cheaper`).
    nonzeros: float = 0.0
    pairs: float = 0.0
    by_pairs: bool = False

    def multiply_adds(self):
        """The multiply-adds of the decompositions the route makes: the
        Cholesky factor of the rows' Gram matrix (p^3 / 3, p its order) and
        that matrix's products (rows^2 per column of numbers, two at least);
        or the factor of the residual's Gram matrix and, by the route
        `cholesky_leverage` takes, the inverse of G (2 p^3 / 3) and the
        forms of each row's pairs of nonzeros (`_PAIR_COST` each), or the
        inverse factor (p^3 / 3) and its product with every nonzero and
        row."""
        if self.by_rows:
            return float(self.gram_order) ** 3 / 3 + 2.0 * float(self.rows) ** 2
        cube = float(self.width) ** 3
        if self.by_pairs:
            return cube + self.pairs * _PAIR_COST
        return cube * 2 / 3 + (self.nonzeros + self.rows) * self.width


def rows_factored(rows, columns):
    """Whether `rows` rows of weight (at least `_MIN_GROUP` of them) whose
    nonzeros lie in `columns` columns (the intercept among them) may be of
    full row rank, and are factored as they are (`_full_row_rank`): no more
    rows than columns."""
    return rows <= columns


def rows_gram_order(rows, categories):
    """The order of the Gram matrix `_full_row_rank` factors for `rows`
    rows (their repeats merged) whose widest group holds `categories`
    present categories: on the directions that group leaves from
    `_PROJECTED_ROWS` rows (`_category_complement`), else of all the rows."""
    return rows - categories if _projected(rows) else rows


def _projected(rows):
    """Whether `_full_row_rank` takes the Gram matrix of `rows` rows (their
    repeats merged) on the directions the widest group leaves."""
    return rows >= _PROJECTED_ROWS


def leverage_work(codes, widths, alive, numbers):
    """The `LeverageWork` of the rows of one class: `codes` the category
    codes of each one-hot group of its rows (-1: none), `widths` the groups'
    categories, `alive` the rows' weights (those of positive weight count),
    `numbers` the other columns. The rows alone in a category are taken off
    by `_peeled`, and the group with the most categories present among the
    rows left is the one taken in closed form, as `indicator_leverage` takes
    them; the rows are factored as they are where `rows_factored` says so
    (`rows_gram_order`), as `_full_row_rank` decides. Each residual row holds
    the further categories of the rows of its widest-group category (its own
    among them), and the numbers; that count tells the route of
    `cholesky_leverage` (`pairs_cost`). None where no row is left."""
    offsets = np.cumsum([0] + list(widths[:-1]))
    held = [c >= 0 for c in codes]
    nz_rows = np.concatenate([np.flatnonzero(h) for h in held])
    nz_cols = np.concatenate([c[h] + o for c, h, o in zip(codes, held, offsets)])
    peeled = _peeled(nz_rows, nz_cols, int(sum(widths)), alive)
    left = np.flatnonzero(alive > 0) if peeled is None else peeled[1]
    if left.size == 0:
        return None
    codes = [c[left] for c in codes]
    present = [np.unique(c[c >= 0]).size for c in codes]
    widest = _widest(present, least=0)
    width = sum(present) - present[widest] + numbers + 1
    n, categories = int(left.size), int(present[widest])
    if n >= _MIN_GROUP and rows_factored(n, width + categories):
        return LeverageWork(n, width, categories, True, rows_gram_order(n, categories), 0.0, 0.0)
    key = codes[widest]
    total = int(sum(widths))
    counts = np.full(left.size, float(numbers + 1))
    further = [(c, o) for g, (c, o) in enumerate(zip(codes, offsets)) if g != widest]
    for c, _ in further:
        counts[(key < 0) & (c >= 0)] += 1
    shared = np.concatenate([np.zeros(0, dtype=np.int64)] + [
        key[(key >= 0) & (c >= 0)].astype(np.int64) * total + c[(key >= 0) & (c >= 0)] + o
        for c, o in further])
    per_category = np.bincount(np.unique(shared) // total, minlength=widths[widest])
    counts[key >= 0] += per_category[key[key >= 0]]
    pairs = float(np.sum(counts * (counts + 1.0))) / 2
    return LeverageWork(n, width, categories, False, 0, pairs_cost(counts, width),
                        min(pairs, float(_PAIRS_IN_HAND)), float(counts.sum()), pairs,
                        pairs_cheaper(counts, width))


def _sparse_indicators(M, columns=False):
    """(rows, positions, m) of the nonzeros of M's m indicator columns
    (those whose stored nonzeros are all 1, numbered among themselves), M a
    CSR matrix in canonical form; None when M holds no group of `_MIN_GROUP`
    present categories (the rules of the dense route and of the compiled
    pass). With `columns`, a mask of the indicator columns of M after them."""
    rows = np.repeat(np.arange(M.shape[0]), np.diff(M.indptr))
    nonzero = M.data != 0
    bad = np.zeros(M.shape[1], dtype=bool)
    bad[M.indices[nonzero & (M.data != 1)]] = True
    kept = nonzero & ~bad[M.indices]
    good = np.zeros(M.shape[1], dtype=bool)
    good[M.indices[kept]] = True
    m = int(np.count_nonzero(good))
    if m < _MIN_GROUP:
        return None
    nz_rows, nz_cols = rows[kept], (np.cumsum(good) - 1)[M.indices[kept]]
    counts = np.bincount(nz_cols, minlength=m)
    if _widest(_present(_groups(nz_rows, nz_cols, m), counts)) is None:
        return None
    return (nz_rows, nz_cols, m, good) if columns else (nz_rows, nz_cols, m)


def _left_leverage(A, r):
    """The leverage of the rows of the CSR matrix A scaled by r, the rows
    left after `_peeled`: through their indicators where a wide group is
    left, else as `_whole_leverage`."""
    leverage = indicator_leverage(A, r, peel=False)
    return _whole_leverage(A, r) if leverage is None else leverage


def _whole_leverage(A, r):
    """The leverage of the rows of A (`Rows` or a CSR matrix) scaled by r,
    through the decomposition of their nonzero columns."""
    B = A.toarray() if sp.issparse(A) else np.asarray(A, dtype=np.float64)
    B = B[:, np.abs(B).T @ np.ones(B.shape[0]) > 0]
    if B.shape[1] == 0:
        return np.zeros(B.shape[0])
    s, Vt = tall_svd(B, r)
    return row_sums(B, r, s, Vt, s.size)[0]


def _present(groups, counts):
    """The present categories of each group of one-hot columns (`groups`
    runs [start, stop) of columns, `counts` the rows holding each column)."""
    return [int(np.count_nonzero(counts[s:e])) for s, e in groups]


def _widest(present, least=_MIN_GROUP):
    """The group of one-hot columns taken in closed form, of groups holding
    `present` present categories: the position of the one with the most,
    the first of equals; None when it has fewer than `least`. The leverage
    routes take no group narrower than `_MIN_GROUP`; a state held by its
    categories (`_indicator_state`), and the work `leverage_work` counts
    once a group is taken, take the widest whatever its width (`least=0`)."""
    widest = int(np.argmax(present))
    return widest if present[widest] >= least else None


def _indicator_plan(good, counts, latest, n):
    """(category, place) of the compiled passes over `n` rows whose columns
    the compiled pass told apart (`good`, `counts`, `latest`: one entry per
    column, `csr_indicator_columns`): the group taken in closed form (the
    good columns in runs `_runs` makes, the widest by `_widest`) numbered
    0..k-1 in `category`, and the columns of the residual (all but those
    `_dropped` leaves out) numbered 0..width-1 in `place`, -1 elsewhere; None
    where no group is wide enough. The rule of the dense route, in one place
    for both."""
    columns = np.flatnonzero(good)
    if columns.size == 0:
        return None
    position = np.full(good.size, -1, dtype=np.int64)
    position[columns] = np.arange(columns.size)
    before = latest[columns]
    before = np.where(before >= 0, position[np.maximum(before, 0)], -1)
    counts = counts[columns]
    groups = _runs(before)
    widest = _widest(_present(groups, counts))
    if widest is None:
        return None
    start, stop = groups[widest]
    drop = _dropped(n, good.size, columns, counts, groups, widest,
                    int(counts[start:stop].sum()) == n)
    category = np.full(good.size, -1, dtype=np.int64)
    category[columns[start:stop]] = np.arange(stop - start)
    place = np.full(good.size, -1, dtype=np.int64)
    place[~drop] = np.arange(int(np.count_nonzero(~drop)))
    return category, place


def _dropped(n, d, columns, counts, groups, widest, holds_ones):
    """The columns of the `d` left out of the residual of `n` rows: the
    widest group's and the absent categories, and one column of each further
    complete group once the span holds the intercept's direction
    (`holds_ones`: the widest group is complete, or the rows have an
    intercept)."""
    start, stop = groups[widest]
    drop = np.zeros(d, dtype=bool)
    drop[columns[start:stop]] = True
    drop[columns[counts == 0]] = True
    for g, (s, e) in enumerate(groups):
        if g == widest or int(counts[s:e].sum()) != n:
            continue
        if holds_ones:
            drop[columns[s + int(np.flatnonzero(counts[s:e])[-1])]] = True
        holds_ones = True
    return drop


def _with_residual(D, leverage, squares, d):
    """`leverage` (the closed form of the widest group) plus each row's
    leverage in the residual `D`; None where D holds values that are no
    numbers or beyond float64's range.

    `squares`: the sum of the squares of the columns the rows were split
    into (the group's and the others, before the projection), the square of
    the Frobenius norm of a matrix of the whole one's span and of its scale:
    at least its largest singular value squared, and at most the rank times
    it; `d`: the whole matrix's columns. What is rounding is decided as for
    the whole matrix (singular values at most its largest times
    max(rows, columns) times eps), never relative to the residual alone: where
    the other columns follow the category, the residual is zero but for
    rounding of the projection, and its own largest singular value is that
    rounding."""
    n = D.shape[0]
    if not np.isfinite(D.data if sp.issparse(D) else D).all() or not np.isfinite(squares):
        # Values that are no numbers, or sums beyond float64's range: the
        # decomposition of the whole matrix reports the one and scales the other.
        return None
    floor = np.sqrt(squares) * max(n, d) * _EPS
    held = None
    if sp.issparse(D):
        # Made by its nonzeros (the compiled pass's): its columns with none
        # left out.
        D.eliminate_zeros()
        kept = np.zeros(D.shape[1], dtype=bool)
        kept[D.indices] = True
        held = sp.csr_matrix((D.data, (np.cumsum(kept) - 1)[D.indices], D.indptr),
                             shape=(n, int(np.count_nonzero(kept))))
        D = held
        kept = np.ones(held.shape[1], dtype=bool)
    elif D.shape[1] >= _MIN_GROUP:
        # The residual of further groups of indicators is mostly zeros (a
        # row's own category less the few of its widest-group category's
        # rows): its Gram matrix and coordinates come from its nonzeros, in
        # CSR made at once (scipy's own goes through COO). numpy finds the
        # nonzeros of a flat array many times faster than those of a 2-D one.
        D = np.ascontiguousarray(D)
        flat = np.flatnonzero(D)
        if flat.size * _SPARSE_SHARE < D.size:
            rows, cols = np.divmod(flat, D.shape[1])
            kept = np.zeros(D.shape[1], dtype=bool)
            kept[cols] = True
            indptr = np.r_[0, np.cumsum(np.bincount(rows, minlength=n))]
            held = sp.csr_matrix((D.reshape(-1)[flat], (np.cumsum(kept) - 1)[cols], indptr),
                                 shape=(n, int(np.count_nonzero(kept))))
    if held is None:
        # The columns left nonzero, told by the sums of their magnitudes (one
        # product): numpy's `any` down the rows of a few columns is many times
        # slower, and a sum of magnitudes is 0 only where all are.
        kept = np.abs(D).T @ np.ones(n) > 0
        D = D[:, kept]
    if not np.any(kept):
        return leverage
    resolved = cholesky_leverage(D if held is None else held, floor)
    if resolved is not None:
        return leverage + resolved
    if held is not None:
        # The dense columns kept, only now that the sparse ones did not do.
        D = held.toarray() if sp.issparse(D) else D[:, kept]
    s, Vt = tall_svd(D, floor=floor)
    if s.size:
        leverage += row_sums(D, None, s, Vt, s.size)[0]
    return leverage


def _indicators(M, rows_all, candidates):
    """(columns, rows, positions, entries): the candidate columns that hold
    only 0 and 1 on every row, the nonzeros among them (row, position in
    `columns`), ordered by row and then by column, and every nonzero of the
    rows (rows, columns, values; the same order); None when fewer than
    `_MIN_GROUP` columns are left, or the rows hold values that are no
    numbers. One pass over the rows, a block at a time (whole rows:
    taking them is cheaper than taking the candidates' cells of them)."""
    d = M.shape[1]
    wanted = np.zeros(d, dtype=bool)
    wanted[candidates] = True
    bad = np.zeros(d, dtype=bool)
    found_rows, found_cols, found_values = [], [], []
    for block in row_blocks(rows_all.shape[0], d):
        values = M.take(rows_all[block], axis=0).reshape(-1)
        # numpy finds the nonzeros of a flat array many times faster than
        # those of a 2-D one; only they are compared with 1 then.
        flat = np.flatnonzero(values != 0)
        if not np.isfinite(values[flat]).all():
            # Values that are no numbers: the decomposition reports them.
            return None
        r, c = np.divmod(flat, d)
        found_values.append(values[flat])
        bad[c[found_values[-1] != 1]] = True
        found_rows.append(r + block.start)
        found_cols.append(c)
    good = wanted & ~bad
    if np.count_nonzero(good) < _MIN_GROUP:
        return None
    all_rows = np.concatenate(found_rows)
    all_cols = np.concatenate(found_cols)
    kept = good[all_cols]
    renumber = np.cumsum(good) - 1
    entries = (all_rows, all_cols, np.concatenate(found_values))
    return np.flatnonzero(good), all_rows[kept], renumber[all_cols[kept]], entries


def _groups(nz_rows, nz_cols, m):
    """Consecutive runs [start, stop) of the m indicator columns, each with
    at most one nonzero in any row, as long as they can be made from the
    left: a run ends before the first column that shares a row with a column
    of the run. The nonzeros come ordered by row, then column."""
    latest = np.full(m, -1, dtype=np.int64)
    same = nz_rows[1:] == nz_rows[:-1]
    # For every column, the last column before it that shares a row with it.
    np.maximum.at(latest, nz_cols[1:][same], nz_cols[:-1][same])
    return _runs(latest)


def _runs(latest):
    """The runs of `_groups`, given for every indicator column the last
    column before it that shares a row with it (-1: none)."""
    m = latest.size
    groups = []
    start = 0
    while start < m:
        clash = np.flatnonzero(latest[start:] >= start)
        stop = start + int(clash[0]) if clash.size else m
        groups.append((start, stop))
        start = stop
    return groups
