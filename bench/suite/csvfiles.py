"""CSV files of generated classification rows, for the benchmarks that read files."""

import numpy as np
import pandas as pd

BLOCK = 100_000  # rows generated and written at a time: the writer's memory stays flat


def features(d):
    return [f"f{i}" for i in range(d)]


def write_parts(folder, n, d, parts=1, seed=0, codes=0):
    """`n` rows of `d` numeric features and a 0/1 target "y" (a logistic model
    of the features) in `parts` files part_00.csv, ... of about equal rows;
    with `codes`, a text column "code" of that many distinct codes before "y".
    Returns the paths."""
    rng = np.random.default_rng(seed)
    beta = rng.normal(size=d)
    paths = []
    for k, rows in enumerate(np.diff(np.linspace(0, n, parts + 1).astype(np.int64))):
        path = folder / f"part_{k:02d}.csv"
        for start in range(0, rows, BLOCK):
            m = min(BLOCK, rows - start)
            X = rng.normal(size=(m, d))
            frame = pd.DataFrame(X, columns=features(d))
            if codes:
                frame["code"] = pd.Series(rng.integers(0, codes, size=m)).map("C{:06d}".format)
            frame["y"] = (rng.uniform(size=m) < 1 / (1 + np.exp(-X @ beta))).astype(np.int64)
            frame.to_csv(path, mode="a" if start else "w", header=not start, index=False,
                         float_format="%.6g")
        paths.append(path)
    return paths
