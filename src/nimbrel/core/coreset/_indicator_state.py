"""The unified estimation state of a class whose rows hold one-hot columns.

The state of a class answers, for a new row x (with the intercept's 1), its
leverage against the class's weighted rows A (with the intercept column),
x^T G^+ x with G = A^T W A. Kept as a basis of G (`D`, one row per direction),
a one-hot column of 5,000 categories makes it 5,000 x 5,000 per class and
node. Here the columns of one group of indicators (S, the categories of one
column, with at most one nonzero in a row) are held by their structure, as
the leverage route takes them (`_indicators`), and the other columns N (the
numbers, further one-hot columns and the intercept) by the residual of their
rows once each row's category mean is taken off:

    c_j   the weight of the rows of category j (S^T W S, diagonal),
    M_j   the weighted mean of N over them (S^T W N = C M),
    R     the Gram matrix of the residual rows r_i (N_i - M_j(i)), kept as
          diag(s) Vt of its decomposition (`residual`).

Then G = [[C, C M], [M^T C, R + M^T C M]], so the state costs the categories
times the other columns, not the square of the categories. With T the
change of basis that takes the means off, the leverage of x = [s, v] is that
of [s, v - M^T s] against blockdiag(C, R): s^T C^+ s + e^T R^+ e, e = v - M^T s,
for x in the span of the rows. A row outside it (a category the class never
had, numbers its rows leave no room for) is first projected onto the span,
as the pseudo-inverse of G sees it: the null directions are the absent
categories' columns and [-M z, z] for z in the null space of R.

States unite exactly: G is a sum over rows, and a state is itself rows of G's
factor, sqrt(c_j) [e_j, M_j] for each category and the residual's rows, whose
categories are those of one group. Those rows of every state are taken as the
rows of one class are (`_state_of_rows`); a basis D of the other form (D^T D = G)
is rows of no category.
"""

import numpy as np
import scipy.sparse as sp

from nimbrel.core.coreset._indicators import _MIN_GROUP, _groups, _present, _widest
from nimbrel.core.coreset._state_checks import LEAST_WEIGHT, check_total
from nimbrel.core.coreset._tall import rounding_floor, tall_svd

__all__ = ["indicator_state", "united_indicator_state", "state_leverage",
           "is_indicator_state", "check_indicator_state"]

# The entries of a state held by its categories.
_CATEGORIES = "categories"
_WEIGHTS = "category_weights"
_MEANS = "category_means"
_RESIDUAL = "residual"
_FEATURES = "n_features"


def is_indicator_state(entry):
    """Whether the state of a class is held by its categories (else by a basis)."""
    return isinstance(entry, dict) and _CATEGORIES in entry


def indicator_state(X, rows, weights):
    """The state of the rows `rows` of the sparse float matrix `X` (the
    columns as the coreset reads them, the intercept not among them) with
    weights `weights`: {"categories", "category_weights", "category_means",
    "residual", "n_components"} ("w_sum" is the caller's). The group held by
    its structure is the run of indicator columns (stored values all 1, at
    most one in a row) with the most categories present among the rows, with
    the columns the rows leave empty. None where X is no float sparse matrix,
    is narrower than the groups the leverage route takes by their structure
    (a basis of so few columns costs little), or holds values that are no
    numbers (the decomposition reports them)."""
    if not sp.issparse(X) or X.ndim != 2 or X.dtype.kind != "f" or X.shape[1] + 1 < _MIN_GROUP:
        return None
    A = sp.csr_matrix(X)[np.asarray(rows)]
    if not A.has_canonical_format:
        A = A.copy()
        A.sum_duplicates()
    A.eliminate_zeros()
    if not np.isfinite(A.data).all():
        return None
    r = np.sqrt(np.asarray(weights, dtype=np.float64).reshape(-1))
    if r.shape != (A.shape[0],) or not np.isfinite(r).all():
        return None
    n, d = A.shape
    row_of = np.repeat(np.arange(n), np.diff(A.indptr))
    stored = np.zeros(d, dtype=bool)
    stored[A.indices] = True
    bad = np.zeros(d, dtype=bool)
    bad[A.indices[A.data != 1]] = True
    good = stored & ~bad
    in_group = ~stored
    m = int(np.count_nonzero(good))
    if m:
        kept = good[A.indices]
        nz_rows, nz_cols = row_of[kept], (np.cumsum(good) - 1)[A.indices[kept]]
        counts = np.bincount(nz_cols, minlength=m)
        groups = _groups(nz_rows, nz_cols, m)
        start, stop = groups[_widest(_present(groups, counts), least=0)]
        in_group[np.flatnonzero(good)[start:stop]] = True
    columns = np.flatnonzero(in_group)
    others = np.flatnonzero(~in_group)
    position = np.full(d, -1, dtype=np.int64)
    position[columns] = np.arange(columns.size)
    category = np.full(n, -1, dtype=np.int64)
    held = in_group[A.indices]
    category[row_of[held]] = position[A.indices[held]]
    values = np.empty((n, others.size + 1))
    values[:, :-1] = A[:, others].toarray()
    values[:, -1] = 1.0
    return _state_of_rows(columns, category, r, values, d, X.dtype)


