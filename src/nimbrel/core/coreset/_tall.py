"""Thin decompositions of tall dense matrices through their Gram matrix.

The sensitivities of the SVD-based coresets need, of a matrix A with many more
rows than columns, its singular values s, its right singular vectors Vt and
per-row sums over U = A Vt^T / s. A thin SVD of A costs several passes over an
n x d matrix and a second n x d array for U; the Gram matrix A^T A costs one
BLAS-3 pass (all CPUs) and is only d x d. Everything here reads A one block of
rows at a time, in float64 whatever A's dtype, and never makes a second n x d
array unless the caller asks for U itself.

Rows may carry a scale (`root`, the square roots of row weights): the matrix
decomposed is then diag(root) @ M, without ever being formed.

Precision. The eigenvalues of A^T A are the squared singular values, so the Gram
route keeps about half of float64's digits of the small ones:

- condition of A^T A up to `_ONE_PASS_CONDITION`: one pass is as accurate as a
  thin SVD of A (row sums agree to about 1e-10 relative);
- beyond (badly scaled or nearly dependent columns, or a rank below the column
  count): more passes over A T, T the inverse of the factor found so far, so
  that A T is nearly orthonormal and its Gram matrix resolves what the first
  one could not (Cholesky-QR repeated, with a shift for the directions at the
  first Gram matrix's rounding level); a handful of BLAS-3 passes in all;
- should those passes not reach an orthonormal factor: a blocked QR of A (one
  QR per block of rows, stacked on the running R factor) and an SVD of the
  small R, as exact as the SVD of A.

The rank is decided in float64, from the singular values: directions with
s <= s_max * max(n, d) * eps(float64) are dropped.
"""

import numpy as np
import scipy.linalg

__all__ = ["Rows", "row_blocks", "gram", "tall_svd", "row_sums", "left_vectors", "least_squares_terms"]

# Elements per block of rows: 16 MB in float64, large enough for BLAS-3 to run
# at full speed, small enough to stay in the caches' neighbourhood.
_BLOCK_ELEMENTS = 1 << 21
_MIN_BLOCK_ROWS = 256

_ONE_PASS_CONDITION = 1e6
# Passes over A T after the first, the shift of the eigenvalues in units of
# the Gram matrix's rounding (largest eigenvalue x columns x eps), and how far
# from 1 the eigenvalues of the last pass may be for Q to count as orthonormal.
_REFINEMENTS = 3
_SHIFT = 4.0
_ORTHONORMAL = 1e-4

_EPS = np.finfo(np.float64).eps


