"""Fits on coresets: one BLAS/OpenMP thread, the threads a service's fit takes
(`nimbrel.common.fit_threads`: one per 20,000 rows, no more than the CPUs the
machine's load leaves idle) and all CPUs.

Models trained on a coreset see a few thousand rows; waking threads for each
small step of such a fit can cost more than the work they share, and on a
machine busy with other work, threads beyond the idle CPUs wait on each other
(OpenMP's above all). For growing row counts (30 columns, weighted), the best
of up to three fits (one, when a fit takes more than 5 s) of scikit-learn's
KMeans (8 clusters, one init), LogisticRegression, PCA (10 components)
and, when installed,
XGBoost's classifier (100 trees; the decision-tree service's default model),
with the load average of the machine while they ran: the figures behind
`nimbrel.common.SMALL_FIT_ROWS` and `fit_threads`.

--quick: fewer sizes.

Run: make bench  (or .venv/bin/python bench/bench_small_fits.py)
"""

import importlib.util
import os
import sys
import time

import numpy as np
from joblib import cpu_count
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA
from sklearn.linear_model import LogisticRegression
from threadpoolctl import threadpool_limits

from nimbrel.common import SMALL_FIT_ROWS, fit_thread_limits, fit_threads

QUICK = "--quick" in sys.argv[1:]
SIZES = ([2_000, 14_500, 21_000] if QUICK
         else [5_000, 14_500, 21_000, 50_000, 100_000, 200_000])
# A fit slower than this is timed once: on a busy machine all CPUs can take minutes.
_ONCE_SECONDS = 5.0


def best(fn):
    """The shortest of up to three calls, in seconds (one when it is slow)."""
    times = []
    for _ in range(3):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if times[-1] > _ONCE_SECONDS:
            break
    return min(times)


def models(X, y, w):
    out = {
        "KMeans": lambda: KMeans(8, n_init=1, random_state=0).fit(X, sample_weight=w),
        "LogisticRegression": lambda: LogisticRegression().fit(X, y, sample_weight=w),
        "PCA": lambda: PCA(10).fit(X),
    }
    if importlib.util.find_spec("xgboost") is not None:
        from xgboost import XGBClassifier  # noqa: PLC0415 (optional)

        out["XGBClassifier"] = lambda: XGBClassifier(n_estimators=100).fit(X, y, sample_weight=w)
    return out


def main():
    rng = np.random.default_rng(0)
    print(f"-- seconds per fit, 30 columns, {cpu_count()} CPUs; one thread / the fit's threads "
          f"/ all CPUs (SMALL_FIT_ROWS = {SMALL_FIT_ROWS:,})")
    for n in SIZES:
        X = rng.normal(size=(n, 30))
        y = (X[:, 0] + rng.normal(size=n) > 0).astype(int)
        w = rng.uniform(0.5, 2.0, size=n)
        for name, fit in models(X, y, w).items():
            with threadpool_limits(limits=1):
                one = best(fit)
            threads = fit_threads(n)
            with fit_thread_limits(n):
                rule = best(fit)
            every = best(fit)
            print(f"  {n:>8,} rows  {name:<18} {one:8.3f} / {rule:8.3f} ({threads} threads) / "
                  f"{every:8.3f}   load {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
