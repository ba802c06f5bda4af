"""Decompositions of tall matrices through the Gram matrix of row blocks, against
one exact SVD of the whole matrix, on easy and on hard matrices."""

import threading
import tracemalloc

import numpy as np
import pytest
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

from nimbrel.core.array_ops import (
    block_moments,
    block_scores,
    centre_rows,
    centre_rows_own_mean,
    gram_update,
    take_rows,
    triangular_product,
)
from nimbrel.core.coreset import CoresetLG, _tall
from nimbrel.core.coreset.common import orth, orth_sq_norms
from nimbrel.core.coreset.coreset_svd import sensitivity_svd, sensitivity_svd_super
from nimbrel.core.coreset.logit_coreset import sensitivity_unified
from nimbrel.core.coreset.pca_coreset import sensitivity_pca
from nimbrel.core.coreset.regression_coreset import sensitivity_dm, sensitivity_lrsvd

EPS = np.finfo(np.float64).eps


def exact(A):
    """U, s, Vt of A's numerically non-zero directions (float64 cut)."""
    U, s, Vt = np.linalg.svd(np.asarray(A, dtype=np.float64), full_matrices=False)
    r = int(np.sum(s > s[0] * max(A.shape) * EPS)) if s.size and s[0] > 0 else 0
    return U[:, :r], s[:r], Vt[:r]


def _matrix(kind, n=3000, d=12, seed=0):
    rng = np.random.default_rng(seed)
    A = rng.normal(size=(n, d))
    if kind == "well_conditioned":
        return A
    if kind == "rank_deficient":
        A[:, -3:] = A[:, :3] @ rng.normal(size=(3, 3))
        return A
    if kind == "zero_column":
        A[:, 4] = 0.0
        return A
    if kind == "scaled_1e-4_1e4":
        return A * np.geomspace(1e-4, 1e4, d)
    if kind == "near_duplicate":
        A[:, -1] = A[:, 0] + 1e-9 * rng.normal(size=n)
        return A
    if kind == "wide":
        return rng.normal(size=(8, d))
    if kind == "one_hot_and_intercept":
        # Categories coded one-hot next to the intercept: exactly collinear.
        codes = rng.integers(0, 4, size=n)
        return np.column_stack([A[:, :5], np.eye(4)[codes], np.ones(n)])
    raise AssertionError(kind)


# (matrix, relative tolerance of the row sums): the Gram route is as exact as
# the SVD on well-conditioned matrices; where columns are 1e8 apart or nearly
# equal, the rows' sums are known to what the data's conditioning allows.
CASES = [
    ("well_conditioned", 1e-9),
    ("rank_deficient", 1e-8),
    ("zero_column", 1e-9),
    ("scaled_1e-4_1e4", 1e-6),
    ("near_duplicate", 1e-5),
    ("wide", 1e-9),
    ("one_hot_and_intercept", 1e-8),
]


@pytest.mark.parametrize("kind, rtol", CASES, ids=[c[0] for c in CASES])
def test_singular_values_and_leverages_match_one_exact_svd(kind, rtol):
    A = _matrix(kind)
    U, s, Vt = exact(A)
    got_s, got_Vt = _tall.tall_svd(A)
    assert got_s.shape == s.shape
    np.testing.assert_allclose(got_s, s, rtol=max(rtol, 1e-12))
    leverage, outside = _tall.row_sums(A, None, got_s, got_Vt, got_s.size)
    np.testing.assert_allclose(leverage, (U ** 2).sum(axis=1), rtol=rtol, atol=1e-14)
    assert not outside.any()
    # The tail: energy outside the top 3 directions.
    k = min(3, s.size)
    _, tail = _tall.row_sums(A, None, got_s, got_Vt, k)
    np.testing.assert_allclose(tail, ((U[:, k:] * s[k:]) ** 2).sum(axis=1), rtol=rtol,
                               atol=1e-12 * s[0] ** 2)


