"""The loan-shaped job past its build, with a zip column of 5,000 values beside
the same rows without it: memory and CPU of each path of the logistic (LG) and
decision-tree (DTC) tree services.

The files: CSV parts holding a timestamp and a date (declared as times), an
amount, a grade (10 values), a state (50), a zip code (5,000), nullable
integers with gaps and a yes/no target. Each service builds from the files,
in chunks of a tenth of the rows, then runs fit, the tuning data at the "auto" stage (as a CSR matrix and as a
frame), predict of every row, save, and load with a predict of every row.
Each path is run twice: once for its CPU seconds (`time.process_time`), once
under tracemalloc for its peak of traced allocations (numpy's among them)
over what was held before it.

Run: taskset -c 3 .venv/bin/python bench/bench_loan_job.py [--rows N] [--quick]
     (--quick: 20,000 rows)
"""

import argparse
import os
import tempfile
import time
import tracemalloc
import warnings
from pathlib import Path

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

from nimbrel.services.coreset_tree import (  # noqa: E402
    CoresetTreeServiceDTC,
    CoresetTreeServiceLG,
)

PARTS = 5
ZIPS = 5_000


def write_files(directory, rows, with_zip):
    rng = np.random.default_rng(11)
    directory.mkdir(parents=True)
    start = pd.Timestamp("2021-01-01")
    n = rows // PARTS
    for part in range(PARTS):
        issued = start + pd.to_timedelta(rng.integers(0, 2 * 365 * 86_400, size=n), unit="s")
        frame = pd.DataFrame({
            "issued": issued.strftime("%Y-%m-%d %H:%M:%S"),
            "first_payment": (issued.normalize() + pd.Timedelta(days=30)).strftime("%Y-%m-%d"),
            "amount": rng.gamma(2.0, 8_000.0, size=n).round(2),
            "grade": rng.choice(list("ABCDEFGHJK"), size=n),
            "state": rng.choice([f"S{i:02d}" for i in range(50)], size=n),
            "zip": rng.choice([f"{z:05d}x" for z in range(ZIPS)], size=n),
            "years_employed": pd.array(rng.integers(0, 11, size=n), dtype="Int64"),
        })
        frame.loc[rng.random(n) < 0.1, "years_employed"] = pd.NA
        risk = (frame["grade"].map({g: i for i, g in enumerate("ABCDEFGHJK")}) * 0.4
                - frame["years_employed"].fillna(5).astype(float) * 0.2
                + (issued.year.to_numpy() - 2021) * 0.8)
        frame["defaulted"] = np.where(risk + rng.logistic(size=n) > 1.5, "yes", "no")
        if not with_zip:
            frame = frame.drop(columns="zip")
        frame.to_csv(directory / f"loans{part}.csv", index=False)
    return directory


def size_of(result):
    if sp.issparse(result):
        return result.data.nbytes + result.indices.nbytes + result.indptr.nbytes
    if isinstance(result, pd.DataFrame):
        if all(isinstance(t, pd.SparseDtype) for t in result.dtypes):
            coo = result.sparse.to_coo()
            return coo.data.nbytes + coo.row.nbytes + coo.col.nbytes
        return int(result.memory_usage(deep=False).sum())
    return getattr(result, "nbytes", 0)


def measure(run):
    start = time.process_time()
    run()
    cpu = time.process_time() - start
    tracemalloc.start()
    try:
        result = run()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return cpu, peak, size_of(result)


def job(name, data, work, len_rows):
    columns = list(pd.read_csv(data / "loans0.csv", nrows=0).columns)
    features = [{"name": "issued", "dtype": "datetime64[ns]"},
                {"name": "first_payment", "dtype": "datetime64[ns]"},
                *[c for c in columns if c not in ("issued", "first_payment", "defaulted")]]
    cls = {"LG": CoresetTreeServiceLG, "DTC": CoresetTreeServiceDTC}[name]
    service = cls(data_params={"target": {"name": "defaulted"}, "features": features},
                  chunk_size=max(2_000, len_rows // 10), coreset_params={"random_state": 0},
                  working_directory=str(work))
    start = time.process_time()
    service.build_from_file(str(data), verbose=0)
    build = time.process_time() - start

    def fit():
        if name == "LG":
            # Days since 1970 and amounts are large numbers: scaled (without
            # centring, which sparse rows refuse).
            return service.fit(model=make_pipeline(StandardScaler(with_mean=False),
                                                   LogisticRegression(max_iter=1_000)))
        return service.fit()

    rows = pd.concat(pd.read_csv(f) for f in sorted(data.iterdir())).drop(columns="defaulted")
    fit()
    saves = Path(work) / "saves"
    paths = {
        "fit": fit,
        "tuning data, CSR": lambda: service.get_hyperparameter_tuning_data(
            preprocessing_stage="auto", as_df=False)["X"],
        "tuning data, frame": lambda: service.get_hyperparameter_tuning_data(
            preprocessing_stage="auto")["X"],
        "predict": lambda: service.predict(rows),
        "save": lambda: service.save(saves, override=True),
        "load and predict": lambda: cls.load(saves / cls._get_save_name()).predict(rows),
    }
    out = {"build": (build, None, None)}
    for path, run in paths.items():
        out[path] = measure(run)
    return out, service.data_manager.n_features_expected


def main():
    # The logistic fit stops at its iteration limit on these unscaled-by-mean
    # numbers: its figure is a thousand iterations' cost, the same with the
    # column and without it.
    warnings.simplefilter("ignore", ConvergenceWarning)
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=int, default=200_000)
    p.add_argument("--quick", action="store_true")
    args = p.parse_args()
    rows = 20_000 if args.quick else args.rows
    print(f"CPUs allowed: {len(os.sched_getaffinity(0))}; {rows:,} rows in {PARTS} files")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        files = {z: write_files(tmp / f"data{int(z)}", rows, z) for z in (True, False)}
        print("| service | path | CPU s with zip | without | peak MB with zip | without "
              "| result MB with zip |")
        print("|---|---|---|---|---|---|---|")
        for name in ("LG", "DTC"):
            results = {z: job(name, files[z], tmp / f"{name}{int(z)}", rows) for z in (True, False)}
            width = results[True][1], results[False][1]
            for path in results[True][0]:
                (c1, p1, r1), (c0, p0, _) = results[True][0][path], results[False][0][path]
                peak = "" if p1 is None else f"{p1 / 2**20:.1f} | {p0 / 2**20:.1f}"
                result = "" if r1 is None else f"{r1 / 2**20:.1f}"
                print(f"| {name} | {path} | {c1:.2f} | {c0:.2f} | "
                      f"{peak or ' | '} | {result} |", flush=True)
            print(f"(features: {width[0]:,} with the zip column, {width[1]:,} without)")


if __name__ == "__main__":
    main()
