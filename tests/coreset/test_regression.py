import numpy as np
import pytest
import scipy.sparse as sp

import nimbrel.core.coreset as coreset_package
from nimbrel.core.coreset import CoresetBase, CoresetReg, _tall, common
from nimbrel.core.coreset import regression_coreset as rc
from nimbrel.core.coreset._tall import Rows
from nimbrel.core.coreset.coreset_svd import sensitivity_svd


def dm_reference(X, y, w=None, dtype="float32"):
    """Half the leverage share of [X | 1], half the share of the squared fitted values."""
    Z = np.hstack([X, np.ones((len(X), 1))]).astype(dtype)
    y = np.asarray(y)
    if w is not None:
        Z = Z * np.sqrt(w)[:, None]
        y = y * np.sqrt(w)
    U = np.linalg.svd(Z, full_matrices=False)[0]
    u = np.linalg.norm(U, axis=1) ** 2
    yhat = Z @ np.linalg.lstsq(Z, y, rcond=None)[0]
    return u / u.sum() / 2 + yhat ** 2 / np.sum(yhat ** 2) / 2


@pytest.fixture
def data():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(60, 4)) * [1.0, 4.0, 0.3, 2.0]
    X[:2] *= 15.0
    y = X @ [1.0, -2.0, 0.5, 3.0] + 4.0 + rng.normal(size=60)
    w = rng.uniform(0.2, 3.0, size=60)
    return X, y, w


def linear_fit(X, y, w=None):
    Z = np.hstack([X, np.ones((len(X), 1))])
    if w is not None:
        Z, y = Z * np.sqrt(w)[:, None], y * np.sqrt(w)
    return np.linalg.lstsq(Z, y, rcond=None)[0]


def squared_error(X, y, beta):
    return float(np.sum((np.hstack([X, np.ones((len(X), 1))]) @ beta - y) ** 2))


# ---------------------------------------------------------------------------
# sensitivity_dm
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("dtype, rtol", [("float32", 1e-4), ("float64", 1e-10)])
@pytest.mark.parametrize("weighted", [True, False], ids=["weights", "no_weights"])
def test_dm_follows_the_formula(data, dtype, rtol, weighted):
    X, y, w = data
    before = X.copy(), y.copy(), w.copy()
    got = rc.sensitivity_dm(X, y, w if weighted else None, dtype)
    assert got.dtype == np.float64 and got.shape == (60,)
    np.testing.assert_allclose(got, dm_reference(X, y, w if weighted else None, dtype), rtol=rtol)
    assert got.sum() == pytest.approx(1.0)
    for array, original in zip((X, y, w), before):
        np.testing.assert_array_equal(array, original)


@pytest.mark.parametrize("layout", ["fortran", "float32_input", "strided"])
def test_dm_reads_any_layout(data, layout):
    X, y, _ = data
    given = {"fortran": np.asfortranarray(X), "float32_input": X.astype(np.float32),
             "strided": np.repeat(X, 2, axis=0)[::2]}[layout]
    np.testing.assert_allclose(rc.sensitivity_dm(given, y), dm_reference(X, y), rtol=1e-4)


def test_dm_number_as_weight_is_a_constant_weight(data):
    X, y, _ = data
    np.testing.assert_allclose(rc.sensitivity_dm(X, y, 2.5, "float64"),
                               rc.sensitivity_dm(X, y, np.full(60, 2.5), "float64"), rtol=1e-12)
    # Scaling every weight the same changes no share.
    np.testing.assert_allclose(rc.sensitivity_dm(X, y, 2.5, "float64"),
                               rc.sensitivity_dm(X, y, None, "float64"), rtol=1e-10)


@pytest.mark.parametrize("target", ["zero", "orthogonal"])
def test_dm_with_all_fitted_values_zero_scores_by_leverage(data, target):
    # The fit share would be 0 / 0; the leverage share is taken whole instead.
    X, _, _ = data
    Z = np.hstack([X, np.ones((60, 1))])
    y = np.zeros(60)
    if target == "orthogonal":
        v = np.random.default_rng(2).normal(size=60)
        y = v - Z @ np.linalg.lstsq(Z, v, rcond=None)[0]  # residual: orthogonal to Z
    got = rc.sensitivity_dm(X, y, None, "float64")
    u = np.linalg.norm(np.linalg.svd(Z, full_matrices=False)[0], axis=1) ** 2
    assert np.isfinite(got).all()
    np.testing.assert_allclose(got, u / u.sum(), rtol=1e-6)


