"""Ordinary tree builds, side by side with another install.

One build a process: a tree service (LG, DTC or KMeans) of its defaults
(chunk_size None, optimized for training) builds over 1,000,000 rows of ten
numbers and a binary target (k-means over the ten numbers alone), from a
frame or from a CSV file of the same rows, with max_memory_gb None or 1.
The rows are made once into a cache directory (an .npy array for the frame,
a CSV file) and shared by every process, this install's and the other's.
Each process reports the CPU seconds of the build (`time.process_time`, the
frame made and the service constructed before) and the growth of its
resident high-water mark over the build (the mark reset, through
/proc/self/clear_refs, just before the build, and taken from VmHWM just
after, over the resident size before). With --predict each process then fits
the service's model on the tree's coreset and predicts the 1,000,000 rows
--predicts times (3 unless given; the feature columns of the frame, made
from the .npy array after a file build): the median CPU seconds of those
and the largest growth of the high-water mark over one, measured the same way, the fit not
counted.

With --against DIR the same builds run in processes of DIR's own .venv,
this install and that one in turn, case by case, round by round; the ratio
is this side's over the other's for each pair (the two run next to each
other on the same CPU, so a ratio holds while the machine's speed drifts).
Give one CPU and one thread: the script sets the thread variables to 1
where they are unset.

Run (one CPU, one thread):
    taskset -c 3 .venv/bin/python bench/bench_ordinary_builds.py \\
        --against /path/to/other/worktree [--rounds N] [--services LG,DTC]
        [--sources frame,file] [--memories none,1] [--rows N] [--cache DIR]
        [--predict [--predicts N]] [--quick]
    (--quick: 100,000 rows)
One build alone, as the processes run it (JSON on the last line):
    taskset -c 3 .venv/bin/python bench/bench_ordinary_builds.py --child \\
        --service LG --source file --memory 1 [--predict]
"""

import argparse
import json
import os
import statistics
import tempfile
import time

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                  "NIMBREL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from bench_predict_rows import in_own_process, side_by_side  # noqa: E402

import nimbrel.services.coreset_tree as trees  # noqa: E402

SERVICES = ("LG", "DTC", "KMeans")
SOURCES = ("frame", "file")
MEMORIES = ("none", "1")
COLUMNS = [f"x{i}" for i in range(10)]


def cache_paths(cache, rows):
    stem = os.path.join(cache, f"ordinary_{rows}")
    return stem + ".npy", stem + ".csv"


def make_rows(cache, rows):
    """The rows (ten numbers, then the target) as an .npy array and a CSV
    file in `cache`, made unless they are there."""
    array_path, csv_path = cache_paths(cache, rows)
    if os.path.exists(array_path) and os.path.exists(csv_path):
        return
    os.makedirs(cache, exist_ok=True)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, len(COLUMNS)))
    y = (X[:, 0] - 0.5 * X[:, 1] + rng.normal(size=rows) > 0).astype(float)
    data = np.column_stack([X, y])
    frame = pd.DataFrame(X, columns=COLUMNS)
    frame["y"] = y.astype(int)
    frame.to_csv(csv_path + ".part", index=False, float_format="%.9g")
    os.replace(csv_path + ".part", csv_path)
    np.save(array_path + ".part.npy", data)
    os.replace(array_path + ".part.npy", array_path)


def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def _measured(call):
    """(CPU seconds of `call()`, growth in MiB of the resident high-water
    mark over it: the mark reset just before)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _status_kib("VmRSS")
    start = time.process_time()
    call()
    cpu = time.process_time() - start
    return cpu, (_status_kib("VmHWM") - before) / 1024


def build_once(service, source, memory, cache, rows, predicts=0):
    """{cpu: CPU seconds of the build, peak_mib: growth of the resident
    high-water mark over the build, chunk: the chunk the build took}; with
    `predicts`, also predict_cpu (the median of that many) and
    predict_peak_mib (the largest) of a predict of every row by the model
    fitted on the tree's coreset."""
    array_path, csv_path = cache_paths(cache, rows)
    params = {"features": [{"name": c} for c in COLUMNS]}
    if service != "KMeans":
        params["target"] = {"name": "y"}
    frame = None
    if source == "frame":
        data = np.load(array_path)
        frame = pd.DataFrame(data[:, :-1], columns=COLUMNS)
        if service != "KMeans":
            frame["y"] = data[:, -1].astype(int)
        del data
    with tempfile.TemporaryDirectory(prefix="nimbrel-ordinary-") as work:
        cls = getattr(trees, f"CoresetTreeService{service}")
        svc = cls(data_params=params, working_directory=work, optimized_for="training",
                  max_memory_gb=None if memory == "none" else float(memory),
                  coreset_params={"random_state": 0})
        if frame is not None:
            cpu, peak = _measured(lambda: svc.build_from_df(frame, verbose=0))
        else:
            cpu, peak = _measured(lambda: svc.build_from_file(csv_path, verbose=0))
        chunk = svc.params.get("chunk_size") if isinstance(svc.params, dict) else None
        out = {"cpu": cpu, "peak_mib": peak, "chunk": chunk}
        if predicts:
            if frame is None:
                frame = pd.DataFrame(np.load(array_path)[:, :-1], columns=COLUMNS)
            rows_in = frame[COLUMNS]
            svc.fit()
            runs = [_measured(lambda: svc.predict(rows_in)) for _ in range(predicts)]
            out["predict_cpu"] = statistics.median(cpu for cpu, _ in runs)
            out["predict_peak_mib"] = max(peak for _, peak in runs)
    return out


