"""PCA, Gaussian-mixture, uniform and analytics coresets: quality and build time.

(a) PCA: a 200,000 x 50 matrix of rank 5 plus noise (dense), and a sparse
    variant (each row a scaled copy of one of 5 sparse patterns plus sparse
    noise, about 20% non-zero). A 1,000-row CoresetPCA coreset per algorithm;
    the top 5 principal directions of the weighted coreset, and the squared
    projection error of all rows onto them as a ratio to the error of the full
    data's own top 5 directions (1.00 is as good as the full data; centred for
    the dense matrix, uncentred for the sparse one). Uniform sampling of the
    same size for comparison. Median and worst over 5 seeds.
(b) Gaussian mixture: 200,000 rows of 4 Gaussians in 5 dimensions with shares
    50/30/15/5%. A 2,000-row CoresetGMM coreset, a weighted 4-component mixture
    fitted on it (scikit-learn's EM with responsibilities scaled by the
    weights), and the mean log-likelihood of all rows: the gap to the all-rows
    fit in nats per row, median and worst over 5 seeds, uniform for comparison.
(c) Analytics: 1,000,000 rows drawn from 5,000 distinct rows; time of a build,
    and the check that every distinct row is listed once with its count.

Run: make bench  (or .venv/bin/python bench/bench_small_coresets.py)
"""

import time

import numpy as np
import scipy.sparse as sp
from sklearn.mixture import GaussianMixture

from nimbrel.core.coreset import CoresetAnalytics, CoresetGMM, CoresetPCA, CoresetUniform

SEEDS = range(5)


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - t0


def summary(values):
    values = np.asarray(values)
    return f"median {np.median(values):.4f}  worst {values.max():.4f}"


# ---------------------------------------------------------------------------
# (a) PCA
# ---------------------------------------------------------------------------

def low_rank(n, d, rank=5, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.normal(size=(n, rank)) @ (3 * rng.normal(size=(rank, d)))
            + rng.normal(size=(n, d)) + 2.0)


def sparse_low_rank(n, d, rank=5, seed=0):
    rng = np.random.default_rng(seed)
    patterns = 3 * rng.normal(size=(rank, d)) * (rng.random((rank, d)) < 0.2)
    rows = patterns[rng.integers(0, rank, n)] * rng.uniform(0.5, 2.0, size=(n, 1))
    noise = sp.random(n, d, density=0.02, random_state=rng, format="csr")
    noise.data = rng.normal(size=noise.nnz)
    return (sp.csr_matrix(rows) + noise).tocsr()


def directions(X, w, k, centre):
    mu = np.average(X, axis=0, weights=w) if centre else np.zeros(X.shape[1])
    Z = (X - mu) * np.sqrt(w)[:, None]
    return mu, np.linalg.svd(Z, full_matrices=False)[2][:k]


def projection_error(X, mu, V):
    Z = X - mu
    P = Z @ V.T
    return float(np.sum(Z * Z) - np.sum(P * P))


def pca(n=200_000, d=50, size=1_000, k=5):
    for name, sparse in (("dense", False), ("sparse", True)):
        X = sparse_low_rank(n, d) if sparse else low_rank(n, d)
        dense = X.toarray() if sparse else X
        full = projection_error(dense, *directions(dense, np.ones(n), k, not sparse))
        print(f"-- PCA, {n:,} x {d} {name}, {size:,}-row coresets, error ratio to the full "
              f"data's components")
        for algorithm in ("svd", "super", "group", "woodruff", "uniform"):
            ratios, times = [], []
            for seed in SEEDS:
                coreset = (CoresetUniform(random_state=seed) if algorithm == "uniform"
                           else CoresetPCA(algorithm=algorithm, random_state=seed))
                (idx, w), t = timed(lambda: coreset.build(X, coreset_size=size))
                ratios.append(projection_error(dense, *directions(dense[idx], w, k, not sparse))
                              / full)
                times.append(t)
            print(f"   {algorithm:9s} {summary(ratios)}   build {np.median(times):.2f}s")


# ---------------------------------------------------------------------------
# (b) Gaussian mixture
# ---------------------------------------------------------------------------

class WeightedGaussianMixture(GaussianMixture):
    def fit_weighted(self, X, w):
        self._log_w = np.log(w / w.mean())[:, None]
        return self.fit(X)

    def _e_step(self, X):
        log_prob_norm, log_resp = super()._e_step(X)
        return log_prob_norm, log_resp + self._log_w


def mixture(n=200_000, d=5, size=2_000):
    rng = np.random.default_rng(0)
    shares = [0.5, 0.3, 0.15, 0.05]
    X = np.vstack([rng.multivariate_normal(rng.normal(scale=6, size=d),
                                           np.diag(rng.uniform(0.5, 2.0, d)), int(s * n))
                   for s in shares])
    full = GaussianMixture(4, n_init=3, random_state=0).fit(X).score(X)
    print(f"-- Gaussian mixture, {n:,} x {d}, {size:,}-row coresets, log-likelihood gap per row "
          f"(all-rows fit {full:.4f})")
    for name in ("CoresetGMM", "uniform"):
        gaps, times = [], []
        for seed in SEEDS:
            coreset = (CoresetGMM(random_state=seed) if name == "CoresetGMM"
                       else CoresetUniform(random_state=seed))
            (idx, w), t = timed(lambda: coreset.build(X, coreset_size=size))
            fitted = WeightedGaussianMixture(4, n_init=3, random_state=0).fit_weighted(X[idx], w)
            gaps.append(full - fitted.score(X))
            times.append(t)
        print(f"   {name:10s} {summary(gaps)}   build {np.median(times):.2f}s")


# ---------------------------------------------------------------------------
# (c) Analytics
# ---------------------------------------------------------------------------

def analytics(n=1_000_000, distinct=5_000, d=8):
    rng = np.random.default_rng(0)
    rows = rng.normal(size=(distinct, d))
    which = rng.zipf(1.5, size=n) % distinct
    X = rows[which]
    (idx, weights), t = timed(lambda: CoresetAnalytics().build(X, coreset_size=None))
    counts = np.bincount(which, minlength=distinct)
    ok = (len(idx) == np.count_nonzero(counts)
          and np.array_equal(weights, counts[which[idx]])
          and np.all(np.diff(weights) <= 0))
    print(f"-- Analytics, {n:,} x {d} rows of {distinct:,} distinct: build {t:.2f}s, "
          f"{len(idx):,} entries, counts {'exact' if ok else 'WRONG'}")


if __name__ == "__main__":
    pca()
    mixture()
    analytics()
