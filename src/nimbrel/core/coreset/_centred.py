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

import threading

import numpy as np
import scipy.linalg

from nimbrel.core.array_ops import block_moments, block_scores, centre_rows, centre_rows_own_mean, gram_update
from nimbrel.core.coreset._tall import Rows, _Coordinates, fixed_order, over_blocks, row_sums, tall_svd
from nimbrel.core.coreset.coreset_svd import _combine, _components, _prepare

__all__ = ["pca_scores", "largest_row_norm_in", "dense_pca_scores"]

# Rows whose energy outside the top directions is below this share of their
# own energy take it from the product with the other directions rather than
# from the difference of two energies (the difference loses as many digits as
# the share is small).
_OUTSIDE_SHARE = 1e-3

# Entries beyond these powers of two are scaled first: their squares, summed
# over many rows, would leave float64's range or its normal numbers.
_LARGEST_EXPONENT = 200


def _rounded(M, rows, working):
    taken = M[rows]
    if working is not None and taken.dtype != working:
        taken = taken.astype(working)
    return taken


def _single(X, working):
    """Whether the kernels make X's blocks, and whether they round its values
    to float32 as they read them (None: numpy makes the blocks). The kernels
    read float32 and float64 X as they are stored, rounded to a working dtype
    of either (float32 values are float64 values already)."""
    if not isinstance(X, np.ndarray) or X.dtype not in (np.float32, np.float64) \
            or not X.dtype.isnative or not X.flags.aligned:
        return None
    if working is None or working == X.dtype or working == np.float64:
        return False
    return True if working == np.float32 else None


class _Scratch(threading.local):
    """A block buffer of each thread, reused from block to block."""

    def buffer(self, n, width):
        buffer = getattr(self, "_buffer", None)
        if buffer is None or buffer.shape[0] < n or buffer.shape[1] != width:
            buffer = self._buffer = np.empty((n, width))
        return buffer


class _Centred(Rows):
    """The rows of diag(root) (X - 1 mu^T) / c, followed by the column
    `constant` when given, a block at a time."""

    def __init__(self, X, working, mean, scale, root, constant=None):
        super().__init__(X, intercept=False if constant is None else constant, dtype=np.float64)
        self.rounding = working
        self.mean = mean
        self.scale = scale
        self.row_root = root
        self.single = _single(X, working)

    def block(self, rows, scale=None):
        if self.single is not None and scale is None and isinstance(rows, slice):
            n = len(range(*rows.indices(self.M.shape[0])))
            # One pass from X to the block: rounded, centred, scaled and
            # followed by the constant column as it is written.
            buffer = self._block_buffer(n)
            centre_rows(self.M[rows], self._scratch.buffer.reshape(-1), self.shape[1], self.mean,
                        single=self.single, inv_scale=1.0 / self.scale,
                        root=None if self.row_root is None else self.row_root[rows],
                        intercept=self.intercept)
            return buffer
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

    def block_and_squares(self, rows):
        """(`self.block(rows)`, the squared norms of X's rows there, rounded to
        the working dtype and divided by the scale c), both in buffers of
        this thread, good until it reads the next block."""
        n = len(range(*rows.indices(self.M.shape[0])))
        squares = getattr(self._scratch, "squares", None)
        if squares is None or squares.shape[0] < n:
            squares = self._scratch.squares = np.empty(n)
        if self.single is not None:
            buffer = self._block_buffer(n)
            centre_rows(self.M[rows], self._scratch.buffer.reshape(-1), self.shape[1], self.mean,
                        single=self.single, inv_scale=1.0 / self.scale,
                        root=None if self.row_root is None else self.row_root[rows],
                        intercept=self.intercept, squares=squares)
            return buffer, squares[:n]
        taken = np.asarray(_rounded(self.M, rows, self.rounding), dtype=np.float64) / self.scale
        np.einsum("ij,ij->i", taken, taken, out=squares[:n])
        return self.block(rows), squares[:n]

    def replaced(self, **changes):
        raise NotImplementedError("centred rows are read as they are")


def _own_centred(X, rows, working, single, root, scale, scratch):
    """(B, weight, mean, largest entry, largest row norm) of one block of rows
    of X rounded to `working` and divided by `scale`: B the rows centred on
    their own (root^2-weighted) mean and multiplied by root, in a reused
    buffer of this thread; the largest entry taken before the division, the
    row norm after it."""
    n_cols = X.shape[1]
    n = len(range(*rows.indices(X.shape[0])))
    buffer = scratch.buffer(n, n_cols)
    if single is not None:
        weight, mean, largest, square = centre_rows_own_mean(
            X[rows], buffer.reshape(-1), n_cols, single=single, inv_scale=1.0 / scale,
            root=None if root is None else root[rows])
        return buffer[:n], weight, mean, largest, float(np.sqrt(square))
    B = buffer[:n]
    np.copyto(B, _rounded(X, rows, working), casting="unsafe")
    largest = max(float(B.max()), -float(B.min())) if B.size else 0.0
    if scale != 1.0:
        B *= 1.0 / scale
    norm = float(np.sqrt(np.einsum("ij,ij->i", B, B).max())) if B.size else 0.0
    if root is None:
        weight = float(n)
        mean = B.mean(axis=0)
        B -= mean
    else:
        w = root[rows] * root[rows]
        weight = float(w.sum())
        mean = (w @ B) / weight if weight > 0 else np.zeros(n_cols)
        B -= mean
        B *= root[rows, np.newaxis]
    return B, weight, mean, largest, norm


