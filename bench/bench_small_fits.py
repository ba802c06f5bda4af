"""Fits on small coresets: one BLAS/OpenMP thread against all CPUs.

Models trained on a coreset see a few thousand rows; waking threads for each
small step of such a fit can cost more than the work they share. For growing
row counts (30 columns), the best of three fits on one thread and on all CPUs
for scikit-learn's KMeans (8 clusters, one init), LogisticRegression and
PCA (10 components), with the row count from which all CPUs win for every
model: the figure behind `nimbrel.common.SMALL_FIT_ROWS`.

--quick: fewer sizes.

Run: make bench  (or .venv/bin/python bench/bench_small_fits.py)
"""

import sys

import numpy as np
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA
from sklearn.linear_model import LogisticRegression
from suite.timing import best_of
from threadpoolctl import threadpool_limits

from nimbrel.common import SMALL_FIT_ROWS

QUICK = "--quick" in sys.argv[1:]
SIZES = [2_000, 20_000, 100_000] if QUICK else [1_000, 5_000, 20_000, 50_000, 100_000, 200_000]


def models(X, y, w):
    return {
        "KMeans": lambda: KMeans(8, n_init=1, random_state=0).fit(X, sample_weight=w),
        "LogisticRegression": lambda: LogisticRegression().fit(X, y, sample_weight=w),
        "PCA": lambda: PCA(10).fit(X),
    }


def main():
    rng = np.random.default_rng(0)
    print(f"-- seconds per fit, 30 columns; one thread / all CPUs (SMALL_FIT_ROWS = {SMALL_FIT_ROWS:,})")
    all_win_from = None
    for n in SIZES:
        X = rng.normal(size=(n, 30))
        y = (X[:, 0] + rng.normal(size=n) > 0).astype(int)
        w = rng.uniform(0.5, 2.0, size=n)
        cells, all_win = [], True
        for name, fit in models(X, y, w).items():
            with threadpool_limits(limits=1):
                one = best_of(fit)
            every = best_of(fit)
            all_win &= every < one
            cells.append(f"{name} {one:7.4f} / {every:7.4f}")
        if all_win and all_win_from is None:
            all_win_from = n
        print(f"  {n:>8,} rows   " + "   ".join(cells), flush=True)
    print(f"  all CPUs win for every model from {all_win_from:,} rows" if all_win_from
          else "  one thread wins at every size measured")


if __name__ == "__main__":
    main()