@pytest.mark.parametrize("kind, rtol", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("f", [sensitivity_svd, sensitivity_svd_super], ids=lambda f: f.__name__)
def test_sensitivities_match_the_exact_formula(kind, rtol, f):
    A = _matrix(kind)
    w = np.random.default_rng(1).uniform(0.5, 2.0, size=len(A))
    U, s, _ = exact(np.sqrt(w)[:, None] * A)
    want = (U ** 2).sum(axis=1) + w / w.sum()
    np.testing.assert_allclose(f(A, w=w), want, rtol=rtol)


def test_the_rank_of_float32_input_is_decided_in_float64():
    # Directions a million times weaker than the strongest are real in the
    # float32 values, but below a float32 rank cut: they keep their leverage.
    rng = np.random.default_rng(0)
    M = (rng.normal(size=(2000, 10)) * np.r_[1.0, np.full(9, 1e-6)]).astype(np.float32)
    s, _ = _tall.tall_svd(M)
    assert s.size == 10
    U, _, _ = exact(M)
    assert U.shape[1] == 10
    np.testing.assert_allclose(sensitivity_svd(M) - 1 / len(M), (U ** 2).sum(axis=1),
                               rtol=1e-6)


@pytest.mark.parametrize("kind", ["well_conditioned", "rank_deficient", "scaled_1e-4_1e4"])
def test_orth_matches_the_exact_svd_with_the_sign_rule(kind):
    A = _matrix(kind)
    U, s, vt = orth(A, return_s_vt=True)
    Ue, se, _ = exact(A)
    np.testing.assert_allclose(s, se, rtol=1e-9)
    # The same column space, orthonormal basis.
    np.testing.assert_allclose(U.T @ U, np.eye(s.size), atol=1e-6)
    np.testing.assert_allclose(U @ (U.T @ Ue), Ue, atol=1e-6)
    np.testing.assert_allclose((U * s) @ vt, A, atol=1e-8 * np.abs(A).max())
    # Each row of vt has its largest entry positive.
    top = vt[np.arange(vt.shape[0]), np.abs(vt).argmax(axis=1)]
    assert (top > 0).all()
    # Sparse input: the same numbers as the dense matrix.
    np.testing.assert_array_equal(orth(sp.csr_matrix(A)), orth(A))


@pytest.mark.parametrize("kind, rtol", CASES[:4] + CASES[-1:], ids=[c[0] for c in CASES[:4] + CASES[-1:]])
def test_least_squares_terms_match_lstsq(kind, rtol):
    A = _matrix(kind)
    y = A @ np.linspace(1, 2, A.shape[1]) + np.random.default_rng(2).normal(size=len(A))
    U, _, _ = exact(A)
    fitted = U @ (U.T @ y)
    leverage, fit = _tall.least_squares_terms(A, y)
    np.testing.assert_allclose(leverage, (U ** 2).sum(axis=1), rtol=rtol, atol=1e-14)
    np.testing.assert_allclose(fit, fitted ** 2, rtol=max(rtol, 1e-8), atol=1e-10 * (fitted ** 2).max())


def test_dm_sensitivity_is_half_leverage_half_fit():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(2000, 6))
    y = X @ rng.normal(size=6) + 0.3 * rng.normal(size=2000)
    w = rng.uniform(0.5, 2.0, size=2000)
    Z = np.sqrt(w)[:, None] * np.column_stack([X, np.ones(len(X))])
    U, _, _ = exact(Z)
    leverage = (U ** 2).sum(axis=1)
    fitted = U @ (U.T @ (np.sqrt(w) * y))
    want = 0.5 * leverage / leverage.sum() + 0.5 * fitted ** 2 / (fitted ** 2).sum()
    got = sensitivity_dm(X, y, w, dtype="float64")
    np.testing.assert_allclose(got / got.sum(), want / want.sum(), rtol=1e-9)


def test_blocks_cover_every_row_once_and_the_caller_matrix_is_untouched():
    A = np.asfortranarray(_matrix("well_conditioned", n=_tall._MIN_BLOCK_ROWS * 3 + 7, d=3))
    before = A.copy()
    blocks = _tall.row_blocks(*A.shape)
    assert np.concatenate([np.arange(len(A))[b] for b in blocks]).tolist() == list(range(len(A)))
    root = np.full(len(A), 2.0)
    s, Vt = _tall.tall_svd(A, root)
    np.testing.assert_allclose(s, exact(2 * A)[1], rtol=1e-12)
    # The same numbers from either layout.
    s_c, _ = _tall.tall_svd(np.ascontiguousarray(A), root)
    np.testing.assert_array_equal(s, s_c)
    np.testing.assert_array_equal(A, before)


