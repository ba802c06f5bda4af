from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from nimbrel.core.coreset.cluster_coreset import (
    _lightweight_inner_sens,
    estimate_lightweight,
    sensitivity_lightweight,
)


def lightweight(X, w, per_feature=False):
    """Half the row's share of the weight, half its share of the weighted spread."""
    W = w.sum()
    mu = (w[:, None] * X).sum(axis=0) / W
    if per_feature:
        di = (w[:, None] * (X - mu)) ** 2
        return 0.5 * w / W + (0.5 * di / (di.sum(axis=0) + 1e-20)).sum(axis=1)
    di = w * ((X - mu) ** 2).sum(axis=1)
    return 0.5 * w / W + 0.5 * di / (di.sum() + 1e-20)


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 4)) * [1.0, 3.0, 0.1, 10.0]
    X[:3] += 20.0  # a few rows far from the mean
    w = rng.uniform(0.2, 3.0, size=60)
    return X, w


# ---------------------------------------------------------------------------
# sensitivity_lightweight
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("per_feature", [False, True], ids=["plain", "per_feature"])
@pytest.mark.parametrize("weighted", [True, False], ids=["weights", "no_weights"])
def test_sensitivities_follow_the_formula(data, per_feature, weighted):
    X, w = data
    X_before, w_before = X.copy(), w.copy()
    s = sensitivity_lightweight(X, w if weighted else None, per_feature=per_feature)
    ref_w = w if weighted else np.ones(len(X))
    assert isinstance(s, np.ndarray) and s.dtype == np.float64 and s.shape == (60,)
    np.testing.assert_allclose(s, lightweight(X, ref_w, per_feature), rtol=1e-12)
    # Each half sums to 0.5; per feature, every varying column adds its own 0.5.
    assert s.sum() == pytest.approx(0.5 + 0.5 * (4 if per_feature else 1))
    np.testing.assert_array_equal(X, X_before)
    np.testing.assert_array_equal(w, w_before)


@pytest.mark.parametrize("n", [19, 20])
@pytest.mark.parametrize("per_feature", [False, True], ids=["plain", "per_feature"])
def test_fewer_than_20_rows_score_by_weight_alone(n, per_feature):
    X = np.random.default_rng(1).normal(size=(n, 3)) * 50.0
    w = np.arange(1.0, n + 1)
    s = sensitivity_lightweight(X, w, per_feature=per_feature)
    if n < 20:
        np.testing.assert_allclose(s, w / w.sum(), rtol=1e-14)
    else:
        np.testing.assert_allclose(s, lightweight(X, w, per_feature), rtol=1e-12)
        assert not np.allclose(s, w / w.sum())


@pytest.mark.parametrize("n", [10, 60])
@pytest.mark.parametrize("per_feature", [False, True], ids=["plain", "per_feature"])
def test_estimation_state(data, n, per_feature):
    X, w = data[0][:n], data[1][:n]
    result = sensitivity_lightweight(X, w, per_feature, True)
    assert isinstance(result, tuple) and len(result) == 2
    s, state = result
    expected = w / w.sum() if n < 20 else lightweight(X, w, per_feature)
    np.testing.assert_allclose(s, expected, rtol=1e-12)
    assert list(state) == ["mu", "w_sum", "di_sum"]
    mu = w @ X / w.sum()
    np.testing.assert_allclose(state["mu"], mu, rtol=1e-12)
    assert state["w_sum"] == pytest.approx(w.sum(), rel=1e-14)
    if per_feature:
        assert np.shape(state["di_sum"]) == (4,)
        np.testing.assert_allclose(state["di_sum"], ((w[:, None] * (X - mu)) ** 2).sum(axis=0),
                                   rtol=1e-12)
    else:
        # The variant is told by the type of di_sum: a scalar here, never an array.
        assert np.ndim(state["di_sum"]) == 0 and not isinstance(state["di_sum"], np.ndarray)
        assert state["di_sum"] == pytest.approx(w @ ((X - mu) ** 2).sum(axis=1), rel=1e-12)


@pytest.mark.parametrize("per_feature", [False, True], ids=["plain", "per_feature"])
def test_rows_at_the_mean_only_carry_their_weight_share(per_feature):
    w = np.linspace(1.0, 3.0, 25)
    s = sensitivity_lightweight(np.tile([2.0, -1.0, 5.0], (25, 1)), w, per_feature=per_feature)
    assert np.isfinite(s).all()
    np.testing.assert_allclose(s, 0.5 * w / w.sum(), rtol=1e-14)
    assert s.sum() == pytest.approx(0.5)


@pytest.mark.parametrize("per_feature", [False, True], ids=["plain", "per_feature"])
def test_a_constant_column_changes_nothing(data, per_feature):
    X, w = data
    with_constant = np.column_stack([X[:, :2], np.full(len(X), 7.0), X[:, 2:]])
    # The guard 1e-20 is absolute: rounding in the weighted mean of the constant
    # column leaves terms of order (eps * 7 * w)^2 / 1e-20, about 1e-9, no more.
    np.testing.assert_allclose(sensitivity_lightweight(with_constant, w, per_feature=per_feature),
                               sensitivity_lightweight(X, w, per_feature=per_feature),
                               rtol=1e-12, atol=1e-8)


