"""Prediction of a tree service over rows with text columns.

A logistic-regression tree service is built on 50,000 generated rows (4
numeric features, 2 text features of 50 and 8 distinct values, a 3-label text
target) and fitted on its root coreset: its model predicts quickly, so the
time is mostly the encoding of the rows. Timed: `predict` on 1,000,000
rows of the same columns, given three ways: a frame of pandas' default text
columns (as read from a file or made from lists), a frame of object columns
and an object array. Median of 5 calls each (--repeat), on a machine shared
with other work.

Run: .venv/bin/python bench/bench_predict_text.py [--rows N] [--repeat R]
"""

import argparse
import tempfile

import numpy as np
import pandas as pd
from suite.timing import median_of

from nimbrel.services.coreset_tree import CoresetTreeServiceLG


def frame(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    cities = np.array([f"city{i:02d}" for i in range(50)], dtype=object)
    colours = np.array(["red", "green", "blue", "amber", "teal", "plum", "sand", "rust"],
                       dtype=object)
    city = rng.integers(0, len(cities), n)
    colour = rng.integers(0, len(colours), n)
    score = X[:, 0] + 0.5 * X[:, 1] + (city % 3) - (colour % 2)
    labels = np.array(["low", "mid", "top"], dtype=object)
    y = labels[np.digitize(score, [-0.5, 1.0])]
    df = pd.DataFrame(X, columns=[f"x{i}" for i in range(4)])
    df["city"] = cities[city]
    df["colour"] = colours[colour]
    df["y"] = y
    return df


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=5)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as work:
        service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                       optimized_for="training", chunk_size=10_000,
                                       working_directory=work)
        service.build_from_df(frame(50_000, 0), verbose=0)
        service.fit(level=0)
        rows = frame(args.rows, 1).drop(columns="y")
        forms = {
            "frame, default text columns": rows,
            "frame, object columns": rows.astype({"city": object, "colour": object}),
            "object array": rows.to_numpy(dtype=object),
        }
        print(f"predict, {args.rows:,} rows, 2 text columns (median of {args.repeat})")
        for name, X in forms.items():
            seconds = median_of(lambda X=X: service.predict(X), args.repeat)
            print(f"  {name:<30} {seconds:6.2f} s")


if __name__ == "__main__":
    main()
