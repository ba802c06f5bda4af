"""Regression coreset: sensitivity speed and the quality of a fit on a coreset.

(a) sensitivity_dm and sensitivity_lrsvd (each svd_function) on 1M x 30 float32
    against the plain numpy expression of the same formula (one run each). The
    decompositions are LAPACK's on both sides: the ratio shows what surrounds
    them (sensitivity_dm takes the fit from its one SVD instead of a second
    solve; the row passes; the working copies). The BLAS thread count follows
    OPENBLAS_NUM_THREADS; on a busy machine 1 gives steadier figures.
(b) 200,000 x 20 rows with heavy-tailed noise and a few high-leverage rows: a
    2,000-row coreset per algorithm, a weighted least-squares fit on it, and its
    squared error on all rows against the all-rows fit; median and worst over
    10 seeds, and uniform sampling of the same size for comparison.
(c) The peak memory of CoresetReg.build on 1M x 30 X, float32 and float64, per
    algorithm: numpy buffers allocated during the build (tracemalloc), over the
    size of X. The thin SVD of [X | 1 | y] needs one working copy and returns U
    as large again, so about 2 (float32 X) is the floor for the exact
    decompositions; a float64 target keeps the matrix in float64, and weights
    (float64) promote a float32 one, so 4 is the floor for weighted float32 X.
    Measured (peak over X without / with weights), before the working matrix
    was built once in LAPACK's layout and decomposed in place, and after:

        X        algorithm       before        after
        float32  svd, super    3.33 / 7.47   2.53 / 4.53
        float32  group         1.49 / 3.70   1.49 / 2.63
        float32  woodruff      3.84 / 8.05   1.71 / 2.72
        float32  dm            3.17 / 3.13   2.13 / 2.10
        float64  svd, super    3.77 / 4.77   2.33 / 2.27
        float64  group         1.88 / 2.88   1.38 / 1.31
        float64  woodruff      4.06 / 5.06   1.43 / 1.36
        float64  dm            2.63 / 2.63   1.62 / 1.62

Run: make bench  (or .venv/bin/python bench/bench_regression.py)
"""

import tracemalloc

import numpy as np
from suite.datasets import heavy_tailed_regression
from suite.references import dm_numpy, svd_numpy
from suite.timing import timed

from nimbrel.core.coreset import CoresetReg
from nimbrel.core.coreset.coreset_svd import sensitivity_svd
from nimbrel.core.coreset.regression_coreset import sensitivity_dm, sensitivity_lrsvd


def speed(n=1_000_000, d=30):
    print(f"-- sensitivities, {n:,} x {d} float32, one run each")
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d)).astype(np.float32)
    y = (X @ rng.normal(size=d) + rng.normal(size=n)).astype(np.float32)

    ours, t_ours = timed(lambda: sensitivity_dm(X, y))
    ref, t_ref = timed(lambda: dm_numpy(X, y))
    rel = np.max(np.abs(ours - ref) / ref)
    print(f"sensitivity_dm                    {t_ours * 1e3:9.1f} ms   numpy {t_ref * 1e3:9.1f} ms"
          f"   ratio {t_ref / t_ours:5.2f}x   max rel diff {rel:.1e}")

    M = np.concatenate([X, np.ones((n, 1), np.float32), y[:, None]], axis=1)
    ref, t_ref = timed(lambda: svd_numpy(M, d + 2))
    print(f"numpy expression of the svd score {t_ref * 1e3:9.1f} ms")
    for name in ("svd", "super", "group", "woodruff"):
        ours, t_ours = timed(lambda: sensitivity_lrsvd(X, y, svd_function=name))
        rel = np.max(np.abs(ours - ref) / ref)
        print(f"sensitivity_lrsvd {name:<15} {t_ours * 1e3:9.1f} ms   ratio {t_ref / t_ours:5.2f}x"
              f"   max rel diff to the exact score {rel:.1e}")
    ours = ref = M = None  # frees the full-size results before the next measurement
    _, t_k = timed(lambda: sensitivity_svd(X[:, :5], n_components=2))
    print(f"sensitivity_svd, 5 columns, k=2   {t_k * 1e3:9.1f} ms")


def fit(X, y, w=None):
    Z = np.hstack([X, np.ones((len(X), 1))])
    if w is not None:
        r = np.sqrt(w)
        Z, y = Z * r[:, None], y * r
    return np.linalg.lstsq(Z, y, rcond=None)[0]


def squared_error(X, y, beta):
    return float(np.sum((np.hstack([X, np.ones((len(X), 1))]) @ beta - y) ** 2))


def quality(n=200_000, d=20, size=2_000, seeds=10):
    print(f"-- fit on a {size:,}-row coreset, {n:,} x {d}; excess squared error on all rows"
          f" over the all-rows fit, {seeds} seeds")
    variants = [("svd", {}), ("svd", {"svd_function": "super"}),
                ("svd", {"svd_function": "group"}), ("svd", {"svd_function": "woodruff"}),
                ("dm", {})]
    excess = {f"{a} {kw.get('svd_function', '')}".strip(): [] for a, kw in variants}
    excess["uniform"] = []
    for seed in range(seeds):
        X, y = heavy_tailed_regression(seed, n, d)
        best = squared_error(X, y, fit(X, y))
        for (algorithm, kwargs), key in zip(variants, excess):
            coreset = CoresetReg(algorithm=algorithm, random_state=seed, **kwargs)
            idx, w = coreset.build(X, y, coreset_size=size)
            excess[key].append(squared_error(X, y, fit(X[idx], y[idx], w)) / best - 1)
        idx = np.random.default_rng(seed).choice(n, size, replace=False)
        excess["uniform"].append(squared_error(X, y, fit(X[idx], y[idx])) / best - 1)
    for key, values in excess.items():
        print(f"{key:<14} median {np.median(values) * 100:6.2f}%"
              f"   worst {np.max(values) * 100:6.2f}%")


def peak_ratio(fn, size):
    """The most memory numpy buffers held during fn(), above what was held before, over `size`."""
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        fn()
        return (tracemalloc.get_traced_memory()[1] - before) / size
    finally:
        tracemalloc.stop()


def memory(n=1_000_000, d=30, size=2_000):
    print(f"-- peak memory of build, {n:,} x {d}, coreset of {size:,}; "
          "numpy buffers over the size of X")
    variants = [("svd", {}), ("svd", {"svd_function": "super"}),
                ("svd", {"svd_function": "group"}), ("svd", {"svd_function": "woodruff"}),
                ("dm", {})]
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d))
    y = X @ rng.normal(size=d) + rng.normal(size=n)
    w = rng.uniform(0.5, 2, size=n)
    for dtype in ("float32", "float64"):
        Xd, yd = X.astype(dtype), y.astype(dtype)
        for algorithm, kwargs in variants:
            key = f"{algorithm} {kwargs.get('svd_function', '')}".strip()
            ratios = [peak_ratio(lambda: CoresetReg(algorithm=algorithm, random_state=0, **kwargs)
                                 .build(Xd, yd, weights, coreset_size=size), Xd.nbytes)
                      for weights in (None, w)]
            print(f"X {dtype}  {key:<14} peak {ratios[0]:5.2f} x X   with weights "
                  f"{ratios[1]:5.2f} x X")


if __name__ == "__main__":
    speed()
    quality()
    memory()
