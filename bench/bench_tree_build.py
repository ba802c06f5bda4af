"""Coreset-tree build from a CSV file against reading the same file.

A logistic-regression tree service builds from a CSV of 20 numeric features
and a binary target, in chunks of 10,000 rows, with each data manager (HDF5,
SQLite, in memory). The build time is set against `pd.read_csv` of the same
file in the same chunks: the ratio is what a user feels, and it holds on a
machine that is busy with other work, where seconds do not. The build hands
the leaves' sampled rows to the data manager in batches: the number of
batches and the time of the first and last are shown, since a store whose
writes slow down as it grows makes long builds quadratic.

Run: .venv/bin/python bench/bench_tree_build.py [--quick] [--per-leaf]
     (--quick: 200k rows only; else 200k and 1M rows;
      --per-leaf: every leaf stored at once and merges read from the store)
"""

import argparse
import pathlib
import tempfile
import time

import numpy as np
import pandas as pd

from nimbrel.data.manager import DataManagerMemory
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

CHUNK = 10_000
MANAGERS = {"hdf5": "hdf5", "sqlite": "sqlite", "memory": DataManagerMemory}


def write_csv(path, n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 20))
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(20)])
    frame["y"] = (X[:, 0] - 0.5 * X[:, 1] + rng.normal(size=n) > 0).astype(int)
    frame.to_csv(path, index=False)


def read_seconds(path, repeats=2):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _chunk in pd.read_csv(path, chunksize=CHUNK):
            pass
        best = min(best, time.perf_counter() - start)
    return best


def build_seconds(path, manager, work, per_leaf=False):
    """Seconds of one build, and the seconds of each batch written to the store."""
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=CHUNK,
                                   data_manager=MANAGERS[manager], working_directory=work,
                                   coreset_params={"random_state": 0})
    if per_leaf:
        service._builder.flush_bytes = 0
    appends = []
    store = service.data_manager
    save = store.save_selected_samples_batch

    def timed_save(*args, **kwargs):
        start = time.perf_counter()
        try:
            return save(*args, **kwargs)
        finally:
            appends.append(time.perf_counter() - start)

    store.save_selected_samples_batch = timed_save
    start = time.perf_counter()
    service.build_from_file(str(path), verbose=0)
    return time.perf_counter() - start, appends


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="200k rows only")
    parser.add_argument("--per-leaf", action="store_true",
                        help="store every leaf at once, merges read from the store")
    args = parser.parse_args()
    sizes = [200_000] if args.quick else [200_000, 1_000_000]
    print(f"chunks of {CHUNK:,} rows; ratio = build / read")
    print(f"{'rows':>10} {'manager':<8} {'read s':>8} {'build s':>8} {'ratio':>7}"
          f" {'batches':>8} {'batch ms (first)':>17} {'(last)':>8}")
    with tempfile.TemporaryDirectory(prefix="nimbrel-tree-build-") as tmp:
        tmp = pathlib.Path(tmp)
        for n in sizes:
            path = tmp / f"data_{n}.csv"
            write_csv(path, n)
            read = read_seconds(path)
            for manager in MANAGERS:
                # The faster of two builds where they are short: a busy
                # machine slows single runs by a second or more.
                runs = [build_seconds(path, manager, tmp / f"work_{n}_{manager}_{i}",
                                      per_leaf=args.per_leaf)
                        for i in range(2 if n <= 200_000 else 1)]
                build, appends = min(runs, key=lambda run: run[0])
                first, last = 1e3 * appends[0], 1e3 * appends[-1]
                print(f"{n:>10,} {manager:<8} {read:8.2f} {build:8.2f} {build / read:7.2f}"
                      f" {len(appends):8d} {first:17.1f} {last:8.1f}", flush=True)


if __name__ == "__main__":
    main()