def test_dm_two_targets_count_each_rows_fitted_values(data):
    X, y, _ = data
    Y = np.column_stack([y, -2.0 * y + X[:, 0]])
    Z = np.hstack([X, np.ones((60, 1))])
    yhat = Z @ np.linalg.lstsq(Z, Y, rcond=None)[0]
    u = np.linalg.norm(np.linalg.svd(Z, full_matrices=False)[0], axis=1) ** 2
    t = (yhat ** 2).sum(axis=1)
    np.testing.assert_allclose(rc.sensitivity_dm(X, Y, None, "float64"),
                               u / u.sum() / 2 + t / t.sum() / 2, rtol=1e-9)


@pytest.mark.parametrize("call, error", [
    (lambda X, y: rc.sensitivity_dm(X, y, np.ones(5)), ValueError),
    (lambda X, y: rc.sensitivity_dm(X, y[:-1]), np.linalg.LinAlgError),
    (lambda X, y: rc.sensitivity_dm(X), np.linalg.LinAlgError),
    (lambda X, y: rc.sensitivity_dm(X, None, np.ones(60)), np.linalg.LinAlgError),
    (lambda X, y: rc.sensitivity_dm(X, y[:, None, None]), ValueError),
])
def test_dm_refuses_mismatched_inputs(data, call, error):
    X, y, _ = data
    with pytest.raises(error):
        call(X, y)


# ---------------------------------------------------------------------------
# Argument types
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("call, name, expected, got", [
    (lambda X, y: rc.sensitivity_dm(X, y, dtype=None), "dtype", "str", "NoneType"),
    (lambda X, y: rc.sensitivity_dm(X, y, dtype=np.float32), "dtype", "str", "type"),
    (lambda X, y: rc.sensitivity_lrsvd(X, y, dtype=None), "dtype", "str", "NoneType"),
    (lambda X, y: rc.sensitivity_lrsvd(X, y, n_components=True), "n_components", "int", "bool"),
    (lambda X, y: rc.sensitivity_lrsvd(X, y, n_components=2.0), "n_components", "int", "float"),
    (lambda X, y: rc.sensitivity_lrsvd(X, y, n_components=np.int64(2)), "n_components", "int",
     "numpy.int64"),
    (lambda X, y: CoresetReg(algorithm=None), "algorithm", "str", "NoneType"),
])
def test_wrong_argument_types_are_refused(data, call, name, expected, got):
    X, y, _ = data
    message = f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    with pytest.raises(TypeError) as info:
        call(X, y)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# sensitivity_lrsvd
# ---------------------------------------------------------------------------

NAMES = {"svd": "sensitivity_svd", "super": "sensitivity_svd_super",
         "group": "sensitivity_svd_groups", "woodruff": "sensitivity_woodruff"}


@pytest.fixture
def calls(monkeypatch):
    """Replace the four scoring functions with recorders that return a marker."""
    record = []
    for name in NAMES.values():
        def fake(M, w=None, n_components=None, name=name):
            # [X | 1 | y] arrives as rows of X read a block at a time (no
            # copy of X with the columns): recorded as the matrix it stands for.
            assert isinstance(M, Rows)
            record.append((name, np.asarray(M).astype(M.dtype), w, n_components))
            return np.full(len(M), len(record), dtype=float)
        monkeypatch.setattr(rc, name, fake)
    return record


@pytest.mark.parametrize("svd_function", list(NAMES))
def test_lrsvd_hands_x_ones_and_target_to_the_chosen_function(data, calls, svd_function):
    X, y, w = data
    result = rc.sensitivity_lrsvd(X, y, w, svd_function=svd_function)
    [(name, M, passed_w, k)] = calls
    assert name == NAMES[svd_function]
    np.testing.assert_array_equal(result, np.ones(60))
    assert M.dtype == np.float64  # float32 working copy promoted with the float64 target
    np.testing.assert_allclose(M, np.hstack([X, np.ones((60, 1)), y[:, None]]), rtol=1e-6)
    assert passed_w is w and k == 6


