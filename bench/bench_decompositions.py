"""SVD-based sensitivities through the Gram matrix: time against one `X.T @ X`
of the same matrix, against the exact thin SVD they replace, and against
training on all rows; peak memory a build adds.

(a) Per family, on one BLAS thread and on all CPUs (threadpoolctl):
    - logistic regression, the unified sensitivities on 1M x 30 (two classes),
      without and with row weights, then the build + fit of a 1% coreset, against `LogisticRegression` on
      all rows;
    - linear regression, "svd", "super", "group" and "dm" on 1M x 30;
    - PCA ("svd") on 1M x 100, against scikit-learn's PCA fit on all rows.
    Each line gives seconds (the median of REPEAT calls, the machine being
    shared with other work), the ratio to one `X.T @ X` (float64) of the
    matrix the function decomposes (its median, timed in the same process
    between the same calls), and, for the first family member, the ratio to
    the thin SVD of that matrix (the former route, one call). The load
    average is printed with each section.
(b) Peak memory of each build beyond its input (tracemalloc; numpy's buffers
    are traced), in units of the input's size, with the aim: under
    2 x (block + d^2) floats beyond the output vectors.

--quick: 200,000 rows instead of 1,000,000, 3 calls per median instead of 5.

Run: make bench  (or .venv/bin/python bench/bench_decompositions.py)
"""

import os
import sys
import tracemalloc

import numpy as np
import scipy.linalg
from sklearn.decomposition import PCA
from sklearn.linear_model import LogisticRegression
from suite.timing import best_of, median_of
from threadpoolctl import threadpool_limits

from nimbrel.common import fit_thread_limits
from nimbrel.core.coreset import CoresetLG, CoresetPCA, CoresetReg, _tall
from nimbrel.core.coreset.logit_coreset import sensitivity_unified
from nimbrel.core.coreset.pca_coreset import sensitivity_pca
from nimbrel.core.coreset.regression_coreset import sensitivity_dm, sensitivity_lrsvd

QUICK = "--quick" in sys.argv[1:]
N = 200_000 if QUICK else 1_000_000
REPEAT = 3 if QUICK else 5


def data(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N, 30))
    logit = X[:, :5] @ np.array([1.0, -2.0, 0.5, 1.5, -1.0])
    y_cls = (rng.random(N) < 1 / (1 + np.exp(-logit))).astype(np.int64)
    y_reg = X @ rng.normal(size=30) + rng.normal(size=N)
    low = rng.normal(size=(N, 10)) @ rng.normal(size=(10, 100))
    X_pca = (low + 0.1 * rng.normal(size=(N, 100))).astype(np.float32)
    return X, y_cls, y_reg, X_pca


def gram_time(M):
    M = np.asarray(M, dtype=np.float64)
    return median_of(lambda: M.T @ M, repeat=REPEAT)


def timed(fn):
    return median_of(fn, repeat=REPEAT)


def thin_svd_time(M):
    M = np.asarray(M, dtype=np.float64)
    return best_of(lambda: scipy.linalg.svd(M, full_matrices=False), repeat=1)


def line(name, seconds, gram, svd=None, extra=""):
    text = f"  {name:<34} {seconds:8.3f} s   {seconds / gram:5.2f}x X.T@X"
    if svd is not None:
        text += f"   former route {svd:7.3f} s ({svd / seconds:5.1f}x faster)"
    print(text + extra, flush=True)


