"""An estimator's scoring of many numeric rows: a logistic-regression tree
with per-node estimation state built on numeric rows, its estimator from
`get_estimator`, then `estimate` of 1,000,000 rows given as an array (rows
encoded already, scored as they are) and as a frame of the features by name
(read as predict reads rows, then encoded). CPU seconds (`time.process_time`)
of each scoring, repeated in one process; with --against DIR, the same in
processes of DIR's own .venv (another worktree, another commit's build), the
processes of the two taken in turn, round by round.

Run: taskset -c 6 .venv/bin/python bench/bench_estimator_scoring.py [--rows N]
         [--features D] [--build-rows N] [--repeat R] [--rounds N] [--against DIR]
"""

import argparse
import json
import os
import statistics
import tempfile
import time

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from bench_predict_rows import in_own_process, side_by_side, take_turns  # noqa: E402

from nimbrel.services.coreset_tree import CoresetTreeServiceLG  # noqa: E402


def frame(n, d, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    out = pd.DataFrame(X, columns=[f"x{i}" for i in range(d)])
    out["y"] = (X[:, 0] - 0.5 * X[:, 1] + rng.normal(size=n) > 0).astype(int)
    return out


def scoring_times(n, d, build_rows, repeat):
    """{form: CPU seconds of each of `repeat` scorings of `n` rows}."""
    df = frame(n, d)
    rows = df.drop(columns="y")
    y = df["y"].to_numpy()
    with tempfile.TemporaryDirectory() as work:
        service = CoresetTreeServiceLG(
            data_params={"target": {"name": "y"}}, working_directory=work, chunk_size=10_000,
            chunk_sample_ratio=0.2, build_w_estimation=True, coreset_params={"random_state": 0})
        service.build_from_df(df.iloc[:build_rows], verbose=0)
        estimator = service.get_estimator()
        forms = {"array": rows.to_numpy(), "frame": rows}
        times = {form: [] for form in forms}
        for form, X in forms.items():
            estimator.estimate(X[:1_000], y[:1_000])
            for _ in range(repeat):
                start = time.process_time()
                estimator.estimate(X, y)
                times[form].append(time.process_time() - start)
    return times


def in_process(python, args):
    """`scoring_times` run by the interpreter `python`, in a process of its own."""
    return in_own_process(python, __file__, [
        "--rows", str(args.rows), "--features", str(args.features), "--build-rows",
        str(args.build_rows), "--repeat", str(args.repeat)])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--features", type=int, default=10)
    p.add_argument("--build-rows", type=int, default=100_000)
    p.add_argument("--repeat", type=int, default=3, help="scorings per process and form")
    args, sides = side_by_side(p, "scorings")
    if args.child:
        print(json.dumps(scoring_times(args.rows, args.features, args.build_rows, args.repeat)))
        return
    print(f"CPUs allowed: {len(os.sched_getaffinity(0))}; {args.rows:,} rows of "
          f"{args.features} numbers, built on {args.build_rows:,}; load average "
          f"{os.getloadavg()[0]:.1f}")
    times = {side: {} for side in sides}
    for round_, side, got in take_turns(sides, args.rounds, lambda py: in_process(py, args)):
        for form, part in got.items():
            times[side].setdefault(form, []).extend(part)
        print(f"round {round_} {side}: " + "; ".join(
            f"{form} " + " ".join(f"{t:.3f}" for t in part) for form, part in got.items()),
            flush=True)
    print(f"load average {os.getloadavg()[0]:.1f}")
    print("| side | rows given as | scorings | CPU s: min | median | max |")
    print("|---|---|---|---|---|---|")
    for side, forms in times.items():
        for form, part in forms.items():
            print(f"| {side} | {form} | {len(part)} | {min(part):.3f} "
                  f"| {statistics.median(part):.3f} | {max(part):.3f} |")


if __name__ == "__main__":
    main()