@pytest.mark.parametrize("dtype", [np.float32, np.int64])
def test_other_input_types_give_float64(data, dtype):
    X, w = data
    Xc = (X * 10).astype(dtype)
    s = sensitivity_lightweight(Xc, w)
    assert s.dtype == np.float64
    np.testing.assert_allclose(s, lightweight(Xc.astype(np.float64), w), rtol=1e-5)


def test_dtype_name_changes_nothing(data):
    X, w = data
    np.testing.assert_array_equal(sensitivity_lightweight(X, w, dtype="float32"),
                                  sensitivity_lightweight(X, w))


class Name(str):
    pass


@pytest.mark.parametrize("X, kwargs, error, message", [
    (np.ones((25, 2)), {"dtype": 32}, TypeError,
     "Argument 'dtype' has incorrect type (expected str, got int)"),
    (np.ones((25, 2)), {"dtype": Name("float64")}, TypeError,
     "Argument 'dtype' has incorrect type (expected str, got Name)"),
    (np.ones((25, 2, 2)), {}, ValueError, "too many values to unpack (expected 2)"),
    (np.ones(25), {}, ValueError, "need more than 1 value to unpack"),
    (np.array(3.0), {}, ValueError, "need more than 0 values to unpack"),
    (np.ones((25, 2)), {"w": np.ones(3)}, ValueError, "sample_weight.shape == (3,), expected (25,)!"),
    (np.ones((25, 2)), {"w": np.ones((25, 1))}, ValueError,
     "Sample weights must be 1D array or scalar"),
], ids=["dtype_int", "dtype_str_subclass", "3d", "1d", "0d", "w_length", "w_2d"])
def test_sensitivity_lightweight_refuses(X, kwargs, error, message):
    with pytest.raises(error) as err:
        sensitivity_lightweight(X, **kwargs)
    # scikit-learn's own texts grew details over its releases: theirs start
    # with the text given here.
    assert str(err.value).startswith(message) if message.startswith("Sample weights") \
        else str(err.value) == message


def _layouts(X, w):
    strided_X = np.zeros((2 * X.shape[0], 2 * X.shape[1]))
    strided_X[::2, ::2] = X
    strided_w = np.repeat(w, 2)
    frozen_X, frozen_w = X.copy(), w.copy()
    frozen_X.setflags(write=False)
    frozen_w.setflags(write=False)
    return {
        "strided": (strided_X[::2, ::2], strided_w[::2]),
        "fortran": (np.asfortranarray(X), w),
        "read_only": (frozen_X, frozen_w),
        "big_endian": (X.astype(">f8"), w.astype(">f8")),
    }


@pytest.mark.parametrize("layout", ["strided", "fortran", "read_only", "big_endian"])
@pytest.mark.parametrize("per_feature", [False, True], ids=["plain", "per_feature"])
def test_memory_layout_does_not_matter(data, layout, per_feature):
    X, w = data
    Xl, wl = _layouts(X, w)[layout]
    s, state = sensitivity_lightweight(X, w, per_feature=per_feature, return_info=True)
    np.testing.assert_allclose(sensitivity_lightweight(Xl, wl, per_feature=per_feature), s,
                               rtol=1e-13)
    est = estimate_lightweight(Xl, wl, state["mu"], state["w_sum"], state["di_sum"], per_feature)
    np.testing.assert_allclose(est, s, rtol=1e-12)


# ---------------------------------------------------------------------------
# estimate_lightweight
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("per_feature", [False, True], ids=["plain", "per_feature"])
def test_estimates_reproduce_the_computed_sensitivities(data, per_feature):
    X, w = data
    s, state = sensitivity_lightweight(X, w, per_feature=per_feature, return_info=True)
    est = estimate_lightweight(X, w, state["mu"], state["w_sum"], state["di_sum"], per_feature)
    assert est.dtype == np.float64
    np.testing.assert_allclose(est, s, rtol=1e-12)
    # A row's estimate depends on that row alone: one at a time gives the same.
    for i in (0, 1, 59):
        one = estimate_lightweight(X=X[i], w=w[i:i + 1], mu=state["mu"], w_sum=state["w_sum"],
                                   di_sum=state["di_sum"], per_feature=per_feature)
        assert one.shape == (1,)
        assert one[0] == pytest.approx(s[i], rel=1e-12)


