import numpy as np
import pytest
import scipy.sparse as sp

import nimbrel.core.coreset.logit_coreset as lc
from nimbrel.core.coreset.logit_coreset import _unified_norm_lg, sensitivity_unified


def leverage(A):
    """Squared row norms of an orthonormal basis of A's columns (through the Gram pseudo-inverse)."""
    A = np.asarray(A, dtype=np.float64)
    return np.einsum("ij,jk,ik->i", A, np.linalg.pinv(A.T @ A), A)


def unified(X, y, w, reg_lambda=1.0, svm=False):
    """The bounds written out: per class, rows sqrt(w) [x, 1] and their leverage."""
    X = np.asarray(X, dtype=np.float64)
    out = np.zeros(len(y))
    total = w.sum()
    for c in np.unique(y):
        i = np.flatnonzero(y == c)
        A = np.hstack([X[i], np.ones((len(i), 1))]) * np.sqrt(w[i])[:, None]
        lev, wc, W = leverage(A), w[i], w[i].sum()
        if svm:
            Wc = total - W
            t1 = np.maximum(9 * wc / W, 2 * wc / Wc) if Wc > 0 else 9 * wc / W
            out[i] = t1 + 13 * wc / (4 * W) + 125 * total / (4 * reg_lambda) * (lev + wc / total)
        else:
            out[i] = 32 / reg_lambda * (2 * wc / W + lev) * W
    return out


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(90, 4)) * [1.0, 5.0, 0.2, 2.0]
    X[:4] *= 30.0  # rows far out
    y = rng.integers(0, 3, size=90)
    w = rng.uniform(0.3, 3.0, size=90)
    return X, y, w


@pytest.mark.parametrize("svm", [False, True], ids=["logistic", "svm"])
@pytest.mark.parametrize("weighted", [True, False], ids=["weights", "unit"])
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
def test_bounds_follow_the_formula(data, svm, weighted, sparse):
    X, y, w = data
    before = X.copy(), y.copy(), w.copy()
    Xin = sp.csr_matrix(X) if sparse else X
    s = sensitivity_unified(Xin, y, w if weighted else None, reg_lambda=0.5,
                            use_for_svm_unified=svm)
    assert s.dtype == np.float64 and s.shape == (90,)
    expected = unified(X, y, w if weighted else np.ones(90), reg_lambda=0.5, svm=svm)
    np.testing.assert_allclose(s, expected, rtol=1e-9)
    for a, b in zip(before, (X, y, w)):
        np.testing.assert_array_equal(a, b)


def test_state_describes_each_class(data):
    X, y, w = data
    s_plain = sensitivity_unified(X, y, w)
    s, state = sensitivity_unified(X, y, w, return_info=True)
    np.testing.assert_array_equal(s, s_plain)
    assert list(state) == [0, 1, 2] and all(type(k) is int for k in state)
    for c, entry in state.items():
        assert list(entry) == ["D", "D_inv", "n_components", "w_sum"]
        i = y == c
        A = np.hstack([X[i], np.ones((i.sum(), 1))]) * np.sqrt(w[i])[:, None]
        D, D_inv = entry["D"], entry["D_inv"]
        assert type(entry["n_components"]) is int and D.shape == (5, 5) == D_inv.shape
        np.testing.assert_allclose(D.T @ D, A.T @ A, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(D_inv, np.linalg.pinv(D), rtol=1e-9, atol=1e-12)
        # Signs fixed: the largest entry of every direction is positive.
        vt = D / np.linalg.norm(D, axis=1, keepdims=True)
        assert np.all(vt[np.arange(5), np.abs(vt).argmax(axis=1)] > 0)
        assert entry["w_sum"] == pytest.approx(w[i].sum())


def test_class_weight_scales_its_class(data):
    X, y, w = data
    s, state = sensitivity_unified(X, y, class_weight={1: 2.0, 7: 5.0}, return_info=True)
    factor = np.where(y == 1, 2.0, 1.0)
    np.testing.assert_allclose(s, unified(X, y, factor), rtol=1e-9)
    assert state[1]["w_sum"] == pytest.approx(2.0 * (y == 1).sum())
    assert state[0]["w_sum"] == pytest.approx((y == 0).sum())
    # The leverage of a class does not change with a common factor of its weights.
    plain = sensitivity_unified(X, y)
    np.testing.assert_allclose(s[y == 1], 2.0 * plain[y == 1], rtol=1e-9)


def test_reg_lambda_and_components(data):
    X, y, w = data
    base = sensitivity_unified(X, y, w)
    np.testing.assert_allclose(sensitivity_unified(X, y, w, reg_lambda=2.0), base / 2, rtol=1e-12)
    # Fewer components: less leverage, and a state with that many directions.
    s, state = sensitivity_unified(X, y, w, n_components=2, return_info=True, solver="full")
    assert all(e["n_components"] == 2 and e["D"].shape == (2, 5) for e in state.values())
    assert np.all(s <= base * (1 + 1e-12))


def test_svm_bound_of_a_single_class_is_finite(data):
    X, _, w = data
    y = np.zeros(90, dtype=int)
    s = sensitivity_unified(X, y, w, use_for_svm_unified=True)
    assert np.all(np.isfinite(s))
    np.testing.assert_allclose(s, unified(X, y, w, svm=True), rtol=1e-9)


@pytest.mark.parametrize("dtype, x_dtype", [("float32", np.float64), (None, np.float32),
                                            ("float64", np.float32)])
def test_working_dtype(data, dtype, x_dtype):
    X, y, w = data
    s, state = sensitivity_unified(X.astype(x_dtype), y, w, dtype=dtype, return_info=True)
    assert s.dtype == np.float64
    exact = unified(X.astype(x_dtype), y, w)
    single = dtype == "float32"
    # Weights take X's precision before the bias column makes the rows double.
    w_single = single or (dtype is None and x_dtype == np.float32)
    np.testing.assert_allclose(s, exact, rtol=1e-3 if single else 1e-5 if w_single else 1e-9)
    w_dtype = np.float32 if w_single else np.float64
    assert all(e["w_sum"].dtype == w_dtype for e in state.values())
    assert all(e["D"].dtype == (np.float32 if single else np.float64) for e in state.values())


def test_no_rows():
    s, state = sensitivity_unified(np.empty((0, 3)), np.empty(0), np.empty(0), return_info=True)
    assert s.shape == (0,) and s.dtype == np.float64 and state == {}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_rows_that_overflow_single_precision_are_redone_in_double():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(40, 3))
    X[25] = 1e30  # times sqrt(1e20): beyond float32
    y = np.repeat([0, 1], 20)
    w = np.ones(40)
    w[25] = 1e20
    s = sensitivity_unified(X, y, w, dtype="float32")
    assert np.all(np.isfinite(s))
    np.testing.assert_allclose(s[20:], unified(X.astype(np.float32), y, w)[20:], rtol=1e-6)


