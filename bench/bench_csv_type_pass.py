"""The type pass of a CSV file read in blocks, timed alone.

A file of more than 16 chunks is read twice: first each block's columns are
typed over all its rows (the type pass), then the rows are read. This times
the first read alone, on the CPUs the process may use (`taskset -c` chooses
them), from the file the memory bench builds from: --rows rows (default
1,000,000) of 20 numbers and a 0/1 target, in blocks as a build in chunks of
--chunk rows (default 10,000) reads it. The first pass of the process (as a
build's: the file in the page cache, as after the read plan looked at it, but
the pass's threads and what it learns of pandas new) is timed apart; then
--repeat more: their wall and CPU time (every thread's), as ranges and
medians.

With --parsed, the pass that parses every block with pandas (as under
reading options other than the plain ones) is timed beside it.

Run: taskset -c 7 .venv/bin/python bench/bench_csv_type_pass.py [--quick]
[--rows N] [--chunk N] [--repeat N] [--parsed]
"""

import argparse
import pathlib
import resource
import statistics
import sys
import tempfile
import time

import pandas as pd
from suite.csvfiles import write_parts
from suite.report import loadavg, machine, markdown

from nimbrel.data import csv_plan

D = 20


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="250,000 rows")
    p.add_argument("--rows", type=int, default=None, help="rows of the file (1,000,000)")
    p.add_argument("--chunk", type=int, default=10_000, help="the build's chunk size")
    p.add_argument("--repeat", type=int, default=7, help="passes timed")
    p.add_argument("--parsed", action="store_true",
                   help="also time the pass that parses every block with pandas")
    return p.parse_args(argv)


def cpu_s():
    """CPU time of this process so far (its threads', user and system)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def timed(path, block, repeat):
    """[(wall s, CPU s)] of 1 + `repeat` type passes of the file: the first
    of the process (as a build's), then the others."""
    out = []
    for _ in range(1 + repeat):
        t0, c0 = time.perf_counter(), cpu_s()
        csv_plan._settled_types(pd.read_csv, path, {}, block)
        out.append((time.perf_counter() - t0, cpu_s() - c0))
    return out


def span(values):
    values = sorted(values)
    return f"{values[0]:.3f}-{values[-1]:.3f} ({statistics.median(values):.3f})"


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.rows is None:
        args.rows = 250_000 if args.quick else 1_000_000
    n_cpus, mem_gb, blas = machine()
    print(f"Machine: {n_cpus} CPUs, {mem_gb:.0f} GiB, load {loadavg():.1f}; numpy BLAS: {blas}\n")
    with tempfile.TemporaryDirectory() as work:
        path, = write_parts(pathlib.Path(work), args.rows, D)
        plan = csv_plan.csv_read_plan(pd.read_csv, {"chunksize": args.chunk}, str(path))
        rows, block = plan
        if block is None:
            sys.exit(f"{args.rows:,} rows in chunks of {args.chunk:,} are read at once: no pass")
        print(f"{args.rows:,} rows ({path.stat().st_size / 2 ** 20:.0f} MB), chunk "
              f"{args.chunk:,}, blocks of {block:,} rows\n")
        table = []
        passes = [("scanned", None)]
        if args.parsed:
            passes.append(("every block parsed", lambda kwargs: False))
        for name, scans in passes:
            real = csv_plan._scans
            if scans is not None:
                csv_plan._scans = scans
            try:
                runs = timed(str(path), block, args.repeat)
            finally:
                csv_plan._scans = real
            (first_wall, first_cpu), runs = runs[0], runs[1:]
            if not table:
                table.append([f"{name}, first", f"{first_wall:.3f}", f"{first_cpu:.3f}"])
            table.append([name, span(w for w, _ in runs), span(c for _, c in runs)])
    print(markdown(["pass", "wall s (median)", "CPU s (median)"], table))
    print(f"\n(load {loadavg():.1f})")


if __name__ == "__main__":
    main()
