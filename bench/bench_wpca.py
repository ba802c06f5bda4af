"""Weighted PCA on a coreset against PCA on all rows.

500k x 30 float64 rows drawn from a Gaussian with a few strong directions plus a
small far group. A 1% coreset is built twice (the k-means lightweight coreset and
a uniform sample of the same size, weights n / size), WPCA is fitted on each with
the coreset weights, and compared with scikit-learn's PCA on all rows:
- the largest principal angle between the top-5 subspaces (degrees);
- the relative error of the explained variances;
- the reconstruction error of all rows under each model, against the full model's.
Times: the full PCA fit, the coreset build and the WPCA fit on the coreset.

Run: make bench  (or .venv/bin/python bench/bench_wpca.py)
"""

import numpy as np
from scipy.linalg import subspace_angles
from sklearn.decomposition import PCA
from suite.datasets import low_rank
from suite.timing import timed

from nimbrel.core.coreset.cluster_coreset import CoresetKMeans
from nimbrel.core.sklearn_extra import WPCA

N, D, K, SIZE = 500_000, 30, 5, 5_000


def reconstruction_error(model, X):
    rebuilt = model.inverse_transform(model.transform(X))
    return float(np.sqrt(((X - rebuilt) ** 2).sum()))


def main():
    rng = np.random.default_rng(0)
    X = low_rank(N, D, rng)
    full, t_full = timed(lambda: PCA(n_components=K, svd_solver="full").fit(X))
    full_err = reconstruction_error(full, X)
    print(f"{N} x {D}, top {K} components; full PCA fit {t_full:.2f} s, "
          f"reconstruction error {full_err:.1f}")

    def kmeans_coreset():
        return CoresetKMeans(algorithm="lightweight", random_state=0).build(X, coreset_size=SIZE)

    def uniform_coreset():
        idx = rng.choice(N, SIZE, replace=False)
        return idx, np.full(SIZE, N / SIZE)

    print(f"{'coreset':>10} {'rows':>6} {'build s':>8} {'fit s':>7} {'max angle':>10} "
          f"{'var err':>8} {'recon / full':>13}")
    for name, make in [("k-means", kmeans_coreset), ("uniform", uniform_coreset)]:
        (idx, w), t_build = timed(make)
        model, t_fit = timed(lambda: WPCA(n_components=K).fit(X[idx], sample_weight=w))
        angle = np.degrees(subspace_angles(model.components_.T, full.components_.T).max())
        var_err = np.abs(model.explained_variance_ / full.explained_variance_ - 1).max()
        ratio = reconstruction_error(model, X) / full_err
        print(f"{name:>10} {len(idx):>6} {t_build:>8.3f} {t_fit:>7.3f} {angle:>9.3f}° "
              f"{var_err:>8.3%} {ratio:>13.5f}")


if __name__ == "__main__":
    main()
