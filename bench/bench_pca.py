"""The PCA coreset build against what it saves: scikit-learn's PCA fit on all
rows and one `X.T @ X` of the same matrix, on one CPU's worth of threads and on
all the CPUs the process may use; with the peak memory each adds beyond X.

Data: 1,000,000 x 100 float64 (--quick: 200,000), rows of a rank-10 signal
plus noise, columns of different scales, a mean away from zero. Each figure
is the median of REPEAT calls (seconds) and its ratio to one float64
`X.T @ X` timed between the same calls. "1 thread" limits BLAS and the pool
of blocks to one thread (threadpoolctl); "all" leaves them as the process
starts, on the CPUs it may use (run under `taskset` to choose them).

OpenBLAS: where OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE are set for older
builds, numpy runs slower kernels; unset both for this command alone to
compare with numpy as it runs elsewhere (the kernel in use is printed).

Run: .venv/bin/python bench/bench_pca.py [--quick]
"""

import os
import statistics
import sys
import time
import tracemalloc

import numpy as np
from sklearn.decomposition import PCA
from threadpoolctl import threadpool_info, threadpool_limits

from nimbrel.core.coreset import CoresetPCA

QUICK = "--quick" in sys.argv
N = 200_000 if QUICK else 1_000_000
D = 100
REPEAT = 3 if QUICK else 5


def data(dtype=np.float64):
    rng = np.random.default_rng(0)
    low = rng.normal(size=(N, 10)) @ rng.normal(size=(10, D))
    X = low + rng.normal(size=(N, D)) * np.geomspace(0.1, 3.0, D) + 5.0
    return X.astype(dtype, copy=False)


def median_time(fn):
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def peak_beyond(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def section(X, label, threads):
    gram = median_time(lambda: X.T @ X) if X.dtype == np.float64 else \
        median_time(lambda: X.astype(np.float64).T @ X.astype(np.float64))
    build = median_time(lambda: CoresetPCA(random_state=0).build(X, coreset_size=N // 100))
    # scikit-learn's own choice of solver (the covariance and eigh for tall X).
    fit = median_time(lambda: PCA(n_components=10).fit(X))
    print(f"{label:>8} {threads:>9}  X.T@X {gram:7.3f} s   build 1% {build:7.3f} s "
          f"({build / gram:4.2f} X.T@X)   PCA fit {fit:7.3f} s ({fit / gram:4.2f} X.T@X)   "
          f"build / fit {build / fit:4.2f}", flush=True)


def main():
    blas = [(i.get("internal_api"), i.get("architecture"), i.get("num_threads"))
            for i in threadpool_info() if i.get("user_api") == "blas"]
    print(f"rows {N:,} x {D}; CPUs allowed {len(os.sched_getaffinity(0))}; BLAS {blas}; "
          f"OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE')!r}; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    for dtype in (np.float64, np.float32):
        X = data(dtype)
        label = np.dtype(dtype).name
        with threadpool_limits(limits=1, user_api="blas"):
            section(X, label, "1 thread")
        section(X, label, "all")
        with threadpool_limits(limits=1, user_api="blas"):
            build = peak_beyond(lambda: CoresetPCA(random_state=0).build(X, coreset_size=N // 100))
            fit = peak_beyond(lambda: PCA(n_components=10).fit(X))
        print(f"{label:>8} peak memory beyond X ({X.nbytes / 2 ** 20:.0f} MB): build "
              f"{build / 2 ** 20:.0f} MB, PCA fit {fit / 2 ** 20:.0f} MB", flush=True)


if __name__ == "__main__":
    main()
