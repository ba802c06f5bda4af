import numpy as np
import pytest
import scipy.sparse as sp

from nimbrel.core.coreset import _tall
from nimbrel.core.coreset.common import (
    is_int,
    largest_row_norm,
    orth,
    safe_average,
    safe_mv,
    safe_norm,
    w_dot_X,
    with_ones_column,
)


@pytest.fixture
def A():
    return np.random.default_rng(0).normal(size=(30, 6))


DENSE_OR_SPARSE = [np.asarray, sp.csr_matrix, sp.csr_array, sp.csc_matrix]
DOS_IDS = ["dense", "csr_matrix", "csr_array", "csc_matrix"]


def _dense(M):
    return M.toarray() if sp.issparse(M) else np.asarray(M)


@pytest.mark.parametrize("value, positive, expected", [
    (3, True, True), (np.int32(3), True, True), (0, True, False), (-2, True, False),
    (-2, False, True), (0, False, True), (True, False, False), (np.bool_(True), False, False),
    (3.0, False, False), ((2, 10), True, False), ("3", False, False), (None, False, False),
])
def test_is_int(value, positive, expected):
    assert is_int(value, positive=positive) is expected


@pytest.mark.parametrize("make", DENSE_OR_SPARSE, ids=DOS_IDS)
def test_row_helpers_match_numpy(A, make):
    M = make(A)
    v = np.linspace(0.5, 2.0, 30)
    scaled = safe_mv(M, v)
    assert sp.issparse(scaled) == sp.issparse(M)
    if sp.issparse(M):
        assert type(scaled) is type(M)
    np.testing.assert_allclose(_dense(scaled), A * v[:, None])
    np.testing.assert_allclose(safe_norm(M, axis=1), np.sqrt((A ** 2).sum(axis=1)))
    assert safe_norm(M, axis=1).shape == (30,)
    np.testing.assert_allclose(safe_average(M, weights=v, axis=0), (v @ A) / v.sum())
    np.testing.assert_allclose(safe_average(M, axis=0), A.mean(axis=0))


def test_safe_mv_length_checked(A):
    with pytest.raises(ValueError, match="v has 3 entries but A has 30 rows"):
        safe_mv(A, np.ones(3))


@pytest.mark.parametrize("make", [np.asarray, sp.csr_matrix], ids=["dense", "sparse"])
def test_w_dot_X_weights_the_gram_matrix(A, make):
    w = np.linspace(0.1, 3.0, 30)
    y = np.arange(30.0)
    Xw, yw = w_dot_X(make(A), y=y, w=w)
    Xw = _dense(Xw)
    # Square-root scaling: the Gram matrix and cross products carry w once.
    np.testing.assert_allclose(Xw.T @ Xw, A.T @ (w[:, None] * A))
    np.testing.assert_allclose(Xw.T @ yw, A.T @ (w * y))
    alone = w_dot_X(make(A), w=w)
    np.testing.assert_allclose(_dense(alone), Xw)


def test_w_dot_X_without_weights_returns_inputs(A):
    y = np.arange(30.0)
    Xw, yw = w_dot_X(A, y=y)
    assert Xw is A and yw is y
    assert w_dot_X(A) is A


@pytest.mark.parametrize("w, message", [
    (np.ones(5), "one-dimensional with 30 entries"),
    (-np.ones(30), "negative"),
])
def test_w_dot_X_refuses_bad_weights(A, w, message):
    with pytest.raises(ValueError, match=message):
        w_dot_X(A, w=w)


@pytest.mark.parametrize("make", [np.asarray, sp.csr_matrix], ids=["dense", "sparse"])
@pytest.mark.parametrize("solver", ["auto", "full", "randomized"])
def test_orth_is_a_thin_svd(A, make, solver):
    U, s, vt = orth(make(A), solver=solver, return_s_vt=True)
    assert U.shape == (30, 6) and s.shape == (6,) and vt.shape == (6, 6)
    np.testing.assert_allclose(U.T @ U, np.eye(6), atol=1e-10)
    np.testing.assert_allclose((U * s) @ vt, A, atol=1e-10)
    np.testing.assert_allclose(s, np.linalg.svd(A, compute_uv=False), rtol=1e-8)
    U_only = orth(make(A), solver=solver)
    assert isinstance(U_only, np.ndarray) and U_only.shape == (30, 6)