def _state_of_rows(columns, category, r, values, d, *dtypes):
    """The state of rows given by their category (position in `columns`, -1:
    none), the square roots of their weights `r` and their values of the
    other columns with the intercept last (`values`, float64, one row per
    row); `d` the columns of the rows without the intercept; `dtypes` the
    precisions the rows were computed in. What is rounding is decided on
    the scale of the whole matrix of the rows, as a decomposition of it
    would decide (`_with_residual` in `_indicators`), at the rounding of
    the coarsest of those precisions (`rounding_floor`)."""
    k = columns.size
    n, p = values.shape
    held = category >= 0
    # Sums of r^2 [N | 1] per category in one product: the weights are the
    # intercept's sums, so its mean comes out exactly 1 and its residual 0.
    weigh = sp.csr_matrix((r[held] ** 2, (category[held], np.flatnonzero(held))), shape=(k, n))
    sums = np.asarray(weigh @ values)
    c = sums[:, -1].copy()
    means = np.zeros((k, p))
    present = c > 0
    means[present] = sums[present] / c[present, np.newaxis]
    residual = values.copy()
    residual[held] -= means[category[held]]
    residual *= r[:, np.newaxis]
    # The squared Frobenius norm of the whole matrix [S | N], scaled.
    squares = float(c.sum()) + float(np.einsum("i,ij,ij->", r ** 2, values, values))
    floor = rounding_floor(np.sqrt(squares), (n, d + 1), *dtypes)
    s, Vt = tall_svd(residual, floor=floor)
    return {
        _CATEGORIES: columns.astype(np.int64),
        _WEIGHTS: c,
        _MEANS: means,
        _RESIDUAL: s[:, np.newaxis] * Vt,
        "n_components": int(np.count_nonzero(present)) + int(s.size),
        _FEATURES: int(d),
    }


def _parts(entry, label=None):
    """(columns, weights, means, residual) of a state as float64 arrays of
    their shapes (JSON keeps an empty matrix as an empty list)."""
    columns = np.asarray(entry[_CATEGORIES]).reshape(-1)
    features = entry[_FEATURES]
    if (columns.size and columns.dtype.kind not in "iu") or isinstance(features, bool) \
            or not isinstance(features, (int, np.integer)):
        raise ValueError(f"the state of class {label!r} holds categories {columns.dtype} and "
                         f"features {features!r}, not column numbers and a number of features")
    columns = columns.astype(np.int64)
    c = np.asarray(entry[_WEIGHTS], dtype=np.float64).reshape(-1)
    means = np.asarray(entry[_MEANS], dtype=np.float64)
    residual = np.asarray(entry[_RESIDUAL], dtype=np.float64)
    k = columns.size
    p = int(features) + 1 - k
    if c.size != k or p < 1 or means.size != k * p or residual.size % p \
            or (columns.size and (columns.min() < 0 or columns.max() >= k + p - 1
                                  or (np.diff(columns) <= 0).any())):
        raise ValueError(f"the state of class {label!r} holds {c.size} weights, means of shape "
                         f"{means.shape} and a residual of shape {residual.shape} for {k} "
                         f"categories of {entry[_FEATURES]!r} features")
    return columns, c, means.reshape(k, p), residual.reshape(-1, p)