@pytest.mark.parametrize("kind", ["well_conditioned", "one_hot_and_intercept", "wide"])
@pytest.mark.parametrize("solver", ["full", "randomized"])
def test_orth_sq_norms_are_those_of_orths_basis(kind, solver):
    A = _matrix(kind)
    root = np.sqrt(np.random.default_rng(3).uniform(0.5, 2.0, size=len(A)))
    n_components = 3 if solver == "randomized" else None
    sq, s, vt = orth_sq_norms(A, root=root, n_components=n_components, solver=solver,
                              return_s_vt=True)
    U, s_ref, vt_ref = orth(root[:, None] * A, n_components=n_components, solver=solver,
                            return_s_vt=True)
    np.testing.assert_allclose(sq, (U ** 2).sum(axis=1), rtol=1e-8, atol=1e-15)
    np.testing.assert_allclose(s, s_ref, rtol=1e-10)
    # The rows of vt are signed alike: each one's largest entry is positive.
    np.testing.assert_allclose(np.abs(vt), np.abs(vt_ref), atol=1e-8)
    assert (vt[np.arange(len(vt)), np.abs(vt).argmax(axis=1)] > 0).all()


@pytest.mark.parametrize("solver", ["full", "randomized"])
def test_rows_of_a_matrix_with_an_intercept_are_read_as_that_matrix(solver):
    X = _matrix("well_conditioned", n=5000).astype(np.float32)
    index = np.flatnonzero(np.random.default_rng(0).random(len(X)) < 0.4)
    root = np.sqrt(np.random.default_rng(1).uniform(0.5, 2.0, size=len(index)))
    rows = _tall.Rows(X, index, intercept=True, dtype=np.float64)
    made = np.hstack([X[index], np.ones((len(index), 1))])
    assert rows.shape == made.shape
    kwargs = {"root": root, "n_components": 4 if solver == "randomized" else None,
              "solver": solver, "return_s_vt": True}
    sq, s, vt = orth_sq_norms(rows, **kwargs)
    sq_made, s_made, vt_made = orth_sq_norms(made, **kwargs)
    np.testing.assert_allclose(sq, sq_made, rtol=1e-12)
    np.testing.assert_allclose(s, s_made, rtol=1e-12)
    assert s.dtype == np.float64
    # Non-finite rows are found on the way, with the usual message.
    X[index[3], 1] = np.inf
    with pytest.raises(ValueError, match="array must not contain infs or NaNs"):
        orth_sq_norms(_tall.Rows(X, index, intercept=True))


@pytest.mark.parametrize("layout", ["c", "fortran", "float32", "reversed", "big_endian"])
@pytest.mark.parametrize("index", [None, np.int64, np.uint64], ids=["all_rows", "index", "uint64"])
@pytest.mark.parametrize("working, weighted", [(None, False), ("float32", False),
                                               ("float32", True), ("float64", True)])
def test_rows_read_a_block_at_a_time_are_the_stacked_matrix(small_blocks, layout, index, working,
                                                             weighted):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(_tall._MIN_BLOCK_ROWS * 3 + 11, 7)) * 3.3
    X = {"c": X, "fortran": np.asfortranarray(X), "float32": X.astype(np.float32),
         "reversed": X[::-1, ::-1], "big_endian": X.astype(">f8")}[layout]
    take = np.flatnonzero(rng.random(len(X)) < 0.6).astype(index) if index else np.arange(len(X))
    target = rng.normal(size=(len(take), 2))
    root = np.sqrt(rng.uniform(0.5, 2.0, size=len(take))).astype(working or X.dtype) \
        if weighted else None
    rows = _tall.Rows(X, take if index else None, intercept=2.5, trailing=target,
                      working=working, root=root)
    # The matrix as it would be stored: X in the working dtype, scaled there
    # with the constant column, the trailing columns as given.
    part = np.hstack([X[take], np.full((len(take), 1), 2.5)]).astype(working or X.dtype)
    if weighted:
        part = part * root[:, None]
    made = np.hstack([part.astype(np.float64), target])
    assert rows.shape == made.shape and len(rows) == len(made)
    np.testing.assert_array_equal(np.asarray(rows), made)
    # Block by block, also after a caller worked in the block it was given,
    # and scaled as it is made: the numbers of scaling the block afterwards.
    scale = rng.uniform(0.5, 2.0, size=len(take))
    for block in _tall.row_blocks(*rows.shape):
        got = rows[block]
        np.testing.assert_array_equal(got, made[block])
        got[:] = np.nan
        got = rows.block(block, scale[block])
        np.testing.assert_array_equal(got, made[block] * scale[block, None])
        got[:] = np.nan
    np.testing.assert_array_equal(X, X.copy())


