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

With --against REV (repeatable), the pass of that commit of this checkout's
history (its csv_plan.py, with its text_values.py where it has one, loaded as
modules of their own beside the installed package) is timed beside the
installed one, round by round, and its memory measured alike.

Run: taskset -c 7 .venv/bin/python bench/bench_csv_type_pass.py [--quick]
[--rows N] [--chunk N] [--repeat N] [--parsed] [--codes N] [--against REV]
"""

import argparse
import importlib
import pathlib
import re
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
    p.add_argument("--against", action="append", default=[], metavar="REV",
                   help="also time the pass of this commit (its csv_plan.py, and its "
                        "text_values.py where it has one), side by side, round by round")
    p.add_argument("--memory-of", nargs=4, metavar=("PATH", "BLOCK", "PARSED", "REV"),
                   help=argparse.SUPPRESS)  # one pass in this process, its memory printed
    return p.parse_args(argv)


def plan_of(rev):
    """The `csv_plan` module of the commit `rev` (of this checkout's history),
    loaded as a module of its own ("-" for the installed one)."""
    if rev == "-":
        return csv_plan
    root = pathlib.Path(__file__).resolve().parent.parent
    tag = re.sub(r"\W", "_", rev)
    folder = pathlib.Path(tempfile.gettempdir()) / f"nimbrel-bench-{tag}"
    folder.mkdir(exist_ok=True)

    def show(path):
        return subprocess.run(["git", "-C", str(root), "show", f"{rev}:{path}"],
                              capture_output=True, text=True)

    source = show("src/nimbrel/data/csv_plan.py")
    if source.returncode:
        sys.exit(f"no csv_plan.py at {rev}: {source.stderr.strip()}")
    text = source.stdout
    values = show("src/nimbrel/data/text_values.py")
    if values.returncode == 0:
        (folder / f"text_values_{tag}.py").write_text(values.stdout)
        text = text.replace("from nimbrel.data.text_values import",
                            f"from text_values_{tag} import")
    (folder / f"csv_plan_{tag}.py").write_text(text)
    sys.path.insert(0, str(folder))
    return importlib.import_module(f"csv_plan_{tag}")


def _status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def memory_of(path, block, parsed, rev="-"):
    """Print the peak resident memory (MB) one pass adds in this process,
    after a pass of the file's first lines (what a first pass loads once)."""
    plan = plan_of(rev)
    if parsed:
        plan._scans = lambda kwargs: False
    with open(path, "rb") as f:
        head = b"".join(f.readline() for _ in range(3 * block))
    with tempfile.NamedTemporaryFile(suffix=".csv") as first:
        first.write(head)
        first.flush()
        plan._settled_types(pd.read_csv, first.name, {}, block)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident memory is counted from here
    before = _status_kb("VmRSS")
    plan._settled_types(pd.read_csv, path, {}, block)
    print((_status_kb("VmHWM") - before) / 1024)


def added_mb(path, block, parsed, rev="-"):
    """The memory one pass adds, in a new process (the CPUs of this one)."""
    out = subprocess.run([sys.executable, __file__, "--memory-of", str(path), str(block),
                          str(int(parsed)), rev], check=True, capture_output=True, text=True)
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


def side_by_side(path, block, repeat, revs):
    """{rev: [(wall s, CPU s)]} of `repeat` passes of each commit's pass, in
    turn round by round (after a first pass of each), "-" the installed one."""
    plans = {rev: plan_of(rev) for rev in ["-", *revs]}
    for plan in plans.values():
        plan._settled_types(pd.read_csv, path, {}, block)
    out = {rev: [] for rev in plans}
    for _ in range(repeat):
        for rev, plan in plans.items():
            t0, c0 = time.perf_counter(), cpu_s()
            plan._settled_types(pd.read_csv, path, {}, block)
            out[rev].append((time.perf_counter() - t0, cpu_s() - c0))
    return out


def span(values):
    values = sorted(values)
    return f"{values[0]:.3f}-{values[-1]:.3f} ({statistics.median(values):.3f})"


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.memory_of:
        path, block, parsed, rev = args.memory_of
        memory_of(path, int(block), parsed == "1", rev)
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
        if args.against:
            runs = side_by_side(str(path), block, args.repeat, args.against)
            rows = []
            for rev, timings in runs.items():
                added = [added_mb(path, block, False, rev) for _ in range(3)]
                first = runs[args.against[0]]
                ratios = " ".join(f"{c / f:.2f}" for (_, c), (_, f) in zip(timings, first))
                rows.append(["installed" if rev == "-" else rev, span(w for w, _ in timings),
                             span(c for _, c in timings), f"{min(added):.0f}-{max(added):.0f}",
                             ratios])
    print(markdown(["pass", "wall s (median)", "CPU s (median)",
                    "peak memory added, MB (3 processes)"], table))
    if args.against:
        print("\nSide by side, round by round:\n")
        print(markdown(["pass", "wall s (median)", "CPU s (median)",
                        "peak memory added, MB (3 processes)",
                        f"CPU / {args.against[0]}'s, per round"], rows))
    print(f"\n(load {loadavg():.1f})")


if __name__ == "__main__":
    main()
