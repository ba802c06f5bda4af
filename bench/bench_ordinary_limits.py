"""Ordinary rows near max_memory_gb: which limits build and which refuse,
side by side with another install.

LG trees of chunk_size None over ordinary rows (numbers, and a column of a
few or of 1,000 text values; a binary target), from a frame and from a CSV
file of the same rows, at limits of 0.05, 0.1, 0.2 and 0.5 GB. One build a
process: the build's outcome (the chunk it took, or the limit its refusal
names) and the growth of the process's resident high-water mark over the
build (reset through /proc/self/clear_refs just before, VmHWM just after,
over the resident size before). With --against DIR the same builds run in
DIR's own .venv, in turn with this one. Where this install refuses, it
builds again at the limit its refusal names, and that build's growth is
given beside it.

With --rows: what a build holds per row of its input, as the estimate
counts it: LG in chunks of 10,000 rows without a limit, from a frame and a
file, the growth of the resident high-water mark between a smaller and a
larger input of the same columns, over the rows between them.

Run (one CPU, one thread):
    taskset -c 3 .venv/bin/python bench/bench_ordinary_limits.py \\
        --against /path/to/other/worktree [--cache DIR] [--rows]
"""

import argparse
import json
import os
import re
import sys
import tempfile
import warnings

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                  "NIMBREL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from bench_predict_rows import in_own_process  # noqa: E402

from nimbrel.services.coreset_tree import CoresetTreeServiceLG  # noqa: E402

# (rows, numbers, the text column's values: 0 for none)
SHAPES = [(1_000_000, 10, 0), (1_000_000, 3, 0), (300_000, 10, 20), (100_000, 5, 1_000)]
LIMITS = (0.05, 0.1, 0.2, 0.5)
# --rows: (the smaller and the larger rows, numbers, the text column's values)
ROW_SHAPES = [((250_000, 1_000_000), numbers, 0) for numbers in (1, 3, 10, 30)] + \
    [((100_000, 400_000), 2, values) for values in (20, 300, 5_000)] + \
    [((100_000, 400_000), 10, 1_000)]


def rows_of(shape):
    n, numbers, values = shape
    rng = np.random.default_rng(0)
    out = pd.DataFrame(rng.normal(size=(n, numbers)), columns=[f"x{i}" for i in range(numbers)])
    if values:
        out["c"] = np.array([f"v{i}" for i in range(values)])[rng.integers(0, values, n)]
    out["y"] = (out["x0"] > 0).astype(int)
    return out


def csv_path(cache, shape):
    path = os.path.join(cache, "ordinary_limits_{}_{}_{}.csv".format(*shape))
    if not os.path.exists(path):
        rows_of(shape).to_csv(path + ".part", index=False)
        os.replace(path + ".part", path)
    return path


def _status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


def one_build(shape, source, limit, path, chunk_size=None):
    """{"outcome": "chunk N" or "names L", "grown": MiB} of one build
    (`limit` 0: none)."""
    warnings.simplefilter("ignore")
    table = rows_of(shape) if source == "frame" else None
    service = CoresetTreeServiceLG(max_memory_gb=limit or None, optimized_for="training",
                                   chunk_size=chunk_size, data_params={"target": {"name": "y"}})
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _status("VmRSS")
    try:
        if source == "frame":
            service.build_from_df(table, verbose=0)
        else:
            service.build_from_file(path, verbose=0)
        outcome = f"chunk {service._builder.chunk_size}"
    except ValueError as e:
        named = re.search(r"max_memory_gb to ([\d.]+)", str(e))
        outcome = f"names {named[1]}" if named else "refused: " + str(e)[:80]
    return {"outcome": outcome, "grown": (_status("VmHWM") - before) / 2**20}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--against", metavar="DIR")
    p.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "nimbrel_bench"))
    p.add_argument("--rows", action="store_true", help="bytes a row of the input")
    p.add_argument("--child", nargs=4, metavar=("N", "NUMBERS", "VALUES", "SOURCE_LIMIT"),
                   help=argparse.SUPPRESS)
    args = p.parse_args()
    os.makedirs(args.cache, exist_ok=True)
    if args.child:
        source, limit, *chunk = args.child[3].split(":")
        shape = tuple(int(v) for v in args.child[:3])
        print(json.dumps(one_build(shape, source, float(limit), csv_path(args.cache, shape),
                                   int(chunk[0]) if chunk else None)))
        return
    if args.rows:
        per_row(args.cache)
        return
    sides = {"this": sys.executable}
    if args.against:
        sides["other"] = os.path.join(args.against, ".venv", "bin", "python")

    def run(python, shape, source, limit):
        return in_own_process(python, __file__, [*map(str, shape), f"{source}:{limit}",
                                                 "--cache", args.cache])

    print(f"load average {os.getloadavg()[0]:.1f}")
    print("| rows | source | limit GB | " + " | ".join(
        f"{side}: outcome | {side}: MiB" for side in sides) + " | this at the named limit: MiB |")
    print("|---|---|---|" + "---|---|" * len(sides) + "---|")
    for shape in SHAPES:
        csv_path(args.cache, shape)
        for source in ("frame", "file"):
            for limit in LIMITS:
                got = {side: run(python, shape, source, limit) for side, python in sides.items()}
                named = re.match(r"names ([\d.]+)", got["this"]["outcome"])
                again = run(sides["this"], shape, source, float(named[1])) if named else None
                print("| {:,} x {} numbers{} | {} | {} | ".format(
                    shape[0], shape[1], f", {shape[2]:,} values" if shape[2] else "", source,
                    limit) + " | ".join(f"{g['outcome']} | {g['grown']:.0f}" for g in got.values())
                    + " | " + ("-" if again is None else
                               f"{again['outcome']}, {again['grown']:.0f}") + " |", flush=True)
    print(f"load average {os.getloadavg()[0]:.1f}")


def per_row(cache):
    """The growth of the resident high-water mark per row of the input
    between the two inputs of each of `ROW_SHAPES`, in chunks of 10,000 rows
    without a limit."""
    print(f"load average {os.getloadavg()[0]:.1f}")
    print("| numbers | text values | rows | frame: bytes a row | file: bytes a row |")
    print("|---|---|---|---|---|")
    for sizes, numbers, values in ROW_SHAPES:
        got = {}
        for source in ("frame", "file"):
            grown = []
            for n in sizes:
                shape = (n, numbers, values)
                if source == "file":
                    csv_path(cache, shape)
                grown.append(in_own_process(sys.executable, __file__, [
                    *map(str, shape), f"{source}:0:10000", "--cache", cache])["grown"])
            got[source] = (grown[1] - grown[0]) * 2**20 / (sizes[1] - sizes[0])
        print(f"| {numbers} | {values or '-'} | {sizes[0]:,} to {sizes[1]:,} | "
              f"{got['frame']:.0f} | {got['file']:.0f} |", flush=True)
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
