"""Logistic-regression coreset: sensitivity speed and the quality of a model fitted on a coreset.

(a) sensitivity_unified and sensitivity_logit on 1M x 30 (two classes, weights)
    against the plain numpy expression of the same formula, on one CPU (a child
    process pinned to it) and on all CPUs; best of 3. The unified time is also
    split into its decompositions (one per class, LAPACK through `orth`) and the
    rest, and the sketch's row passes are set against one read of the data.
(b) 500,000 x 30 binary rows with a few outlying rows (flipped labels, far out):
    scikit-learn LogisticRegression fitted on a 5,000-row unified coreset (with its
    weights) and on 5,000 uniformly drawn rows, its log-loss on all rows against the
    model fitted on all rows; median and worst excess over 10 seeds.

Run: make bench  (or .venv/bin/python bench/bench_logit.py)
"""

import os
import subprocess
import sys
import time
import timeit

import numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss

from nimbrel.core.coreset import CoresetLG, orth
from nimbrel.core.coreset.logit_coreset import sensitivity_logit, sensitivity_unified


def best(fn, repeat=3):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def unified_numpy(X, y, w):
    out = np.zeros(len(y))
    for c in np.unique(y):
        i = np.flatnonzero(y == c)
        A = np.hstack([X[i], np.ones((len(i), 1))]) * np.sqrt(w[i])[:, None]
        U = np.linalg.svd(A, full_matrices=False)[0]
        W = w[i].sum()
        out[i] = 32.0 * (2 * w[i] / W + np.einsum("ij,ij->i", U, U)) * W
    return out


def logit_numpy(X, y, w, dtype="float32"):
    X = np.hstack([X.astype(dtype), np.ones((len(X), 1), dtype=dtype)])
    X = X * np.sqrt(w).astype(dtype)[:, None]
    n, d = X.shape
    f = np.random.randint(d * d, size=n)
    g = np.where(y == y.max(), 1.0, -1.0)
    sketch = np.zeros((d * d, d))
    np.add.at(sketch, f, g[:, None] * X)
    R_inv = np.linalg.pinv(np.linalg.qr(sketch, mode="r"))
    Q = R_inv @ np.random.normal(0, 1 / np.sqrt(20), size=(R_inv.shape[1], 20))
    return np.linalg.norm(X @ Q, axis=1) + 1 / w.sum()


def speed(n=1_000_000, m=30):
    cpus = len(os.sched_getaffinity(0))
    label = f"{cpus} CPU" + ("s" if cpus > 1 else "")
    print(f"-- {label}: {n:,} x {m} float64, two classes, weights; best of 3")
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, m))
    y = (X[:, 0] + rng.normal(size=n) > 0).astype(np.int64)
    w = rng.uniform(0.5, 2.0, size=n)

    t_read = best(lambda: X.sum())
    t_ours = best(lambda: sensitivity_unified(X, y, w))
    t_ref = best(lambda: unified_numpy(X, y, w), repeat=1)
    rel = np.max(np.abs(sensitivity_unified(X, y, w) / unified_numpy(X, y, w) - 1))

    weighted = []
    for c in (0, 1):
        i = np.flatnonzero(y == c)
        weighted.append(np.hstack([X[i], np.ones((len(i), 1))]) * np.sqrt(w[i])[:, None])
    t_svd = best(lambda: [orth(A) for A in weighted])
    weighted = None  # frees the weighted copies before the next measurements
    print(f"one read of X (X.sum())          {t_read * 1e3:9.1f} ms")
    print(f"sensitivity_unified              {t_ours * 1e3:9.1f} ms   numpy {t_ref * 1e3:9.1f} ms"
          f"   ratio {t_ref / t_ours:5.2f}x   max rel diff {rel:.1e}")
    print(f"  of which the two decompositions {t_svd * 1e3:8.1f} ms"
          f"   rest {(t_ours - t_svd) * 1e3:.1f} ms = {(t_ours - t_svd) / t_read:.1f} reads of X")

    X32 = X.astype(np.float32)
    t_read32 = best(lambda: X32.sum())

    def seeded(f, *args, **kwargs):
        np.random.seed(1)
        return f(*args, **kwargs)

    for name, data, t_r in (("float64 X", X, t_read), ("float32 X", X32, t_read32)):
        t_ours = best(lambda: seeded(sensitivity_logit, data, y, w))
        t_ref = best(lambda: seeded(logit_numpy, data, y, w), repeat=1)
        rel = np.max(np.abs(seeded(sensitivity_logit, data, y, w)
                            / seeded(logit_numpy, data, y, w) - 1))
        print(f"sensitivity_logit ({name})     {t_ours * 1e3:9.1f} ms   numpy {t_ref * 1e3:9.1f}"
              f" ms   ratio {t_ref / t_ours:5.2f}x   {t_ours / t_r:4.1f} reads of that X"
              f"   max rel diff {rel:.1e}")


def speed_one_and_all_cpus():
    # The compiled passes take their thread count from the CPUs the process may
    # use, so the single-CPU run is a child process pinned before it starts.
    cpu = min(os.sched_getaffinity(0))
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    subprocess.run([sys.executable, __file__, "--speed"], check=True, env=env,
                   preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    speed()


def outlying_binary_rows(n, m, seed, far_fraction=0.002):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, m))
    p = 1 / (1 + np.exp(-(X @ rng.normal(size=m) + 0.5)))
    y = (rng.uniform(size=n) < p).astype(np.int64)
    far = rng.choice(n, int(n * far_fraction), replace=False)
    X[far] *= 25.0
    y[far] = 1 - y[far]
    return X, y


def quality(n=500_000, m=30, size=5_000, seeds=10):
    print(f"-- logistic regression on {size:,} rows of {n:,} x {m} with {n // 500:,} outlying"
          f" rows; log-loss on all rows vs the model on all rows, {seeds} seeds")
    X, y = outlying_binary_rows(n, m, seed=0)
    t0 = time.perf_counter()
    full = LogisticRegression(max_iter=2000).fit(X, y)
    t_full = time.perf_counter() - t0
    base = log_loss(y, full.predict_proba(X))
    print(f"all rows: fit {t_full:.2f} s, log-loss {base:.5f}")
    results = {"unified coreset": [], "uniform sample": []}
    times = {"unified coreset": [], "uniform sample": []}
    for seed in range(seeds):
        t0 = time.perf_counter()
        idx, wts = CoresetLG(random_state=seed).build(X, y, coreset_size=size)
        t_build = time.perf_counter() - t0
        model = LogisticRegression(max_iter=2000).fit(X[idx], y[idx], sample_weight=wts)
        results["unified coreset"].append(log_loss(y, model.predict_proba(X)) / base - 1)
        times["unified coreset"].append(t_build)
        rng = np.random.default_rng(seed)
        u = rng.choice(n, size, replace=False)
        model = LogisticRegression(max_iter=2000).fit(X[u], y[u])
        results["uniform sample"].append(log_loss(y, model.predict_proba(X)) / base - 1)
        times["uniform sample"].append(0.0)
    for name, excess in results.items():
        excess = np.array(excess) * 100
        print(f"{name:<16} excess log-loss median {np.median(excess):6.2f} %   worst "
              f"{excess.max():6.2f} %   best {excess.min():6.2f} %   build "
              f"{np.median(times[name]):.2f} s")


def main():
    speed_one_and_all_cpus()
    quality()


if __name__ == "__main__":
    if sys.argv[1:] == ["--speed"]:
        speed()
    else:
        main()
