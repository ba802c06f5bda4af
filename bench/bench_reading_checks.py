"""What reading rows for a model costs beyond encoding them: `read_rows` (the
one reading of rows given to predict and to the estimators: the checks of
their columns, then `encode_features`) beside `encode_features` alone, of
the same 1,000,000 rows of ten numbers (the rows of
bench_ordinary_builds.py, a frame) by the manager of an LG tree built on
their first 20,000. CPU milliseconds (`time.process_time`) of each, taken in
pairs in one process; the median of the pairs' differences is what the
checks cost. With --against DIR, the same in processes of DIR's own .venv,
the two installs in turn, round by round.

Run (one CPU, one thread):
    taskset -c 7 .venv/bin/python bench/bench_reading_checks.py [--pairs N]
        [--rounds N] [--against DIR] [--cache DIR]
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                  "NIMBREL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from bench_ordinary_builds import COLUMNS, cache_paths, make_rows  # noqa: E402
from bench_predict_rows import in_own_process, take_turns  # noqa: E402

from nimbrel.data import manager  # noqa: E402
from nimbrel.services.coreset_tree import CoresetTreeServiceLG  # noqa: E402

ROWS = 1_000_000


def paired_times(cache, pairs):
    """{read_rows_ms, encode_ms, checks_ms}: medians over `pairs` pairs."""
    make_rows(cache, ROWS)
    data = np.load(cache_paths(cache, ROWS)[0])
    frame = pd.DataFrame(data[:, :-1], columns=COLUMNS)
    frame["y"] = data[:, -1].astype(int)
    with tempfile.TemporaryDirectory() as work:
        service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                       working_directory=work, optimized_for="training",
                                       coreset_params={"random_state": 0})
        service.build_from_df(frame.iloc[:20_000], verbose=0)
        dpi = service.data_manager.data_params_internal
        rows = frame[COLUMNS]
        read, encoded = [], []
        for _ in range(pairs):
            start = time.process_time()
            manager.read_rows(rows, COLUMNS, dpi, "the model")
            read.append(time.process_time() - start)
            start = time.process_time()
            manager.encode_features(rows, COLUMNS, dpi, grow=False)
            encoded.append(time.process_time() - start)
    return {"read_rows_ms": 1e3 * statistics.median(read),
            "encode_ms": 1e3 * statistics.median(encoded),
            "checks_ms": 1e3 * statistics.median(a - b for a, b in zip(read, encoded))}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--pairs", type=int, default=61)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--cache", default=os.path.join(tempfile.gettempdir(),
                                                   "nimbrel-ordinary-builds"))
    p.add_argument("--against", metavar="DIR")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        print(json.dumps(paired_times(args.cache, args.pairs)))
        return
    sides = {"this": sys.executable}
    if args.against:
        sides[args.against] = os.path.join(args.against, ".venv", "bin", "python")
    got = {}
    for round_, side, out in take_turns(sides, args.rounds, lambda python: in_own_process(
            python, __file__, ["--pairs", str(args.pairs), "--cache", args.cache])):
        got.setdefault(side, []).append(out)
        print(f"round {round_} {side}: read_rows {out['read_rows_ms']:.2f} ms, encode "
              f"{out['encode_ms']:.2f} ms, checks {out['checks_ms']:.3f} ms", flush=True)
    for side, runs in got.items():
        checks = [r["checks_ms"] for r in runs]
        print(f"{side}: checks {statistics.median(checks):.3f} ms (runs "
              + ", ".join(f"{c:.3f}" for c in checks) + ")")


if __name__ == "__main__":
    main()