@pytest.mark.parametrize("solver", ["full", "randomized"])
def test_orth_n_components(A, solver):
    U, s, vt = orth(A, n_components=2, solver=solver, return_s_vt=True)
    assert U.shape == (30, 2) and s.shape == (2,) and vt.shape == (2, 6)
    np.testing.assert_allclose(s, np.linalg.svd(A, compute_uv=False)[:2], rtol=1e-6)


def test_orth_drops_null_directions(A):
    # Rank 3: the null directions would carry arbitrary vectors and s = 0.
    B = A[:, :3] @ np.random.default_rng(1).normal(size=(3, 6))
    U, s, vt = orth(B, return_s_vt=True)
    assert s.shape == (3,) and np.all(s > 0)
    np.testing.assert_allclose((U * s) @ vt, B, atol=1e-10)
    # Leverages are those of the projection onto the column space.
    P = B @ np.linalg.pinv(B)
    np.testing.assert_allclose((U ** 2).sum(axis=1), np.diag(P), atol=1e-10)
    assert orth(np.zeros((4, 3)), return_s_vt=True)[1].shape == (0,)


def test_orth_keeps_float32(A):
    U, s, vt = orth(A.astype(np.float32), return_s_vt=True)
    assert U.dtype == s.dtype == vt.dtype == np.float32


@pytest.mark.parametrize("make", [np.asarray, sp.csr_matrix], ids=["dense", "sparse"])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_orth_non_finite_message(A, make, bad):
    A = A.copy()
    A[3, 2] = bad
    with pytest.raises(ValueError) as info:
        orth(make(A), n_components=2, solver="auto", solver_kwargs=None, return_s_vt=True)
    assert str(info.value) == "array must not contain infs or NaNs"


def test_orth_unknown_solver(A):
    with pytest.raises(ValueError, match=r"solver must be one of \['auto', 'full', 'randomized'\]"):
        orth(A, solver="qr")


@pytest.mark.parametrize("make", [np.asarray, np.asfortranarray, lambda A: A.astype(np.float32),
                                  lambda A: (A * 10).astype(np.int64)],
                         ids=["c", "fortran", "float32", "int"])
def test_largest_row_norm_is_numpys_block_by_block(small_blocks, make):
    rng = np.random.default_rng(8)
    A = make(rng.normal(size=(_tall._MIN_BLOCK_ROWS * 3 + 5, 9)) * 7)
    want = np.linalg.norm(A, axis=1).max()
    got = largest_row_norm(A)
    assert got == want and got.dtype == want.dtype
    A = A.astype(np.float64)
    A[-1, 2] = np.nan
    assert np.isnan(largest_row_norm(A))
    with pytest.raises(ValueError, match="zero-size array"):
        largest_row_norm(A[:0])


@pytest.mark.parametrize("dtype", [None, "float32", "float64"])
@pytest.mark.parametrize("form", ["csr", "csc", "coo_duplicates", "int_csr", "empty_rows",
                                  "no_rows"])
def test_with_ones_column_is_scipys_stack_with_a_column_of_ones(form, dtype):
    rng = np.random.default_rng(3)
    dense = np.where(rng.random((40, 7)) < 0.3, rng.normal(size=(40, 7)), 0.0)
    if form == "empty_rows":
        dense[[0, 5, 39]] = 0
    if form == "no_rows":
        dense = dense[:0]
    if form == "int_csr":
        X = sp.csr_matrix(np.round(dense * 3).astype(np.int64))
    elif form == "csc":
        X = sp.csc_matrix(dense)
    elif form == "coo_duplicates":
        coo = sp.coo_matrix(dense)
        # Every entry stored twice, halves of it.
        X = sp.coo_matrix((np.r_[coo.data / 2, coo.data / 2], (np.r_[coo.row, coo.row],
                                                               np.r_[coo.col, coo.col])),
                          shape=dense.shape)
    else:
        X = sp.csr_matrix(dense)
    got = with_ones_column(X, dtype=dtype)
    ones = np.ones((X.shape[0], 1), dtype=dtype)
    expected = sp.hstack([X, ones], dtype=dtype, format="csr")
    assert got.format == "csr" and got.dtype == expected.dtype and got.shape == expected.shape
    np.testing.assert_array_equal(got.toarray(), expected.toarray())