@pytest.mark.parametrize("call, error, message", [
    (lambda M, out: take_rows(M, np.array([0, 5]), out, 3), IndexError, "out of range"),
    (lambda M, out: take_rows(M, np.array([-1]), out, 3), IndexError, "out of range"),
    (lambda M, out: take_rows(M, None, out, 3, intercept=1.0), ValueError, "width must be at least 4"),
    (lambda M, out: take_rows(M, None, out[:14], 4, intercept=1.0), ValueError, "out must hold 4 rows"),
    (lambda M, out: take_rows(M, None, out, 2 ** 62, intercept=1.0), ValueError, "out must hold"),
    (lambda M, out: take_rows(M, None, out, 3, scale=np.ones(3)), ValueError, "one value per row"),
    (lambda M, out: centre_rows(M, out, 3, np.zeros(2)), ValueError,
     r"mean must hold one value per column of M \(3\)"),
    (lambda M, out: centre_rows(M, out[:14], 4, np.zeros(3), intercept=1.0), ValueError,
     "out must hold 4 rows"),
    (lambda M, out: centre_rows(M, out, 3, np.zeros(3), intercept=1.0), ValueError,
     "width must be at least 4"),
    (lambda M, out: centre_rows(M, out, 3, np.zeros(3), squares=np.zeros(3)), ValueError,
     "squares must hold at least 4 entries"),
    (lambda M, out: centre_rows_own_mean(M, out, 2), ValueError, "width must be at least 3"),
    (lambda M, out: centre_rows_own_mean(M, out, 2 ** 62), ValueError, "out must hold"),
    (lambda M, out: centre_rows_own_mean(M, out, 3, root=np.ones(3)), ValueError,
     r"root must hold one value per row of M \(4\)"),
], ids=["past_the_end", "negative", "narrow", "short", "width_overflows", "scale_length",
        "centre_mean_length", "centre_short", "centre_narrow", "centre_squares", "own_mean_narrow",
        "own_mean_width_overflows", "own_mean_root_length"])
def test_block_kernels_refuse_rows_and_room_they_do_not_have(call, error, message):
    M = np.arange(12.0).reshape(4, 3)
    out = np.full(16, -7.0)
    with pytest.raises(error, match=message):
        call(M, out)
    # Nothing is written past the block; a refused row stops the rows after it.
    assert (out[6:] == -7.0).all()


def test_block_products_match_numpy_and_leave_the_rest_of_the_rows():
    rng = np.random.default_rng(4)
    # Five rows of width 6, the first 4 columns read; the last row needs only its own.
    rows = rng.normal(size=30)[:28]
    B = np.vstack([rows[i * 6:i * 6 + 4] for i in range(5)])
    gram = rng.normal(size=16)
    before = gram.reshape(4, 4).copy()
    gram_update(rows, 5, 4, 6, gram)
    # Column-major upper triangle = row-major lower triangle; the rest untouched.
    lower = np.tril_indices(4)
    np.testing.assert_allclose(gram.reshape(4, 4)[lower], (before + B.T @ B)[lower], rtol=1e-13)
    np.testing.assert_array_equal(np.triu(gram.reshape(4, 4), 1), np.triu(before, 1))
    R = np.triu(rng.normal(size=(4, 4)))
    out = rows.copy()
    triangular_product(out, 5, 4, 6, np.ascontiguousarray(R.T).reshape(-1))
    got = np.vstack([out[i * 6:i * 6 + 4] for i in range(5)])
    np.testing.assert_allclose(got, B @ R.T, rtol=1e-13)
    # The columns past `cols` are left as they are.
    np.testing.assert_array_equal([out[i * 6 + 4:i * 6 + 6] for i in range(4)],
                                  [rows[i * 6 + 4:i * 6 + 6] for i in range(4)])


