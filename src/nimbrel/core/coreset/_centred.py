"""PCA sensitivities of a dense matrix from one pass for its centred Gram
matrix and one pass for the rows' scores.

The rows scored are those of A = diag(root) [X | r 1], X rounded to the
working dtype, r a constant above every row norm. A column transform does not
change the column space, so A has the left singular vectors of

    A'' = diag(root) [(X - 1 mu^T) / c | r 1],    A = A'' K,
    K = [[c I, 0], [mu^T / r, 1]],

mu the weighted mean of the rows and c a power of two near the largest entry.
The columns of A'' are orthogonal to its constant column, so its Gram matrix
is block diagonal, the rows' weighted co-moments next to r^2 times the total
weight, and it comes out of one pass over X: each block of rows is centred on
its own mean and the blocks' moments are merged in row order. Summing centred
rows keeps the directions a large mean would bury in an uncentred Gram
matrix, and the scale c keeps every square inside float64's range however
large or small X's numbers are.

With every direction scored (the default) the rows' leverages in A'' are
those in A. With fewer, the top directions of A come from the SVD of the
small matrix S'' V''^T K (A'' = U'' S'' V''^T), and the rows' coordinates in
them are U'' times its left singular vectors.
"""

import numpy as np
import scipy.linalg

from nimbrel.core.coreset._tall import Rows, fixed_order, over_blocks, row_sums, tall_svd
from nimbrel.core.coreset.coreset_svd import _combine, _components, _prepare

__all__ = ["pca_scores", "largest_row_norm_in", "dense_pca_scores"]

# Entries beyond these powers of two are scaled first: their squares, summed
# over many rows, would leave float64's range or its normal numbers.
_LARGEST_EXPONENT = 200


def _rounded(M, rows, working):
    taken = M[rows]
    if working is not None and taken.dtype != working:
        taken = taken.astype(working)
    return taken


class _Centred(Rows):
    """The rows of diag(root) (X - 1 mu^T) / c, followed by the column
    `constant` when given, a block at a time."""

    def __init__(self, X, working, mean, scale, root, constant=None):
        super().__init__(X, intercept=False if constant is None else constant, dtype=np.float64)
        self.rounding = working
        self.mean = mean
        self.scale = scale
        self.row_root = root

    def block(self, rows, scale=None):
        taken = _rounded(self.M, rows, self.rounding)
        width = self._width
        block = self._block_buffer(taken.shape[0])
        np.subtract(taken, self.mean, out=block[:, :width])
        if self.scale != 1.0:
            block[:, :width] *= 1.0 / self.scale
        if self.intercept is not None:
            block[:, width] = self.intercept
        factor = None if self.row_root is None else self.row_root[rows]
        if scale is not None:
            factor = scale if factor is None else factor * scale
        if factor is not None:
            np.multiply(block, factor[:, np.newaxis], out=block)
        return block

    def replaced(self, **changes):
        raise NotImplementedError("centred rows are read as they are")


def _moments(X, working, root, scale):
    """(total weight, weighted mean, centred Gram matrix of diag(root) X / scale,
    largest row norm, largest absolute entry) of X rounded to `working`, from
    one pass: blocks centred on their own means, merged in row order."""
    n_rows, n_cols = X.shape

    def part(blocks):
        total = None
        for rows in blocks:
            taken = _rounded(X, rows, working)
            B = np.array(taken, dtype=np.float64, order="C")
            largest = float(np.abs(B).max()) if B.size else 0.0
            if scale != 1.0:
                B *= 1.0 / scale
            norm = float(np.sqrt(np.einsum("ij,ij->i", B, B).max())) * scale if B.size else 0.0
            if root is None:
                weight = float(B.shape[0])
                mean = B.mean(axis=0)
                B -= mean
            else:
                w = root[rows] * root[rows]
                weight = float(w.sum())
                mean = (w @ B) / weight if weight > 0 else np.zeros(n_cols)
                B -= mean
                B *= root[rows, np.newaxis]
            total = _merged(total, (weight, mean, B.T @ B, norm, largest))
        return total

    return over_blocks(n_rows, n_cols, part, _merged)


def _merged(a, b):
    """The moments of two runs of rows together (the pairwise update of means
    and co-moments)."""
    if a is None:
        return b
    wa, ma, ca, na, la = a
    wb, mb, cb, nb, lb = b
    weight = wa + wb
    if wb == 0:
        mean, comoment = ma, ca + cb
    elif wa == 0:
        mean, comoment = mb, ca + cb
    else:
        delta = mb - ma
        mean = ma + delta * (wb / weight)
        comoment = ca + cb + np.multiply.outer(delta, delta) * (wa * wb / weight)
    return weight, mean, comoment, max(na, nb), max(la, lb)


def _power_of_two_near(value):
    return float(np.ldexp(1.0, int(np.frexp(value)[1]))) if value > 0 else 1.0


def _constant(norm, working):
    """1 + the largest row norm, in the working dtype as a stored column holds it."""
    return float(np.asarray(1 + norm, dtype=working or np.float64))


