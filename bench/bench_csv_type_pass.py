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
reading options other than the plain ones) is timed beside it. With --codes
N, the file has a text column of N distinct codes besides (which the pass
parses with pandas, block by block). The memory a pass adds is measured in a
process of its own, one first pass each: its peak resident memory (VmHWM)
less its resident memory just before the pass (pandas and the package
loaded, and a pass over the file's first lines made).

Run: taskset -c 7 .venv/bin/python bench/bench_csv_type_pass.py [--quick]
[--rows N] [--chunk N] [--repeat N] [--parsed] [--codes N]
"""

import argparse
import pathlib
import resource
import statistics
import subprocess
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
    p.add_argument("--codes", type=int, default=0,
                   help="a text column of this many distinct codes besides the numbers")
    p.add_argument("--memory-of", nargs=3, metavar=("PATH", "BLOCK", "PARSED"),
                   help=argparse.SUPPRESS)  # one pass in this process, its memory printed
    return p.parse_args(argv)


def _status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def memory_of(path, block, parsed):
    """Print the peak resident memory (MB) one pass adds in this process,
    after a pass of the file's first lines (what a first pass loads once)."""
    if parsed:
        csv_plan._scans = lambda kwargs: False
    with open(path, "rb") as f:
        head = b"".join(f.readline() for _ in range(3 * block))
    with tempfile.NamedTemporaryFile(suffix=".csv") as first:
        first.write(head)
        first.flush()
        csv_plan._settled_types(pd.read_csv, first.name, {}, block)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident memory is counted from here
    before = _status_kb("VmRSS")
    csv_plan._settled_types(pd.read_csv, path, {}, block)
    print((_status_kb("VmHWM") - before) / 1024)


def added_mb(path, block, parsed):
    """The memory one pass adds, in a new process (the CPUs of this one)."""
    out = subprocess.run([sys.executable, __file__, "--memory-of", str(path), str(block),
                          str(int(parsed))], check=True, capture_output=True, text=True)
    return float(out.stdout.split()[-1])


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
    if args.memory_of:
        path, block, parsed = args.memory_of
        memory_of(path, int(block), parsed == "1")
        return
    if args.rows is None:
        args.rows = 250_000 if args.quick else 1_000_000
    n_cpus, mem_gb, blas = machine()
    print(f"Machine: {n_cpus} CPUs, {mem_gb:.0f} GiB, load {loadavg():.1f}; numpy BLAS: {blas}\n")
    with tempfile.TemporaryDirectory() as work:
        path, = write_parts(pathlib.Path(work), args.rows, D, codes=args.codes)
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
            added = [added_mb(path, block, scans is not None) for _ in range(3)]
            memory = f"{min(added):.0f}-{max(added):.0f}"
            if not table:
                table.append([f"{name}, first", f"{first_wall:.3f}", f"{first_cpu:.3f}", ""])
            table.append([name, span(w for w, _ in runs), span(c for _, c in runs), memory])
    print(markdown(["pass", "wall s (median)", "CPU s (median)",
                    "peak memory added, MB (3 processes)"], table))
    print(f"\n(load {loadavg():.1f})")


if __name__ == "__main__":
    main()
