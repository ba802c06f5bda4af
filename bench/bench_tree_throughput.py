"""Rows per second of a coreset tree build from CSV files, against reading them.

1,000,000 rows (300,000 with --quick) of 20 numeric features and a 0/1 target
in CSV files of 100,000 rows. A logistic-regression tree service builds from
the folder in 10,000-row chunks into the default (HDF5) data manager; beside
it, `pd.read_csv` of the same files alone, timed in the same process. The aim:
the build within 2x the time of the read. Each CPU setting (suite.cpus: 1 CPU,
pinned, and every CPU) runs in a child process of its own; in each, the read
and the build alternate, and the best of the repeats counts (3; 1 with
--quick), the least disturbed by other work on the machine.

Output: a markdown table on stdout; tree_throughput.csv in bench/results/ (or
--results DIR).

Run: make bench, or .venv/bin/python bench/bench_tree_throughput.py [--quick]
[--scale F] [--results DIR]
"""

import argparse
import pathlib
import shutil
import sys
import tempfile
import time

import pandas as pd
from suite import cpus
from suite.csvfiles import write_parts
from suite.report import loadavg, machine, markdown, write_csv
from suite.timing import timed

from nimbrel.services.coreset_tree import CoresetTreeServiceLG

D = 20
FILE_ROWS = 100_000
AIM = 2.0


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="300,000 rows, one repeat")
    p.add_argument("--scale", type=float, default=1.0, help="multiply rows and chunk size")
    p.add_argument("--results", default=str(pathlib.Path(__file__).parent / "results"))
    p.add_argument("--child", nargs=3, metavar=("FOLDER", "CHUNK", "REPEAT"),
                   help=argparse.SUPPRESS)
    return p.parse_args(argv)


def child(folder, chunk, repeat):
    folder = pathlib.Path(folder)
    files = sorted(folder.glob("*.csv"))
    read_s, build_s, rows, leaves = [], [], 0, 0
    for r in range(int(repeat)):
        rows, seconds = timed(lambda: sum(len(pd.read_csv(f)) for f in files))
        read_s.append(seconds)
        work = folder.parent / f"service_{r}"
        service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=int(chunk),
                                       coreset_params={"random_state": 0}, working_directory=work)
        _, seconds = timed(lambda: service.build_from_file(folder, verbose=0))
        build_s.append(seconds)
        leaves = service.trees[0].n_leaves
        shutil.rmtree(work, ignore_errors=True)
    cpus.answer({"rows": rows, "read_s": min(read_s), "build_s": min(build_s),
                 "leaves": leaves})


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.child:
        return child(*args.child)
    results = pathlib.Path(args.results)
    results.mkdir(parents=True, exist_ok=True)
    n_cpus, mem_gb, blas = machine()
    print(f"Machine: {n_cpus} CPUs, {mem_gb:.0f} GiB, load {loadavg():.1f}; numpy BLAS: {blas}\n")
    n = max(int((300_000 if args.quick else 1_000_000) * args.scale), 1_000)
    chunk = max(int(10_000 * args.scale), 100)
    parts = max(1, round(n / max(int(FILE_ROWS * args.scale), 1)))
    repeat = 1 if args.quick else 3
    t0 = time.perf_counter()
    out = []
    with tempfile.TemporaryDirectory() as work:
        folder = pathlib.Path(work) / "csv"
        folder.mkdir()
        write_parts(folder, n, D, parts)
        mb = sum(f.stat().st_size for f in folder.iterdir()) / 2 ** 20
        for c in cpus.settings():
            r = cpus.run([sys.executable, __file__, "--child", folder, chunk, repeat], c)
            assert r["rows"] == n, r
            out.append({"rows": n, "d": D, "files": parts, "csv_mb": mb, "chunk": chunk,
                        "leaves": r["leaves"], "cpus": c, "read_s": r["read_s"],
                        "build_s": r["build_s"], "read_rows_per_s": n / r["read_s"],
                        "build_rows_per_s": n / r["build_s"],
                        "build_over_read": r["build_s"] / r["read_s"]})

    print(f"### Tree build throughput from CSV: {n:,} rows x {D} features and a target, "
          f"{parts} files ({mb:.0f} MB), {chunk:,}-row chunks\n")
    print(f"Best of {repeat}; the read and the build timed side by side in one process per "
          f"CPU setting. Aim: the build within {AIM:g}x the read.\n")
    print(markdown(
        ["CPUs", "leaves", "pd.read_csv s", "read rows/s", "tree build s", "build rows/s",
         "build / read"],
        [[r["cpus"], r["leaves"], f"{r['read_s']:.2f}", f"{r['read_rows_per_s']:,.0f}",
          f"{r['build_s']:.2f}", f"{r['build_rows_per_s']:,.0f}",
          f"{r['build_over_read']:.2f}x"] for r in out]))
    write_csv(results / "tree_throughput.csv", out)
    print(f"\nWritten to {results}: tree_throughput.csv ({time.perf_counter() - t0:.0f} s in all)")


if __name__ == "__main__":
    main()