def check_indicator_state(entry):
    """`entry` with its arrays as `_parts` reads them: a ValueError (or
    KeyError, TypeError) naming what a state held by its categories lacks,
    or holds where no build writes it (`_state_checks`: totals, weights, a
    residual of more rows than columns)."""
    columns, c, means, residual = _parts(entry)
    for name, array in ((_WEIGHTS, c), (_MEANS, means), (_RESIDUAL, residual)):
        if not np.isfinite(array).all():
            raise ValueError(f"{name} holds values that are no numbers")
    if (c < 0).any():
        raise ValueError(f"{_WEIGHTS} holds negative weights")
    if ((c > 0) & (c < LEAST_WEIGHT)).any():
        raise ValueError(f"{_WEIGHTS} holds positive weights below {LEAST_WEIGHT:.4g}, the "
                         "least a build's sum of weights holds (`_state_checks`)")
    # The residual is kept as diag(s) Vt of its decomposition: at most one
    # row per column. More would only make the first estimate's decomposition
    # of it ask for memory without bound.
    if residual.shape[0] > residual.shape[1]:
        raise ValueError(f"{_RESIDUAL} has {residual.shape[0]} rows for {residual.shape[1]} "
                         "columns: a build keeps at most one row per column")
    check_total(entry)
    return dict(entry, **{_CATEGORIES: columns, _WEIGHTS: c, _MEANS: means, _RESIDUAL: residual})


def _rows_in(parts, columns, d):
    """A state's factor rows as rows of the group `columns` (a subset of the
    state's own) and the other columns of `d`: (category, root, values).
    Its categories outside the group become rows of no category, with their
    own column among the values."""
    own, c, means, residual = parts
    others = np.setdiff1d(np.arange(d), columns)
    # Where each of the state's other columns (and the intercept) lands.
    own_others = np.setdiff1d(np.arange(d), own)
    at = np.searchsorted(others, own_others)
    p = others.size + 1
    position = np.full(d, -1, dtype=np.int64)
    position[columns] = np.arange(columns.size)
    present = np.flatnonzero(c > 0)
    values = np.zeros((present.size + residual.shape[0], p))
    values[:present.size, at] = means[present, :-1]
    values[:present.size, -1] = means[present, -1]
    values[present.size:, at] = residual[:, :-1]
    values[present.size:, -1] = residual[:, -1]
    category = np.full(values.shape[0], -1, dtype=np.int64)
    category[:present.size] = position[own[present]]
    moved = category[:present.size] < 0
    if moved.any():
        values[np.flatnonzero(moved), np.searchsorted(others, own[present[moved]])] = 1.0
    root = np.ones(values.shape[0])
    root[:present.size] = np.sqrt(c[present])
    return category, root, values


