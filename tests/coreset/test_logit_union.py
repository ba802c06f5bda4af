import numpy as np
import pytest
import scipy.sparse as sp

from nimbrel.core.coreset.logit_coreset import (
    estimate_unified,
    estimate_unified_one,
    sensitivity_unified,
    union_unified,
)

from ._estimates import numpy_estimates


@pytest.fixture
def data():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(150, 3)) * [2.0, 1.0, 0.5]
    X[:5] += 12.0
    y = rng.choice(np.array(["no", "yes"]), size=150)
    w = rng.uniform(0.5, 2.0, size=150)
    return X, y, w


def state_of(X, y, w=None, **kwargs):
    return sensitivity_unified(X, y, w, return_info=True, **kwargs)[1]


def entry(D, n_components, w_sum):
    return {"D": D, "D_inv": np.linalg.pinv(D), "n_components": n_components, "w_sum": w_sum}


def test_union_of_one_state_gives_it_back(data):
    X, y, w = data
    state = state_of(X, y, w)
    united = union_unified([state])
    assert set(united) == set(state)
    for c, e in state.items():
        u = united[c]
        assert list(u) == ["D", "D_inv", "n_components", "w_sum"]
        assert u["n_components"] == e["n_components"] and u["w_sum"] == pytest.approx(e["w_sum"])
        np.testing.assert_allclose(u["D"], e["D"], atol=1e-9)
        np.testing.assert_allclose(u["D_inv"], e["D_inv"], atol=1e-9)


def test_union_equals_the_state_of_all_rows(data):
    """With every component kept, uniting is exact: estimating all rows from the united
    state of three parts gives the sensitivities computed on all rows at once."""
    X, y, w = data
    parts = [slice(0, 40), slice(40, 100), slice(100, 150)]
    united = union_unified([state_of(X[p], y[p], w[p]) for p in parts])
    whole = sensitivity_unified(X, y, w)
    np.testing.assert_allclose(estimate_unified(X, y, united, w=w), whole, rtol=1e-9)
    for c, e in united.items():
        assert e["w_sum"] == pytest.approx(w[y == c].sum())


def test_union_keeps_every_direction_and_sums_weights():
    rng = np.random.default_rng(2)
    a = {0: entry(rng.normal(size=(3, 6)), 3, 2.0)}
    b = {0: entry(rng.normal(size=(5, 6)), 5, 3.5), 1: entry(rng.normal(size=(2, 6)), 2, 1.0)}
    united = union_unified([a, b])
    # Three rows and five span all six columns: every direction is kept.
    assert united[0]["n_components"] == 6 and united[0]["D"].shape == (6, 6)
    assert united[0]["D_inv"].shape == (6, 6) and united[0]["w_sum"] == 5.5
    # A label held by one state only comes from that state alone.
    only = union_unified([b])[1]
    assert united[1]["n_components"] == 2 and united[1]["w_sum"] == 1.0
    np.testing.assert_allclose(united[1]["D"], only["D"])
    stack = np.vstack([a[0]["D"], b[0]["D"]])
    s = np.linalg.svd(stack, compute_uv=False)
    np.testing.assert_allclose(np.linalg.norm(united[0]["D"], axis=1), s, rtol=1e-12)
    np.testing.assert_allclose(united[0]["D"].T @ united[0]["D"], stack.T @ stack, atol=1e-12)


# name: rows of each part (9 columns, weights, class 1 one row in ten), and
# how the parts' rows are made: "plain", "fixed" (the last column the sum of
# two others, in every part), "apart" (each part spans columns of its own).
UNION_CASES = {
    "5 rows beside 1,000": ([5, 1_000], "plain"),
    "small parts around a large one": ([5, 3, 1_000, 8], "plain"),
    "parts of fewer rows than columns": ([4, 6, 2, 7, 5], "plain"),
    "a column fixed by others": ([5, 1_000, 6], "fixed"),
    "parts spanning columns of their own": ([300, 5, 40], "apart"),
}