def speed(X, y_cls, y_reg, X_pca):
    ones = np.ones((N, 1))
    class_matrix = np.hstack([X[y_cls == 1], ones[: int((y_cls == 1).sum())]])
    reg_matrix = np.hstack([X, ones, y_reg[:, None]])
    pca_matrix = np.hstack([X_pca, np.ones((N, 1), np.float32)])
    w_rows = np.random.default_rng(1).uniform(0.5, 2.0, size=N)
    for label, threads in (("1 thread", 1), ("all CPUs", None)):
        with threadpool_limits(limits=threads):
            load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
            print(f"-- {label}, {N:,} rows (load average {load})", flush=True)
            g = gram_time(class_matrix)
            t = timed(lambda: sensitivity_unified(X, y_cls))
            # The former route decomposed each class's matrix with one thin SVD.
            line("LG unified (per class, both)", t, 2 * g, 2 * thin_svd_time(class_matrix))
            # Weighted rows: each class's rows are scaled by the square roots of
            # their weights on their way into the blocks.
            t = timed(lambda: sensitivity_unified(X, y_cls, w=w_rows))
            line("LG unified, weighted rows", t, 2 * g)
            coreset = CoresetLG(random_state=0)
            t_build = timed(lambda: coreset.build(X, y_cls, coreset_size=N // 100))
            idx, w = coreset.build(X, y_cls, coreset_size=N // 100)
            # As the services train on a coreset (nimbrel.common.fit_threads).
            with fit_thread_limits(len(idx)):
                t_fit = timed(
                    lambda: LogisticRegression(max_iter=1000).fit(X[idx], y_cls[idx], sample_weight=w))
            t_all = median_of(lambda: LogisticRegression(max_iter=1000).fit(X, y_cls), repeat=3)
            print(f"  LG build + fit on 1%: {t_build + t_fit:.3f} s; LogisticRegression on all rows "
                  f"{t_all:.3f} s ({t_all / (t_build + t_fit):.1f}x)", flush=True)

            g = gram_time(reg_matrix)
            svd_t = thin_svd_time(reg_matrix)
            for name in ("svd", "super", "group"):
                t = timed(lambda: sensitivity_lrsvd(X, y_reg, svd_function=name, dtype="float64"))
                line(f"regression {name}", t, g, svd_t if name == "svd" else None)
            t = timed(lambda: sensitivity_dm(X, y_reg, dtype="float64"))
            line("regression dm", t, g, svd_t)

            g = gram_time(pca_matrix)
            t = timed(lambda: sensitivity_pca(X_pca))
            t_pca = timed(lambda: PCA(n_components=10).fit(X_pca))
            line("PCA svd (float32, 100 columns)", t, g, thin_svd_time(pca_matrix),
                 f"   scikit-learn PCA fit {t_pca:.3f} s ({t / t_pca:4.2f}x of it)")
            pca = CoresetPCA(random_state=0)
            t_build = timed(lambda: pca.build(X_pca, coreset_size=N // 100))
            print(f"  PCA build of 1%: {t_build:.3f} s ({t_build / t_pca:4.2f}x scikit-learn's "
                  f"PCA fit on all rows)", flush=True)


def peak(fn, size):
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    fn()
    top = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return (top - base) / size


def memory(X, y_cls, y_reg, X_pca):
    print("-- peak memory added by a build, in units of the input", flush=True)
    n, d = X.shape
    aim = 2 * (_tall._BLOCK_ELEMENTS + (d + 2) ** 2) * 8 / X.nbytes
    out = 3 * n * 8 / X.nbytes  # the sensitivities, the sample's arrays
    size = n // 100
    rows = [
        ("LG unified", lambda: CoresetLG(random_state=0).build(X, y_cls, coreset_size=size), X.nbytes),
        ("regression svd", lambda: CoresetReg(random_state=0).build(X, y_reg, coreset_size=size), X.nbytes),
        ("regression dm",
         lambda: CoresetReg(algorithm="dm", random_state=0).build(X, y_reg, coreset_size=size), X.nbytes),
        ("PCA svd", lambda: CoresetPCA(random_state=0).build(X_pca, coreset_size=size), X_pca.nbytes),
    ]
    for name, fn, size in rows:
        print(f"  {name:<16} {peak(fn, size):5.2f}   (working blocks aim {aim:.2f}, "
              f"result vectors {out:.2f})", flush=True)


if __name__ == "__main__":
    arrays = data()
    speed(*arrays)
    memory(*arrays)