@pytest.mark.parametrize("n, d, n_components, passed", [
    (100, 10, 3, 5), (100, 10, 20, 12), (5, 10, None, 7), (100, 10, None, 12),
    (100, 10, 0, 2),  # the intercept and the target alone
])
def test_lrsvd_components(calls, n, d, n_components, passed):
    X = np.ones((n, d))
    rc.sensitivity_lrsvd(X, np.ones(n), n_components=n_components)
    assert calls[0][3] == passed and type(calls[0][3]) is int


@pytest.mark.parametrize("n_components", [-1, -2, -50])
def test_lrsvd_refuses_fewer_than_no_components(calls, n_components):
    """Below 0 the count would ask for fewer directions than the intercept
    and the target: refused, not taken as the one or none it would become."""
    with pytest.raises(ValueError, match=r"^n_components must be None or a whole number of 0 or "
                                         r"more \(directions of X beside the intercept and the "
                                         rf"target\), found {n_components}$"):
        rc.sensitivity_lrsvd(np.ones((100, 10)), np.ones(100), n_components=n_components)
    assert calls == []


@pytest.mark.parametrize("y_shape, columns", [((30,), 5), ((30, 1), 5), ((30, 3), 7)])
def test_lrsvd_target_columns(calls, y_shape, columns):
    X = np.random.default_rng(0).normal(size=(30, 3)).astype(np.float32)
    y = np.arange(np.prod(y_shape), dtype=np.float32).reshape(y_shape)
    rc.sensitivity_lrsvd(X, y, n_components=50)
    M, k = calls[0][1], calls[0][3]
    assert M.shape == (30, columns) and M.dtype == np.float32 and k == 5
    np.testing.assert_array_equal(M[:, 3], 1.0)
    np.testing.assert_array_equal(M[:, 4:], y.reshape(30, -1))


@pytest.mark.parametrize("svd_function", ["SVD", "Woodruff", "groups", None, 1])
def test_lrsvd_unknown_function_is_refused_first(calls, svd_function):
    with pytest.raises(ValueError, match="^Unknown sensitivity_svd$"):
        rc.sensitivity_lrsvd(None, None, svd_function=svd_function)
    assert calls == []


def test_lrsvd_real_scores(data):
    X, y, w = data
    M = np.hstack([X, np.ones((60, 1)), y[:, None]])
    np.testing.assert_allclose(rc.sensitivity_lrsvd(X, y, w, dtype="float64"),
                               sensitivity_svd(M, w=w, n_components=6), rtol=1e-12)


# ---------------------------------------------------------------------------
# CoresetReg
# ---------------------------------------------------------------------------

def test_coreset_reg_class():
    assert issubclass(CoresetReg, CoresetBase)
    assert coreset_package.CoresetReg is CoresetReg and "CoresetReg" in coreset_package.__all__
    assert CoresetReg._coreset_type == "regression"
    assert CoresetReg._possible_sensitivities == ["dm", "svd"]
    coreset = CoresetReg(random_state=3, n_components=2, svd_function="group")
    assert coreset.algorithm == "svd"
    assert coreset.sensitivity_kwargs == {"n_components": 2, "svd_function": "group"}


@pytest.mark.parametrize("algorithm, kwargs, function, passed", [
    ("svd", {"svd_function": "woodruff"}, "sensitivity_woodruff", 6),
    ("svd", {"n_components": 1}, "sensitivity_svd", 3),
])
def test_coreset_reg_svd_uses_its_keywords(data, calls, algorithm, kwargs, function, passed):
    X, y, w = data
    CoresetReg(algorithm=algorithm, **kwargs).sensitivity(X, y, w)
    assert calls[0][0] == function and calls[0][3] == passed


def test_coreset_reg_dm_gives_sensitivity_dm(data):
    X, y, w = data
    coreset = CoresetReg(algorithm="dm", dtype="float64")
    np.testing.assert_array_equal(coreset.sensitivity(X, y, w),
                                  rc.sensitivity_dm(X, y, w, "float64"))


