"""Numeric helpers shared by the sensitivity functions.

Every helper accepts a dense numpy array or a scipy sparse matrix where a
matrix is expected, so that sensitivity code is written once for both.
"""

import numpy as np
import scipy.linalg
import scipy.sparse as sp
from scipy.sparse.linalg import norm as _sparse_norm
from sklearn.utils.extmath import randomized_svd

from nimbrel._checks import check_sample_weight, is_int, one_of_message
from nimbrel.core.coreset._indicators import (
    indicator_least_squares,
    indicator_leverage,
    indicator_rows,
)
from nimbrel.core.coreset._tall import (
    Rows,
    left_vectors,
    row_blocks,
    row_sums,
    tall_svd,
    thin_svd,
    within_range,
)

__all__ = ["w_dot_X", "orth", "orth_sq_norms", "safe_mv", "safe_norm", "safe_average", "is_int"]

_NOT_FINITE = "array must not contain infs or NaNs"
_ORTH_SOLVERS = ("auto", "full", "randomized")


def safe_mv(A, v):
    """Return `A` with row i multiplied by `v[i]`; sparse input stays sparse."""
    v = np.asarray(v).reshape(-1)
    n_rows = A.shape[0]
    if v.shape[0] != n_rows:
        raise ValueError(f"v has {v.shape[0]} entries but A has {n_rows} rows")
    if sp.issparse(A):
        # A row scaling is a left product with a diagonal matrix; keep the
        # caller's sparse format so later row slicing stays cheap.
        diag = sp.diags_array(v) if isinstance(A, sp.sparray) else sp.diags(v)
        return (diag @ A).asformat(A.format)
    A = np.asarray(A)
    if A.ndim == 1:
        return A * v
    return A * v[:, np.newaxis]


def safe_norm(X, axis=1):
    """Euclidean norm along `axis` (1: one value per row) for dense or sparse `X`."""
    if sp.issparse(X):
        if axis is None:
            return float(_sparse_norm(X))
        return np.asarray(_sparse_norm(X, axis=axis)).reshape(-1)
    return np.linalg.norm(np.asarray(X), axis=axis)


def largest_row_norm(X):
    """The largest Euclidean row norm of a dense `X`, the number
    `np.linalg.norm(X, axis=1).max()` gives, worked out a block of rows at a
    time: no temporary as large as X is made."""
    X = np.asarray(X)
    if X.ndim != 2:
        return np.linalg.norm(X, axis=1).max()
    largest = [np.linalg.norm(X[rows], axis=1).max() for rows in row_blocks(*X.shape)]
    # Empty X is refused as the whole-array maximum refuses it; a NaN norm
    # stays NaN, as there.
    return np.max(np.array(largest, dtype=np.result_type(*largest) if largest else X.dtype))


def safe_average(X, weights=None, axis=0):
    """Weighted mean along `axis` (0: one value per column) for dense or sparse `X`."""
    if not sp.issparse(X):
        return np.average(np.asarray(X), weights=weights, axis=axis)
    if axis not in (0, 1):
        raise ValueError(f"axis must be 0 or 1 for a sparse matrix, found {axis!r}")
    if weights is None:
        return np.asarray(X.mean(axis=axis)).reshape(-1)
    weights = np.asarray(weights, dtype=np.result_type(X.dtype, np.float64)).reshape(-1)
    if weights.shape[0] != X.shape[axis]:
        raise ValueError("Length of weights not compatible with specified axis.")
    total = weights.sum()
    if total == 0:
        raise ZeroDivisionError("Weights sum to zero, can't be normalized")
    summed = X.T.dot(weights) if axis == 0 else X.dot(weights)
    return np.asarray(summed).reshape(-1) / total


def w_dot_X(X, y=None, w=None):
    """Scale every row of `X` (and entry of `y`) by the square root of its weight.

    With square-root scaling the Gram matrix of the result is
    sum_i w_i x_i x_i^T and a least-squares fit on it minimises the weighted
    squared error, which is what the SVD- and regression-based sensitivities
    need. Returns the weighted `X` alone when `y` is None, else the pair
    (weighted X, weighted y). Without weights the inputs come back unchanged.
    """
    if w is not None:
        root = square_roots(w, X.shape[0])
        X = safe_mv(X, root)
        if y is not None:
            y = safe_mv(np.asarray(y), root)
    if y is None:
        return X
    return X, y


