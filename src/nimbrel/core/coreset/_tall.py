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

import contextlib
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.linalg
import scipy.sparse

from nimbrel.common import _PROCESS_BLAS, blas_threads, one_blas_thread
from nimbrel.core.array_ops import take_rows, triangular_product

__all__ = ["Rows", "row_blocks", "gram", "tall_svd", "thin_svd", "row_sums", "left_vectors",
           "cholesky_leverage", "plainly_nonsingular",
           "least_squares_terms", "power_of_two", "within_range", "rounding_floor",
           "above_rounding"]

# Elements per block of rows: the unit of one BLAS product, made on one BLAS
# thread. A block is written (gathered, converted, scaled) and then read by
# BLAS-3 at once: at 512 KB in float64 it is still in the core's cache when
# read, and BLAS-3 already runs at full speed on it (measured on 30 and 100
# columns: larger blocks are slower). The blocks are the same whatever the
# thread count, and so are the sums made of them.
_BLOCK_ELEMENTS = 1 << 16
# Consecutive blocks handed to one thread of the pool at a time.
_TASK_BLOCKS = 16
# A matrix of at most this many elements is decomposed on the caller's thread
# alone, and sensitivities of one so small run with BLAS on one thread.
_THREADED_BLOCK_ELEMENTS = 1 << 21
_MIN_BLOCK_ROWS = 256

_ONE_PASS_CONDITION = 1e6
# Passes over A T after the first, the shift of the eigenvalues in units of
# the Gram matrix's rounding (largest eigenvalue x columns x eps), and how far
# from 1 the eigenvalues of the last pass may be for Q to count as orthonormal.
_REFINEMENTS = 3
_SHIFT = 4.0
_ORTHONORMAL = 1e-4

_EPS = np.finfo(np.float64).eps


def rounding_floor(scale, shape, *dtypes):
    """The singular value at or below which a direction of a matrix of
    `shape` and of scale `scale` (its largest singular value, or its
    Frobenius norm) is rounding alone, where the matrix was computed in the
    float dtypes `dtypes` (None, or no float dtype: float64): scale times
    max(shape) times the epsilon of the coarsest of them. A state of rows
    computed in float32 carries float32's rounding, whatever dtype it is
    held or read back in."""
    eps = _EPS
    for dtype in dtypes:
        if dtype is not None and np.dtype(dtype).kind == "f":
            eps = max(eps, float(np.finfo(dtype).eps))
    return float(scale) * max(shape) * eps


def above_rounding(s, shape, *dtypes):
    """How many of the singular values `s` (descending) of a matrix of
    `shape` computed in `dtypes` lie above its rounding floor
    (`rounding_floor` of the largest)."""
    if len(s) == 0 or not s[0] > 0:
        return 0
    return int(np.count_nonzero(np.asarray(s) > rounding_floor(s[0], shape, *dtypes)))


def _blas_threads():
    """The threads BLAS runs a product on now (1 when no BLAS is known)."""
    return _PROCESS_BLAS.now()


@contextlib.contextmanager
def small_work_threads(n_rows, n_cols):
    """A context for the products of an `n_rows` x `n_cols` matrix: one BLAS
    thread when the whole matrix is no larger than `_THREADED_BLOCK_ELEMENTS`.

    A product that small is over before sleeping BLAS threads wake: in a tree
    build (a 10,000-row chunk and a merge pool per leaf, 8 threads) the
    waking took 20 times the products' own time."""
    if int(n_rows) * max(int(n_cols), 1) > _THREADED_BLOCK_ELEMENTS:
        yield
        return
    with one_blas_thread():
        yield


_local = threading.local()
_executor = None
_executor_lock = threading.Lock()


def _pool():
    global _executor
    with _executor_lock:
        if _executor is None:
            _executor = ThreadPoolExecutor(max_workers=max(len(os.sched_getaffinity(0)), 1),
                                           thread_name_prefix="nimbrel-blocks")
        return _executor


@contextlib.contextmanager
def fixed_order():
    """A context in which the block passes of this module run: every BLAS
    product on one BLAS thread, the blocks spread over as many threads as
    BLAS may use here on entry (not counting other threads' one-thread
    passes). Nested uses keep the outermost one's width."""
    depth = getattr(_local, "depth", 0)
    if depth == 0:
        _local.width = blas_threads()
    _local.depth = depth + 1
    try:
        with one_blas_thread():
            yield
    finally:
        _local.depth = depth


def over_blocks(n_rows, n_cols, work, fold=None, initial=None):
    """Run `work(blocks)` for consecutive runs of `row_blocks(n_rows, n_cols)`
    on the pool and return `fold` of their results taken in row order
    (`fold(total, result)`, starting from `initial`); without `fold`, `work`
    leaves its results in arrays of the caller and None comes back.

    Every product is made on one BLAS thread over blocks that do not depend
    on the thread count, and partial results are combined in row order, so
    the numbers are the same on any number of CPUs."""
    blocks = row_blocks(n_rows, n_cols)
    tasks = [blocks[i:i + _TASK_BLOCKS] for i in range(0, len(blocks), _TASK_BLOCKS)]
    total = initial
    with fixed_order():
        width = min(_local.width, len(tasks))
        if width <= 1:
            for task in tasks:
                result = work(task)
                if fold is not None:
                    total = fold(total, result)
            return total
        lock = threading.Lock()
        state = {"next": 0, "folded": 0, "total": initial, "error": None}
        done = {}

        def run(helper=True):
            # The caller's one-thread limit holds for the whole pass; the
            # depth marks the helpers as inside it, so nested passes run inline.
            if helper:
                _local.depth, _local.width = 1, 1
            try:
                while True:
                    with lock:
                        i = state["next"]
                        if i >= len(tasks) or state["error"] is not None:
                            return
                        state["next"] = i + 1
                    try:
                        result = work(tasks[i])
                    except BaseException as error:  # handed to the caller
                        with lock:
                            state["error"] = state["error"] or error
                        return
                    if fold is None:
                        continue
                    with lock:
                        done[i] = result
                        while state["folded"] in done:
                            state["total"] = fold(state["total"], done.pop(state["folded"]))
                            state["folded"] += 1
            finally:
                if helper:
                    _local.depth = 0

        helpers = [_pool().submit(run) for _ in range(width - 1)]
        try:
            run(helper=False)
        finally:
            for helper in helpers:
                if not helper.cancel():
                    helper.result()
        if state["error"] is not None:
            raise state["error"]
        return state["total"]