def test_coreset_reg_refusals(data):
    X, y, _ = data
    with pytest.raises(ValueError) as info:
        CoresetReg(algorithm="logit")
    assert str(info.value) == "Sensitivity must be in ['dm', 'svd']"
    with pytest.raises(TypeError):
        CoresetReg("dm")
    coreset = CoresetReg(algorithm="dm", n_components=2)  # accepted here ...
    with pytest.raises(TypeError, match="n_components"):
        coreset.sensitivity(X, y)  # ... refused by the function
    coreset = CoresetReg(algorithm="dm")
    coreset._algorithm = "woodruff"
    with pytest.raises(ValueError, match=r"^Sensitivity must be in \['dm', 'svd'\]$"):
        coreset.sensitivity(X, y)


def make_regression(seed, n=20000, d=8):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)) * rng.uniform(0.5, 3.0, size=d)
    X[:20] *= 30.0  # a few high-leverage rows
    y = X @ rng.normal(size=d) + 3.0 + rng.normal(size=n) * (1.0 + np.abs(X[:, 0]))
    return X, y


@pytest.mark.parametrize("algorithm, kwargs", [
    ("svd", {}), ("svd", {"svd_function": "woodruff"}), ("dm", {}),
])
def test_fit_on_the_coreset_is_close_to_the_full_fit(algorithm, kwargs):
    X, y = make_regression(0)
    best = squared_error(X, y, linear_fit(X, y))
    coreset = CoresetReg(algorithm=algorithm, random_state=0, **kwargs)
    idx, weights = coreset.build(X, y, coreset_size=500)
    assert len(idx) <= 500
    assert squared_error(X, y, linear_fit(X[idx], y[idx], weights)) <= 1.05 * best


def one_hot_rows(n=700, k=120, seed=3):
    """(X, y, w): two numbers and a one-hot column of k categories, a
    target and weights."""
    rng = np.random.default_rng(seed)
    code = rng.integers(0, k, n)
    X = np.hstack([rng.normal(size=(n, 2)) * [1.0, 25.0], np.eye(k)[code]])
    y = X[:, 0] - 0.1 * X[:, 1] + rng.normal(size=k)[code] + rng.normal(size=n)
    return X, y, rng.uniform(0.3, 3.0, n)


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("algorithm, kwargs", [
    ("svd", {}), ("svd", {"dtype": "float64"}), ("svd", {"svd_function": "super", "n_components": 2}),
    # Scores of fewer directions, and the grouped and sketched ones, decompose
    # the rows as the same rows dense.
    ("svd", {"n_components": 2}), ("svd", {"svd_function": "group"}),
    ("svd", {"svd_function": "woodruff"}), ("dm", {}),
])
def test_csr_rows_score_sample_and_weigh_as_the_same_rows_dense(algorithm, kwargs, weighted):
    X, y, w = one_hot_rows()
    w = w if weighted else None
    dense = CoresetReg(algorithm=algorithm, random_state=0, **kwargs)
    dense_idx, dense_weights = dense.build(X, y, w, coreset_size=150)
    csr = CoresetReg(algorithm=algorithm, random_state=0, **kwargs)
    idx, weights = csr.build(sp.csr_matrix(X), y, w, coreset_size=150)
    np.testing.assert_allclose(csr.sensitivities, dense.sensitivities, rtol=1e-9)
    np.testing.assert_array_equal(idx, dense_idx)
    np.testing.assert_allclose(weights, dense_weights, rtol=1e-9)


def _codes(rng, n, k):
    return np.eye(k)[rng.integers(0, k, n)]


