"""The paths after a tree build with a wide category column, beside the same
rows without it: fit, predict of every row, get_coreset and the tuning data at
the "auto" stage; for the single-coreset (flat) services, the build itself,
fit and predict of every row.

The rows: two numbers and a column of product codes (a yes/no target that
depends on all three), as in bench_wide_categories.py. Each path runs once
under tracemalloc (its peak of traced allocations, numpy's among them) and
once for its CPU seconds (`time.process_time`).

Shapes (--shape):
  lg5000:  LG, 200,000 rows, 5,000 codes, chunks of 20,000 rows
  dtc2000: DTC, 100,000 rows, 2,000 codes, chunks of 10,000 rows
  flat_lg5000: the flat LG service, 200,000 rows, 5,000 codes
  flat_dtc2000: the flat DTC service, 100,000 rows, 2,000 codes

Run: taskset -c 3 .venv/bin/python bench/bench_wide_paths.py [--shape NAME] [--quick]
     (--quick: a tenth of the rows and categories)
"""

import argparse
import os
import tempfile
import time
import tracemalloc

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import scipy.sparse as sp  # noqa: E402

from nimbrel.services.coreset import CoresetServiceDTC, CoresetServiceLG  # noqa: E402
from nimbrel.services.coreset_tree import (  # noqa: E402
    CoresetTreeServiceDTC,
    CoresetTreeServiceLG,
)

SHAPES = {"lg5000": (CoresetTreeServiceLG, 200_000, 5_000, 20_000),
          "dtc2000": (CoresetTreeServiceDTC, 100_000, 2_000, 10_000),
          "flat_lg5000": (CoresetServiceLG, 200_000, 5_000, None),
          "flat_dtc2000": (CoresetServiceDTC, 100_000, 2_000, None)}


def frame(n, k, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    codes = rng.integers(0, k, n)
    score = x[:, 0] - 0.5 * x[:, 1] + rng.normal(size=k)[codes] + rng.logistic(size=n)
    df = pd.DataFrame({"x0": x[:, 0], "x1": x[:, 1]})
    df["code"] = np.array([f"c{c:05d}" for c in range(k)], dtype=object)[codes]
    df["y"] = (score > 0).astype(int)
    return df


def size_of(result):
    if sp.issparse(result):
        return result.data.nbytes + result.indices.nbytes + result.indptr.nbytes
    return getattr(result, "nbytes", 0)


def measure(run):
    tracemalloc.start()
    try:
        result = run()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    start = time.process_time()
    run()
    return time.process_time() - start, peak, size_of(result)


def paths(cls, df, chunk, with_codes, work):
    features = [{"name": "x0"}, {"name": "x1"}]
    if with_codes:
        features.append({"name": "code", "dtype": "object"})
    else:
        df = df.drop(columns="code")
    params = {"data_params": {"target": {"name": "y"}, "features": features},
              "working_directory": work, "coreset_params": {"random_state": 0}}
    rows = df.drop(columns="y")
    if chunk is None:
        # A flat service builds once: each run of the build is a new service.
        def build():
            service = cls(**params)
            service.build_from_df(df)
            return service

        results = {"build": measure(lambda: build() and None)}
        service = build()
        service.fit()
        return {**results,
                "fit": measure(lambda: service.fit() and None),
                "predict": measure(lambda: service.predict(rows)),
                "predict_proba": measure(lambda: service.predict_proba(rows))}
    service = cls(**params, chunk_size=chunk)
    service.build_from_df(df, verbose=0)
    service.fit()
    return {
        "fit": measure(lambda: service.fit() and None),
        "predict": measure(lambda: service.predict(rows)),
        "get_coreset": measure(lambda: service.get_coreset(preprocessing_stage="auto")["X"]),
        "tuning data (CSR)": measure(lambda: service.get_hyperparameter_tuning_data(
            preprocessing_stage="auto", as_df=False)["X"]),
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--shape", choices=sorted(SHAPES), action="append")
    p.add_argument("--quick", action="store_true")
    args = p.parse_args()
    print(f"CPUs allowed: {len(os.sched_getaffinity(0))}")
    for name in args.shape or sorted(SHAPES, reverse=True):
        cls, n, k, chunk = SHAPES[name]
        if args.quick:
            n, k, chunk = n // 10, k // 10, chunk and chunk // 10
        df = frame(n, k)
        with tempfile.TemporaryDirectory() as work:
            results = {z: paths(cls, df, chunk, z, work) for z in (True, False)}
        print(f"\n{name}: {n:,} rows, {k:,} codes" + (f", chunks of {chunk:,}" if chunk else ""))
        print("| path | CPU s with codes | without | peak MB with codes | without "
              "| result MB |")
        print("|---|---|---|---|---|---|")
        for path in results[True]:
            (c1, p1, r1), (c0, p0, _) = results[True][path], results[False][path]
            print(f"| {path} | {c1:.2f} | {c0:.2f} | {p1 / 2**20:.1f} | {p0 / 2**20:.1f} "
                  f"| {r1 / 2**20:.1f} |", flush=True)


if __name__ == "__main__":
    main()
