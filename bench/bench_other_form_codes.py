"""Prediction over codes given in another form than the build had them.

A logistic-regression tree service is built on rows whose "code" column
holds 100,000 distinct codes as text of digits ("48213"), beside two
numbers, and fitted on its root coreset. Timed: `predict_proba` on 200,000
rows of codes the build met, given as the text codes and as the int64
numbers they write (each read as the text category it equals). Median of
5 calls each (--repeat) after a first call, timed apart, CPU seconds of the
process; run on one thread:

  taskset -c 3 env OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \\
      .venv/bin/python bench/bench_other_form_codes.py

Run: .venv/bin/python bench/bench_other_form_codes.py [--rows N] [--codes K] [--repeat R]
"""

import argparse
import tempfile
import time

import numpy as np
import pandas as pd

from nimbrel.services.coreset_tree import CoresetTreeServiceLG


def frame(n, codes, seed):
    """`n` rows of two numbers and one of `codes` text codes (all met in the
    first `codes` rows), a binary target that depends on both."""
    rng = np.random.default_rng(seed)
    code = np.concatenate([rng.permutation(codes), rng.integers(0, codes, max(n - codes, 0))])[:n]
    x = rng.normal(size=(n, 2))
    y = (x[:, 0] + (code % 7 - 3) / 3 + rng.normal(scale=0.5, size=n) > 0).astype(int)
    return pd.DataFrame({"x0": x[:, 0], "x1": x[:, 1],
                         "code": pd.Series(code.astype(str), dtype=object), "y": y})


def cpu_seconds(call, repeat):
    """The median process CPU seconds of `repeat` calls of `call`."""
    spent = []
    for _ in range(repeat):
        start = time.process_time()
        call()
        spent.append(time.process_time() - start)
    return float(np.median(spent))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=int, default=200_000)
    p.add_argument("--codes", type=int, default=100_000)
    p.add_argument("--repeat", type=int, default=5)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as work:
        service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                       optimized_for="training", chunk_size=-1,
                                       working_directory=work)
        service.build_from_df(frame(max(args.rows, args.codes), args.codes, 0), verbose=0)
        service.fit(level=0)
        rows = frame(args.rows, args.codes, 1).drop(columns="y")
        forms = {"text codes": rows,
                 "int64 codes": rows.assign(code=rows["code"].astype(np.int64))}
        print(f"predict_proba, {args.rows:,} rows, {args.codes:,} text codes "
              f"(median CPU s of {args.repeat})")
        probas = []
        for name, X in forms.items():
            # The first call apart: it works out what later calls reuse.
            start = time.process_time()
            probas.append(service.predict_proba(X))
            first = time.process_time() - start
            seconds = cpu_seconds(lambda X=X: service.predict_proba(X), args.repeat)
            print(f"  {name:<12} {seconds:6.2f} s   (first call {first:.2f} s)")
        # The same categories, read from either form.
        np.testing.assert_array_equal(*probas)


if __name__ == "__main__":
    main()
