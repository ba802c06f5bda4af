"""Array helpers on 1M rows against the plain numpy/pandas expressions.

Run: make bench  (or .venv/bin/python bench/bench_array_ops.py)
"""

import numpy as np
import pandas as pd
from suite.timing import best_of

import nimbrel.core.array_ops as ao


def report(name, ours, reference, ref_name):
    print(f"{name:<34} nimbrel {ours * 1e3:9.1f} ms   {ref_name:<28} {reference * 1e3:9.1f} ms"
          f"   ratio {reference / ours:6.2f}x")


def main(n=1_000_000):
    rng = np.random.default_rng(0)
    X = rng.integers(0, 100, size=(n, 4)).astype(np.float64)

    def hash_loop():
        keys = np.asarray([hash(r.tobytes()) for r in X])
        codes, uniq = pd.factorize(keys, sort=True)
        idx = np.zeros(len(uniq), dtype=int)
        idx[codes[::-1]] = np.arange(len(codes))[::-1]
        return X[idx], idx, np.bincount(codes)

    ours = best_of(lambda: ao.unique_2d_hash(X, return_index=True, return_counts=True))
    report("unique_2d_hash (1M x 4)", ours, best_of(hash_loop, 1), "row-hash loop + factorize")
    report("unique_2d_hash (1M x 4)", ours,
           best_of(lambda: np.unique(X, axis=0, return_index=True, return_counts=True), 1),
           "np.unique(axis=0)")

    for label, element, test in [
        ("argisin ints, dense", rng.permutation(n), rng.choice(n, n // 10, replace=False)),
        ("argisin ints, sparse keys", rng.choice(10**15, n, replace=False),
         rng.choice(10**15, n // 10, replace=False)),
        ("argisin floats", rng.random(n), rng.random(n // 10)),
    ]:
        ours = best_of(lambda: ao.argisin(element, test))
        ref = best_of(lambda: np.argwhere(np.isin(element, test, assume_unique=True)).ravel())
        report(label, ours, ref, "argwhere(isin(...))")


if __name__ == "__main__":
    main()