@pytest.mark.parametrize("layout", ["C", "F"])
@pytest.mark.parametrize("single", [False, True])
@pytest.mark.parametrize("weighted", [False, True])
def test_runs_of_blocks_match_their_blocks_one_at_a_time(layout, single, weighted):
    # Seven rows in blocks of three: two full blocks and a short one.
    rng = np.random.default_rng(6)
    M = np.asarray(rng.normal(size=(7, 4)) * 3 + 1, order=layout)
    root = rng.uniform(0.5, 2.0, size=7) if weighted else None
    kw = {"single": single, "inv_scale": 0.25}
    gram = np.zeros(16)
    weights, means, tops, squares = block_moments(M, np.empty(12), 3, gram, root=root, **kw)
    want = np.zeros(16)
    for b, rows in enumerate([slice(0, 3), slice(3, 6), slice(6, 7)]):
        out = np.empty(12)
        got = centre_rows_own_mean(M[rows], out, 4, root=None if root is None else root[rows], **kw)
        n = rows.stop - rows.start
        gram_update(out, n, 4, 4, want)
        assert (weights[b], tops[b], squares[b]) == (got[0], got[2], got[3])
        np.testing.assert_array_equal(means[b], got[1])
    np.testing.assert_array_equal(gram, want)
    # The scores: each block centred on a mean, times R^T, rows' squared norms.
    mean = rng.normal(size=4)
    R = np.triu(rng.normal(size=(4, 4)))
    leverage = np.full(8, -1.0)
    block_scores(M, np.empty(12), 3, mean, np.ascontiguousarray(R.T).reshape(-1), leverage,
                 root=root, **kw)
    B = np.empty(28)
    centre_rows(M, B, 4, mean, root=root, **kw)
    P = B.reshape(7, 4) @ R.T
    np.testing.assert_allclose(leverage[:7], (P ** 2).sum(axis=1), rtol=1e-13)
    assert leverage[7] == -1.0


@pytest.mark.parametrize("call, message", [
    (lambda M, f, v: block_moments(M, np.empty(12), 0, np.zeros(16)), "block_rows must be positive"),
    (lambda M, f, v: block_moments(M, np.empty(11), 3, np.zeros(16)), "out must hold 3 rows of width 4"),
    (lambda M, f, v: block_moments(M, np.empty(12), 3, np.zeros(9)), r"gram must hold 4 x 4 entries"),
    (lambda M, f, v: block_scores(M, np.empty(12), 3, np.zeros(3), f, v), "mean must hold one value"),
    (lambda M, f, v: block_scores(M, np.empty(12), 3, np.zeros(4), f[:9], v), "factor must hold 4 x 4"),
    (lambda M, f, v: block_scores(M, np.empty(12), 3, np.zeros(4), f, v[:6]),
     "leverage must hold at least 7 entries"),
    (lambda M, f, v: block_scores(M, np.empty(8), 3, np.zeros(4), f, v), "out must hold 3 rows"),
], ids=["no_rows_per_block", "moments_out", "moments_gram", "scores_mean", "scores_factor",
        "scores_leverage", "scores_out"])
def test_runs_of_blocks_refuse_buffers_too_small(call, message):
    leverage = np.full(7, -1.0)
    with pytest.raises(ValueError, match=message):
        call(np.ones((7, 4)), np.eye(4).reshape(-1), leverage)
    assert (leverage == -1.0).all()