def largest_row_norm_in(X, working=None):
    """The largest row norm of X rounded to `working`, a block at a time."""
    n_rows, n_cols = X.shape

    def part(blocks):
        largest = 0.0
        for rows in blocks:
            B = np.asarray(_rounded(X, rows, working), dtype=np.float64)
            top = np.abs(B).max() if B.size else 0.0
            if top > 0 and np.isfinite(top):
                # Scaled, so that squares neither overflow nor vanish.
                B = B / top
                largest = max(largest, float(np.sqrt(np.einsum("ij,ij->i", B, B).max())) * top)
            elif not np.isfinite(top):
                largest = np.nan if np.isnan(top) else np.inf
        return largest

    return over_blocks(n_rows, n_cols, part, lambda a, b: b if a is None else max(a, b))


def pca_scores(X, w, n_components, working, all_directions=False):
    """The scores of `sensitivity_svd` (`all_directions`: of
    `sensitivity_svd_super`) of the rows of [X | r] (r = 1 + the largest row
    norm), X dense, rounded to `working`: leverage in the top `n_components`
    directions, share of the energy outside them, share of the weight."""
    working = None if working is None else np.dtype(working)
    _, root, weights, n_rows, n_cols = _prepare(X, w)
    if n_rows == 0:
        return np.zeros(0)
    if not all_directions and n_components is not None:
        _components(n_components, 0)
    with np.errstate(over="ignore", invalid="ignore"):
        moments = _moments(X, working, root, 1.0)
        largest = moments[4]
        scale = 1.0
        if largest > 0 and np.isfinite(largest) and abs(np.frexp(largest)[1]) > _LARGEST_EXPONENT:
            # Numbers whose squares leave float64's range: the same pass on X
            # scaled by a power of two (exact), which leaves the leverages as they are.
            scale = _power_of_two_near(largest)
            moments = _moments(X, working, root, scale)
    weight, mean, comoment, norm, _ = moments
    # The means were taken of the scaled rows; the blocks are centred before scaling.
    mean = mean * scale
    if not (np.isfinite(comoment).all() and np.isfinite(mean).all() and np.isfinite(norm)):
        raise ValueError("array must not contain infs or NaNs")
    if weight <= 0:
        return _combine(np.zeros(n_rows), np.zeros(n_rows), weights)
    # The centred rows and the constant column are orthogonal: each is
    # decomposed on its own, the constant one being the unit vector
    # root / sqrt(weight) with singular value (r / c) sqrt(weight).
    centred = _Centred(X, working, mean, scale, root)
    with fixed_order():
        s, Vt = tall_svd(centred, G=comoment)
        rank = s.size + 1
        k = rank if all_directions else _components(n_components, rank)
        if k >= rank:
            # Every direction: the leverages in A'' are those in A.
            leverage, outside = row_sums(centred, None, s, Vt, s.size)
            leverage += weights / weight
            return _combine(leverage, outside, weights)
        r = _constant(norm, working)
        d = n_cols + 1
        s_all = np.append(s, r / scale * np.sqrt(weight))
        Vt_all = np.zeros((rank, d))
        Vt_all[:-1, :n_cols] = Vt
        Vt_all[-1, n_cols] = 1.0
        # A = A'' K with A'' = [centred | r / c]: the top directions of A.
        K = np.zeros((d, d))
        K[:n_cols, :n_cols] = np.eye(n_cols) * scale
        K[n_cols, :n_cols] = mean * (scale / r)
        K[n_cols, n_cols] = scale
        Um, s_a, _ = scipy.linalg.svd(s_all[:, np.newaxis] * Vt_all @ K, full_matrices=False,
                                      check_finite=False)
    joined = _Centred(X, working, mean, scale, root, constant=r / scale)
    H = (Vt_all.T / s_all) @ Um
    head = np.ascontiguousarray(H[:, :k])
    tail = np.ascontiguousarray(H[:, k:] * s_a[k:])
    leverage = np.empty(n_rows)
    outside = np.empty(n_rows)

    def part(blocks):
        for rows in blocks:
            B = joined.block(rows)
            P = B @ head
            np.einsum("ij,ij->i", P, P, out=leverage[rows])
            P = B @ tail
            np.einsum("ij,ij->i", P, P, out=outside[rows])

    over_blocks(n_rows, d, part)
    return _combine(leverage, outside, weights)


def dense_pca_scores(f, name, X, w, n_components, dtype):
    """The PCA sensitivities of a dense X: the scores `f` (the coreset_svd
    function called `name`) gives the rows of [X | r], X rounded to `dtype`,
    with `n_components` directions of that matrix. The two leverage flavours
    take the centred route above; the others read [X | r] a block at a time."""
    working = np.dtype(dtype)
    if name in ("sensitivity_svd", "sensitivity_svd_super"):
        return pca_scores(X, w, n_components, working,
                          all_directions=name == "sensitivity_svd_super")
    r = _constant(largest_row_norm_in(X, working), working)
    return f(Rows(X, intercept=r, dtype=working, working=working), w=w, n_components=n_components)
