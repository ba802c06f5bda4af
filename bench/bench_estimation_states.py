"""Logistic-regression tree builds that keep an estimation state in every node
(`build_w_estimation=True`) on a wide category column, and the estimator made
from them.

The state of rows that hold a one-hot column is held by its categories (a
weight and a mean over the other columns each, and the residual's basis):
the figure that matters is the build with the states over the build without
them, and `get_estimator` over that build, in CPU seconds of this process
(BLAS on one thread: pin the process to one CPU with taskset).

Shapes:
  speed:  20,000 rows, a 1,500-value text column and two numbers, chunks of
          5,000 rows, random samples 0.1: the build without the states, the
          build with them, and get_estimator after it.
  memory: 200,000 rows, a 5,000-value column and two numbers, chunk_size
          None, max_memory_gb=1, build_w_estimation=True, in a fresh process:
          the growth of the process's peak resident memory (ru_maxrss) over
          the build and over get_estimator with scoring 1,000 new rows.

Run: taskset -c 3 .venv/bin/python bench/bench_estimation_states.py [--shape speed|memory] [--repeat R]
"""

import argparse
import os
import resource
import subprocess
import sys
import time

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from nimbrel.services.coreset_tree import CoresetTreeServiceLG  # noqa: E402


def frame(n, k, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    codes = rng.integers(0, k, n)
    names = pd.Series([f"c{c:05d}" for c in range(k)], dtype=object).to_numpy()
    score = x[:, 0] - 0.5 * x[:, 1] + rng.normal(size=k)[codes]
    return pd.DataFrame({"x0": x[:, 0], "x1": x[:, 1], "code": names[codes],
                         "y": (score + rng.logistic(size=n) > 0).astype(int)})


def service(build_w_estimation, **kwargs):
    return CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                build_w_estimation=build_w_estimation, **kwargs)


def speed(repeat):
    df = frame(20_000, 1_500)
    for _ in range(repeat):
        row = []
        for with_states in (False, True):
            s = service(with_states, chunk_size=5_000, chunk_sample_ratio=0.1)
            start = time.process_time()
            s.build_from_df(df, verbose=0)
            row.append(time.process_time() - start)
        start = time.process_time()
        estimator = s.get_estimator()
        row.append(time.process_time() - start)
        scores = estimator.estimate(df.drop(columns="y").iloc[:1_000], df["y"].to_numpy()[:1_000])
        assert np.isfinite(scores).all()
        print(f"build without states {row[0]:.2f} s, with states {row[1]:.2f} s "
              f"({row[1] / row[0]:.2f}x), get_estimator {row[2]:.2f} s "
              f"({row[2] / row[1]:.2f}x the build)", flush=True)


def _peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child():
    df = frame(200_000, 5_000)
    new = frame(1_000, 5_000, seed=1)
    s = service(True, max_memory_gb=1, chunk_sample_ratio=0.1)
    before = _resident()
    start = time.process_time()
    s.build_from_df(df, verbose=0)
    build_cpu = time.process_time() - start
    build_peak = _peak() - before
    start = time.process_time()
    estimator = s.get_estimator()
    scores = estimator.estimate(new.drop(columns="y"), new["y"].to_numpy())
    estimate_cpu = time.process_time() - start
    assert scores.shape == (1_000,) and np.isfinite(scores).all()
    print(f"chunk {s._builder.chunk_size}, build {build_cpu:.1f} CPU s, peak growth "
          f"{build_peak / 2**20:.0f} MiB ({build_peak / 2**30:.2f} of the 1 GB limit); "
          f"get_estimator and 1,000 rows scored {estimate_cpu:.1f} CPU s, peak growth "
          f"{(_peak() - before) / 2**20:.0f} MiB", flush=True)


def memory(repeat):
    for _ in range(repeat):
        # A fresh process each time: the peak is the process's own.
        subprocess.run([sys.executable, __file__, "--memory-child"], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shape", choices=["speed", "memory"], default=None)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--memory-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child()
        return
    if args.shape in (None, "speed"):
        speed(args.repeat)
    if args.shape in (None, "memory"):
        memory(args.repeat)


if __name__ == "__main__":
    main()