@pytest.mark.parametrize("call, message", [
    (lambda b, g: gram_update(b, 5, 3, 3, g), "rows must hold 5 rows of width 3"),
    (lambda b, g: gram_update(b, 4, 3, 2, g), "width must be at least 3"),
    (lambda b, g: gram_update(b, 4, 3, 3, g[:8]), r"gram must hold 3 x 3 entries"),
    (lambda b, g: gram_update(b, -1, 3, 3, g), "n must not be negative"),
    (lambda b, g: gram_update(b, 2 ** 31, 3, 3, g), "n must be at most"),
    (lambda b, g: triangular_product(b, 4, 3, 2 ** 40, g), "width must be at most"),
    (lambda b, g: triangular_product(b, 5, 3, 3, g), "out must hold 5 rows of width 3"),
    (lambda b, g: triangular_product(b, 4, 3, 3, g[:4]), r"factor must hold 3 x 3 entries"),
], ids=["gram_short", "gram_narrow", "gram_square", "negative", "n_beyond_int",
        "width_beyond_int", "product_short", "product_factor"])
def test_block_products_refuse_shapes_their_buffers_do_not_have(call, message):
    block = np.arange(12.0)
    square = np.zeros(9)
    with pytest.raises(ValueError, match=message):
        call(block, square)
    assert (block == np.arange(12.0)).all() and (square == 0).all()


def test_rows_refuse_trailing_columns_and_scales_of_another_length():
    X = np.ones((10, 3))
    with pytest.raises(ValueError, match="trailing columns must be two-dimensional with 10 rows"):
        _tall.Rows(X, trailing=np.ones((9, 1)))
    with pytest.raises(ValueError, match=r"root must hold one value per row \(4\)"):
        _tall.Rows(X, index=[0, 1, 2, 3], root=np.ones(10))


def test_least_squares_terms_refuse_a_target_that_is_not_finite():
    # Before, a NaN target spread into every fitted value and so into every score.
    A = _matrix("well_conditioned")
    y = A[:, 0].copy()
    y[7] = np.nan
    with pytest.raises(ValueError, match="array must not contain infs or NaNs"):
        _tall.least_squares_terms(A, y)
    with pytest.raises(ValueError, match="array must not contain infs or NaNs"):
        sensitivity_dm(A, y, dtype="float64")


def _unified(X, y, w):
    return sensitivity_unified(X, (y > np.median(y)).astype(int), w)


def _pca(dtype, svd_function="svd"):
    return lambda X, y, w: sensitivity_pca(X, w, dtype=dtype, svd_function=svd_function)


def _lrsvd(svd_function, dtype):
    return lambda X, y, w: sensitivity_lrsvd(X, y, w, svd_function=svd_function, dtype=dtype)


@pytest.mark.parametrize("build", [
    _lrsvd("svd", "float64"), _lrsvd("svd", "float32"), _lrsvd("super", "float32"),
    _lrsvd("group", "float32"),
    lambda X, y, w: sensitivity_dm(X, y, w),
    _unified, _pca("float64"), _pca("float32"), _pca("float32", "group"),
], ids=["lrsvd_float64", "lrsvd_float32", "super", "group", "dm", "unified", "pca",
        "pca_float32", "pca_group_float32"])
def test_a_build_adds_blocks_and_vectors_but_no_copy_of_the_data(build):
    # numpy's buffers are traced: a copy of X with its extra columns (or of
    # X in float32) would add at least half of X; the blocks read at a time
    # (on one BLAS thread, of 512 KB) and the
    # vectors of one value per row (2.5% of X each here) add far less.
    rng = np.random.default_rng(6)
    X = rng.normal(size=(60_000, 40))
    y = X @ rng.normal(size=40) + rng.normal(size=len(X))
    w = rng.uniform(0.5, 2.0, size=len(X))
    with threadpool_limits(limits=1):
        tracemalloc.start()
        try:
            build(X, y, w)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert peak < 0.3 * X.nbytes


