"""How a build under max_memory_gb reads its CSV file, side by side with
another install: the file's reads (parsed at once, in blocks), the CPU
seconds of the build and the growth of the process's resident high-water
mark over it (reset through /proc/self/clear_refs just before, VmHWM just
after, over the resident size before). One build a process, LG, one thread.

The cases: a file whose chunks given fit only beside it read in blocks, at
limits that let it be parsed at once (300,000 rows of ten numbers and a text
column of 300 values in chunks of 20,000, at 0.22, 0.24 and 0.28 GB), and the
ordinary file of 1,000,000 rows of ten numbers at 0.6 and 1 GB, chunk_size
None and 10,000.

With --predict: predict_proba of 200,000 raw rows of a tree of two numbers
and a column of 1,500 codes (LG, trained on sparse rows) at max_memory_gb
0.05, its batches and CPU seconds; --dense-batches sizes the batches by the
dense width of the encoding, as the rule did before.

Run (one CPU):
    taskset -c 3 .venv/bin/python bench/bench_read_decision.py \\
        --against /path/to/other/worktree [--cache DIR] [--rounds 2] [--predict]
"""

import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                  "NIMBREL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from bench_predict_rows import in_own_process, side_by_side, take_turns  # noqa: E402

from nimbrel.core.tree import utils as tree_utils  # noqa: E402
from nimbrel.data import csv_plan  # noqa: E402
from nimbrel.services import _encoding  # noqa: E402
from nimbrel.services.coreset_tree import CoresetTreeServiceLG  # noqa: E402

# (name, rows, numbers, text values, chunk_size, limits)
CASES = [("text, chunk 20,000", 300_000, 10, 300, 20_000, (0.22, 0.24, 0.28)),
         ("numbers, chunk None", 1_000_000, 10, 0, None, (0.6, 1.0)),
         ("numbers, chunk 10,000", 1_000_000, 10, 0, 10_000, (0.6, 1.0))]


def csv_path(cache, rows, numbers, values):
    path = os.path.join(cache, f"read_decision_{rows}_{numbers}_{values}.csv")
    if not os.path.exists(path):
        rng = np.random.default_rng(0)
        table = pd.DataFrame(rng.normal(size=(rows, numbers)),
                             columns=[f"x{i}" for i in range(numbers)])
        if values:
            table["c"] = np.array([f"v{i}" for i in range(values)])[rng.integers(0, values, rows)]
        table["y"] = (table["x0"] > 0).astype(int)
        table.to_csv(path + ".part", index=False)
        os.replace(path + ".part", path)
    return path


def _status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


def _measured(run):
    """(CPU seconds, MiB grown) of `run()`."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _status("VmRSS")
    start = time.process_time()
    run()
    return time.process_time() - start, (_status("VmHWM") - before) / 2**20


def one_build(path, limit, chunk):
    reads = collections.Counter()
    for name in ("_read_whole", "_blocks"):
        function = getattr(csv_plan, name)

        def counted(*args, _name=name, _function=function, **kwargs):
            reads[_name.strip("_")] += 1
            return _function(*args, **kwargs)

        setattr(csv_plan, name, counted)
    warnings.simplefilter("ignore")
    service = CoresetTreeServiceLG(max_memory_gb=limit, chunk_size=chunk,
                                   optimized_for="training", data_params={"target": {"name": "y"}},
                                   working_directory=tempfile.mkdtemp())
    seconds, grown = _measured(lambda: service.build_from_file(path, verbose=0))
    return {"reads": dict(reads), "cpu": round(seconds, 2), "grown": round(grown, 1)}


def one_predict(dense_batches):
    rng = np.random.default_rng(0)
    n, codes = 200_000, 1_500
    table = pd.DataFrame({"x0": rng.normal(size=n), "x1": rng.normal(size=n),
                          "c": np.array([f"c{i:04d}" for i in range(codes)])[
                              rng.integers(0, codes, n)]})
    table["y"] = (table["x0"] > 0).astype(int)
    warnings.simplefilter("ignore")
    service = CoresetTreeServiceLG(max_memory_gb=0.05, chunk_size=10_000,
                                   optimized_for="training", data_params={"target": {"name": "y"}},
                                   working_directory=tempfile.mkdtemp())
    service.build_from_df(table, verbose=0)
    service.fit()
    rows = table.drop(columns="y")
    batches = []
    model = service.model
    scores = model.predict_proba

    def counted(X):
        batches.append(X.shape[0])
        return scores(X)

    model.predict_proba = counted
    if dense_batches and hasattr(getattr(_encoding, "RowsScorer", None), "rows_within"):
        def dense(self, max_memory_gb):
            return tree_utils.encoded_rows_per_batch(len(self.cols),
                                                     list(self.pp.ohe_used_categories.values()),
                                                     max_memory_gb)

        _encoding.RowsScorer.rows_within = dense
    service.predict_proba(rows.iloc[:1_000])
    batches.clear()
    seconds, grown = _measured(lambda: service.predict_proba(rows))
    return {"batches": len(batches), "cpu": round(seconds, 2), "grown": round(grown, 1)}


def _in_own_process(python, script, options):
    """`in_own_process`, or the failure's last line."""
    try:
        return in_own_process(python, script, options)
    except subprocess.CalledProcessError as e:
        return {"failed": (e.stderr or "").strip().splitlines()[-1:]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cache", default=tempfile.gettempdir(), help="where the files are kept")
    parser.add_argument("--predict", action="store_true", help="the predict case instead")
    parser.add_argument("--dense-batches", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--path")
    parser.add_argument("--limit", type=float)
    parser.add_argument("--chunk", type=int)
    args, sides = side_by_side(parser, "builds")
    if args.child:
        out = one_predict(args.dense_batches) if args.predict else \
            one_build(args.path, args.limit, args.chunk)
        print(json.dumps(out))
        return
    script = os.path.abspath(__file__)
    if args.predict:
        for options in (["--predict"], ["--predict", "--dense-batches"]):
            for round_, side, out in take_turns(sides, args.rounds,
                                                lambda p, o=options: _in_own_process(p, script, o)):
                print(" ".join(options), round_, side, json.dumps(out), flush=True)
        return
    for name, rows, numbers, values, chunk, limits in CASES:
        path = csv_path(args.cache, rows, numbers, values)
        for limit in limits:
            options = ["--path", path, "--limit", str(limit)] + \
                ([] if chunk is None else ["--chunk", str(chunk)])
            for round_, side, out in take_turns(sides, args.rounds,
                                                lambda p, o=options: _in_own_process(p, script, o)):
                print(f"{name} at {limit} GB", round_, side, json.dumps(out), flush=True)


if __name__ == "__main__":
    sys.exit(main())
