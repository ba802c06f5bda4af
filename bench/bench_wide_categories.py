"""Logistic-regression tree builds with a wide category column, side by side with
the same rows without it.

A text column of many categories is one-hot encoded: each category a feature.
The rows' leverage scores (the logistic sensitivity) take that block through
its structure; the figure that matters is the build with the column over the
build without it, in CPU seconds of this process (BLAS on one thread: pin the
process to one CPU with taskset for figures that other work does not move).

Shapes (--shape):
  codes1000: 40,000 rows, 1,000 categories, chunks of 2,000 rows
  codes5001: 200,000 rows, 5,001 product codes (about 40 rows each),
             chunks chosen by the build
Each has two numeric features and a yes/no target that depends on both and
on the category.

Run: taskset -c 3 .venv/bin/python bench/bench_wide_categories.py [--shape NAME] [--repeat R] [--quick]
     (--quick: a tenth of the rows and categories, one run)
"""

import argparse
import os
import tempfile
import time

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from nimbrel.services.coreset_tree import CoresetTreeServiceLG  # noqa: E402

SHAPES = {"codes1000": (40_000, 1_000, 2_000), "codes5001": (200_000, 5_001, None)}


def frame(n, k, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    codes = rng.integers(0, k, n)
    effect = rng.normal(size=k)
    score = x[:, 0] - 0.5 * x[:, 1] + effect[codes] + rng.logistic(size=n)
    df = pd.DataFrame({"x0": x[:, 0], "x1": x[:, 1]})
    df["code"] = pd.Series([f"c{c:05d}" for c in range(k)], dtype=object).to_numpy()[codes]
    df["y"] = (score > 0).astype(int)
    return df


def build_cpu_seconds(df, chunk, with_codes):
    data_params = {"target": {"name": "y"}}
    if with_codes:
        # Declared: a column of this many codes is built as the categories it holds.
        data_params["features"] = [{"name": "x0"}, {"name": "x1"},
                                   {"name": "code", "dtype": "object"}]
    else:
        df = df.drop(columns="code")
    with tempfile.TemporaryDirectory() as work:
        service = CoresetTreeServiceLG(data_params=data_params, chunk_size=chunk,
                                       optimized_for="training", working_directory=work,
                                       coreset_params={"random_state": 0})
        start = time.process_time()
        service.build_from_df(df, verbose=0)
        return time.process_time() - start


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--shape", choices=sorted(SHAPES), action="append")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--quick", action="store_true")
    args = p.parse_args()
    if args.quick:
        args.repeat = 1
    print(f"CPUs allowed: {len(os.sched_getaffinity(0))}")
    for name in args.shape or sorted(SHAPES):
        n, k, chunk = SHAPES[name]
        if args.quick:
            n, k, chunk = n // 10, k // 10, chunk and chunk // 10
        df = frame(n, k)
        without, with_ = [], []
        for _ in range(args.repeat):
            without.append(build_cpu_seconds(df, chunk, False))
            with_.append(build_cpu_seconds(df, chunk, True))
        ratios = [w / o for w, o in zip(with_, without)]
        print(f"{name}: {n:,} rows, {k:,} categories, chunk {chunk or 'chosen'}: "
              f"without {min(without):.2f}-{max(without):.2f} CPU s, "
              f"with {min(with_):.2f}-{max(with_):.2f} CPU s, "
              f"ratio {min(ratios):.1f}-{max(ratios):.1f}")


if __name__ == "__main__":
    main()
