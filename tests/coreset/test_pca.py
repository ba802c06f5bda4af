import numpy as np
import pytest
import scipy.sparse as sp

from nimbrel.core.array_ops import centre_rows, centre_rows_own_mean
from nimbrel.core.coreset import CoresetBase, CoresetPCA, _tall, coreset_svd
from nimbrel.core.coreset import pca_coreset as pc
from nimbrel.core.coreset._tall import Rows

FLAVOURS = {"svd": "sensitivity_svd", "super": "sensitivity_svd_super",
            "group": "sensitivity_svd_groups", "woodruff": "sensitivity_woodruff"}


def low_rank(n, d, rank=5, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.normal(size=(n, rank)) @ (3 * rng.normal(size=(rank, d)))
            + rng.normal(size=(n, d)) + 2.0)


def sparse_low_rank(n, d, rank=5, seed=0):
    """Each row a scaled copy of one of `rank` sparse patterns, plus sparse noise."""
    rng = np.random.default_rng(seed)
    patterns = 3 * rng.normal(size=(rank, d)) * (rng.random((rank, d)) < 0.2)
    rows = patterns[rng.integers(0, rank, n)] * rng.uniform(0.5, 2.0, size=(n, 1))
    noise = sp.random(n, d, density=0.02, random_state=rng, format="csr")
    noise.data = rng.normal(size=noise.nnz)
    return (sp.csr_matrix(rows) + noise).tocsr()


@pytest.fixture
def calls(monkeypatch):
    """What the scoring functions receive (the module looks them up at each call)."""
    seen = []
    for name in FLAVOURS.values():
        def spy(M, w=None, n_components=None, name=name):
            # Dense input arrives as rows read a block at a time: recorded
            # as the matrix they stand for.
            made = np.asarray(M).astype(M.dtype) if isinstance(M, Rows) else M
            seen.append((name, made, w, n_components))
            return getattr(coreset_svd, name)(M, w=w, n_components=n_components)
        monkeypatch.setattr(pc, name, spy)
    return seen


# ---------------------------------------------------------------------------
# sensitivity_pca
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("flavour", FLAVOURS)
@pytest.mark.parametrize("n_components, expected", [(None, 5), (2, 3)])
@pytest.mark.parametrize("make", [np.asarray, sp.csr_matrix], ids=["dense", "sparse"])
def test_scores_the_rows_with_a_column_above_every_norm(calls, flavour, n_components, expected,
                                                         make):
    X = low_rank(40, 4, rank=2)
    w = np.linspace(0.5, 2.0, 40)
    got = pc.sensitivity_pca(make(X), w, svd_function=flavour, n_components=n_components)
    X32 = X.astype(np.float32)
    if make is np.asarray and flavour in ("svd", "super"):
        # Scored from the centred rows: the function is not called, and the
        # scores are its scores of the matrix with the column.
        assert calls == []
        r = np.float32(1) + np.linalg.norm(X32, axis=1).max()
        M = np.hstack([X32, np.full((40, 1), r, dtype=np.float32)])
        np.testing.assert_allclose(
            got, getattr(coreset_svd, FLAVOURS[flavour])(M, w=w, n_components=expected),
            rtol=1e-6)
        return
    (name, M, given_w, k), = calls
    assert name == FLAVOURS[flavour] and given_w is w and k == expected
    assert sp.issparse(M) == (make is sp.csr_matrix) and M.shape == (40, 5)
    M = M.toarray() if sp.issparse(M) else M
    assert M.dtype == np.float32
    np.testing.assert_array_equal(M[:, :4], X32)
    r = np.float32(1) + np.linalg.norm(X32, axis=1).max()
    np.testing.assert_allclose(M[:, 4], r, rtol=1e-6)
    assert r > np.linalg.norm(X32, axis=1).max()
    np.testing.assert_allclose(
        got, getattr(coreset_svd, FLAVOURS[flavour])(M, w=w, n_components=expected), rtol=1e-5)


def test_all_zero_rows_get_a_column_of_ones(calls):
    got = pc.sensitivity_pca(np.zeros((6, 3)), svd_function="group", dtype="float64")
    np.testing.assert_array_equal(calls[0][1][:, 3], np.ones(6))
    # The centred route: the column's leverage and the uniform share alone.
    np.testing.assert_allclose(pc.sensitivity_pca(np.zeros((6, 3)), dtype="float64"), got)


@pytest.mark.parametrize("flavour", ["svd", "group"])
def test_dense_and_sparse_agree(flavour):
    X = sparse_low_rank(300, 12)
    dense = pc.sensitivity_pca(X.toarray(), svd_function=flavour, dtype="float64")
    sparse = pc.sensitivity_pca(X, svd_function=flavour, dtype="float64")
    np.testing.assert_allclose(sparse, dense, rtol=1e-6, atol=1e-9)