def row_blocks(n_rows, n_cols):
    """Consecutive slices of rows, each about `_BLOCK_ELEMENTS` elements, the
    same whatever the thread count."""
    step = max(_MIN_BLOCK_ROWS, _BLOCK_ELEMENTS // max(int(n_cols), 1))
    return [slice(start, min(start + step, n_rows)) for start in range(0, n_rows, step)]


class Rows:
    """Rows `index` of a dense matrix M (all of them when None), followed by a
    constant column when `intercept` is given (True: ones; a number: that
    value) and then by the columns of `trailing` (2-D, one row per row taken):
    the matrix a decomposition is asked about, read a block at a time without
    ever being made whole.

    `working`: the dtype the matrix would be stored in. M's values are
    rounded to it (as `M.astype(working)` would), and `root`, when given,
    scales M's part and the constant column in that precision, as scaling
    the stored matrix would; the trailing columns are taken as they are.
    `dtype` is the dtype that matrix would have (what results kept in the
    input's precision come back in)."""

    def __init__(self, M, index=None, intercept=False, dtype=None, trailing=None,
                 working=None, root=None):
        self.M = M
        self.index = None if index is None else np.asarray(index)
        if intercept is None or intercept is False:
            self.intercept = None
        else:
            self.intercept = 1.0 if intercept is True else float(intercept)
        n = M.shape[0] if self.index is None else self.index.shape[0]
        self.trailing = None
        if trailing is not None:
            trailing = np.asarray(trailing)
            if trailing.ndim != 2 or trailing.shape[0] != n:
                raise ValueError(f"trailing columns must be two-dimensional with {n} rows, "
                                 f"found shape {trailing.shape}")
            self.trailing = trailing
        self.working = None if working is None else np.dtype(working)
        self.root = None if root is None else np.asarray(root)
        if self.root is not None and self.working is None:
            self.working = M.dtype if M.dtype.kind in "fc" else np.dtype(np.float64)
        if self.root is not None and self.root.shape != (n,):
            raise ValueError(f"root must hold one value per row ({n}), found shape {self.root.shape}")
        self._width = M.shape[1]
        extra = int(self.intercept is not None) + (0 if self.trailing is None else self.trailing.shape[1])
        self.shape = (n, self._width + extra)
        self.ndim = 2
        # The dtype the matrix would have if it were made: what results that
        # keep the input's precision are given back in.
        if dtype is None:
            dtype = M.dtype if M.dtype.kind in "fc" else np.float64
        self.dtype = np.dtype(dtype)
        if self.index is not None and self.index.size and \
                (self.index.min() < 0 or self.index.max() >= M.shape[0]):
            raise IndexError(f"row index out of range for a matrix of {M.shape[0]} rows")
        # Scratch of each thread that reads blocks: the passes read blocks on
        # several threads at once.
        self._scratch = threading.local()

    def replaced(self, **changes):
        """These rows with some of the constructor's arguments changed."""
        arguments = dict(M=self.M, index=self.index,
                         intercept=False if self.intercept is None else self.intercept,
                         dtype=self.dtype, trailing=self.trailing, working=self.working,
                         root=self.root)
        arguments.update(changes)
        return Rows(**arguments)

    def joined(self, trailing):
        """The same rows with `trailing` (2-D, one row per row) appended to
        their own trailing columns."""
        trailing = np.asarray(trailing)
        if self.trailing is not None:
            trailing = np.hstack([self.trailing, trailing])
        return self.replaced(trailing=trailing, dtype=np.result_type(self.dtype, trailing.dtype))

    def restricted(self, rows):
        """Rows `rows` (a slice) of this matrix, read a block at a time too."""
        if self.index is None:
            M, index = self.M[rows], None
        else:
            M, index = self.M, self.index[rows]
        return self.replaced(M=M, index=index,
                             trailing=None if self.trailing is None else self.trailing[rows],
                             root=None if self.root is None else self.root[rows])

    def __len__(self):
        return self.shape[0]

    def _taken(self, rows):
        """M's rows of the block, as they come (a view where they can be)."""
        if self.index is None:
            return self.M[rows]
        index = self.index[rows]
        if self.M.dtype == np.float64 and self.M.flags.c_contiguous:
            # Gathered into a contiguous scratch: numpy takes into a
            # non-contiguous destination through a buffer of its own, slower.
            gathered = getattr(self._scratch, "gathered", None)
            if gathered is None or gathered.shape[0] < index.shape[0]:
                gathered = self._scratch.gathered = np.empty((index.shape[0], self._width))
            out = gathered[:index.shape[0]]
            # In range (checked once): "clip" only spares numpy a buffered copy.
            return np.take(self.M, index, axis=0, out=out, mode="clip")
        return self.M[index]

    def __getitem__(self, rows):
        """The rows as one float64 C-ordered block. Blocks of `row_blocks` are
        made in one buffer of each thread, reused from block to block: a block
        is only good until the thread asks for the next one (as the passes
        here use them)."""
        return self.block(rows)

    def block(self, rows, scale=None):
        """`self[rows]` with every row multiplied by `scale` (one float64 value
        per row of the block): the block of diag(scale) @ this matrix, in the
        same reused buffer, with the numbers of scaling `self[rows]`."""
        scale = None if scale is None else np.asarray(scale, dtype=np.float64)
        own = None if self.root is None else self.root[rows]
        if isinstance(rows, slice) and self._gathers():
            block = self._block_buffer(len(range(*rows.indices(self.shape[0]))))
            # One pass from M to the block: the rows taken, converted, scaled
            # and followed by the constant column as they are written. With
            # numpy that is three passes (take, copy into the block, scale),
            # and the two after the taking cost a weighted decomposition about
            # a tenth of its time; numpy cannot scale into the block's strided
            # columns any faster (its buffered loops are slower still).
            index = None if self.index is None else self.index[rows]
            taken = self.M[rows] if index is None else self.M
            factor = own if own is not None else scale
            intercept = self.intercept
            if intercept is not None and own is not None:
                intercept = float(np.asarray(intercept, dtype=self.working))
            take_rows(taken, index, self._scratch.buffer.reshape(-1), self.shape[1], scale=factor,
                      intercept=intercept)
            if self.trailing is not None:
                start = self._width + int(self.intercept is not None)
                block[:, start:] = self.trailing[rows]
                if own is None and scale is not None:
                    np.multiply(block[:, start:], scale[:, np.newaxis], out=block[:, start:])
            if own is not None and scale is not None:
                np.multiply(block, scale[:, np.newaxis], out=block)
            return block
        block = self._fill(rows, own)
        if scale is not None:
            np.multiply(block, scale[:, np.newaxis], out=block)
        return block

    def _gathers(self):
        """Whether `take_rows` makes this matrix's blocks: M of float32 or
        float64 in native byte order, rounded to no other dtype, rows numbered
        by integers, and scaled (when it is) in float64."""
        M = self.M
        if not isinstance(M, np.ndarray) or M.dtype not in (np.float32, np.float64) \
                or not M.dtype.isnative or not M.flags.aligned:
            return False
        if self.working is not None and self.working != M.dtype:
            return False
        # Row numbers that int64 holds exactly (numpy's own take reads the others).
        if self.index is not None and (self.index.dtype.kind not in "iu"
                                       or not np.can_cast(self.index.dtype, np.int64)):
            return False
        return self.root is None or np.result_type(M.dtype, self.root.dtype) == np.float64

    def _block_buffer(self, n):
        buffer = getattr(self._scratch, "buffer", None)
        if buffer is None or buffer.shape[0] < n:
            buffer = self._scratch.buffer = np.empty((n, self.shape[1]))
        return buffer[:n]

    def _fill(self, rows, root):
        """The block made with numpy: taken, rounded to the working dtype,
        scaled by the rows' `root` in it, then copied into the block."""
        taken = self._taken(rows)
        block = self._block_buffer(taken.shape[0])
        width = self._width
        if self.working is not None:
            taken = taken.astype(self.working, copy=False)
            if root is not None:
                taken = taken * root[:, np.newaxis]
        block[:, :width] = taken
        if self.intercept is not None:
            # Refilled for every block: a caller may have worked in the last one.
            if root is None:
                block[:, width] = self.intercept
            else:
                block[:, width] = np.asarray(self.intercept, dtype=self.working) * root
        if self.trailing is not None:
            start = width + int(self.intercept is not None)
            block[:, start:] = self.trailing[rows]
        return block

    def __array__(self, dtype=None, copy=None):
        whole = self[slice(None)].copy()
        return whole if dtype is None else whole.astype(dtype, copy=False)


def _block(M, rows, root):
    """(B, owned): rows of diag(root) @ M as a C-ordered float64 array, and
    whether B is scratch the caller may overwrite (not a view of M)."""
    if isinstance(M, Rows):
        # Scaled as the block is made: no pass of its own over the block.
        return M.block(rows, None if root is None else root[rows]), True
    # The same layout whatever M's: BLAS sums in an order that depends on it,
    # and the numbers must not. One conversion, one copy at most.
    B = np.ascontiguousarray(M[rows], dtype=np.float64)
    owned = not np.may_share_memory(B, M)
    if root is not None:
        if owned:
            np.multiply(B, root[rows, np.newaxis], out=B)
        else:
            B, owned = B * root[rows, np.newaxis], True
    return B, owned


def _added(total, part):
    if total is None:
        return part
    total += part
    return total


def gram(M, root=None, transform=None):
    """(diag(root) M T)^T (diag(root) M T) in float64, accumulated over blocks of
    rows (T = `transform`, the identity when None)."""
    n_rows, n_cols = M.shape
    width = n_cols if transform is None else transform.shape[1]

    def part(blocks):
        G = np.zeros((width, width))
        for rows in blocks:
            B, _ = _block(M, rows, root)
            if transform is not None:
                B = B @ transform
            # B.T @ B of one array: numpy hands it to BLAS's symmetric rank-k update.
            G += B.T @ B
        return G

    G = over_blocks(n_rows, n_cols, part, _added)
    return np.zeros((width, width)) if G is None else G


def _blocked_r(M, root):
    """The R factor of a QR decomposition of diag(root) M, from one QR per
    block of rows stacked on the running R."""
    R = None
    with fixed_order():
        for rows in row_blocks(*M.shape):
            B, _ = _block(M, rows, root)
            stacked = B if R is None else np.vstack([R, B])
            R = scipy.linalg.qr(stacked, mode="r", overwrite_a=True, check_finite=False)[0]
            R = R[:M.shape[1]]
    return R


def thin_svd(A):
    """scipy's thin SVD (U, s, Vt) of a finite A, that does not give up on
    matrices LAPACK's default driver fails on.

    The divide-and-conquer driver (gesdd) stops with "SVD did not converge"
    on some matrices of many equal or zero singular values (the factors of
    wide one-hot blocks among them). The QR-iteration driver (gesvd) then
    decomposes the same matrix, as exactly; a matrix that defeats both is
    decomposed through the eigendecomposition of its Gram matrix, which keeps
    about half of the digits of the smallest singular values (those the rank
    cut drops first), and comes back without its directions of singular
    value zero (they span nothing of A)."""
    A = np.asarray(A)
    for driver in ("gesdd", "gesvd"):
        try:
            return scipy.linalg.svd(A, full_matrices=False, check_finite=False,
                                    lapack_driver=driver)
        except np.linalg.LinAlgError:
            continue
    if not np.isfinite(A).all():
        raise ValueError("array must not contain infs or NaNs")
    wide = A.shape[0] < A.shape[1]
    B = A.T if wide else A
    values, V = _descending_eigh(B.T @ B)
    s = np.sqrt(np.maximum(values, 0.0))
    kept = s > 0
    s, V = s[kept], V[:, kept]
    U = (B @ V) / s
    return (V, s, U.T) if wide else (U, s, V.T)


def _descending_eigh(G):
    with fixed_order():
        values, vectors = scipy.linalg.eigh(G, check_finite=False)
    return values[::-1], vectors[:, ::-1]


def tall_svd(M, root=None, G=None, floor=0.0):
    with fixed_order():
        return _tall_svd(M, root, G, floor)


def _tall_svd(M, root=None, G=None, floor=0.0):
    """(s, Vt) of diag(root) @ M for a dense M: singular values in descending
    order and the right singular vectors as rows, the numerically zero
    directions dropped. `G`: the Gram matrix of diag(root) @ M when the caller
    has summed it already (in a pass it needed for more). `floor`: singular
    values at or below it are zero too, whatever M's own largest (M a part of
    a larger matrix, whose scale decides what is rounding)."""
    n_rows, n_cols = M.shape
    if n_rows == 0 or n_cols == 0:
        return np.zeros(0), np.zeros((0, n_cols))
    if n_rows < n_cols:
        # Fewer rows than columns: the SVD of A itself is the smaller problem.
        B = np.asarray(M, dtype=np.float64)
        if root is not None:
            B = B * root[:, np.newaxis]
        _, s, Vt = thin_svd(B)
        keep = int(np.count_nonzero(s > max(s[0] * n_cols * _EPS, floor))) if s[0] > 0 else 0
        return s[:keep], Vt[:keep]
    factor = 1.0
    if G is None:
        # An overflow is looked at below, not warned of.
        with np.errstate(over="ignore", invalid="ignore"):
            G = gram(M, root)
        factor = _range_factor(M, root, G)
        if factor != 1.0:
            # Squares outside float64's range (overflowing, or below its
            # normal numbers): the rows scaled by a power of two, exactly, are
            # decomposed instead; only the singular values carry the scale.
            root = (np.ones(n_rows) if root is None else np.asarray(root, dtype=np.float64)) / factor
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
        _, s, Vt = thin_svd(R)
    s = s * factor
    keep = int(np.count_nonzero(s > max(s[0] * max(n_rows, n_cols) * _EPS, floor))) \
        if s[0] > 0 else 0
    return s[:keep], Vt[:keep]


# Gram matrices whose largest diagonal entry lies below this are summed from
# squares at or below float64's normal numbers; entries beyond 2**+-_SAFE_EXPONENT
# are scaled first.
_TINY_GRAM = 2.0 ** -600
_SAFE_EXPONENT = 250
# Values rounded to float32 are scaled beyond 2**+-_SAFE_EXPONENT_32: float32
# holds normal numbers from 2**-126 to 2**128.
_SAFE_EXPONENT_32 = 64


def _range_factor(M, root, G):
    """1, or the power of two to divide diag(root) @ M by when the Gram matrix
    `G` summed from it overflowed or underflowed while its entries are finite."""
    diagonal = np.diag(G)
    if np.isfinite(G).all() and not (0 <= diagonal.max(initial=0.0) < _TINY_GRAM):
        return 1.0

    def part(blocks):
        largest = 0.0
        for rows in blocks:
            B, _ = _block(M, rows, root)
            if B.size:
                largest = max(largest, float(np.abs(B).max()))
        return largest

    largest = over_blocks(M.shape[0], M.shape[1], part, lambda a, b: b if a is None else max(a, b))
    return power_of_two(largest)


def power_of_two(largest, limit=_SAFE_EXPONENT):
    """1, or the power of two nearest above `largest` (a magnitude) when
    `largest` lies beyond 2**+-`limit`: dividing by it is exact and brings
    the values to about 1, where their squares and sums stay in range. 1
    for 0, NaN and infinity (left for the caller's checks)."""
    largest = float(largest) if largest is not None else 0.0
    if not np.isfinite(largest) or largest == 0:
        return 1.0
    exponent = int(np.frexp(largest)[1])
    return float(np.ldexp(1.0, exponent)) if abs(exponent) > limit else 1.0


def within_range(values, dtype=np.float64):
    """`values` (an array of numbers), or a copy divided by a power of two
    when their magnitude calls for it: when they or their squares would
    leave the range of `dtype`, the dtype they are worked in (float32: they
    are rounded to it; float64: their squares are summed in it). For the
    callers only ratios of the values matter, and data of ordinary scale
    comes back as it is, bit for bit."""
    values = values if isinstance(values, np.ndarray) else np.asarray(values)
    if values.dtype.kind != "f" or values.size == 0:
        return values
    limit = _SAFE_EXPONENT if np.dtype(dtype).itemsize >= 8 else _SAFE_EXPONENT_32
    with np.errstate(invalid="ignore"):
        largest = max(float(values.max()), -float(values.min()))
    factor = power_of_two(largest, limit)
    return values if factor == 1.0 else values / factor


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


class _Coordinates:
    """The coordinates of rows B in the kept directions, B Vt^T / s, up to a
    rotation Q that keeps every row's norm: P = B Vt^T / s Q.

    With every direction kept and a spectrum the first Gram pass resolves
    (s_max / s_min within the square root of `_ONE_PASS_CONDITION`), the
    d x d map Vt^T / s is replaced by the triangular factor of its QR
    decomposition, (Vt^T / s)^T = Q R: B R^T is a triangular product, half the
    work of the full one, and the same coordinates up to Q to within
    s_max / s_min roundings. Otherwise the map is applied as it is (Q = I)."""

    def __init__(self, s, Vt):
        head = Vt.T / s
        self.rotation = None
        self._scratch = threading.local()
        # Compared without squaring: s may be near either end of float64's range.
        if Vt.shape[0] == Vt.shape[1] and s[-1] * np.sqrt(_ONE_PASS_CONDITION) >= s[0]:
            with fixed_order():
                rotation, factor = np.linalg.qr(head.T)
            self.rotation = rotation
            # Column-major, as BLAS reads it.
            self.factor = np.ascontiguousarray(factor.T).reshape(-1)
        else:
            self.head = head

    def __call__(self, B, owned=False):
        """P for a C-ordered float64 block B; `owned`: B is scratch that the
        product may be made in (else it is made in a scratch block of ours)."""
        if self.rotation is None:
            return B @ self.head
        if owned and B.flags.c_contiguous:
            work = B
        else:
            n = B.shape[0]
            work = getattr(self._scratch, "work", None)
            if work is None or work.shape[0] < n:
                work = self._scratch.work = np.empty((n, B.shape[1]))
            work = work[:n]
            work[...] = B
        # Row-major work is column-major work.T: R @ work.T is (work R^T)^T.
        # BLAS's triangular product, made without the GIL.
        triangular_product(work.reshape(-1), work.shape[0], work.shape[1], work.shape[1],
                           self.factor)
        return work


# The least reciprocal condition (LAPACK's estimate, in the 1-norm) of a Gram
# matrix whose rows' leverage is taken through its Cholesky factor, the
# matrix scaled to a unit diagonal (`_plain_cholesky`): the leverage then
# comes within about its condition times eps (2e-9) of the exact one. (The
# 1-norm estimate runs below the reciprocal of the condition the eigenvalues
# give by up to the columns' count: the residual of a second group of 230
# categories, its eigenvalues 1e5 apart, is estimated at 1e-6 and less.)
_CHOLESKY_RCOND = 1e-7
# How far above the cut (`floor` squared) its smallest eigenvalue, as the
# estimate bounds it, must lie.
_CHOLESKY_MARGIN = 1e4
# Columns of the lower triangle `_norms` takes at once.
_NORM_BLOCK = 128


def _norms(G, d, lower_only):
    """The 1-norms of G and of D G D, D = diag(d), for the symmetric matrix
    G, or (`lower_only`) the symmetric matrix whose lower triangle is G's,
    the other not read: then made a block of columns at a time, a column of
    the whole matrix being the triangle's column and row."""
    n = G.shape[0]
    if not lower_only:
        magnitudes = np.abs(G)
        return float(magnitudes.sum(axis=0).max()), float((d * (magnitudes @ d)).max())
    ones = np.ones(n)
    down, across = np.zeros((2, n)), np.zeros((2, n))
    for start in range(0, n, _NORM_BLOCK):
        stop = min(n, start + _NORM_BLOCK)
        block = np.abs(G[start:, start:stop])
        block[np.arange(start, n)[:, None] < np.arange(start, stop)[None, :]] = 0.0
        down[:, start:stop] += np.stack([ones[start:], d[start:]]) @ block
        across[:, start:] += np.stack([ones[start:stop], d[start:stop]]) @ block.T
    diagonal = np.abs(np.diagonal(G))
    sums = down + across - np.stack([diagonal, diagonal * d])
    sums[1] *= d
    return float(sums[0].max()), float(sums[1].max())


def _plain_cholesky(G, floor, least_rcond=_CHOLESKY_RCOND, overwrite=False, lower_only=False):
    """The lower Cholesky factor of the symmetric float64 matrix G (with
    `lower_only`, the matrix of G's lower triangle, the other read only for
    values that are no numbers) when G is plainly nonsingular, else None:
    its reciprocal condition, as LAPACK estimates it, at least
    `least_rcond`, and its smallest eigenvalue, as the estimate bounds it,
    `_CHOLESKY_MARGIN` times above `floor` squared.

    Where G as it stands does not pass, the same is asked of D G D, D the
    powers of two nearest the reciprocal roots of G's diagonal (a unit
    diagonal, near enough). Scaled by powers of two, every rounding of the
    factorization and of the products with its factor is the same, scaled,
    so their error is D G D's, whose condition bounds it as well as G's
    does; and G's smallest eigenvalue is at least D G D's over the largest
    entry of D squared. The columns' scales alone (a number in the thousands
    beside indicators of a few rows) then do not make a well-posed matrix
    look singular: the residual of eight columns of 900 categories and two
    numbers, 6,286 columns, is estimated at 2e-8 as it stands and 7e-7 so
    scaled."""
    if not np.isfinite(G).all():
        return None
    diagonal = np.array(np.diagonal(G), dtype=np.float64)
    if not diagonal.size or not (diagonal > 0).all():
        # A zero or negative pivot: no factor.
        return None
    d = np.ldexp(1.0, -np.round(np.log2(diagonal) / 2).astype(np.int64))
    # Both norms before the factorization, which may overwrite G.
    norm, scaled_norm = _norms(G, d, lower_only)
    L, info = scipy.linalg.lapack.dpotrf(G, lower=1, clean=int(not overwrite),
                                         overwrite_a=int(overwrite))
    if info != 0:
        return None
    bound = _CHOLESKY_MARGIN * floor * floor
    rcond, info = scipy.linalg.lapack.dpocon(L, norm, uplo="L")
    if info == 0 and rcond >= least_rcond and rcond * norm > bound:
        return L
    # D L factors D G D: its estimate made on L scaled in place and put back
    # (exactly: powers of two).
    L *= d[:, None]
    scaled, info = scipy.linalg.lapack.dpocon(L, scaled_norm, uplo="L")
    L /= d[:, None]
    least = max(rcond * norm if rcond >= 0 else 0.0, scaled * scaled_norm / float(np.max(d * d)))
    if info != 0 or not max(rcond, scaled) >= least_rcond or not least > bound:
        return None
    return L


def plainly_nonsingular(G, floor=0.0):
    """Whether the Gram matrix G (of a matrix's rows or of its columns) is of
    plainly full rank: its smallest eigenvalue, as the estimate of its
    condition bounds it, `_CHOLESKY_MARGIN` times above both `floor` squared
    (no singular value of the matrix is cut as rounding) and the rounding of
    G's sums and of its factorization (about its order times eps times its
    norm, G as it stands or scaled to a unit diagonal as `_plain_cholesky`
    scales it: each sum's rounding is within eps of its terms' magnitudes).
    A rank is all this tells: no leverage is taken through the factor, so
    the condition `cholesky_leverage` asks does not apply.

    G (float64; its lower triangle read, the other only for values that are
    no numbers) is overwritten. The factorization uses the BLAS threads in
    force: a yes or no decided with margins this wide comes out alike on any
    number of threads."""
    if G.flags.c_contiguous:
        # Symmetric: its transpose, column-major, is the same matrix, taken
        # by LAPACK without a copy.
        G = G.T
    G = np.asfortranarray(G)
    return _plain_cholesky(G, floor, _CHOLESKY_MARGIN * G.shape[0] * _EPS,
                           overwrite=True, lower_only=True) is not None


# What a row's pair of nonzeros costs `_row_forms` (its index and value
# gathers, products and sums), and the order of G over what its inverse
# from the factor costs (one more BLAS-3 pass, p^3 / 3 multiply-adds), both
# in elements of the sparse product M R^T (one multiply-add each, with
# scipy's product, and a square of the sum after): measured on the
# residuals of two columns of 1,000 categories (900 columns, 5,000 rows, 8
# nonzeros a row), which these put at about half the product's cost (the
# leverage calls took a sixth less time in all).
_PAIR_COST = 32
_INVERSE_ORDER_COST = 64


def _pairs_cheaper(M):
    """Whether the leverage of the CSR matrix M's rows is cheaper through
    G^-1 on each row's pairs of nonzeros (`_row_forms`) than through the
    product with the inverse factor: a row's nonzeros' pairs, and the
    inverse once, against every nonzero times the columns and every row's
    squares."""
    return pairs_cheaper(np.diff(M.indptr), M.shape[1])


def pairs_cheaper(counts, n_cols):
    """`_pairs_cheaper` of rows of `counts` nonzeros among `n_cols` columns:
    what the route of `cholesky_leverage` is, and what the chunk sizing
    counts its work by (`leverage_work`)."""
    return pairs_cost(counts, n_cols) < 1.0


def pairs_cost(counts, n_cols):
    """The cost of `_row_forms` over that of the product with the inverse
    factor (`_pairs_cheaper`: below 1) for rows of `counts` nonzeros among
    `n_cols` columns."""
    counts = np.asarray(counts, dtype=np.float64)
    pairs = float(counts @ (counts + 1)) / 2
    product = (float(counts.sum()) + counts.size) * n_cols
    return (pairs * _PAIR_COST + float(n_cols) ** 3 / _INVERSE_ORDER_COST) / max(product, 1.0)


# The pairs of nonzeros `_row_forms` takes at once: about 40 bytes each in
# its gathers and products, so 1 << 20 of them hold about 40 MB, whatever
# the rows' count and width.
_PAIRS_IN_HAND = 1 << 20


def _row_forms(M, inverse):
    """r_i^T G^-1 r_i for every row r_i of the CSR matrix M, from the lower
    triangle of `inverse`, the inverse of G with its rows and columns
    reversed (Fortran-ordered, as LAPACK leaves it): a row's nonzeros times
    G^-1's entries at their pairs of columns, each pair once (twice the sum
    over a row's nonzeros and those after it, less the squares). Rows of
    the same category of a wide group share their columns, so these are a
    dozen pairs a row where the product would take every column. Runs of
    whole rows of at most `_PAIRS_IN_HAND` pairs (or one row) are taken at
    a time."""
    if not M.has_sorted_indices:
        # Each pair read from the lower triangle: the later column first.
        M = M.sorted_indices()
    n_rows = M.shape[0]
    forms = np.zeros(n_rows)
    if M.nnz == 0:
        return forms
    # Entry (a, b) of G^-1, a <= b, is entry (p-1-a, p-1-b) of `inverse`,
    # in its lower triangle: element p*p-1 - (b*p + a) of its column-major
    # storage, element b*p + a of that storage reversed.
    stored = inverse.T.reshape(-1)[::-1]
    counts = np.diff(M.indptr).astype(np.int64)
    reach = np.cumsum(counts * (counts + 1) // 2)
    start = 0
    while start < n_rows:
        before = int(reach[start - 1]) if start else 0
        # The rows whose pairs end within the budget, one row at least.
        stop = max(start + 1, int(np.searchsorted(reach, before + _PAIRS_IN_HAND, "right")))
        stop = min(stop, n_rows)
        _block_forms(M[start:stop], stored, M.shape[1], forms[start:stop])
        start = stop
    return forms


def _block_forms(M, stored, n_cols, out):
    """`_row_forms` of the rows of the CSR matrix M (sorted indices), written
    to `out`; `stored`: the inverse's column-major storage, reversed."""
    if M.nnz == 0:
        return
    counts = np.diff(M.indptr)
    entries = np.arange(M.nnz)
    # Every nonzero paired with itself and with those after it in its row.
    repeats = np.repeat(M.indptr[1:], counts) - entries
    ends = np.cumsum(repeats)
    starts = ends - repeats
    first = np.repeat(entries, repeats)
    second = np.arange(int(ends[-1]))
    second -= np.repeat(starts - entries, repeats)
    columns = M.indices.astype(np.intp)
    where = columns[second] * n_cols
    where += columns[first]
    values = stored[where]
    del where
    values *= M.data[first]
    values *= M.data[second]
    squares = stored[columns * (n_cols + 1)] * (M.data * M.data)
    held = np.flatnonzero(counts)
    out[held] = 2.0 * np.add.reduceat(values, starts[M.indptr[held]]) - \
        np.add.reduceat(squares, M.indptr[held])


def cholesky_leverage(M, floor=0.0):
    """Each row's leverage in the float64 matrix M (dense, or a CSR matrix:
    its Gram matrix and products made from its nonzeros alone) through the
    Cholesky factor of its Gram matrix, or None when that matrix is not plainly
    nonsingular: its condition (estimated) past what one Gram pass resolves,
    or its smallest eigenvalue (bounded from the estimate) not far above
    `floor` squared (singular values at or below `floor` are rounding of a
    larger matrix). The caller then decomposes M (`tall_svd`).

    Where it holds, the leverage is |B U^-T|^2 row by row, G = U U^T with U
    upper triangular: U^-T is lower, the product a triangular one made in
    place on each block, no eigendecomposition nor QR of the factor (their
    cost passes the products' where a second group of categories leaves
    hundreds of columns in a few hundred rows).

    A CSR matrix whose rows hold few nonzeros each (`_pairs_cheaper`) takes
    instead r_i^T G^-1 r_i over each row's own nonzeros (`_row_forms`), G^-1
    from the same factor: the residual of further groups of categories holds
    a dozen nonzeros a row among a thousand columns, and its dense product
    with the inverse factor cost more than the factorization."""
    n_rows, n_cols = M.shape
    if n_rows < n_cols or n_cols == 0:
        return None
    sparse = scipy.sparse.issparse(M)
    with fixed_order():
        with np.errstate(over="ignore", invalid="ignore"):
            if sparse:
                # G reversed made at once, row-major, from M's columns
                # numbered from the last: the same sums (each entry's over
                # the rows in order), with no copy of G to reverse it.
                backwards = scipy.sparse.csr_matrix(
                    (M.data, (n_cols - 1) - M.indices, M.indptr), shape=M.shape)
                reversed_gram = (backwards.T @ backwards).toarray(order="C")
            else:
                reversed_gram = np.ascontiguousarray(gram(M)[::-1, ::-1])
        # G = U U^T with U upper: the lower factor of G reversed, reversed.
        L = _plain_cholesky(reversed_gram, floor)
        if L is None:
            return None
        if sparse and _pairs_cheaper(M):
            # The inverse of G reversed, L^-T L^-1, in its lower triangle
            # (the other is L's, cleared). Its quadratic forms lose little
            # more than the squares below. The factor's backward error E
            # moves r^T G^-1 r by y^T E y (y = G^-1 r), at most |E| / the
            # least eigenvalue of G relative: the condition times eps, as
            # for the squares. The inverse of L is off by about L's
            # condition (its square root) times eps relative to |L^-1|,
            # which moves the form by twice the condition times eps; the
            # product L^-T L^-1 and the sums over a row's pairs by the
            # condition times eps times the row's nonzeros at most. G is
            # taken here only at a condition (1-norm estimate) within 1e7:
            # the forms come within about 1e-8 of the exact ones (at an
            # estimate of 1.3e-7, within 1e-13 of numpy's SVD leverage).
            inverse, info = scipy.linalg.lapack.dpotri(L, lower=1, overwrite_c=1)
            if info != 0 or not np.isfinite(inverse).all():
                return None
            return _row_forms(M, inverse)
        U = L[::-1, ::-1]
        # R = U^-1, upper: B U^-T = B R^T, as the kernel multiplies.
        R, info = scipy.linalg.lapack.dtrtri(np.asfortranarray(U), lower=0)
        if info != 0 or not np.isfinite(R).all():
            return None
    if sparse:
        # R's strictly lower part is U's, zeros (`_plain_cholesky` clears the
        # factor's other triangle, and dtrtri leaves it): R^T, row-major as
        # the product reads it, with no copy.
        P = M @ R.T
        return np.einsum("ij,ij->i", P, P)
    factor = np.ascontiguousarray(np.triu(R).T).reshape(-1)
    leverage = np.zeros(n_rows)

    def part(blocks):
        for rows in blocks:
            work = np.array(M[rows], dtype=np.float64, order="C")
            triangular_product(work.reshape(-1), work.shape[0], n_cols, n_cols, factor)
            np.einsum("ij,ij->i", work, work, out=leverage[rows])

    over_blocks(n_rows, n_cols, part)
    return leverage


def row_sums(M, root, s, Vt, k):
    """For every row i of A = diag(root) @ M: (|U_i[:k]|^2, sum over j >= k of
    (U_ij s_j / f)^2), with U = A Vt^T / s, one block of rows at a time.

    f is 1, or the power of two near s_k when those squares would leave
    float64's range (`power_of_two`): the second term is then known up to
    that common factor, which its shares (all the callers take) do not see."""
    n_rows = M.shape[0]
    leverage = np.zeros(n_rows)
    outside = np.zeros(n_rows)
    if s.size == 0:
        return leverage, outside
    coordinates = _Coordinates(s[:k], Vt[:k])
    tail = Vt[k:].T
    if tail.shape[1]:
        tail = tail / power_of_two(s[k])

    def part(blocks):
        for rows in blocks:
            B, owned = _block(M, rows, root)
            # The tail reads B again: only a block nobody reads after may be overwritten.
            P = coordinates(B, owned and not tail.shape[1])
            np.einsum("ij,ij->i", P, P, out=leverage[rows])
            if tail.shape[1]:
                P = B @ tail
                np.einsum("ij,ij->i", P, P, out=outside[rows])

    over_blocks(n_rows, M.shape[1], part)
    return leverage, outside


def left_vectors(M, root, s, Vt, dtype=np.float64):
    """U = diag(root) M Vt^T / s, made one block of rows at a time into an
    array of `dtype`."""
    n_rows = M.shape[0]
    U = np.empty((n_rows, s.size), dtype=dtype)
    scaled = Vt.T / s

    def part(blocks):
        for rows in blocks:
            U[rows] = _block(M, rows, root)[0] @ scaled

    over_blocks(n_rows, M.shape[1], part)
    return U


def least_squares_terms(M, y):
    """For every row i of a dense tall M: (|U_i|^2, |(U U^T y)_i|^2), U the left
    singular vectors of M's numerically non-zero directions: the row's leverage
    and its squared least-squares fitted value(s). `y` holds one row per row of
    M (one or several targets). One pass over [M | y] for the Gram matrix of M
    and M^T y together, one more for the rows' terms, when the first pass
    resolves M's spectrum."""
    n_rows, n_cols = M.shape
    Y = np.asarray(y, dtype=np.float64).reshape(n_rows, -1)
    leverage = np.zeros(n_rows)
    fit = np.zeros(n_rows)
    if n_rows == 0 or n_cols == 0:
        return leverage, fit
    # The Gram matrix of [M | y]: M^T M and M^T y from one pass, y read as
    # trailing columns of M's blocks.
    joined = M.joined(Y) if isinstance(M, Rows) else Rows(M, trailing=Y, dtype=np.float64)
    joint = gram(joined)
    if not np.isfinite(joint).all():
        raise ValueError("array must not contain infs or NaNs")
    if n_rows >= n_cols:
        s, Vt = tall_svd(M, G=np.ascontiguousarray(joint[:n_cols, :n_cols]))
    else:
        s, Vt = tall_svd(M)
    if s.size == 0:
        return leverage, fit
    # U^T y = diag(1/s) Vt (M^T y), carried into the rows' rotated coordinates.
    coordinates = _Coordinates(s, Vt)
    coefficients = (Vt.T / s).T @ joint[:n_cols, n_cols:]
    if coordinates.rotation is not None:
        coefficients = coordinates.rotation.T @ coefficients

    def part(blocks):
        for rows in blocks:
            P = coordinates(*_block(M, rows, None))
            np.einsum("ij,ij->i", P, P, out=leverage[rows])
            fitted = P @ coefficients
            np.einsum("ij,ij->i", fitted, fitted, out=fit[rows])

    over_blocks(n_rows, n_cols, part)
    return leverage, fit