def _structured_rows(case):
    """(X, y, w) of one-hot rows; y a function of the rows plus noise."""
    rng = np.random.default_rng(21)
    n = 600
    numbers = rng.normal(size=(n, 2)) * [1.0, 25.0]
    code = rng.integers(0, 80, n)
    group = np.eye(80)[code]
    if case == "numbers":
        X = np.hstack([numbers, group])
    elif case == "number_fixed_by_the_category":
        X = np.hstack([numbers, group, rng.normal(size=80)[code][:, None]])
    elif case == "categories_of_one_row":
        code[:40] = 80 + np.arange(40)
        X = np.hstack([numbers, np.eye(120)[code]])
    elif case == "several_category_columns":
        X = np.hstack([numbers, group, _codes(rng, n, 30), _codes(rng, n, 50)])
    elif case == "second_group_in_two_blocks":
        # Each half of the rows in categories of its own of both columns: the
        # second column's residual is of lower rank than its columns.
        half = np.arange(n) >= n // 2
        X = np.hstack([numbers, group, np.eye(40)[rng.integers(0, 20, n) + 20 * half]])
        X[:, 2:82] = np.eye(80)[rng.integers(0, 40, n) + 40 * half]
    elif case == "group_incomplete":
        group[:50] = 0
        X = np.hstack([numbers, group])
    elif case == "duplicated_group":
        X = np.hstack([numbers, group, group])
    elif case == "duplicated_number":
        X = np.hstack([numbers, group, 2 * numbers[:, :1]])
    elif case == "rows_of_full_row_rank":
        # 60 rows twice: after the rows alone in a category, more columns
        # than rows.
        base = np.hstack([rng.normal(size=(60, 1))] + [_codes(rng, 60, 40) for _ in range(8)])
        X = np.vstack([base, base])
    elif case == "few_categories_left":
        # Rows alone in 100 categories, the others in 10.
        code = np.r_[np.arange(100), 100 + rng.integers(0, 10, 300)]
        X = np.hstack([rng.normal(size=(400, 2)), np.eye(110)[code]])
    elif case == "more_columns_than_rows":
        # 150 rows, 143 columns with the intercept and after the rows alone
        # in a category, more columns than rows.
        X = np.hstack([numbers[:150], group[:150], _codes(rng, 150, 60)])
    elif case == "repeated_rows":
        # 300 rows each twice, of two category columns: of deficient rank.
        X = np.hstack([numbers[:300], group[:300], _codes(rng, 300, 30)])
        X = np.vstack([X, X])
    n = X.shape[0]
    y = X @ rng.normal(size=X.shape[1]) + rng.normal(size=n)
    w = rng.uniform(0.3, 3.0, n)
    w[:7] = 0.0
    return X, y, w


_STRUCTURED = ["numbers", "number_fixed_by_the_category", "categories_of_one_row",
               "several_category_columns", "second_group_in_two_blocks", "group_incomplete",
               "duplicated_group", "duplicated_number", "rows_of_full_row_rank",
               "few_categories_left"]


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("targets", [1, 2], ids=["one_target", "two_targets"])
@pytest.mark.parametrize("case", _STRUCTURED)
def test_dm_of_csr_rows_is_that_of_the_same_rows_dense(case, targets, weighted, dtype,
                                                      monkeypatch):
    """The one-hot block taken from its nonzeros: leverage in closed form,
    fitted values through the categories' means and the residual (of no
    plain rank where a number repeats another or follows the category, or
    a group repeats the widest with weights: decomposed alone)."""
    X, y, w = _structured_rows(case)
    if targets == 2:
        y = np.column_stack([y, X[:, 0] - np.arange(len(X)) % 3])
    w = w if weighted else None
    made = []
    toarray = sp.csr_matrix.toarray

    def recorded(self, *args, **kwargs):
        made.append(self.shape)
        return toarray(self, *args, **kwargs)

    monkeypatch.setattr(sp.csr_matrix, "toarray", recorded)
    got = rc.sensitivity_dm(sp.csr_matrix(X), y, w, dtype)
    monkeypatch.undo()
    # A number the category fixes, rounded to float32 and weighted there,
    # leaves a residual of float32 rounding (singular values near 1e-10 of
    # the largest) that the dense route's Gram passes resolve to about 1e-6
    # of the scores; the structured ones are numpy's SVD's (below).
    rtol = 1e-5 if (case, weighted, dtype) == ("number_fixed_by_the_category", True,
                                              "float32") else 1e-6
    np.testing.assert_allclose(got, rc.sensitivity_dm(X, y, w, dtype), rtol=rtol, atol=1e-300)
    # The call's rows are kept sparse but where repeated rows scaled in
    # float32 are rounded apart (no longer of one direction).
    dense = weighted and case == "rows_of_full_row_rank" and dtype == "float32"
    assert (X.shape in made) == dense


