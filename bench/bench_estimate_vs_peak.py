"""The memory a build's check estimates beside the peak the build holds,
over ordinary shapes x frame/file (and folder) x limits.

Each build runs in a process of its own (tests/services/tree/_measured_peak.py;
a file is written by a process before, so that what the write frees does not
hide what the build takes): the growth of the resident high-water mark over
the build, and the peak the check estimated for the chunk it judged (the last
it judged). Prints one line a case: the outcome (the chunk built, or refused),
the peak, the estimate and their ratio (estimate / peak; 0.8 to 1.3 is the
aim), and the peak over the limit. A refused case is built again at the
least max_memory_gb its refusal names: that build's peak, estimate, ratio and
peak over the named limit follow (an estimate too high refuses what builds
within the limit; too low, a build passes it).

Run (one BLAS thread a build; the measured-peak script sets it), the cases
shared among the CPUs given, one build a CPU at a time (or a group of CPUs,
3+5: a build may run on both, as pandas' parse and the reads ahead do):
    .venv/bin/python bench/bench_estimate_vs_peak.py --cpus 3,4 [--quick]
        [--limits 0.05,0.1,0.5,2] [--sources frame,file] [--shapes 0-25]

With --parse: what a CSV file parsed at once holds, beside what the estimate
counts for it (`files_about`): the growth of the resident high-water mark of
the read alone (a process each), on one thread with `low_memory` off and in
parts as pandas parses a plain file of 5 MB or more, over files of numbers,
text columns of short codes and of longer text:
    taskset -c 3 .venv/bin/python bench/bench_estimate_vs_peak.py --parse
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd

from nimbrel.data import csv_plan

_HERE = os.path.dirname(os.path.abspath(__file__))
_SCRIPT = os.path.join(_HERE, os.pardir, "tests", "services", "tree", "_measured_peak.py")


def _shape(service, n, numbers, columns=()):
    name = f"{n // 1000:,}k x {numbers}" if n < 1_000_000 else f"{n // 1_000_000}M x {numbers}"
    if columns:
        name += " + " + " + ".join(f"{c:,}" for c in columns) + " values"
    return (f"{name}, {service.upper() if service != 'kmeans' else 'KMeans'}",
            dict(service=service, n=n, numbers=numbers, columns=list(columns)))


# Ordinary rows: 50,000 to 1,000,000 rows of 1 to 50 numbers, text columns
# of 20, 1,000 and 6,000 values, for each kind of tree.
SHAPES = [
    _shape("lg", 1_000_000, 1),
    _shape("lg", 1_000_000, 1, [20]),
    _shape("lg", 1_000_000, 1, [1_000]),
    _shape("lg", 1_000_000, 3),
    _shape("lg", 1_000_000, 10),
    _shape("dtc", 1_000_000, 10),
    _shape("kmeans", 1_000_000, 10),
    _shape("lr", 1_000_000, 10),
    _shape("lg", 1_000_000, 50),
    _shape("lg", 1_000_000, 10, [20]),
    _shape("lg", 500_000, 10),
    _shape("dtc", 500_000, 3, [20]),
    _shape("kmeans", 500_000, 20, [20]),
    _shape("lg", 300_000, 10, [20]),
    _shape("dtc", 300_000, 10, [20]),
    _shape("lr", 300_000, 30),
    _shape("lg", 200_000, 5, [6_000]),
    _shape("lg", 200_000, 2, [20, 1_000]),
    _shape("lg", 100_000, 5, [1_000]),
    _shape("kmeans", 100_000, 5, [1_000]),
    _shape("lr", 100_000, 50),
    _shape("dtc", 100_000, 20, [6_000]),
    _shape("dtc", 50_000, 20, [6_000]),
    _shape("lr", 50_000, 5, [20, 1_000]),
    _shape("lg", 50_000, 1, [6_000]),
    _shape("kmeans", 50_000, 50),
    _shape("lg", 200_000, 50),
    _shape("dtc", 1_000_000, 1, [20]),
    _shape("kmeans", 1_000_000, 3),
]
QUICK = [4, 18, 22]
SOURCES = {"frame": {}, "file": {}, "folder": {"files": 3}}
LIMITS = (0.05, 0.1, 0.2, 0.5, 1, 2)

sys.path.insert(0, os.path.dirname(_SCRIPT))
from _measured_peak import advice  # noqa: E402


def measure(spec, path, cpu):
    """`_measured_peak`'s outcome of `spec` in a process pinned to `cpu`
    (the rows written first by a process of their own)."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    calls = [[json.dumps(spec), path]]
    if spec["source"] == "file":
        calls.insert(0, [json.dumps(spec), path, "write"])
    for args in calls:
        out = subprocess.run(["taskset", "-c", str(cpu).replace("+", ","), sys.executable,
                              _SCRIPT, *args],
                             capture_output=True, text=True, env=env, check=False)
        if out.returncode:
            return {"error": out.stderr[-300:]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def _figures(got, limit):
    grown, est = got["grown"] / 2**20, (got["estimate"] or 0) / 2**20
    return f"{grown:.0f} | {est:.0f} | {est / grown if grown > 0 else float('nan'):.2f} | " \
        f"{grown / (limit * 1024):.2f}"


def case(name, shape, source, limit, tmp, cpu):
    """One line of the table: the build at `limit`, and where it is
    refused, the build at the limit its refusal names."""
    spec = dict(shape, **SOURCES[source], max_memory_gb=limit,
                source="frame" if source == "frame" else "file")
    path = os.path.join(tmp, "rows.csv")
    got = measure(spec, path, cpu)
    if "error" in got:
        return f"| {name} | {source} | {limit} | error {got['error']!r} |"
    outcome = "refused" if got["refused"] else f"chunk {got['chunk_size']}"
    line = f"| {name} | {source} | {limit} | {outcome} | {_figures(got, limit)} |"
    if not got["refused"]:
        return line + " - | - | - | - | - |"
    named = advice(got["refused"])
    if not named:
        return line + " no advice | - | - | - | - |"
    again = measure(dict(spec, **named), path, cpu)
    at = named.get("max_memory_gb", limit)
    told = f"chunk_size {named['chunk_size']}" if "chunk_size" in named else f"{at} GB"
    if "error" in again:
        return line + f" {told}: error | - | - | - | - |"
    if again["refused"]:
        return line + f" {told}: refused | {_figures(again, at)} |"
    return line + f" {told}: chunk {again['chunk_size']} | {_figures(again, at)} |"


def _picked(text, count):
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out += range(int(lo), int(hi or lo) + 1)
    return [i for i in out if i < count]


# --parse: (rows, numbers, [(distinct values, characters of a value)])
PARSED = [(1_000_000, 1, []), (1_000_000, 10, []), (1_000_000, 1, [(20, 8)]),
          (1_000_000, 3, [(20, 8), (1_000, 8)]), (300_000, 10, [(20, 8)]),
          (300_000, 30, [(20, 6)]), (100_000, 5, [(1_000, 8)]), (50_000, 20, [(6_000, 8)]),
          (500_000, 2, [(1_000, 60)]), (500_000, 2, [(1_000, 200)]),
          (500_000, 2, [(400_000, 12)])]


def _parse_child(path, serial):
    """The growth of the resident high-water mark over a read of `path` at
    once, as a build reads it (`serial`: on one thread, `low_memory` off)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _status("VmRSS")
    if serial:
        frame = pd.read_csv(path, low_memory=False)
    else:
        frame = csv_plan._read_whole(pd.read_csv, path, {})
    print(json.dumps({"grown": _status("VmHWM") - before, "rows": len(frame)}))


def _status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


def parse_table(tmp):
    print("| rows | numbers | text columns | MiB of text | parse | peak MiB | estimate MiB | "
          "estimate / peak |")
    print("|---|---|---|---|---|---|---|---|", flush=True)
    for n, numbers, texts in PARSED:
        rng = np.random.default_rng(0)
        table = pd.DataFrame(rng.normal(size=(n, numbers)),
                             columns=[f"x{i}" for i in range(numbers)])
        for j, (width, chars) in enumerate(texts):
            codes = np.array([f"{i:0{chars - 1}d}t" for i in range(width)], dtype=object)
            table[f"t{j}"] = codes[rng.integers(0, width, n)]
        table["y"] = (table["x0"] > 0).astype(int)
        path = os.path.join(tmp, "parsed.csv")
        table.to_csv(path, index=False)
        del table
        size = os.path.getsize(path)
        parallel = csv_plan._parallel_parse(path, {})
        for serial in (True, False) if parallel else (True,):
            out = subprocess.run([sys.executable, __file__, "--parse-child", path,
                                  "serial" if serial else "parts"],
                                 capture_output=True, text=True, check=True)
            got = json.loads(out.stdout.strip().splitlines()[-1])
            about = csv_plan.files_about([path], {})
            if serial and parallel:
                # What the rule counts on one thread, for the same file.
                about = (*about[:4], csv_plan._parsed_row_bytes(path, {}, about[2], False)[0])
            est = about[4] * about[0] / 2**20
            grown = got["grown"] / 2**20
            text = ", ".join(f"{w:,} values of {c}" for w, c in texts) or "-"
            threads = csv_plan._parse_threads()
            parts = f"as built ({threads} thread{'s' if threads > 1 else ''})"
            print(f"| {n:,} | {numbers} | {text} | {size / 2**20:.0f} | "
                  f"{'one thread' if serial else parts} | {grown:.0f} | {est:.0f} | "
                  f"{est / grown:.2f} |", flush=True)


def main():
    if sys.argv[1:2] == ["--parse-child"]:
        _parse_child(sys.argv[2], sys.argv[3] == "serial")
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="three shapes")
    parser.add_argument("--parse", action="store_true", help="files parsed at once")
    parser.add_argument("--shapes", help="indexes of SHAPES: 0-25 or 1,4,7")
    parser.add_argument("--sources", default="frame,file")
    parser.add_argument("--limits", default=",".join(map(str, LIMITS)))
    parser.add_argument("--cpus", default="3",
                        help="CPUs to pin the builds to, one a CPU (or a group: 3+5)")
    args = parser.parse_args()
    if args.parse:
        with tempfile.TemporaryDirectory() as tmp:
            parse_table(tmp)
        return
    picked = QUICK if args.quick else \
        _picked(args.shapes, len(SHAPES)) if args.shapes else range(len(SHAPES))
    sources = args.sources.split(",")
    limits = [float(v) for v in args.limits.split(",")]
    cpus = args.cpus.split(",")
    free = list(cpus)
    lock = threading.Lock()
    print(f"load average {os.getloadavg()[0]:.1f}", flush=True)
    print("| rows | source | max_memory_gb | outcome | peak MiB | estimate MiB | estimate / peak "
          "| peak / limit | at the named limit | peak MiB | estimate MiB | estimate / peak "
          "| peak / limit |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        # Each shape's rows written once (the file and folder cases of a
        # shape share them): a shape's cases run in turn, shapes side by
        # side.
        def shape_cases(index):
            name, shape = SHAPES[index]
            lines = []
            with lock:
                cpu = free.pop()
            try:
                for source in sources:
                    for limit in limits:
                        lines.append(case(name, shape, source, limit, tmp, cpu))
            finally:
                with lock:
                    free.append(cpu)
            with lock:
                print("\n".join(lines), flush=True)

        with ThreadPoolExecutor(len(cpus)) as pool:
            list(pool.map(shape_cases, picked))
    print(f"load average {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