def square_roots(w, n_rows):
    """Square roots of the row weights `w`, checked against the row count."""
    w = np.asarray(w)
    if w.ndim != 1 or w.shape[0] != n_rows:
        raise ValueError(f"w must be one-dimensional with {n_rows} entries, found shape {w.shape}")
    # The package's weight rule, in the weights' own float precision (numbers
    # of other kinds become float64, as the square root would make them).
    w = check_sample_weight(w, w, dtype=w.dtype, non_negative=True)
    return np.sqrt(w)


def working_weights(w, X, dtype=None):
    """(weights, exact, root): one weight per row of `X` in `dtype` (None:
    X's dtype), as `check_sample_weight` gives them, None and 1.0; or, when
    that dtype is a float type too narrow for the weights (float32 and positive weights above
    its largest value or below its normal numbers), the weights divided by an
    even power of two near the largest, in that dtype, the float64 weights
    themselves, and the square root of that power (exact). A computation that
    depends on the weights only through their ratios reads the first; what
    depends on their size reads the second; a decomposition of rows scaled by
    the square roots of the first has its singular values `root` times too
    small."""
    dtype = np.dtype(X.dtype if dtype is None else dtype)
    if w is None or dtype.kind != "f" or dtype.itemsize >= 8:
        return check_sample_weight(w, X, dtype=dtype), None, 1.0
    exact = check_sample_weight(w, X, dtype=np.float64)
    magnitudes = np.abs(exact)
    positive = magnitudes[magnitudes > 0]
    info = np.finfo(dtype)
    if not positive.size or (positive.max() <= info.max and positive.min() >= info.smallest_normal):
        return check_sample_weight(w, X, dtype=dtype), None, 1.0
    # An even exponent, so that the square root of the factor is a power of
    # two as well: singular values are scaled back without rounding.
    exponent = int(np.frexp(positive.max())[1])
    exponent += exponent % 2
    return (np.ldexp(exact, -exponent).astype(dtype), exact,
            float(np.ldexp(1.0, exponent // 2)))


def with_ones_column(X, dtype=None, trailing=None):
    """[X | 1], or [X | 1 | trailing], X sparse, as a CSR matrix of `dtype`
    (None: X's dtype with float64's precision at least): each row's entries
    as X stores them, then a 1 in the column after X's, then the row's values
    of `trailing` (2-D, one row per row of X; every value stored, zeros too)
    when given. Made from X's arrays directly: stacking through scipy
    converts every block to coordinates first, which costs a wide one-hot
    chunk more than its sensitivities."""
    X = sp.csr_matrix(X)
    dtype = np.result_type(X.dtype, np.float64) if dtype is None else np.dtype(dtype)
    n, d = X.shape
    t = 0 if trailing is None else trailing.shape[1]
    indptr = X.indptr.astype(np.int64) + np.arange(n + 1) * (1 + t)
    nnz = int(indptr[-1])
    index_dtype = np.int32 if max(nnz, d + 1 + t) <= np.iinfo(np.int32).max else np.int64
    # Where each row's own entries end: the ones column, then the trailing.
    ends = indptr[1:] - 1 - t
    theirs = np.ones(nnz, dtype=bool)
    added = (ends[:, np.newaxis] + np.arange(1 + t)).reshape(-1)
    theirs[added] = False
    data = np.empty(nnz, dtype=dtype)
    indices = np.empty(nnz, dtype=index_dtype)
    data[theirs] = X.data
    indices[theirs] = X.indices
    data[ends] = 1
    indices[ends] = d
    if t:
        at = added.reshape(n, 1 + t)[:, 1:].reshape(-1)
        data[at] = np.asarray(trailing).reshape(-1)
        indices[at] = np.tile(np.arange(d + 1, d + 1 + t, dtype=index_dtype), n)
    return sp.csr_matrix((data, indices, indptr.astype(index_dtype)), shape=(n, d + 1 + t))


def sparse_rows(X):
    """The scipy sparse matrix X as a CSR matrix in canonical form (column
    numbers sorted, no repeats: in a copy where X is not, X is only read),
    its arrays checked first: column numbers out of range or offsets that do
    not rise would have scipy's compiled conversions read and write outside
    the arrays; values that are no numbers are refused as the decompositions
    of dense rows refuse them. ValueError names what is wrong."""
    if X.format in ("csr", "csc", "bsr"):
        X.check_format(full_check=True)
    elif X.format == "coo":
        if not X.row.shape == X.col.shape == X.data.shape or X.data.ndim != 1:
            raise ValueError("row, column and data arrays must be one-dimensional and of one "
                             "length")
        for name, index, bound in (("row", X.row, X.shape[0]), ("column", X.col, X.shape[1])):
            if index.size and (index.min() < 0 or index.max() >= bound):
                raise ValueError(f"{name} index out of range for a matrix of shape {X.shape}")
    X = X.tocsr()
    X.check_format(full_check=True)
    # Made anew over the same arrays: flags set by hand (sorted, canonical)
    # are not believed, scipy finds them out.
    X = sp.csr_matrix((X.data, X.indices, X.indptr), shape=X.shape)
    if not np.isfinite(X.data).all():
        raise ValueError(_NOT_FINITE)
    if not X.has_canonical_format:
        X = X.copy()
        X.sum_duplicates()
    return X


class Scratch(np.ndarray):
    """A working matrix built for one call, which the function receiving it
    may overwrite (a decomposition then works in it instead of in a copy)."""


def stacked_columns(X, dtype, target=None, weighted=False):
    """[X | 1 | target] as `Rows` of X, read a block at a time (no copy of X
    with the columns is made), standing for the matrix `np.concatenate` would
    give: X is rounded to `dtype` first (as `X.astype(dtype)`), the ones
    column has `dtype`, `target` (2-D, one row per row of X) keeps its own.
    A non-float result is float64. `weighted`: float64 row weights will scale
    the result, so it stands for the dtype they promote it to (the same
    values)."""
    X = X if isinstance(X, np.ndarray) else np.asarray(X)
    dtype = np.dtype(dtype)
    n, _ = X.shape
    parts = [X[:, :0], np.empty((n, 0), dtype)]
    if target is not None:
        target = np.asarray(target)
        parts.append(target[:, :0] if target.ndim >= 2 else target)
    # Refused with concatenation's own texts (rows or dimensions that differ).
    np.concatenate(parts, axis=1)
    out_dtype = np.result_type(dtype, *parts[1:])
    if out_dtype.kind not in "fc" or weighted:
        out_dtype = np.result_type(out_dtype, np.float64)
    return Rows(X, intercept=True, dtype=out_dtype, trailing=target, working=dtype)


def sparse_stacked_columns(X, dtype, target):
    """[X | 1 | target], X a CSR matrix in canonical form (`sparse_rows`), as
    a float64 CSR matrix of the values `stacked_columns` stands for: X
    rounded to `dtype` first, the ones, `target` (2-D, one row per row of X)
    as it is. Refused as there; None where those are not all floats (a
    `dtype` that is no float type, a target of no numbers): the caller then
    takes the rows dense."""
    dtype = np.dtype(dtype)
    target = np.asarray(target)
    # Refused with concatenation's own texts (rows or dimensions that differ).
    np.concatenate([np.empty((X.shape[0], 0), dtype),
                    target[:, :0] if target.ndim >= 2 else target], axis=1)
    if dtype.kind != "f" or target.dtype.kind not in "biuf":
        return None
    return with_ones_column(X.astype(dtype, copy=False), dtype=np.float64,
                            trailing=target.astype(np.float64, copy=False))


def sparse_least_squares_terms(X, y, w=None, dtype="float32"):
    """(leverage, fit, target) of the rows of [X | 1], X a CSR matrix in
    canonical form (`sparse_rows`), as the dense rows' least-squares terms
    (`least_squares_terms`) would give them, taken through X's one-hot
    block from its nonzeros (`indicator_least_squares`): X rounded to
    `dtype` and scaled by the square roots of the weights relative to the
    largest, in that dtype, the target `y` (one value or row per row)
    scaled by them, all as the dense route takes them; `target` is that
    scaled target. None where the structure does not serve (no wide
    block; repeated rows that the dtype rounds apart) and for anything the dense route
    refuses or reads otherwise (a dtype of no float type, a target of no
    numbers or of other rows, weights it refuses): the caller then takes
    the rows dense, with that route's numbers and refusals."""
    try:
        dtype = np.dtype(dtype)
    except TypeError:
        return None
    n = X.shape[0]
    if dtype.kind != "f" or y is None or n == 0:
        return None
    y = np.asarray(y)
    if y.dtype.kind not in "biuf" or y.ndim not in (1, 2) or y.shape[0] != n:
        return None
    # Data far from 1 in magnitude divided by a power of two, as the dense
    # route divides it (the nonzeros hold its largest magnitude).
    data = within_range(X.data, dtype)
    if data is not X.data:
        X = sp.csr_matrix((data, X.indices, X.indptr), shape=X.shape)
    target = within_range(y)
    M = with_ones_column(X.astype(dtype), dtype=dtype)
    if w is None:
        r = np.ones(n)
        A = M = M.astype(np.float64)
    else:
        try:
            w = check_sample_weight(w, X, dtype=dtype, relative=True)
        except (TypeError, ValueError):
            return None
        root = square_roots(w, n)
        # Scaled in the rows' dtype, as the dense rows are.
        scaled = M.data * np.repeat(root, np.diff(M.indptr))
        M = M.astype(np.float64)
        A = sp.csr_matrix((scaled.astype(np.float64), M.indices, M.indptr), shape=M.shape)
        r = root.astype(np.float64)
        target = safe_mv(target, root)
    terms = indicator_least_squares(M, A, r, np.asarray(target, dtype=np.float64).reshape(n, -1))
    return None if terms is None else (terms[0], terms[1], target)


def dense_least_squares_terms(X, y, w=None, dtype="float32"):
    """`sparse_least_squares_terms` of the dense rows X where they are mostly
    zeros and hold a one-hot block (`indicator_rows`): the same rows taken
    from their nonzeros. None where they are not, and wherever that
    function declines (the caller then decomposes the rows whole, with that
    route's numbers and refusals)."""
    held = indicator_rows(X)
    return None if held is None else sparse_least_squares_terms(held, y, w, dtype)


def weigh_rows(rows, y=None, w=None):
    """`w_dot_X` for `Rows` made by `stacked_columns`: the square roots of the
    weights scale X's part and the ones column in the dtype the stored
    matrix would have been scaled in (that of the rows and the roots); the
    same values, texts and return forms as `w_dot_X`."""
    if w is None:
        return rows if y is None else (rows, y)
    root = square_roots(w, rows.shape[0])
    scaled = rows.replaced(root=root, dtype=np.result_type(rows.dtype, root))
    if y is None:
        return scaled
    return scaled, safe_mv(np.asarray(y), root)


def _all_finite(A):
    data = A.data if sp.issparse(A) else np.asarray(A)
    return bool(np.isfinite(data).all())


def _flip_signs(vt):
    """Rows of vt signed so that each one's largest entry is positive
    (scikit-learn's sign rule, decided on V)."""
    if vt.size == 0:
        return vt
    largest = np.argmax(np.abs(vt), axis=1)
    signs = np.sign(vt[np.arange(vt.shape[0]), largest])
    signs[signs == 0] = 1
    return vt * signs[:, np.newaxis]


def _orth_plan(A, n_components, solver, solver_kwargs):
    """`orth`'s checked inputs: (A as an array or CSR, the number of components,
    the solver "auto" resolves to, the solver's keywords)."""
    if solver not in _ORTH_SOLVERS:
        raise ValueError(one_of_message("solver", _ORTH_SOLVERS, solver))
    if sp.issparse(A):
        A = A.tocsr()
    elif not isinstance(A, Rows):
        A = np.asarray(A)
        if A.ndim != 2:
            raise ValueError(f"A must be two-dimensional, found {A.ndim} dimension(s)")
    # Rows read a block at a time are checked by the Gram matrix they sum to.
    if not isinstance(A, Rows) and not _all_finite(A):
        raise ValueError(_NOT_FINITE)
    n_rows, n_cols = A.shape
    full_rank = min(n_rows, n_cols)
    if n_components is None:
        n_components = full_rank
    elif not is_int(n_components, positive=True):
        raise ValueError(f"n_components must be None or a positive int, found {n_components!r}")
    n_components = min(int(n_components), full_rank)
    if solver == "auto":
        large = sp.issparse(A) or n_rows * n_cols > 1_000_000
        solver = "randomized" if large and n_components < full_rank // 2 else "full"
    return A, n_components, solver, dict(solver_kwargs or {})


def _gram_route(A, solver, kwargs):
    """Whether `orth` decomposes A through its Gram matrix: a tall matrix for
    the exact solver without LAPACK options."""
    return solver == "full" and A.shape[0] >= A.shape[1] > 0 and not kwargs


def orth_sq_norms(A, root=None, n_components=None, solver="auto", solver_kwargs=None,
                  return_s_vt=False):
    """Squared row norms of the U that `orth` gives for diag(root) @ A (A itself
    when `root` is None), and with `return_s_vt` also its s and vt (rows of vt
    signed by scikit-learn's rule: each one's largest entry positive). On the
    Gram route neither U nor the scaled matrix is ever made, and `A` may be
    `Rows` of a larger matrix (with an intercept column), read a block at a
    time."""
    every = n_components is None
    A, n_components, solver, kwargs = _orth_plan(A, n_components, solver, solver_kwargs)
    if every and not return_s_vt and solver == "full" and not kwargs:
        # Leverage scores alone, of every direction: one-hot columns are not
        # decomposed but taken through their structure (the same scores).
        sq = indicator_leverage(A, root)
        if sq is not None:
            return sq
    if isinstance(A, Rows) and not _gram_route(A, solver, kwargs):
        A, n_components, solver, kwargs = _orth_plan(np.asarray(A).astype(A.dtype, copy=False),
                                                     n_components, solver, solver_kwargs)
    root = None if root is None else np.asarray(root, dtype=np.float64).reshape(-1)
    if _gram_route(A, solver, kwargs):
        dense = A.toarray() if sp.issparse(A) else A
        s, vt = tall_svd(dense, root)
        s, vt = s[:n_components], _flip_signs(vt[:n_components])
        sq, _ = row_sums(dense, root, s, vt, s.size)
        dtype = dense.dtype if dense.dtype.kind in "fc" else np.float64
        s, vt = s.astype(dtype, copy=False), vt.astype(dtype, copy=False)
    else:
        scaled = A if root is None else safe_mv(A, root)
        U, s, vt = orth(scaled, n_components=n_components, solver=solver,
                        solver_kwargs=solver_kwargs, return_s_vt=True)
        vt = _flip_signs(vt)
        sq = np.einsum("ij,ij->i", U, U, dtype=np.float64)
    return (sq, s, vt) if return_s_vt else sq


def orth(A, n_components=None, solver="auto", solver_kwargs=None, return_s_vt=False):
    """Thin SVD of `A` restricted to its numerically non-zero singular values.

    Returns U (one row per row of `A`, orthonormal columns spanning the
    columns of `A`) or, with `return_s_vt`, the triple (U, s, vt) with
    A = U @ diag(s) @ vt. Directions whose singular value is zero up to
    rounding are dropped: their singular vectors are arbitrary, and keeping
    them would add spurious leverage to every row and make 1 / s infinite.

    `solver`: "full" (LAPACK, exact), "randomized" (scikit-learn's
    randomized_svd, for a few components of a large matrix) or "auto"
    (randomized when `n_components` asks for under half of the spectrum of a
    sparse or large matrix, full otherwise). `solver_kwargs` go to the solver
    (for example `lapack_driver`, or `n_iter` and `random_state`).
    """
    A, n_components, solver, kwargs = _orth_plan(A, n_components, solver, solver_kwargs)
    n_rows, n_cols = A.shape
    full_rank = min(n_rows, n_cols)

    if full_rank == 0:
        U = np.zeros((n_rows, 0))
        s = np.zeros(0)
        vt = np.zeros((0, n_cols))
    elif solver == "randomized":
        # A fixed default seed keeps sensitivities reproducible run to run.
        kwargs.setdefault("random_state", 0)
        U, s, vt = randomized_svd(A, n_components, **kwargs)
    elif _gram_route(A, solver, kwargs):
        # A tall matrix: through its Gram matrix, U made once at the end. A
        # sparse one is made dense first, so both give the same numbers.
        if sp.issparse(A):
            A = A.toarray()
        s, vt = tall_svd(A)
        s, vt = s[:n_components], vt[:n_components]
        vt = _flip_signs(vt)
        dtype = A.dtype if A.dtype.kind in "fc" else np.float64
        U = left_vectors(A, None, s, vt, dtype=dtype)
        # Worked out in float64, given back in the matrix's own precision.
        s, vt = s.astype(dtype, copy=False), vt.astype(dtype, copy=False)
    else:
        dense = A.toarray() if sp.issparse(A) else A
        if kwargs:
            kwargs.setdefault("check_finite", False)
            U, s, vt = scipy.linalg.svd(dense, full_matrices=False, **kwargs)
        else:
            # LAPACK's default driver may not converge where another does.
            U, s, vt = thin_svd(dense)
        U, s, vt = U[:, :n_components], s[:n_components], vt[:n_components]

    if s.size:
        # The rank is decided in float64 whatever the working dtype.
        tol = s[0] * max(n_rows, n_cols) * np.finfo(np.float64).eps
        keep = int(np.count_nonzero(s > tol))
        U, s, vt = U[:, :keep], s[:keep], vt[:keep]
    if return_s_vt:
        return U, s, vt
    return U
