"""The README's main example on more rows, with its times: a logistic-regression
coreset-tree service built from a directory of CSV files, fitted, asked for
cleaning samples, saved, then loaded in a fresh process that predicts as the
saved service does.

Run with `make demo` (as one of its sections) or on its own.
"""

import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

from nimbrel.services.coreset_tree import CoresetTreeServiceLG

# What the fresh process runs: load the newest save of the directory, predict
# the rows of one file, and print the predictions and the time taken.
LOAD_AND_PREDICT = """
import json, sys, time
t0 = time.perf_counter()
import pandas as pd
from nimbrel.services.coreset_tree import CoresetTreeServiceLG
loaded = CoresetTreeServiceLG.load(sys.argv[1])
t_load = time.perf_counter() - t0
predicted = loaded.predict(pd.read_csv(sys.argv[2]).drop(columns="label")).tolist()
print(json.dumps({"load": t_load, "predicted": predicted}))
"""


def make_files(directory, n, parts, rng):
    """`parts` CSV files of `n` rows in all: ten numbers with a few gaps, a
    category, a text label."""
    directory.mkdir()
    beta = rng.normal(size=10)
    for part in range(parts):
        m = n // parts
        X = rng.normal(size=(m, 10))
        colour = rng.choice(["red", "blue", "green"], size=m)
        score = X @ beta + np.where(colour == "red", 1.0, 0.0)
        label = np.where(score + rng.logistic(size=m) > 0, "yes", "no")
        X[rng.random(size=X.shape) < 0.01] = np.nan
        frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(10)])
        frame["colour"] = colour
        frame["label"] = label
        frame.to_csv(directory / f"part{part}.csv", index=False)


def main(n=200_000, parts=8, chunk_size=12_500):
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)

        def timed(label, fn):
            t0 = time.perf_counter()
            result = fn()
            print(f"{label}: {time.perf_counter() - t0:.2f} s")
            return result

        timed(f"write {parts} CSV files ({n:,} rows)",
              lambda: make_files(work / "data", n, parts, rng))
        service = CoresetTreeServiceLG(optimized_for=["training", "cleaning"],
                                       data_params={"target": {"name": "label"}},
                                       chunk_size=chunk_size, working_directory=work,
                                       coreset_params={"random_state": 0})
        timed(f"build the trees from the directory ({chunk_size:,} rows per leaf)",
              lambda: service.build_from_file(work / "data", verbose=0))
        print(f"  {n // chunk_size} leaves, root at level 0 of {service.get_max_level() + 1}")
        timed("fit on the root coreset", service.fit)
        samples = timed("cleaning samples, 10 of each class",
                        lambda: service.get_cleaning_samples(class_size={"yes": 10, "no": 10}))
        print(f"  labels of the samples: {sorted(samples['y'].tolist())}")
        saved = timed("save", lambda: service.save(work / "saves"))

        first = work / "data" / "part0.csv"
        t0 = time.perf_counter()
        out = subprocess.run([sys.executable, "-c", LOAD_AND_PREDICT, str(work / "saves"),
                              str(first)], capture_output=True, text=True, check=True, cwd=work)
        later = json.loads(out.stdout)
        print(f"fresh process: import and load {later['load']:.2f} s, all in "
              f"{time.perf_counter() - t0:.2f} s; save {Path(saved).name}")
        rows = pd.read_csv(first)
        predicted = service.predict(rows.drop(columns="label"))
        same = later["predicted"] == predicted.tolist()
        print(f"accuracy on {len(rows):,} rows: {(predicted == rows['label']).mean():.4f}; "
              f"the loaded service predicts as the saved one: {same}")


if __name__ == "__main__":
    main()
