"""Logistic-regression (or, with --service dtc, decision-tree, with --service lr,
linear-regression on the same 0/1 target) tree builds with
a wide category column, side by side with the same rows without it.

A text column of many categories is one-hot encoded: each category a feature.
The rows' leverage scores (the logistic sensitivity) take that block through
its structure; the figure that matters is the build with the column over the
build without it, in CPU seconds of this process (BLAS on one thread: pin the
process to one CPU with taskset for figures that other work does not move).

Shapes (--shape):
  codes1000: 40,000 rows, 1,000 categories, chunks of 2,000 rows
  codes5001: 200,000 rows, 5,001 product codes (about 40 rows each),
             chunks chosen by the build
  two1000:   40,000 rows, two columns of 1,000 categories, chunks of 2,000
  two300:    40,000 rows, two columns of 300 categories, chunks of 2,000
  eight900:  40,000 rows, eight columns of 900 categories, chunks of 2,000
  eight900chosen, two1000chosen: the same rows in the chunks the build
             chooses (10,000 rows): categories repeat within a chunk
  eight900chunk20000: the same rows in chunks of 20,000, where they repeat
             more
Each has two numeric features and a yes/no target that depends on both and
on the category. The default draws per node grow with the encoded columns (a
node of the codes5001 build draws 5,000 rows, of the build without the column
1,000): the rows without the column are built once more at the draws per node
of the build with it, so that the two builds draw and merge alike.

Run: taskset -c 3 .venv/bin/python bench/bench_wide_categories.py [--shape NAME] [--repeat R] [--quick]
     [--service lg|dtc|lr] [--algorithm dm]
     (--algorithm: the coreset's algorithm, "dm" for the LR trees' least-squares
     leverage and fitted values; the service's default when not given)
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

from nimbrel.services.coreset_tree import (  # noqa: E402
    CoresetTreeServiceDTC,
    CoresetTreeServiceLG,
    CoresetTreeServiceLR,
)

SERVICES = {"lg": CoresetTreeServiceLG, "dtc": CoresetTreeServiceDTC, "lr": CoresetTreeServiceLR}

# name: (rows, categories per column, chunk size, category columns)
SHAPES = {"codes1000": (40_000, 1_000, 2_000, 1), "codes5001": (200_000, 5_001, None, 1),
          "two1000": (40_000, 1_000, 2_000, 2), "two300": (40_000, 300, 2_000, 2),
          "eight900": (40_000, 900, 2_000, 8), "eight900chosen": (40_000, 900, None, 8),
          "two1000chosen": (40_000, 1_000, None, 2),
          "eight900chunk20000": (40_000, 900, 20_000, 8)}


def code_columns(columns):
    return ["code"] if columns == 1 else [f"code{g}" for g in range(columns)]


def frame(n, k, seed=0, columns=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    score = x[:, 0] - 0.5 * x[:, 1]
    df = pd.DataFrame({"x0": x[:, 0], "x1": x[:, 1]})
    names = pd.Series([f"c{c:05d}" for c in range(k)], dtype=object).to_numpy()
    for name in code_columns(columns):
        codes = rng.integers(0, k, n)
        score = score + rng.normal(size=k)[codes]
        df[name] = names[codes]
    df["y"] = (score + rng.logistic(size=n) > 0).astype(int)
    return df


def build_cpu_seconds(df, chunk, with_codes, node_size=None, service="lg", algorithm=None):
    """(CPU seconds of the build, draws per node); `node_size`: the draws per
    node asked for (None: the service's default for the columns)."""
    data_params = {"target": {"name": "y"}}
    codes = [c for c in df.columns if c.startswith("code")]
    if with_codes:
        # Declared: a column of this many codes is built as the categories it holds.
        data_params["features"] = [{"name": "x0"}, {"name": "x1"}] + \
            [{"name": name, "dtype": "object"} for name in codes]
    else:
        df = df.drop(columns=codes)
    sizes = {} if node_size is None else {"data_tuning_params": {"coreset_size": [node_size]}}
    params = {"random_state": 0} if algorithm is None else {"random_state": 0, "algorithm": algorithm}
    with tempfile.TemporaryDirectory() as work:
        service = SERVICES[service](data_params=data_params, chunk_size=chunk,
                                    optimized_for="training", working_directory=work,
                                    coreset_params=params, **sizes)
        start = time.process_time()
        service.build_from_df(df, verbose=0)
        return time.process_time() - start, service.trees[0].node_size


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--shape", choices=sorted(SHAPES), action="append")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--quick", action="store_true")
    p.add_argument("--service", choices=sorted(SERVICES), default="lg")
    p.add_argument("--algorithm", default=None)
    args = p.parse_args()
    if args.quick:
        args.repeat = 1
    print(f"CPUs allowed: {len(os.sched_getaffinity(0))}")
    for name in args.shape or sorted(SHAPES):
        n, k, chunk, columns = SHAPES[name]
        if args.quick:
            n, k, chunk = n // 10, k // 10, chunk and chunk // 10
        df = frame(n, k, columns=columns)
        without, with_, same = [], [], []
        for _ in range(args.repeat):
            seconds, plain_size = build_cpu_seconds(df, chunk, False, service=args.service,
                                                    algorithm=args.algorithm)
            without.append(seconds)
            seconds, node_size = build_cpu_seconds(df, chunk, True, service=args.service,
                                                   algorithm=args.algorithm)
            with_.append(seconds)
            # The default draws per node grow with the encoded columns: the
            # rows without the column once more, drawing as many per node.
            same.append(build_cpu_seconds(df, chunk, False, node_size, args.service,
                                          args.algorithm)[0])
        ratios = [w / o for w, o in zip(with_, without)]
        same_ratios = [w / o for w, o in zip(with_, same)]
        label = args.service if args.algorithm is None else f"{args.service} {args.algorithm}"
        print(f"{label} {name}: {n:,} rows, {columns} x {k:,} categories, chunk {chunk or 'chosen'}: "
              f"without {min(without):.2f}-{max(without):.2f} CPU s ({plain_size:,} draws per "
              f"node), with {min(with_):.2f}-{max(with_):.2f} CPU s ({node_size:,}), "
              f"ratio {min(ratios):.2f}-{max(ratios):.2f}; without at {node_size:,} draws "
              f"{min(same):.2f}-{max(same):.2f} CPU s, ratio {min(same_ratios):.2f}-"
              f"{max(same_ratios):.2f}")


if __name__ == "__main__":
    main()