@pytest.mark.parametrize("name", list(UNION_CASES))
def test_a_union_scores_as_the_state_of_all_its_rows(name):
    """Whatever the ranks of the parts, their united state scores new rows
    as the rows of all the parts taken at once: the union keeps every
    direction their rows span."""
    sizes, form = UNION_CASES[name]
    rng = np.random.default_rng(8)
    d = 9
    parts = []
    for i, n in enumerate(sizes):
        X = rng.normal(size=(n, d)) * np.linspace(3.0, 0.2, d) + 1.0
        if form == "fixed":
            X[:, -1] = X[:, 0] + 2.0 * X[:, 1]
        elif form == "apart":
            X[:, np.arange(d) % len(sizes) != i] = 0.0
        y = np.where(np.arange(n) % 10 == 3, 1, 0)
        w = rng.uniform(0.5, 4.0, n)
        parts.append((X, y, w))
    united = union_unified([state_of(*p) for p in parts])
    X, y, w = (np.concatenate(a) for a in zip(*parts))
    new = rng.normal(size=(200, d)) * 2.0
    if form == "fixed":
        new[:, -1] = new[:, 0] + 2.0 * new[:, 1]
    y_new = np.arange(200) % 2
    w_new = rng.uniform(0.5, 2.0, 200)
    want = numpy_estimates(X, y, w, new, y_new, w_new)
    np.testing.assert_allclose(estimate_unified(new, y_new, united, w=w_new), want, rtol=1e-6)
    for c, e in united.items():
        assert e["w_sum"] == pytest.approx(w[y == c].sum(), rel=1e-12)
        assert e["n_components"] == np.linalg.matrix_rank(
            np.hstack([X[y == c], np.ones(((y == c).sum(), 1))]))


def test_float32_states_read_back_as_float64_unite_as_held():
    """States computed in float32 carry its rounding: read back as float64
    (as a saved file gives them) and united at the precision they were
    computed in, they give the numbers of the states as held, and the
    directions of that rounding alone (a column fixed by others) are cut."""
    rng = np.random.default_rng(4)
    X = rng.normal(size=(905, 6)) * [3.0, 1.0, 0.5, 2.0, 1.0, 1.0] + 1.0
    X[:, -1] = X[:, 0] + X[:, 1]
    y = np.arange(905) % 2
    parts = [slice(0, 5), slice(5, 605), slice(605, 905)]
    states = [state_of(X[p], y[p], dtype="float32") for p in parts]
    assert all(e["D"].dtype == np.float32 for st in states for e in st.values())
    read = [{c: dict(e, D=e["D"].astype(np.float64), D_inv=e["D_inv"].astype(np.float64))
             for c, e in st.items()} for st in states]
    held, back = union_unified(states), union_unified(read, dtype="float32")
    new = rng.normal(size=(100, 6))
    new[:, -1] = new[:, 0] + new[:, 1]
    y_new = np.arange(100) % 2
    for c in (0, 1):
        assert held[c]["n_components"] == back[c]["n_components"] == 6
        np.testing.assert_array_equal(held[c]["D"], back[c]["D"].astype(np.float32))
    ones = np.ones(len(new))
    np.testing.assert_allclose(estimate_unified(new, y_new, back),
                               numpy_estimates(X, y, None, new, y_new, ones), rtol=1e-3)


def test_union_drops_directions_without_rows():
    D = np.array([[3.0, 0.0, 0.0], [0.0, 0.0, 0.0]])  # the second direction holds nothing
    united = union_unified([{7: entry(D, 2, 1.0)}, {7: entry(D, 2, 1.0)}])[7]
    assert united["n_components"] == 1
    assert np.all(np.isfinite(united["D_inv"]))
    np.testing.assert_allclose(united["D"].T @ united["D"], 2 * D.T @ D)