@pytest.mark.parametrize("per_feature", [False, True], ids=["plain", "per_feature"])
def test_new_rows_are_scored_against_the_stored_state(data, per_feature):
    X, w = data
    _, state = sensitivity_lightweight(X, w, per_feature=per_feature, return_info=True)
    new = np.random.default_rng(5).normal(size=(7, 4)) * 4.0
    est = estimate_lightweight(new, None, state["mu"], state["w_sum"], state["di_sum"],
                               per_feature=per_feature)
    sq = (new - state["mu"]) ** 2
    spread = (sq / (state["di_sum"] + 1e-20)).sum(axis=1) if per_feature \
        else sq.sum(axis=1) / (state["di_sum"] + 1e-20)
    np.testing.assert_allclose(est, 0.5 / w.sum() + 0.5 * spread, rtol=1e-12)


@pytest.mark.parametrize("w_sum", [np.float32(57.25), 57, 57.0], ids=["float32", "int", "float"])
def test_estimate_takes_any_real_total_weight(data, w_sum):
    X, w = data
    _, state = sensitivity_lightweight(X, w, return_info=True)
    est = estimate_lightweight(X, w, state["mu"], w_sum, state["di_sum"])
    expected = 0.5 * w / 57.25 if isinstance(w_sum, np.float32) else 0.5 * w / 57.0
    spread = w * ((X - state["mu"]) ** 2).sum(axis=1) / (state["di_sum"] + 1e-20)
    np.testing.assert_allclose(est, expected + 0.5 * spread, rtol=1e-12)


def test_estimates_from_threads_share_one_state(data):
    X, w = data
    _, state = sensitivity_lightweight(X, w, per_feature=True, return_info=True)
    batches = [np.random.default_rng(i).normal(size=(500, 4)) for i in range(40)]

    def estimate(B):
        return estimate_lightweight(B, None, state["mu"], state["w_sum"], state["di_sum"], True)

    serial = [estimate(B) for B in batches]
    with ThreadPoolExecutor(max_workers=4) as pool:
        threaded = list(pool.map(estimate, batches))
    for a, b in zip(threaded, serial):
        np.testing.assert_array_equal(a, b)


def test_estimate_refuses(data):
    X, w = data
    _, state = sensitivity_lightweight(X[:, :3], w, return_info=True)
    with pytest.raises(ValueError) as err:
        estimate_lightweight(X, w, state["mu"], state["w_sum"], state["di_sum"])
    assert str(err.value) == "mu and X must have the same number of features"
    with pytest.raises(TypeError, match="must be real number, not str"):
        estimate_lightweight(X[:, :3], w, state["mu"], "57", state["di_sum"])


# ---------------------------------------------------------------------------
# _lightweight_inner_sens
# ---------------------------------------------------------------------------

def test_inner_uses_the_totals_it_is_given(data):
    X, w = data
    mu = np.array([0.5, -1.0, 0.0, 2.0])
    w_sum, di_sum = np.float64(40.0), 1234.5
    s, w_out, di_out = _lightweight_inner_sens(X, w, mu, w_sum, di_sum)
    assert w_out is w_sum and di_out is di_sum
    np.testing.assert_allclose(
        s, 0.5 * w / 40.0 + 0.5 * w * ((X - mu) ** 2).sum(axis=1) / (1234.5 + 1e-20), rtol=1e-12)


@pytest.mark.parametrize("per_feature", [False, True], ids=["plain", "per_feature"])
def test_inner_computes_missing_totals(data, per_feature):
    X, w = data
    mu = w @ X / w.sum()
    s, _, di_sum = _lightweight_inner_sens(X=X, w=w, mu=mu, w_sum=None, per_feature=per_feature)
    # Without a total weight the weights' own sum is used.
    np.testing.assert_allclose(s, lightweight(X, w, per_feature), rtol=1e-12)
    expected = ((w[:, None] * (X - mu)) ** 2).sum(axis=0) if per_feature \
        else w @ ((X - mu) ** 2).sum(axis=1)
    np.testing.assert_allclose(di_sum, expected, rtol=1e-12)


def test_inner_refuses_a_mean_of_other_width(data):
    X, w = data
    with pytest.raises(ValueError) as err:
        _lightweight_inner_sens(X, w, np.zeros(3), 1.0)
    assert str(err.value) == "mu and X must have the same number of features"


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("per_feature", [False, True], ids=["plain", "per_feature"])
def test_long_data_split_over_threads_gives_the_same_result(order, per_feature):
    # Enough rows for the passes to split them into many chunks (and a ragged
    # last one); the result must not depend on how they were split.
    rng = np.random.default_rng(9)
    X = np.asarray(rng.normal(size=(50_001, 7)) * [1, 5, 0.5, 2, 9, 1, 3], order=order)
    w = rng.uniform(0.1, 4.0, size=len(X))
    s, state = sensitivity_lightweight(X, w, per_feature=per_feature, return_info=True)
    np.testing.assert_allclose(s, lightweight(X, w, per_feature), rtol=1e-11)
    np.testing.assert_allclose(state["mu"], np.average(X, weights=w, axis=0), rtol=1e-11,
                               atol=1e-14)
    np.testing.assert_array_equal(sensitivity_lightweight(X, w, per_feature=per_feature), s)