def _moments(X, working, root, scale):
    """(total weight, weighted mean, centred Gram matrix of diag(root) X / scale,
    largest row norm, largest absolute entry) of X rounded to `working`, from
    one pass: blocks centred on their own means, their co-moments summed, the
    spread of the blocks' means about their run's mean added to them, and the
    runs merged in row order."""
    n_rows, n_cols = X.shape
    single = _single(X, working)
    scratch = _Scratch()

    def part(blocks):
        # Squares beyond float64's range are looked at by the caller, from the
        # largest entry, and the pass made again scaled; this thread may be
        # one of the pool's, outside the caller's numpy error state.
        with np.errstate(over="ignore", invalid="ignore"):
            return moments_of(blocks)

    def moments_of(blocks):
        # The block's Gram matrices are summed in place, into the lower
        # triangle of G (BLAS's symmetric rank-k update with beta = 1, made
        # without the GIL so that the pool's threads sum side by side).
        G = np.zeros((n_cols, n_cols))
        norm = largest = 0.0
        if single is not None:
            # The run's blocks in one call: each centred and its Gram matrix
            # added in turn, as below.
            start, stop = blocks[0].start, blocks[-1].stop
            step = blocks[0].stop - start
            weights, means, tops, squares = block_moments(
                X[start:stop], scratch.buffer(step, n_cols).reshape(-1), step, G.reshape(-1),
                single=single, inv_scale=1.0 / scale,
                root=None if root is None else root[start:stop])
            for top, square in zip(tops.tolist(), squares.tolist()):
                largest, norm = max(largest, top), max(norm, float(np.sqrt(square)))
            return _summed(G, weights, means, norm, largest)
        weights = np.empty(len(blocks))
        means = np.empty((len(blocks), n_cols))
        for i, rows in enumerate(blocks):
            B, weights[i], means[i], top, row_norm = _own_centred(X, rows, working, single, root,
                                                                 scale, scratch)
            largest, norm = max(largest, top), max(norm, row_norm)
            if B.shape[0]:
                gram_update(B.reshape(-1), B.shape[0], n_cols, n_cols, G.reshape(-1))
        return _summed(G, weights, means, norm, largest)

    def _summed(G, weights, means, norm, largest):
        G = np.tril(G) + np.tril(G, -1).T
        weight = float(weights.sum())
        if weight > 0:
            mean = (weights @ means) / weight
            spread = (means - mean) * np.sqrt(weights)[:, np.newaxis]
            G += spread.T @ spread
        else:
            mean = np.zeros(n_cols)
        return weight, mean, G, norm * scale, largest

    return over_blocks(n_rows, n_cols, part, _merged)


def _merged(a, b):
    """The moments of two runs of rows together (the pairwise update of means
    and co-moments)."""
    if a is None:
        return b
    wa, ma, ca, na, la = a
    wb, mb, cb, nb, lb = b
    weight = wa + wb
    # As in the pass: what leaves float64's range is the caller's to look at.
    with np.errstate(over="ignore", invalid="ignore"):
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


def _every_direction(centred, s, Vt):
    """`row_sums(centred, None, s, Vt, s.size)`: the rows' leverages in every
    direction (and nothing outside them). Where the kernels read X and the
    coordinates are a triangular product, each run of blocks is centred,
    multiplied and summed in one call."""
    if centred.single is None or s.size == 0:
        return row_sums(centred, None, s, Vt, s.size)
    coordinates = _Coordinates(s, Vt)
    if coordinates.rotation is None:
        return row_sums(centred, None, s, Vt, s.size)
    X, n_cols = centred.M, centred.shape[1]
    leverage = np.zeros(X.shape[0])
    scratch = _Scratch()

    def part(blocks):
        start, stop = blocks[0].start, blocks[-1].stop
        step = blocks[0].stop - start
        block_scores(X[start:stop], scratch.buffer(step, n_cols).reshape(-1), step, centred.mean,
                     coordinates.factor, leverage[start:stop], single=centred.single,
                     inv_scale=1.0 / centred.scale,
                     root=None if centred.row_root is None else centred.row_root[start:stop])

    over_blocks(X.shape[0], n_cols, part)
    return leverage, np.zeros(X.shape[0])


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
            leverage, outside = _every_direction(centred, s, Vt)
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
    # Energies in units of c^2, whose squares stay inside float64's range.
    inside = (s_a[:k] / scale) ** 2
    tail = np.ascontiguousarray(H[:, k:] * (s_a[k:] / scale))
    with np.errstate(over="ignore"):
        constant = np.float64(r / scale) ** 2
    # A constant column so far above the rows (numbers near float64's
    # smallest) leaves them nothing outside in proportion to their energy:
    # every row takes the product.
    difference = bool(np.isfinite(constant))
    leverage = np.empty(n_rows)
    outside = np.empty(n_rows)

    def part(blocks):
        for rows in blocks:
            if not difference:
                B = joined.block(rows)
                P = B @ head
                np.einsum("ij,ij->i", P, P, out=leverage[rows])
                P = B @ tail
                np.einsum("ij,ij->i", P, P, out=outside[rows])
                continue
            B, squares = joined.block_and_squares(rows)
            P = B @ head
            np.einsum("ij,ij->i", P, P, out=leverage[rows])
            # The energy outside the top directions: the row's own, |[x | r]|^2,
            # less what lies inside them (a k-wide product instead of a
            # product with every other direction). Where little is left
            # outside, the difference would be mostly rounding: those rows
            # take the product with the other directions.
            total = squares + constant
            if root is not None:
                total *= root[rows] * root[rows]
            left = total - (P * P) @ inside
            close = ~(left >= _OUTSIDE_SHARE * total)
            if close.any():
                Q = B[close] @ tail
                left[close] = np.einsum("ij,ij->i", Q, Q)
            outside[rows] = left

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
