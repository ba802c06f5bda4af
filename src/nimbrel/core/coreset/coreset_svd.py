"""Leverage-style sensitivities of the rows of a weighted matrix.

Every function here scores the rows of a matrix M (dense numpy array or scipy
sparse matrix) with optional row weights `w`, for the coresets whose cost is
a squared norm of a linear map of the rows: least squares (M = [X | 1 | y]) and
principal components (M = [X | r]). The weighted matrix is A, row i being
sqrt(w_i) * m_i, so that A^T A = sum_i w_i m_i m_i^T.

With A = U diag(s) V^T (thin SVD, directions of numerically zero singular
value dropped, r of them kept) and k = min(n_components, r), the score of row
i is

    s_i = |U_i[:k]|^2  +  t_i / sum_j t_j  +  w_i / sum_j w_j

- the leverage of the weighted row in the top k directions: for every vector
  x in their span, w_i (m_i . x)^2 <= |U_i[:k]|^2 * |A x|^2, so this term
  bounds the row's share of any such cost;
- its share of the energy outside those directions, t_i = sum over the other
  r - k directions of (U_ij s_j)^2 (zero when k = r): the part of the cost a
  rank-k fit leaves to the row;
- a uniform term, the row's share of the total weight, so that no row with
  weight scores zero and sampling stays defined for a matrix of rank zero.

The scores sum to at most k + 2, so sampling by them needs no more draws than
that bound asks. `n_components` may exceed the rank: k is then the rank.
The result is a one-dimensional float64 array, one score per row.

The four flavours differ in how they obtain the decomposition:

- `sensitivity_svd`: one exact thin SVD of A (sparse A: one symmetric
  eigendecomposition of A^T A, so A stays sparse);
- `sensitivity_svd_super`: the same decomposition, leverage over all r
  directions whatever `n_components` asks; it dominates the first term of
  `sensitivity_svd` for every k (the safe choice when the rank the model
  will use is not known);
- `sensitivity_svd_groups`: the rows split into consecutive groups, each
  scored against its own decomposition; leverage inside a group is at least
  the leverage in the whole matrix (the group's Gram matrix is smaller), so
  the scores stay upper bounds, and a sparse matrix is densified one group
  at a time;
- `sensitivity_woodruff`: the decomposition of a CountSketch of A (one
  signed bucket per row, drawn from a fixed seed so results repeat) instead
  of A; the sketch keeps |A x| within a constant factor for every x with high
  probability, so the scores approximate those of `sensitivity_svd` within
  that factor at the cost of one pass over the data plus a small SVD.
"""

import numpy as np
import scipy.linalg
import scipy.sparse as sp

from nimbrel.core.coreset._indicators import indicator_leverage
from nimbrel.core.coreset._tall import Rows, row_blocks, row_sums, tall_svd
from nimbrel.core.coreset.common import is_int, square_roots, w_dot_X

__all__ = [
    "sensitivity_svd",
    "sensitivity_svd_super",
    "sensitivity_svd_groups",
    "sensitivity_woodruff",
]

# Rows per group of `sensitivity_svd_groups`: at least this many, and at least
# _GROUP_ROWS_PER_COLUMN per column, so each group has many more rows than
# directions and its leverages stay close to the global ones.
_MIN_GROUP_ROWS = 65536
_GROUP_ROWS_PER_COLUMN = 32

# The CountSketch has this many buckets per squared column count (plus a
# margin), enough for a subspace embedding of the column space.
_SKETCH_ROWS_PER_SQUARED_COLUMN = 4
_SKETCH_SEED = 0

# Rows per block of the row-norm pass over a dense matrix.
_NORM_ROWS = 16384