def united_indicator_state(entries, dtype=None):
    """The state of the rows of every state of `entries` together, None when
    none is held by its categories (the caller unites those by their bases).
    The group is the columns every state holds in its own; a state held by a
    basis ("D", D^T D = G) holds none, its rows being rows of no category
    over every column. "w_sum" is summed. `dtype`: the precision the states
    were computed in (None: float64), whose rounding is cut as the bases'
    own float dtype's (`rounding_floor`)."""
    if not entries or not any(is_indicator_state(e) for e in entries):
        return None
    parts = [_parts(e) if is_indicator_state(e) else None for e in entries]
    widths = {p[0].size + p[2].shape[1] - 1 for p in parts if p is not None}
    held_bases = [np.asarray(e["D"]) for e, p in zip(entries, parts) if p is None]
    dtypes = [dtype] + [b.dtype for b in held_bases if b.size and b.dtype.kind == "f"]
    bases = [b.astype(np.float64, copy=False) for b in held_bases]
    # A basis of no rows (saved as an empty list) adds nothing.
    bases = [b for b in bases if b.size]
    widths |= {b.shape[1] - 1 if b.ndim == 2 else -1 for b in bases}
    if len(widths) != 1:
        raise ValueError(f"the states to unite are for {sorted(widths)} features")
    d = widths.pop()
    held = [p for p in parts if p is not None]
    columns = np.zeros(0, dtype=np.int64) if bases else held[0][0]
    for p in held:
        columns = np.intersect1d(columns, p[0])
    rows = [_rows_in(p, columns, d) for p in held]
    rows += [(np.full(b.shape[0], -1, dtype=np.int64), np.ones(b.shape[0]), b) for b in bases]
    category = np.concatenate([r[0] for r in rows])
    root = np.concatenate([r[1] for r in rows])
    values = np.concatenate([r[2] for r in rows])
    state = _state_of_rows(columns, category, root, values, d, *dtypes)
    state["w_sum"] = sum(e["w_sum"] for e in entries)
    return state


def state_leverage(X, entry, w=None, label=None):
    """The leverage x^T G^+ x of each row x of `X` (with the intercept's 1,
    scaled by the square root of its weight in `w`, None: 1) against the
    class whose state is `entry`, float64."""
    columns, c, means, residual = _parts(entry, label)
    k, p = means.shape
    d = k + p - 1
    if sp.issparse(X):
        X = sp.csr_matrix(X)
    else:
        X = np.asarray(X)
        if X.ndim == 1:
            X = X.reshape(1, -1)
    n = X.shape[0]
    if X.ndim != 2 or X.shape[1] != d:
        raise ValueError(f"the state of class {label!r} is for {d} features, X has "
                         f"{X.shape[1] if X.ndim == 2 else X.shape}")
    present = c > 0
    group = columns[present]
    cp, Mp = c[present], means[present]
    others = np.setdiff1d(np.arange(d), columns)
    if sp.issparse(X):
        S = X[:, group].astype(np.float64)
        V = X[:, others].toarray()
    else:
        S = sp.csr_matrix(np.asarray(X[:, group], dtype=np.float64))
        V = X[:, others]
    e = np.empty((n, p))
    e[:, :-1] = V
    e[:, -1] = 1.0
    e -= np.asarray(S @ Mp)
    inverse = 1.0 / cp
    categories = np.asarray(S.multiply(S) @ inverse).reshape(-1)
    # The residual's basis and its null space.
    if residual.shape[0]:
        _, s, Vt = np.linalg.svd(residual, full_matrices=True)
        rank = int(np.count_nonzero(s > 0))
    else:
        s, Vt, rank = np.zeros(0), np.eye(p), 0
    Q = Vt[:rank].T / s[:rank]
    Z = Vt[rank:].T
    if Z.shape[1]:
        # Rows outside the span lose their part along the null directions
        # [-M z, z] (the absent categories' were left out with them).
        MZ = Mp @ Z
        a = (e @ Z) @ np.linalg.inv(np.eye(Z.shape[1]) + MZ.T @ MZ)
        e -= a @ (Z.T + MZ.T @ Mp)
        K = MZ.T @ (MZ * inverse[:, np.newaxis])
        categories += 2 * np.einsum("ij,ij->i", np.asarray(S @ (MZ * inverse[:, np.newaxis])), a)
        categories += np.einsum("ij,ij->i", a @ K, a)
    U = e @ Q
    leverage = categories + np.einsum("ij,ij->i", U, U)
    if w is not None:
        leverage *= np.asarray(w, dtype=np.float64).reshape(-1)
    return leverage