@pytest.mark.parametrize("kind", ["well_conditioned", "scaled_1e-4_1e4"])
def test_sums_over_blocks_do_not_depend_on_the_thread_count(kind):
    # Many tasks of blocks: spread over four threads or made on one, the
    # numbers must be the same to the last bit.
    A = np.tile(_matrix(kind, n=20_000, d=12), (4, 1))
    root = np.sqrt(np.random.default_rng(7).uniform(0.5, 2.0, size=len(A)))
    results = []
    for threads in (1, 4):
        with threadpool_limits(limits=threads, user_api="blas"):
            G = _tall.gram(A, root)
            s, Vt = _tall.tall_svd(A, root)
            leverage, outside = _tall.row_sums(A, root, s, Vt, 3)
        results.append((G, s, Vt, leverage, outside))
    for one, four in zip(*results):
        np.testing.assert_array_equal(one, four)


@pytest.mark.parametrize("scale", [1e-170, 1e-162, 1e155, 1e200])
@pytest.mark.parametrize("kind", ["well_conditioned", "one_hot_and_intercept"])
def test_leverages_do_not_depend_on_the_scale_of_the_numbers(scale, kind):
    A = _matrix(kind)
    U, s, _ = exact(A)
    got = orth_sq_norms(A * scale)
    np.testing.assert_allclose(got, (U ** 2).sum(axis=1), rtol=1e-8, atol=1e-14)
    got_s, _ = _tall.tall_svd(A * scale)
    np.testing.assert_allclose(got_s / scale, s, rtol=1e-10)
    w = np.random.default_rng(1).uniform(0.5, 2.0, size=len(A))
    np.testing.assert_allclose(sensitivity_svd(A * scale, w=w), sensitivity_svd(A, w=w),
                               rtol=1e-8)


def test_small_matrices_run_their_sensitivities_on_one_blas_thread():
    seen = {}

    class Recording(CoresetLG):
        def sensitivity(self, X, y=None, w=None, **kw):
            seen[X.shape[0]] = _tall._blas_threads()
            return super().sensitivity(X, y, w, **kw)

    rng = np.random.default_rng(0)
    small = rng.normal(size=(2000, 5))
    large = np.zeros((_tall._THREADED_BLOCK_ELEMENTS // 5 + 1, 5))
    large[:, 0] = 1.0
    large[:, 1:] = rng.normal(size=(large.shape[0], 4))
    with threadpool_limits(limits=2, user_api="blas"):
        if _tall._blas_threads() < 2:
            pytest.skip("the BLAS here runs on one thread only")
        for X in (small, large):
            Recording(random_state=0).compute_sensitivities(X, (X[:, 1] > 0).astype(int))
        assert seen == {2000: 1, large.shape[0]: 2}
        # Back to the caller's setting afterwards.
        assert _tall._blas_threads() == 2


def test_the_one_thread_limit_is_lifted_when_the_last_of_several_threads_leaves():
    with threadpool_limits(limits=2, user_api="blas"):
        if _tall._blas_threads() < 2:
            pytest.skip("the BLAS here runs on one thread only")
        inside, leave_second = threading.Event(), threading.Event()
        counts = []

        def second():
            with _tall.small_work_threads(10, 10):
                inside.set()
                leave_second.wait(10)
                counts.append(_tall._blas_threads())

        t = threading.Thread(target=second)
        # This thread enters first and leaves while the other is still inside:
        # the limit must hold for the other, and be lifted when it leaves.
        with _tall.small_work_threads(10, 10):
            t.start()
            inside.wait(10)
        counts.append(_tall._blas_threads())
        leave_second.set()
        t.join(10)
        assert counts == [1, 1]
        assert _tall._blas_threads() == 2


def test_the_one_thread_limit_holds_on_a_thread_while_another_holds_an_outer_limit():
    """A build limits BLAS on its calling thread and scores chunks on others:
    their one-thread limit must still take effect (or sums depend on which
    thread entered first), and the caller's limit comes back after both."""
    with threadpool_limits(limits=2, user_api="blas"):
        if _tall._blas_threads() < 2:
            pytest.skip("the BLAS here runs on one thread only")
        seen = []

        def worker():
            with _tall.small_work_threads(10, 10):
                seen.append(_tall._blas_threads())

        t = threading.Thread(target=worker)
        t.start()
        t.join(10)
        assert seen == [1]
        assert _tall._blas_threads() == 2
    # The calling thread can limit BLAS again afterwards.
    with threadpool_limits(limits=1, user_api="blas"):
        assert _tall._blas_threads() == 1