def _prepare(M, w):
    """(matrix, row scale, weights as float64, rows, columns).

    A sparse M comes back as weighted CSR (the row scale already applied, the
    scale None). A dense M comes back as it is, with the square roots of the
    weights as the row scale: the decompositions read it a block of rows at a
    time, scaled and in float64, and never make a weighted copy of it.
    """
    if sp.issparse(M):
        A = M.tocsr()
        if A.dtype.kind not in "fc":
            A = A.astype(np.float64)
    elif isinstance(M, Rows):
        # Rows of a larger matrix with a constant column, read a block at a time.
        A = M
    else:
        A = np.asarray(M)
        if A.ndim != 2:
            raise ValueError(f"M must be two-dimensional, found {A.ndim} dimension(s)")
        if A.dtype.kind not in "biufc":
            A = A.astype(np.float64)
    n_rows, n_cols = A.shape
    root = None
    if w is None:
        weights = np.ones(n_rows)
    else:
        weights = np.asarray(w, dtype=np.float64)
        if sp.issparse(A):
            A = w_dot_X(A, w=weights)
        else:
            root = square_roots(weights, n_rows)
    return A, root, weights, n_rows, n_cols


def _components(n_components, rank):
    if n_components is None:
        return rank
    if not is_int(n_components, positive=True):
        raise ValueError(f"n_components must be None or a positive int, found {n_components!r}")
    return min(int(n_components), rank)


def _decompose(A, root=None):
    """(s, Vt) of diag(root) @ A, the numerically zero directions dropped.

    A dense matrix with at least as many rows as columns goes through its Gram
    matrix (see `_tall`); a wide one through one exact SVD; a sparse one
    through the eigendecomposition of its (small, dense) Gram matrix, so A
    stays sparse.
    """
    n_rows, n_cols = A.shape
    if min(n_rows, n_cols) == 0:
        return np.zeros(0), np.zeros((0, n_cols))
    if not sp.issparse(A):
        if n_rows >= n_cols:
            return tall_svd(A, root)
        B = np.asarray(A, dtype=np.float64)
        if root is not None:
            B = B * root[:, np.newaxis]
        _, s, Vt = scipy.linalg.svd(B, full_matrices=False)
    else:
        if not np.isfinite(A.data).all():
            raise ValueError("array must not contain infs or NaNs")
        # The Gram matrix is small and dense; its eigenvalues are the squared
        # singular values, known to the square root of its rounding.
        gram = (A.T @ A).toarray().astype(np.float64)
        eigenvalues, V = scipy.linalg.eigh(gram, check_finite=False)
        order = np.argsort(eigenvalues)[::-1]
        s = np.sqrt(np.clip(eigenvalues[order], 0, None))
        Vt = V[:, order].T
        rel = max(max(n_rows, n_cols) * np.finfo(np.float64).eps,
                  4 * np.sqrt(n_cols * np.finfo(np.float64).eps))
        keep = int(np.count_nonzero(s > s[0] * rel)) if s.size and s[0] > 0 else 0
        return s[:keep], Vt[:keep]
    keep = int(np.count_nonzero(s > s[0] * max(n_rows, n_cols) * np.finfo(np.float64).eps)) \
        if s.size and s[0] > 0 else 0
    return s[:keep], Vt[:keep]


def _row_terms(A, root, s, Vt, k):
    """(leverage in the top k directions, energy in the others) of every row."""
    if not sp.issparse(A):
        return row_sums(A, root, s, Vt, k)
    n_rows = A.shape[0]
    if s.size == 0:
        return np.zeros(n_rows), np.zeros(n_rows)
    # Coordinates of every row in the kept directions, a block of rows at a time.
    leverage = np.empty(n_rows)
    outside = np.empty(n_rows)
    directions = Vt.T
    for start in range(0, n_rows, _NORM_ROWS):
        rows = slice(start, start + _NORM_ROWS)
        P = np.asarray(A[rows] @ directions)
        head = P[:, :k] / s[:k]
        tail = P[:, k:]
        np.einsum("ij,ij->i", head, head, out=leverage[rows])
        np.einsum("ij,ij->i", tail, tail, out=outside[rows])
    return leverage, outside


def _combine(leverage, outside, weights):
    total = outside.sum()
    score = leverage + (outside / total if total > 0 else 0.0)
    return score + weights / weights.sum()