def test_retry_keeps_double_for_later_classes(data, monkeypatch):
    X, y, w = data
    calls = []
    real = lc.orth_sq_norms

    def orth_sq_norms(A, **kwargs):
        calls.append(A.dtype)
        if len(calls) == 2:
            raise ValueError("array must not contain infs or NaNs")
        return real(A, **kwargs)

    monkeypatch.setattr(lc, "orth_sq_norms", orth_sq_norms)
    s = sensitivity_unified(X, y, w, dtype="float32")
    assert calls == [np.float32, np.float32, np.float64, np.float64]
    np.testing.assert_allclose(s, unified(X.astype(np.float32), y, w), rtol=1e-3)


@pytest.mark.parametrize("message", ["array must not contain infs or NaNs!", "other"])
def test_other_decomposition_errors_propagate(data, monkeypatch, message):
    X, y, w = data

    def orth_sq_norms(A, **kwargs):
        raise ValueError(message)

    monkeypatch.setattr(lc, "orth_sq_norms", orth_sq_norms)
    with pytest.raises(ValueError, match="^" + message.replace("!", "") ):
        sensitivity_unified(X, y, w)


@pytest.mark.parametrize("kwargs, match", [
    ({"class_weight": [1.0]}, "Argument 'class_weight' has incorrect type (expected dict, got list)"),
    ({"solver": None}, "Argument 'solver' has incorrect type (expected str, got NoneType)"),
    ({"dtype": np.float32}, "Argument 'dtype' has incorrect type (expected str, got type)"),
])
def test_argument_types(data, kwargs, match):
    X, y, w = data
    with pytest.raises(TypeError) as err:
        sensitivity_unified(X, y, w, **kwargs)
    assert str(err.value) == match


def test_bad_weights_labels_and_zero_lambda(data):
    X, y, w = data
    with pytest.raises(ValueError):
        sensitivity_unified(X, y, w[:10])
    with pytest.raises(ValueError, match="one label per row"):
        sensitivity_unified(X, y[:10], w)
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        sensitivity_unified(X, y, w, reg_lambda=0)


@pytest.mark.parametrize("reg_lambda", [1.0, 4.0])
def test_unified_norm_lg(reg_lambda):
    rng = np.random.default_rng(5)
    U = rng.normal(size=(7, 3))
    w = rng.uniform(1, 2, size=7)
    expected = 32 / reg_lambda * (2 * w / 9.0 + (U ** 2).sum(axis=1)) * 9.0
    np.testing.assert_allclose(_unified_norm_lg(U, w, 9.0, reg_lambda), expected, rtol=1e-13)
    one = _unified_norm_lg(U[2], w[2], w_sum=9.0, reg_lambda=reg_lambda)
    assert np.ndim(one) == 0 and one == pytest.approx(expected[2], rel=1e-13)
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        _unified_norm_lg(U, w, 9.0, 0.0)