def row_blocks(n_rows, n_cols):
    """Consecutive slices of rows, each about `_BLOCK_ELEMENTS` elements."""
    step = max(_MIN_BLOCK_ROWS, _BLOCK_ELEMENTS // max(int(n_cols), 1))
    return [slice(start, min(start + step, n_rows)) for start in range(0, n_rows, step)]


class Rows:
    """Rows `index` of a dense matrix M (all of them when None), followed by a
    constant column when `intercept` is given (True: ones; a number: that
    value): the matrix a decomposition is asked about, read a block at a time
    without ever being made whole. `dtype` is the dtype that matrix would have
    (what results kept in the input's precision come back in)."""

    def __init__(self, M, index=None, intercept=False, dtype=None):
        self.M = M
        self.index = None if index is None else np.asarray(index)
        if intercept is None or intercept is False:
            self.intercept = None
        else:
            self.intercept = 1.0 if intercept is True else float(intercept)
        n = M.shape[0] if self.index is None else self.index.shape[0]
        self.shape = (n, M.shape[1] + int(self.intercept is not None))
        self.ndim = 2
        # The dtype the matrix would have if it were made: what results that
        # keep the input's precision are given back in.
        if dtype is None:
            dtype = M.dtype if M.dtype.kind in "fc" else np.float64
        self.dtype = np.dtype(dtype)
        if self.index is not None and self.index.size and \
                (self.index.min() < 0 or self.index.max() >= M.shape[0]):
            raise IndexError(f"row index out of range for a matrix of {M.shape[0]} rows")
        self._buffer = None

    def __getitem__(self, rows):
        """The rows as one float64 C-ordered block. Blocks of `row_blocks` are
        made in one buffer, reused from block to block: a block is only good
        until the next one is asked for (as the passes here use them)."""
        if self.index is None:
            taken, index = self.M[rows], None
            n = taken.shape[0]
        else:
            taken, index = None, self.index[rows]
            n = index.shape[0]
        width = self.M.shape[1]
        if self._buffer is None or self._buffer.shape[0] < n:
            self._buffer = np.empty((n, self.shape[1]))
            if self.intercept is not None:
                self._buffer[:, width] = self.intercept
        block = self._buffer[:n]
        if taken is not None:
            block[:, :width] = taken
        elif self.M.dtype == np.float64 and self.M.flags.c_contiguous:
            # In range (checked once): "clip" only spares numpy a buffered copy.
            np.take(self.M, index, axis=0, out=block[:, :width], mode="clip")
        else:
            block[:, :width] = self.M[index]
        return block

    def __array__(self, dtype=None, copy=None):
        whole = self[slice(None)].copy()
        return whole if dtype is None else whole.astype(dtype, copy=False)


def _block(M, rows, root):
    """Rows of diag(root) @ M as a C-ordered float64 array (a view when M
    already is one and no scale applies)."""
    B = np.asarray(M[rows], dtype=np.float64)
    if root is not None:
        B = B * root[rows, np.newaxis]
    # The same layout whatever M's: BLAS sums in an order that depends on it,
    # and the numbers must not.
    return np.ascontiguousarray(B)


def gram(M, root=None, transform=None):
    """(diag(root) M T)^T (diag(root) M T) in float64, accumulated over blocks of
    rows (T = `transform`, the identity when None)."""
    n_rows, n_cols = M.shape
    width = n_cols if transform is None else transform.shape[1]
    G = np.zeros((width, width))
    for rows in row_blocks(n_rows, n_cols):
        B = _block(M, rows, root)
        if transform is not None:
            B = B @ transform
        # B.T @ B of one array: numpy hands it to BLAS's symmetric rank-k update.
        G += B.T @ B
    return G


def _blocked_r(M, root):
    """The R factor of a QR decomposition of diag(root) M, from one QR per
    block of rows stacked on the running R."""
    R = None
    for rows in row_blocks(*M.shape):
        B = _block(M, rows, root)
        stacked = B if R is None else np.vstack([R, B])
        R = scipy.linalg.qr(stacked, mode="r", overwrite_a=True, check_finite=False)[0]
        R = R[:M.shape[1]]
    return R


def _descending_eigh(G):
    values, vectors = scipy.linalg.eigh(G, check_finite=False)
    return values[::-1], vectors[:, ::-1]


def tall_svd(M, root=None):
    """(s, Vt) of diag(root) @ M for a dense M: singular values in descending
    order and the right singular vectors as rows, the numerically zero
    directions dropped."""
    n_rows, n_cols = M.shape
    if n_rows == 0 or n_cols == 0:
        return np.zeros(0), np.zeros((0, n_cols))
    if n_rows < n_cols:
        # Fewer rows than columns: the SVD of A itself is the smaller problem.
        B = np.asarray(M, dtype=np.float64)
        if root is not None:
            B = B * root[:, np.newaxis]
        _, s, Vt = scipy.linalg.svd(B, full_matrices=False, check_finite=False)
        keep = int(np.count_nonzero(s > s[0] * n_cols * _EPS)) if s[0] > 0 else 0
        return s[:keep], Vt[:keep]
    G = gram(M, root)
    if not np.isfinite(G).all():
        raise ValueError("array must not contain infs or NaNs")
    values, V = _descending_eigh(G)
    top = values[0]
    if top <= 0:
        return np.zeros(0), np.zeros((0, n_cols))
    if values[-1] * _ONE_PASS_CONDITION >= top:
        s, Vt = np.sqrt(values), V.T
    else:
        R = _refined_r(M, root, values, V)
        if R is None:
            R = _blocked_r(M, root)
        _, s, Vt = scipy.linalg.svd(R, full_matrices=False, check_finite=False)
    keep = int(np.count_nonzero(s > s[0] * max(n_rows, n_cols) * _EPS)) if s[0] > 0 else 0
    return s[:keep], Vt[:keep]


def _refined_r(M, root, values, V):
    """A factor R with A = Q R and Q orthonormal (A = diag(root) @ M), from the
    first Gram matrix's eigendecomposition (values, V) and up to
    `_REFINEMENTS` more passes over A T, T the inverse of the factor so far.

    In the first pass, eigenvalues below the Gram matrix's rounding are raised
    to it (a shift): a direction the Gram matrix cannot resolve, zero or merely
    small, is carried into the next pass instead of being divided by noise.
    There, on A T, the small directions stand out again, and what is still at
    the level of rounding is zero in A: it leaves the factor (R loses the row,
    T the column). None when the passes do not reach an orthonormal Q (the
    caller then takes the blocked QR)."""
    n_cols = M.shape[1]
    floor = values[0] * _SHIFT * n_cols * _EPS
    raised = np.maximum(values, floor)
    R = np.sqrt(raised)[:, np.newaxis] * V.T
    T = V / np.sqrt(raised)
    for _ in range(_REFINEMENTS):
        values, V = _descending_eigh(gram(M, root, T))
        if not np.isfinite(values).all() or values[0] <= 0:
            return None
        resolved = values > values[0] * _SHIFT * n_cols * _EPS
        values, V = values[resolved], V[:, resolved]
        R = (np.sqrt(values)[:, np.newaxis] * V.T) @ R
        if np.all(np.abs(values - 1) < _ORTHONORMAL):
            return R
        T = T @ (V / np.sqrt(values))
    return None


def row_sums(M, root, s, Vt, k):
    """For every row i of A = diag(root) @ M: (|U_i[:k]|^2, sum over j >= k of
    (U_ij s_j)^2), with U = A Vt^T / s, one block of rows at a time."""
    n_rows = M.shape[0]
    leverage = np.zeros(n_rows)
    outside = np.zeros(n_rows)
    if s.size == 0:
        return leverage, outside
    head = Vt[:k].T / s[:k]
    tail = Vt[k:].T
    for rows in row_blocks(n_rows, M.shape[1]):
        B = _block(M, rows, root)
        P = B @ head
        np.einsum("ij,ij->i", P, P, out=leverage[rows])
        if tail.shape[1]:
            P = B @ tail
            np.einsum("ij,ij->i", P, P, out=outside[rows])
    return leverage, outside


def left_vectors(M, root, s, Vt, dtype=np.float64):
    """U = diag(root) M Vt^T / s, made one block of rows at a time into an
    array of `dtype`."""
    n_rows = M.shape[0]
    U = np.empty((n_rows, s.size), dtype=dtype)
    scaled = Vt.T / s
    for rows in row_blocks(n_rows, M.shape[1]):
        U[rows] = _block(M, rows, root) @ scaled
    return U


def least_squares_terms(M, y):
    """For every row i of a dense tall M: (|U_i|^2, |(U U^T y)_i|^2), U the left
    singular vectors of M's numerically non-zero directions: the row's leverage
    and its squared least-squares fitted value(s). `y` holds one row per row of
    M (one or several targets). Two passes over M after the decomposition's."""
    n_rows, n_cols = M.shape
    Y = np.asarray(y, dtype=np.float64).reshape(n_rows, -1)
    leverage = np.zeros(n_rows)
    fit = np.zeros(n_rows)
    s, Vt = tall_svd(M)
    if s.size == 0:
        return leverage, fit
    scaled = Vt.T / s
    blocks = row_blocks(n_rows, n_cols)
    # U^T y = diag(1/s) Vt (M^T y): M^T y a block at a time.
    coefficients = np.zeros((n_cols, Y.shape[1]))
    for rows in blocks:
        coefficients += _block(M, rows, None).T @ Y[rows]
    coefficients = scaled.T @ coefficients
    for rows in blocks:
        P = _block(M, rows, None) @ scaled
        np.einsum("ij,ij->i", P, P, out=leverage[rows])
        fitted = P @ coefficients
        np.einsum("ij,ij->i", fitted, fitted, out=fit[rows])
    return leverage, fit