def _scores(M, w, n_components, *, all_directions=False):
    A, root, weights, n_rows, n_cols = _prepare(M, w)
    if n_rows == 0:
        return np.zeros(0)
    if all_directions or n_components is None or n_components >= min(n_rows, n_cols):
        # The leverage over every direction (none left outside): one-hot
        # columns are taken through their structure, not decomposed.
        leverage = _indicator_leverage(M, A, root, weights, w is not None)
        if leverage is not None:
            return leverage + weights / weights.sum()
    s, Vt = _decompose(A, root)
    k = s.size if all_directions else _components(n_components, s.size)
    return _combine(*_row_terms(A, root, s, Vt, k), weights)


def _indicator_leverage(M, A, root, weights, weighted):
    """`indicator_leverage` of the rows `_prepare` made A of (its row scale
    `root`), or None where their columns hold no wide one-hot block. A
    sparse M is read unweighted, its weights as the row scale: the weighted
    rows' stored values are the roots, no longer those of indicators."""
    if sp.issparse(A):
        B = M.tocsr()
        if B.dtype.kind != "f":
            B = B.astype(np.float64)
        return indicator_leverage(B, np.sqrt(weights) if weighted else None)
    return indicator_leverage(A, root)


def structured_scores(function, M, w=None, n_components=None):
    """The scores the function named `function` ("sensitivity_svd" or
    "sensitivity_svd_super") gives the rows of the sparse matrix M where they
    cover every direction, taken through its one-hot block from its nonzeros;
    None where they do not (fewer components asked), or where M holds no wide
    block of indicators or values that are no numbers (the caller then scores
    the rows dense, with that route's numbers and refusals). The other
    functions decompose the rows whole: None too."""
    if function == "sensitivity_svd_super":
        if n_components is not None:
            _components(n_components, 0)
    elif function != "sensitivity_svd" or not (
            n_components is None or n_components >= min(M.shape)):
        # The test `_scores` makes of the same keywords.
        return None
    n_rows = M.shape[0]
    if n_rows == 0:
        return None
    weights = np.ones(n_rows) if w is None else np.asarray(w, dtype=np.float64)
    # The weights' checks and square roots as `_prepare` takes them.
    root = None if w is None else square_roots(weights, n_rows)
    leverage = indicator_leverage(M, root)
    return None if leverage is None else leverage + weights / weights.sum()


def sensitivity_svd(M, w=None, n_components=None):
    """Leverage of each weighted row in the top `n_components` directions of its
    exact SVD, plus its share of the energy outside them, plus its share of the
    total weight (see the module's description). One score per row, float64."""
    return _scores(M, w, n_components)


def sensitivity_svd_super(M, w=None, n_components=None):
    """Like `sensitivity_svd` with the leverage taken over every direction of
    the matrix: an upper bound of that function's leverage term for every
    `n_components`, which is checked but does not lower the score."""
    if n_components is not None:
        _components(n_components, 0)
    return _scores(M, w, None, all_directions=True)


def _group_rows(n_cols):
    return max(_MIN_GROUP_ROWS, _GROUP_ROWS_PER_COLUMN * n_cols)


def sensitivity_svd_groups(M, w=None, n_components=None):
    """`sensitivity_svd` of each group of consecutive rows against the group's own
    decomposition, with the uniform term taken over all rows. A group's leverage
    bounds the leverage in the whole matrix from above; a sparse matrix is
    densified one group at a time. One group when the matrix has few rows."""
    A, root, weights, n_rows, n_cols = _prepare(M, w)
    if n_rows == 0:
        return np.zeros(0)
    step = _group_rows(n_cols)
    scores = np.empty(n_rows)
    for start in range(0, n_rows, step):
        rows = slice(start, start + step)
        # Rows read a block at a time stay so: the group is never made whole.
        block = A.restricted(rows) if isinstance(A, Rows) else A[rows]
        if sp.issparse(block):
            block = block.toarray()
        block_root = None if root is None else root[rows]
        s, Vt = _decompose(block, block_root)
        leverage, outside = _row_terms(block, block_root, s, Vt, _components(n_components, s.size))
        total = outside.sum()
        scores[rows] = leverage + (outside / total if total > 0 else 0.0)
    return scores + weights / weights.sum()