def test_input_of_the_working_dtype_is_used_as_it_is_and_never_changed(calls):
    X = low_rank(30, 3).astype(np.float32)
    before = X.copy()
    pc.sensitivity_pca(X, svd_function="group")
    np.testing.assert_array_equal(calls[0][1][:, :3], X)
    pc.sensitivity_pca(X)
    np.testing.assert_array_equal(X, before)


@pytest.mark.parametrize("X", ["not a matrix", np.zeros(3), None])
def test_unknown_function_is_refused_before_x_is_read(X):
    with pytest.raises(ValueError, match="^Unknown svd_function$"):
        pc.sensitivity_pca(X, svd_function="SVD")


@pytest.mark.parametrize("kwargs, name", [({"n_components": 2.0}, "n_components"),
                                          ({"n_components": np.int64(2)}, "n_components"),
                                          ({"dtype": np.float32}, "dtype")])
def test_argument_types_are_exact(kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}' has incorrect type"):
        pc.sensitivity_pca(low_rank(10, 3), **kwargs)


# ---------------------------------------------------------------------------
# CoresetPCA
# ---------------------------------------------------------------------------

def test_class_and_constructor():
    coreset = CoresetPCA(3, algorithm="woodruff", dtype="float64")
    assert isinstance(coreset, CoresetBase)
    assert CoresetPCA._coreset_type == "unsupervised"
    assert CoresetPCA._possible_sensitivities == ["svd", "super", "group", "woodruff"]
    assert coreset.algorithm == "woodruff" and coreset.sensitivity_kwargs == {"dtype": "float64"}
    assert not hasattr(coreset, "n_components")


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((), {"algorithm": "SVD"}, ValueError,
     r"^Sensitivity must be in \['svd', 'super', 'group', 'woodruff'\]$"),
    ((), {"algorithm": None}, TypeError, "'algorithm' has incorrect type"),
    ((3.0,), {}, TypeError, "'n_components' has incorrect type"),
    ((True,), {}, TypeError, "'n_components' has incorrect type"),
])
def test_constructor_refusals(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        CoresetPCA(*args, **kwargs)


def test_sensitivity_uses_the_algorithm_and_further_keywords(calls):
    X = low_rank(50, 4)
    got = CoresetPCA(3, algorithm="woodruff", dtype="float64").sensitivity(X, y=np.arange(50))
    (name, M, _, k), = calls
    assert name == "sensitivity_woodruff" and M.dtype == np.float64 and k == 5
    np.testing.assert_array_equal(got, CoresetPCA(algorithm="woodruff", dtype="float64")
                                  .sensitivity(X))


def test_keywords_that_clash_fail_when_scoring():
    coreset = CoresetPCA(svd_function="svd")
    with pytest.raises(TypeError, match="svd_function"):
        coreset.sensitivity(low_rank(10, 3))
    coreset = CoresetPCA()
    coreset._algorithm = "other"
    with pytest.raises(ValueError, match="^Unknown svd_function$"):
        coreset.sensitivity(low_rank(10, 3))


@pytest.mark.parametrize("algorithm", FLAVOURS)
def test_seeded_builds_reproduce(algorithm):
    X = low_rank(500, 6)
    first = CoresetPCA(algorithm=algorithm, random_state=4).build(X, coreset_size=50)
    again = CoresetPCA(algorithm=algorithm, random_state=4).build(X, coreset_size=50)
    other = CoresetPCA(algorithm=algorithm, random_state=5).build(X, coreset_size=50)
    for a, b in zip(first, again):
        np.testing.assert_array_equal(a, b)
    assert not np.array_equal(first[0], other[0])


# ---------------------------------------------------------------------------
# Quality: principal components of the coreset serve the full data
# ---------------------------------------------------------------------------

def components(X, w, k, centre):
    """Weighted mean (or zero) and the top `k` principal directions."""
    mu = np.average(X, axis=0, weights=w) if centre else np.zeros(X.shape[1])
    Z = (X - mu) * np.sqrt(w)[:, None]
    return mu, np.linalg.svd(Z, full_matrices=False)[2][:k]


def projection_error(X, mu, V):
    Z = X - mu
    return float(np.sum((Z - Z @ V.T @ V) ** 2))


@pytest.mark.parametrize("algorithm", ["svd", "woodruff"])
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
def test_coreset_components_are_nearly_as_good_as_the_full_datas(algorithm, sparse):
    # Dense data: centred PCA; sparse data: PCA without centring, as sparse data is used.
    X = sparse_low_rank(20_000, 50) if sparse else low_rank(20_000, 20)
    idx, w = CoresetPCA(algorithm=algorithm, random_state=0).build(X, coreset_size=500)
    dense = X.toarray() if sparse else X
    full = projection_error(dense, *components(dense, np.ones(len(dense)), 5, not sparse))
    ours = projection_error(dense, *components(dense[idx], w, 5, not sparse))
    assert ours <= 1.05 * full


# ---------------------------------------------------------------------------
# The centred route against one exact SVD, on easy and hard matrices
# ---------------------------------------------------------------------------

def _hard(kind, n=3000, d=12, seed=0):
    rng = np.random.default_rng(seed)
    A = rng.normal(size=(n, d))
    if kind == "rank_deficient":
        A[:, -3:] = A[:, :3] @ rng.normal(size=(3, 3))
    elif kind == "constant_column":
        A[:, 4] = 7.0
    elif kind == "scaled_1e-4_1e4":
        A = A * np.geomspace(1e-4, 1e4, d)
    elif kind == "near_duplicate":
        A[:, -1] = A[:, 0] + 1e-9 * rng.normal(size=n)
    elif kind == "offset_1e6":
        A = A + 1e6
    elif kind == "tiny_1e-170":
        A = A * 1e-170
    elif kind == "huge_1e200":
        A = A * 1e200
    elif kind == "few_rows":
        A = A[:8]
    return A


# (matrix, relative tolerance): as for the Gram route's decompositions; a mean
# a million times the spread, and numbers whose squares leave float64's
# range, are scored as the same matrix centred and scaled is.
HARD = [("well_conditioned", 1e-9), ("rank_deficient", 1e-8), ("constant_column", 1e-9),
        ("scaled_1e-4_1e4", 1e-6), ("near_duplicate", 1e-5), ("offset_1e6", 1e-6),
        ("tiny_1e-170", 1e-9), ("huge_1e200", 1e-9), ("few_rows", 1e-9)]


def _exact_leverage(M):
    U, s, _ = np.linalg.svd(M, full_matrices=False)
    r = int(np.sum(s > s[0] * max(M.shape) * np.finfo(float).eps))
    return (U[:, :r] ** 2).sum(axis=1)


@pytest.fixture(params=["one_block", "several_runs"])
def blocks(request, monkeypatch):
    """The rows read in one block, or in blocks of `_tall._MIN_BLOCK_ROWS`
    rows handed out in runs of three: the blocks' and the runs' moments are
    then merged."""
    if request.param == "several_runs":
        monkeypatch.setattr(_tall, "_BLOCK_ELEMENTS", 1)
        monkeypatch.setattr(_tall, "_TASK_BLOCKS", 3)
    return request.param


@pytest.mark.parametrize("kind, rtol", HARD, ids=[c[0] for c in HARD])
@pytest.mark.parametrize("flavour", ["svd", "super"])
def test_every_direction_scores_match_the_exact_leverage(blocks, kind, rtol, flavour):
    X = _hard(kind)
    w = np.random.default_rng(1).uniform(0.5, 2.0, size=len(X))
    # Leverages of [X | r] are those of any matrix with its column space:
    # X centred on its weighted mean and scaled, next to a column of ones.
    Z = (X - np.average(X, axis=0, weights=w)) / np.abs(X).max()
    Z = np.sqrt(w)[:, None] * np.column_stack([Z, np.ones(len(X))])
    want = _exact_leverage(Z) + w / w.sum()
    got = pc.sensitivity_pca(X, w, svd_function=flavour, dtype="float64")
    np.testing.assert_allclose(got, want, rtol=rtol)


TOP = [(kind, rtol, dtype) for kind, rtol in HARD[:4] for dtype in ("float64", "float32")] + [
    ("offset_1e6", 1e-6, "float64"), ("huge_1e200", 1e-9, "float64")]


@pytest.mark.parametrize("kind, rtol, dtype", TOP, ids=[f"{c[0]}-{c[2]}" for c in TOP])
def test_top_directions_scores_match_the_scores_of_the_stacked_matrix(blocks, kind, rtol, dtype):
    X = _hard(kind)
    w = np.random.default_rng(2).uniform(0.5, 2.0, size=len(X))
    # The stacked matrix divided by a power of two near its largest entry,
    # which keeps the scores and every square in float64's range.
    Xd = X.astype(dtype).astype(np.float64)
    c = 2.0 ** np.frexp(np.abs(Xd).max())[1]
    r = np.asarray(1 + c * np.linalg.norm(Xd / c, axis=1).max(), dtype=dtype)
    M = np.column_stack([Xd / c, np.full(len(X), float(r) / c)])
    want = coreset_svd.sensitivity_svd(M, w=w, n_components=4)
    got = pc.sensitivity_pca(X, w, n_components=3, dtype=dtype)
    np.testing.assert_allclose(got, want, rtol=max(rtol, 1e-6 if dtype == "float32" else 0))


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_inputs_the_kernels_do_not_read_are_scored_alike(blocks, dtype):
    # Integers and float16 are rounded by numpy block by block; the same
    # values as float64 go through the kernels.
    X = np.random.default_rng(3).integers(-50, 50, size=(3000, 6))
    w = np.random.default_rng(4).uniform(0.5, 2.0, size=len(X))
    for flavour, k in [("svd", None), ("svd", 3), ("super", None)]:
        want = pc.sensitivity_pca(X.astype(np.float64), w, svd_function=flavour,
                                  n_components=k, dtype=dtype)
        for made in (X, X.astype(np.float16)):
            got = pc.sensitivity_pca(made, w, svd_function=flavour, n_components=k, dtype=dtype)
            np.testing.assert_allclose(got, want, rtol=1e-12)


# float32's largest value, the values just below and at the point where
# rounding goes past it, beyond its range, NaN, below its smallest.
_FLOAT32_EDGE = [float(np.finfo(np.float32).max), float.fromhex("0x1.fffffefffffffp+127"),
                 float.fromhex("0x1.ffffffp+127"), 1e39, -1e39,
                 -float.fromhex("0x1.fffffefffffffp+127"), np.nan, 1e-46, 3.0000001]


@pytest.mark.parametrize("layout", ["c", "fortran", "float32", "reversed", "big_endian"])
@pytest.mark.parametrize("single", [False, True])
@pytest.mark.parametrize("weighted", [False, True])
def test_centred_blocks_are_the_numbers_of_the_steps_made_one_by_one(layout, single, weighted):
    rng = np.random.default_rng(6)
    X = rng.normal(size=(37, 9)) * 3.3 + 1e3
    X[5, :] = _FLOAT32_EDGE
    with np.errstate(over="ignore", invalid="ignore"):
        X = {"c": X, "fortran": np.asfortranarray(X), "float32": X.astype(np.float32),
             "reversed": X[::-1, ::-1], "big_endian": X.astype(">f8")}[layout]
        v = np.asarray(X, dtype=np.float32 if single else None).astype(np.float64)
    root = rng.uniform(0.5, 2.0, size=len(X)) if weighted else None
    clean = ~np.isnan(v).any(axis=1)
    mean = rng.normal(size=9)
    out = np.full((len(X) + 1, 11), -7.0)
    centre_rows(X, out.reshape(-1), 11, mean, single=single, inv_scale=0.125, root=root,
                intercept=2.5)
    f = np.ones(len(X)) if root is None else root
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(out[:-1, :9], ((v - mean) * 0.125) * f[:, None])
    np.testing.assert_array_equal(out[:-1, 9], 2.5 * f)
    assert (out[:-1, 10] == -7.0).all() and (out[-1] == -7.0).all()
    # Centred on their own mean: the rows without the edge values.
    v = v[clean]
    out = np.full((len(v) + 1, 10), -7.0)
    f = f[clean]
    weight, got_mean, largest, square = centre_rows_own_mean(
        X[clean], out.reshape(-1), 10, single=single, inv_scale=0.125,
        root=None if root is None else root[clean])
    scaled = v * 0.125
    want_mean = (f * f) @ scaled / (f * f).sum()
    assert weight == pytest.approx((f * f).sum(), rel=1e-15)
    np.testing.assert_allclose(got_mean, want_mean, rtol=1e-13)
    np.testing.assert_allclose(out[:-1, :9], (scaled - got_mean) * f[:, None], rtol=1e-15)
    assert largest == np.abs(v).max()
    assert square == pytest.approx((scaled ** 2).sum(axis=1).max(), rel=1e-14)
    assert (out[:-1, 9] == -7.0).all() and (out[-1] == -7.0).all()
    # A NaN entry makes the largest entry and norm NaN.
    _, _, largest, square = centre_rows_own_mean(X, np.empty(len(X) * 9), 9, single=single)
    assert np.isnan(largest) and np.isnan(square)


def test_non_finite_rows_are_refused():
    X = low_rank(300, 4)
    X[7, 2] = np.nan
    for flavour in ("svd", "super"):
        with pytest.raises(ValueError, match="array must not contain infs or NaNs"):
            pc.sensitivity_pca(X, svd_function=flavour, dtype="float64")


@pytest.mark.parametrize("algorithm", ["svd", "super", "group"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_infinite_values_are_refused_by_column(algorithm, dtype):
    # The dense passes refuse infinite values themselves; the refusal still
    # names the columns that hold them.
    X = np.random.default_rng(0).normal(size=(500, 4)).astype(dtype)
    X[7, 2] = -np.inf
    with pytest.raises(ValueError, match=r"X holds infinite values \(in column 2\)"):
        CoresetPCA(algorithm=algorithm, random_state=0).build(X, coreset_size=50)