def test_union_errors():
    with pytest.raises(ValueError, match=r"^No coresets available for union\.$"):
        union_unified([])
    with pytest.raises(TypeError, match=r"expected list, got tuple"):
        union_unified(({},))


@pytest.mark.parametrize("weighted", [True, False])
def test_estimates_follow_the_formula(data, weighted):
    X, y, w = data
    state = state_of(X[:100], y[:100], w[:100])
    new, labels, v = X[100:], y[100:], (w[100:] if weighted else np.ones(50))
    got = estimate_unified(new, labels, state, w=v if weighted else None, reg_lambda=2.0)
    for c in ("no", "yes"):
        i = labels == c
        rows = np.hstack([new[i], np.ones((i.sum(), 1))]) * np.sqrt(v[i])[:, None]
        W = state[c]["w_sum"]
        u = rows @ state[c]["D_inv"]
        np.testing.assert_allclose(got[i], 16 * (2 * v[i] / W + (u ** 2).sum(axis=1)) * W,
                                   rtol=1e-12)


def test_estimating_the_building_rows_gives_their_sensitivities(data):
    X, y, w = data
    s, state = sensitivity_unified(X, y, w, return_info=True, solver="full")
    np.testing.assert_allclose(estimate_unified(X, y, state, w=w), s, rtol=1e-9)


def test_estimate_dtype(data):
    X, y, w = data
    state = state_of(X, y, w)
    single = estimate_unified(X.astype(np.float32), y, state, w=w)
    assert single.dtype == np.float32
    double = estimate_unified(X, y, state, w=w)
    assert double.dtype == np.float64
    np.testing.assert_allclose(single, double, rtol=1e-4)
    # Integer rows are scored in double, not truncated.
    rounded = np.round(X)
    np.testing.assert_allclose(estimate_unified(rounded.astype(np.int64), y, state),
                               estimate_unified(rounded, y, state), rtol=1e-12)


def test_estimate_errors(data):
    X, y, w = data
    state = state_of(X, y, w)
    with pytest.raises(KeyError, match="maybe"):
        estimate_unified(X[:3], np.array(["no", "maybe", "yes"]), state)
    with pytest.raises(TypeError, match=r"^Argument 'd_dict' has incorrect type \(expected dict"):
        estimate_unified(X, y, list(state.items()))
    with pytest.raises(ValueError):
        estimate_unified(X[:, :2], y, state)
    with pytest.raises(ValueError, match="one label per row"):
        estimate_unified(X, y[:-1], state)
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        estimate_unified(X, y, state, reg_lambda=0)


def test_estimate_one_row(data):
    X, y, w = data
    state = state_of(X, y, w)
    plain = estimate_unified_one(X[3], y[3], state)
    assert type(plain) is float
    assert plain == pytest.approx(estimate_unified(X[3:4], y[3:4], state)[0], rel=1e-12)
    heavy = estimate_unified_one(X[3], y[3], state, 4.0, reg_lambda=3.0)
    assert heavy == pytest.approx(estimate_unified(X[3:4], y[3:4], state, w=[4.0],
                                                   reg_lambda=3.0)[0], rel=1e-12)
    with pytest.raises(KeyError):
        estimate_unified_one(X[3], "maybe", state)


def _float32_rows(form, n, rng):
    """Rows whose last number column is the sum of two others (float32
    rounds that sum apart from them), dense ("basis") or beside a one-hot
    column of 24 categories, sparse ("categories")."""
    numbers = rng.normal(size=(n, 4)) * [3.0, 1.0, 0.5, 2.0] + 1.0
    numbers[:, -1] = numbers[:, 0] + numbers[:, 1]
    if form == "basis":
        return numbers
    codes = np.arange(n) % 24
    return sp.hstack([sp.csr_matrix((np.ones(n), (np.arange(n), codes)), shape=(n, 24)),
                      sp.csr_matrix(numbers)], format="csr")