def _sketch_rows(n_cols):
    return _SKETCH_ROWS_PER_SQUARED_COLUMN * n_cols * n_cols + 16 * n_cols


def sensitivity_woodruff(M, w=None, n_components=None):
    """`sensitivity_svd` with the decomposition taken from a CountSketch of the
    weighted matrix: each row is added, with a random sign, into one of
    4 d^2 + 16 d buckets (d columns), from a fixed seed. A matrix with no more
    rows than buckets is decomposed as it is. The energy outside the top
    directions is measured against the row's full squared norm, so a row
    outside the sketch's span still counts."""
    A, root, weights, n_rows, n_cols = _prepare(M, w)
    if n_rows == 0:
        return np.zeros(0)
    buckets = _sketch_rows(n_cols)
    dense = not sp.issparse(A)
    if n_rows <= buckets:
        sketch = np.asarray(A, dtype=np.float64) if isinstance(A, Rows) else A
        if dense and root is not None:
            sketch = np.asarray(sketch, dtype=np.float64) * root[:, np.newaxis]
    else:
        rng = np.random.default_rng(_SKETCH_SEED)
        rows = rng.integers(0, buckets, size=n_rows)
        signs = rng.choice(np.array([-1.0, 1.0]), size=n_rows)
        # The row scale goes into the sketch's entries: S diag(root) A.
        values = signs if root is None else signs * root
        S = sp.csr_matrix((values, (rows, np.arange(n_rows))), shape=(buckets, n_rows))
        if isinstance(A, Rows):
            sketch = np.zeros((buckets, n_cols))
            S = S.tocsc()
            for block in row_blocks(n_rows, n_cols):
                sketch += S[:, block] @ A[block]
        elif dense and not A.flags.c_contiguous:
            # The sparse product reads a dense operand row by row and would
            # first copy a column-ordered A whole; one column at a time, it
            # reads A where it lies, with the same sums.
            sketch = np.empty((buckets, n_cols))
            for j in range(n_cols):
                sketch[:, j] = S @ A[:, j]
        else:
            sketch = S @ A
    if sp.issparse(sketch):
        sketch = sketch.toarray()
    s, Vt = _decompose(np.asarray(sketch, dtype=np.float64))
    k = _components(n_components, s.size)
    if s.size == 0:
        return weights / weights.sum()
    directions = Vt[:k].T
    if not dense:
        norms = np.asarray(A.multiply(A).sum(axis=1), dtype=np.float64).reshape(-1)
    else:
        norms = np.empty(n_rows)
    # The rows' coordinates in the kept directions are needed only through
    # two sums per row: they are made a block of rows at a time, never all
    # at once (that would be another array nearly as large as A).
    projected = np.empty(n_rows)
    leverage = np.empty(n_rows)
    scale = s[:k]
    for start in range(0, n_rows, _NORM_ROWS):
        rows = slice(start, start + _NORM_ROWS)
        if dense:
            # Rows laid out contiguously whatever A's order, so the sums do
            # not depend on A's layout.
            block = np.asarray(A[rows], dtype=np.float64)
            if root is not None:
                block = block * root[rows, np.newaxis]
            block = np.ascontiguousarray(block)
            np.einsum("ij,ij->i", block, block, out=norms[rows])
        else:
            block = A[rows]
        P = np.asarray(block @ directions)
        np.einsum("ij,ij->i", P, P, out=projected[rows])
        P /= scale
        np.einsum("ij,ij->i", P, P, out=leverage[rows])
    outside = np.clip(norms - projected, 0, None)
    # The difference of two norms carries rounding of float64; below that
    # level there is no energy outside the kept directions, and normalising
    # the rounding would hand out a spurious share.
    if outside.sum() <= 64 * n_cols * np.finfo(np.float64).eps * norms.sum():
        outside[:] = 0.0
    return _combine(leverage, outside, weights)