def _cases(args):
    return [(s, src, m) for s in args.services.split(",") for src in args.sources.split(",")
            for m in args.memories.split(",")]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--quick", action="store_true", help="a tenth of the rows")
    p.add_argument("--cache", default=os.path.join(tempfile.gettempdir(),
                                                   "nimbrel-ordinary-builds"))
    p.add_argument("--services", default=",".join(SERVICES))
    p.add_argument("--sources", default=",".join(SOURCES))
    p.add_argument("--memories", default=",".join(MEMORIES),
                   help="max_memory_gb values, comma-separated (none: unset)")
    p.add_argument("--predict", action="store_true",
                   help="also predict every row after the build, measured apart")
    p.add_argument("--predicts", type=int, default=3,
                   help="predicts a process with --predict (their median is taken)")
    p.add_argument("--service", choices=SERVICES, help=argparse.SUPPRESS)
    p.add_argument("--source", choices=SOURCES, help=argparse.SUPPRESS)
    p.add_argument("--memory", help=argparse.SUPPRESS)
    args, sides = side_by_side(p, "builds")
    if args.quick:
        args.rows //= 10
    if args.child:
        if args.service is None:
            args.service, args.source, args.memory = _cases(args)[0]
        make_rows(args.cache, args.rows)
        print(json.dumps(build_once(args.service, args.source, args.memory,
                                    args.cache, args.rows,
                                    args.predicts if args.predict else 0)))
        return
    make_rows(args.cache, args.rows)
    cpus = sorted(os.sched_getaffinity(0))
    print(f"CPUs {','.join(map(str, cpus))}; {args.rows:,} rows x {len(COLUMNS)} numbers; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    got = {}
    for round_ in range(args.rounds):
        for case in _cases(args):
            for side, python in sides.items():
                service, source, memory = case
                out = in_own_process(python, __file__, [
                    "--service", service, "--source", source, "--memory", memory,
                    "--rows", str(args.rows), "--cache", args.cache]
                    + (["--predict", "--predicts", str(args.predicts)]
                       if args.predict else []))
                got.setdefault(case, {}).setdefault(side, []).append(out)
                also = (f"; predict {out['predict_cpu']:.2f} CPU s, "
                        f"+{out['predict_peak_mib']:.0f} MiB" if args.predict else "")
                print(f"round {round_ + 1} {service} {source} {memory} {side}: "
                      f"{out['cpu']:.2f} CPU s, peak +{out['peak_mib']:.0f} MiB, "
                      f"chunk {out['chunk']}{also}; load {os.getloadavg()[0]:.1f}",
                      flush=True)
    print(f"load average {os.getloadavg()[0]:.1f}")
    names = list(sides)
    head = "| service | source | max_memory_gb | call |"
    for side in names:
        head += f" {side}: CPU s median (min-max) | peak MiB median |"
    if len(names) == 2:
        head += (" CPU ratio per pair: median (min-max) |"
                 " peak ratio per pair: median (min-max) |")
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    calls = ("build", "predict") if args.predict else ("build",)
    for (service, source, memory), by_side in got.items():
        for call in calls:
            print(_table_row(f"| {service} | {source} | {memory} | {call} |",
                             [by_side[side] for side in names],
                             "" if call == "build" else "predict_"))


def _spread(values, digits):
    return (f"{statistics.median(values):.{digits}f} "
            f"({min(values):.{digits}f}-{max(values):.{digits}f})")


def _table_row(row, sides, prefix):
    """`row` followed by each side's CPU seconds and peak growth (the
    figures named `prefix`cpu and `prefix`peak_mib) and, of two sides, the
    first's over the second's pair by pair."""
    cpu, peak = prefix + "cpu", prefix + "peak_mib"
    for runs in sides:
        row += (f" {_spread([r[cpu] for r in runs], 2)} "
                f"| {statistics.median(r[peak] for r in runs):.0f} |")
    if len(sides) == 2:
        pairs = list(zip(*sides))
        row += f" {_spread([a[cpu] / b[cpu] for a, b in pairs], 3)} |"
        peak_r = [a[peak] / b[peak] for a, b in pairs if b[peak] > 0]
        row += f" {_spread(peak_r, 2)} |" if peak_r else " - |"
    return row

if __name__ == "__main__":
    main()