def numpy_least_squares_terms(X, y, w, dtype):
    """(leverage, squared fitted values, target) of the rows of [X | 1]
    rounded to the dtype and scaled there by the square roots of the
    weights (relative to the largest), the target by them: numpy's SVD,
    its directions cut as a least-squares solve cuts them, and `lstsq`."""
    root = np.ones(len(X), dtype) if w is None else np.sqrt((w / w.max()).astype(dtype))
    Z = (np.hstack([X, np.ones((len(X), 1))]).astype(dtype) * root[:, None]).astype(np.float64)
    b = y * root.reshape((-1,) + (1,) * (np.ndim(y) - 1))
    U, s, _ = np.linalg.svd(Z, full_matrices=False)
    U = U[:, s > s[0] * max(Z.shape) * np.finfo(float).eps]
    yhat = (Z @ np.linalg.lstsq(Z, b, rcond=None)[0]).reshape(len(X), -1)
    return np.sum(U ** 2, axis=1), np.sum(yhat ** 2, axis=1), b


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("rows", ["csr", "dense"])
@pytest.mark.parametrize("case", _STRUCTURED + ["more_columns_than_rows", "repeated_rows"])
def test_structured_least_squares_terms_are_numpys(case, rows, weighted, dtype):
    """Each row's leverage in [X | 1] and its squared fitted value, rows
    rounded to the dtype and scaled there by the square roots of the
    weights (relative to the largest), the target by them, as numpy's SVD
    and least-squares solve give them: from CSR rows and from the same rows
    dense, mostly zeros."""
    X, y, w = _structured_rows(case)
    w = w if weighted else None
    if rows == "csr":
        terms = common.sparse_least_squares_terms(common.sparse_rows(sp.csr_matrix(X)), y, w,
                                                  dtype)
    else:
        terms = common.dense_least_squares_terms(X, y, w, dtype)
    if weighted and case == "rows_of_full_row_rank" and dtype == "float32":
        # Repeated rows scaled in float32 are rounded apart: declined.
        assert terms is None
        return
    leverage, fit, target = terms
    expected_leverage, expected_fit, b = numpy_least_squares_terms(X, y, w, dtype)
    np.testing.assert_allclose(leverage, expected_leverage, rtol=1e-7, atol=1e-12)
    np.testing.assert_allclose(fit, expected_fit, rtol=1e-7, atol=1e-10 * np.sum(b ** 2))
    np.testing.assert_allclose(target, b, rtol=1e-15)


@pytest.fixture
def recorded_decompositions(monkeypatch):
    """The shapes of the dense matrices decomposed (every decomposition of
    the regression scores goes through `_tall_svd`)."""
    shapes = []
    decompose = _tall._tall_svd

    def recorded(M, *args, **kwargs):
        shapes.append(M.shape)
        return decompose(M, *args, **kwargs)

    monkeypatch.setattr(_tall, "_tall_svd", recorded)
    return shapes


# Numbers beside two category columns of 60 and 40 categories: 30 numbers
# leave the rows just below one nonzero in four entries, 31 just above.
@pytest.mark.parametrize("numbers, structured", [(2, True), (30, True), (31, False)])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_dm_of_dense_one_hot_rows_decomposes_no_category_block(numbers, structured, weighted,
                                                               recorded_decompositions):
    """Dense rows that are mostly zeros are taken through their one-hot
    block (decomposed whole, its columns summing to the intercept send the
    decomposition down its refining passes: 0.37 s a call on 2,000 rows of
    two columns of 300 categories against 0.02 s); rows of denser numbers
    are decomposed whole. Either way the scores are numpy's."""
    rng = np.random.default_rng(5)
    n = 500
    X = np.hstack([rng.normal(size=(n, numbers)), _codes(rng, n, 60), _codes(rng, n, 40)])
    y = X @ rng.normal(size=X.shape[1]) + rng.normal(size=n)
    w = rng.uniform(0.3, 3.0, n) if weighted else None
    got = rc.sensitivity_dm(X, y, w, "float64")
    widest = max((shape[1] for shape in recorded_decompositions), default=0)
    if structured:
        assert widest < 40
    else:
        assert widest == X.shape[1] + 1
    leverage, fit, _ = numpy_least_squares_terms(X, y, w, "float64")
    expected = leverage / leverage.sum() / 2 + fit / fit.sum() / 2
    np.testing.assert_allclose(got, expected, rtol=1e-7)
