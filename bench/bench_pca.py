"""The PCA coreset build against what it saves: scikit-learn's PCA fit on all
rows and one `X.T @ X` of the same matrix, on one CPU's worth of threads and on
all the CPUs the process may use; with the peak memory each adds beyond X.

Data: 1,000,000 x 100 float64 (--quick: 200,000), rows of a rank-10 signal
plus noise, columns of different scales, a mean away from zero. Each figure
is the median of REPEAT runs (seconds), each run timing `X.T @ X`, the build
and the fit one after the other; the ratios are medians of the ratios taken
within each run, so that a load drifting between runs cancels out. "1 thread" limits BLAS and the pool
of blocks to one thread (threadpoolctl); "all" leaves them as the process
starts, on the CPUs it may use (run under `taskset` to choose them).
With --cpu-seconds the "1 thread" figures are CPU seconds of the process
(steadier on a machine shared with other work: time spent waiting for a CPU
is left out); the "all" figures stay in wall-clock seconds.

OpenBLAS: where OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE are set for older
builds, numpy runs slower kernels; unset both for this command alone to
compare with numpy as it runs elsewhere (the kernel in use is printed).

Run: .venv/bin/python bench/bench_pca.py [--quick] [--repeat R] [--cpu-seconds]
(the README's one-thread figures: `taskset -c 5 .venv/bin/python bench/bench_pca.py
--cpu-seconds`)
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
REPEAT = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else \
    3 if QUICK else 5
CPU_SECONDS = "--cpu-seconds" in sys.argv


def data(dtype=np.float64):
    rng = np.random.default_rng(0)
    low = rng.normal(size=(N, 10)) @ rng.normal(size=(10, D))
    X = low + rng.normal(size=(N, D)) * np.geomspace(0.1, 3.0, D) + 5.0
    return X.astype(dtype, copy=False)


def seconds(fn, clock=time.perf_counter):
    t0 = clock()
    fn()
    return clock() - t0


def peak_beyond(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def section(X, label, threads, clock=time.perf_counter):
    if X.dtype == np.float64:
        def gram():
            return X.T @ X
    else:
        def gram():
            return X.astype(np.float64).T @ X.astype(np.float64)
    runs = []
    for _ in range(REPEAT):
        # The three side by side in each repeat, and the ratios taken within
        # it: on a shared machine the load drifts between repeats.
        g = seconds(gram, clock)
        b = seconds(lambda: CoresetPCA(random_state=0).build(X, coreset_size=N // 100), clock)
        # scikit-learn's own choice of solver (the covariance and eigh for tall X).
        f = seconds(lambda: PCA(n_components=10).fit(X), clock)
        runs.append((g, b, f, b / g, f / g, b / f))
    g, b, f, bg, fg, bf = (statistics.median(column) for column in zip(*runs))
    unit = " (CPU s)" if clock is time.process_time else ""
    print(f"{label:>8} {threads:>9}{unit}  X.T@X {g:7.3f} s   build 1% {b:7.3f} s ({bg:4.2f} X.T@X)   "
          f"PCA fit {f:7.3f} s ({fg:4.2f} X.T@X)   build / fit {bf:4.2f}   "
          f"(build / fit per repeat: {' '.join(f'{run[5]:.2f}' for run in runs)})", flush=True)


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
            section(X, label, "1 thread", time.process_time if CPU_SECONDS else time.perf_counter)
        section(X, label, "all")
        with threadpool_limits(limits=1, user_api="blas"):
            build = peak_beyond(lambda: CoresetPCA(random_state=0).build(X, coreset_size=N // 100))
            fit = peak_beyond(lambda: PCA(n_components=10).fit(X))
        print(f"{label:>8} peak memory beyond X ({X.nbytes / 2 ** 20:.0f} MB): build "
              f"{build / 2 ** 20:.0f} MB, PCA fit {fit / 2 ** 20:.0f} MB", flush=True)


if __name__ == "__main__":
    main()