@pytest.mark.parametrize("form", ["basis", "categories"])
def test_a_float32_state_keeps_no_direction_of_its_rounding(form):
    """A state computed in float32 cuts the directions of float32's rounding
    alone (a column fixed by others), built and united alike: a new row
    that keeps the relation is scored as its class's rows are in float64,
    not along a direction of rounding, and the union of the state alone
    gives its components back."""
    rng = np.random.default_rng(6)
    X = _float32_rows(form, 960, rng)
    y = np.arange(960) % 2
    state = state_of(X, y, dtype="float32")
    assert all(("categories" in e) == (form == "categories") for e in state.values())
    united = union_unified([state], dtype="float32")
    dense = X.toarray() if sp.issparse(X) else X
    new = _float32_rows(form, 80, rng)
    new_dense = new.toarray() if sp.issparse(new) else new
    y_new = np.arange(80) % 2
    want = numpy_estimates(dense, y, None, new_dense, y_new, None)
    for c in (0, 1):
        rank = np.linalg.matrix_rank(np.hstack([dense[y == c], np.ones(((y == c).sum(), 1))]))
        assert state[c]["n_components"] == united[c]["n_components"] == rank
    for held in (state, united):
        np.testing.assert_allclose(estimate_unified(new_dense, y_new, held), want, rtol=1e-3)


def _category_rows(n, rng, fixed, singletons, unseen=0):
    """Rows of a one-hot column of 40 categories (the last `singletons` of
    them held by one row each, the others from 30 on by none; the first
    `unseen` rows of those from 30 on) and three numbers, the last the
    difference of the others where `fixed`."""
    codes = rng.integers(0, 30, n)
    codes[:singletons] = 40 - singletons + np.arange(singletons)
    codes[:unseen] = 30 + np.arange(unseen) % 10
    numbers = rng.normal(size=(n, 3)) * [2.0, 1.0, 0.5]
    if fixed:
        numbers[:, 2] = numbers[:, 0] - numbers[:, 1]
    return sp.hstack([sp.csr_matrix((np.ones(n), (np.arange(n), codes)), shape=(n, 40)),
                      sp.csr_matrix(numbers)], format="csr")


# Rows whose state is held by their categories: a number column fixed by
# others, categories of a single row, weights of the building and the new rows.
SPARSE_SCORING = {
    "plain": dict(fixed=False, singletons=0, weighted=False),
    "a column fixed by others": dict(fixed=True, singletons=0, weighted=False),
    "singleton categories": dict(fixed=False, singletons=4, weighted=False),
    "weights": dict(fixed=False, singletons=0, weighted=True),
    "all at once": dict(fixed=True, singletons=4, weighted=True),
}


@pytest.mark.parametrize("case", list(SPARSE_SCORING))
def test_sparse_rows_score_from_a_state_of_categories_as_dense_rows_by_numpy(case):
    """New rows given as a CSR matrix are scored from states held by their
    categories without being made dense, to the numbers plain numpy gives
    the dense rows (and the estimate of those dense rows gives), new rows
    of categories the class never had among them."""
    spec = SPARSE_SCORING[case]
    rng = np.random.default_rng(3)
    X = _category_rows(900, rng, spec["fixed"], spec["singletons"])
    y = np.arange(900) % 2
    w = rng.uniform(0.5, 3.0, 900) if spec["weighted"] else None
    state = state_of(X, y, w)
    assert all("categories" in e for e in state.values())
    # Rows of categories 30-39 among them: never held, or by a single row.
    new = _category_rows(120, rng, spec["fixed"], 0, unseen=20)
    y_new = np.arange(120) % 2
    w_new = rng.uniform(0.5, 2.0, 120) if spec["weighted"] else None
    got = estimate_unified(new, y_new, state, w=w_new)
    want = numpy_estimates(X, y, w, new.toarray(), y_new, w_new)
    np.testing.assert_allclose(got, want, rtol=1e-6)
    np.testing.assert_allclose(got, estimate_unified(new.toarray(), y_new, state, w=w_new),
                               rtol=1e-12)
