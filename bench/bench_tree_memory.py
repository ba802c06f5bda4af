"""Peak resident memory of a coreset tree build from a CSV file.

A logistic-regression tree service builds from one CSV file of 20 numeric
features and a 0/1 target, read in chunks of the tree's chunk size, into the
default (HDF5) data manager: 1,000,000 and 4,000,000 rows (250,000 and
1,000,000 with --quick), each with two chunk sizes (10,000 and 40,000). Each
configuration runs in a child process of its
own, which reports its peak resident size (`ru_maxrss`) once the imports and
the service are made and again after the build; the difference is what the
build added. Beside it, the peak of `pd.read_csv` of the whole file, in a
child too: what holding the file in memory would take.

The aim: the build's memory grows with the chunk size, not with the file.

Output: a markdown table on stdout; tree_memory.csv in bench/results/ (or
--results DIR).

With --compare PYTHON..., the build alone, from one file (--rows, default
1,000,000) in chunks of --chunk rows (default 10,000), by this install and by
the interpreters of other installs of nimbrel (other checkouts' .venv/bin/python),
in turn, --repeat times each: the memory each build adds, its time and its CPU
time (tree_memory_compare.csv).

Run: make bench, or .venv/bin/python bench/bench_tree_memory.py [--quick]
[--scale F] [--results DIR], or [--compare PYTHON... [--rows N] [--chunk N]
[--repeat N]]
"""

import argparse
import pathlib
import resource
import shutil
import sys
import tempfile
import time

import pandas as pd
from suite import cpus
from suite.csvfiles import write_parts
from suite.report import loadavg, machine, markdown, write_csv

from nimbrel.services.coreset_tree import CoresetTreeServiceLG

D = 20


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="250,000 and 1,000,000 rows")
    p.add_argument("--scale", type=float, default=1.0, help="multiply rows and chunk sizes")
    p.add_argument("--results", default=str(pathlib.Path(__file__).parent / "results"))
    p.add_argument("--compare", nargs="+", metavar="PYTHON",
                   help="other installs' interpreters to build with, in turn with this one")
    p.add_argument("--rows", type=int, default=1_000_000, help="rows of the file (--compare)")
    p.add_argument("--chunk", type=int, default=10_000, help="chunk size (--compare)")
    p.add_argument("--repeat", type=int, default=3, help="builds per install (--compare)")
    p.add_argument("--build-child", nargs=3, metavar=("FILE", "CHUNK", "WORKDIR"),
                   help=argparse.SUPPRESS)
    p.add_argument("--read-child", metavar="FILE", help=argparse.SUPPRESS)
    return p.parse_args(argv)


def configurations(args):
    rows = (250_000, 1_000_000) if args.quick else (1_000_000, 4_000_000)
    chunks = (10_000, 40_000)
    return ([max(int(r * args.scale), 1_000) for r in rows],
            [max(int(c * args.scale), 50) for c in chunks])


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # kB on Linux


def cpu_s():
    """CPU time of this process so far (its threads', user and system)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def build_child(path, chunk, workdir):
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=int(chunk),
                                   coreset_params={"random_state": 0}, working_directory=workdir)
    before = peak_mb()
    t0, c0 = time.perf_counter(), cpu_s()
    service.build_from_file(path, verbose=0)
    cpus.answer({"before_mb": before, "after_mb": peak_mb(),
                 "seconds": time.perf_counter() - t0, "cpu_s": cpu_s() - c0,
                 "leaves": service.trees[0].n_leaves,
                 "rows": represented(service.trees[0])})


def represented(tree):
    """The rows the tree's root coreset stands for: its nodes' and the buffer's."""
    nodes, _, _, buffer = tree.get_all_nodes_at_some_generalised_level(0)
    return int(sum(node.n_represents_total for node in nodes + [buffer] if node is not None))


def read_child(path):
    before = peak_mb()
    frame = pd.read_csv(path)
    cpus.answer({"before_mb": before, "after_mb": peak_mb(), "rows": len(frame)})


def child(*args, python=sys.executable):
    return cpus.run([python, __file__, *args], cpus.all_cpus())


def compare(args, results):
    """The build from one file by this install and the others given, in turn."""
    pythons = [sys.executable] + args.compare
    out = []
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        path, = write_parts(work, args.rows, D)
        print(f"{args.rows:,} rows ({path.stat().st_size / 2 ** 20:.0f} MB), "
              f"chunk {args.chunk:,}\n")
        for r in range(args.repeat):
            for k, python in enumerate(pythons):
                workdir = work / f"service_{k}_{r}"
                built = child("--build-child", path, args.chunk, workdir, python=python)
                assert built["rows"] == args.rows, built
                shutil.rmtree(workdir, ignore_errors=True)
                out.append({"install": python, "repeat": r, "rows": args.rows,
                            "chunk": args.chunk,
                            "build_added_mb": built["after_mb"] - built["before_mb"],
                            "build_s": built["seconds"], "cpu_s": built["cpu_s"]})

    def span(rows, key, fmt):
        values = sorted(row[key] for row in rows)
        return f"{values[0]:{fmt}}-{values[-1]:{fmt}}"

    table = []
    for python in pythons:
        rows = [row for row in out if row["install"] == python]
        table.append([python, span(rows, "build_added_mb", ".0f"), span(rows, "build_s", ".2f"),
                      span(rows, "cpu_s", ".2f")])
    print(markdown(["install", "build added MB", "build s", "CPU s"], table))
    write_csv(results / "tree_memory_compare.csv", out)
    print(f"\nWritten to {results}: tree_memory_compare.csv (load {loadavg():.1f})")


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.build_child:
        return build_child(*args.build_child)
    if args.read_child:
        return read_child(args.read_child)
    results = pathlib.Path(args.results)
    results.mkdir(parents=True, exist_ok=True)
    n_cpus, mem_gb, blas = machine()
    print(f"Machine: {n_cpus} CPUs, {mem_gb:.0f} GiB, load {loadavg():.1f}; numpy BLAS: {blas}\n")
    if args.compare:
        return compare(args, results)
    rows, chunks = configurations(args)
    t0 = time.perf_counter()
    out = []
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        for n in rows:
            folder = work / f"rows_{n}"
            folder.mkdir()
            path, = write_parts(folder, n, D)
            file_mb = path.stat().st_size / 2 ** 20
            read = child("--read-child", path)
            assert read["rows"] == n, read
            for chunk in chunks:
                built = child("--build-child", path, chunk, work / f"service_{n}_{chunk}")
                # Every row is represented once in the tree (the buffer included).
                assert built["rows"] == n, built
                out.append({
                    "rows": n, "d": D, "file_mb": file_mb, "chunk": chunk,
                    "leaves": built["leaves"], "before_mb": built["before_mb"],
                    "peak_mb": built["after_mb"],
                    "build_added_mb": built["after_mb"] - built["before_mb"],
                    "build_s": built["seconds"],
                    "read_csv_added_mb": read["after_mb"] - read["before_mb"],
                })
            # The stores of the builds and the file: the next size needs the disk.
            for chunk in chunks:
                shutil.rmtree(work / f"service_{n}_{chunk}", ignore_errors=True)
            path.unlink()

    print(f"### Tree build memory: {D} features and a target, from one CSV file\n")
    print("Peak resident memory in MB. Before: after imports and the service (the child's "
          "peak so far); added: the build's peak above that. read_csv: what `pd.read_csv` of "
          "the whole file adds.\n")
    print(markdown(
        ["rows", "file MB", "chunk", "leaves", "before", "peak", "build added", "build s",
         "read_csv added"],
        [[f"{r['rows']:,}", f"{r['file_mb']:.0f}", f"{r['chunk']:,}", r["leaves"],
          f"{r['before_mb']:.0f}", f"{r['peak_mb']:.0f}", f"{r['build_added_mb']:.0f}",
          f"{r['build_s']:.1f}", f"{r['read_csv_added_mb']:.0f}"] for r in out]))
    print()
    small, large = rows
    for chunk in chunks:
        a, b = (next(r for r in out if r["rows"] == m and r["chunk"] == chunk)
                for m in (small, large))
        print(f"- chunk {chunk:,}: {large // small}x the rows, the build adds "
              f"{b['build_added_mb'] / max(a['build_added_mb'], 1):.2f}x the memory "
              f"(read_csv: {b['read_csv_added_mb'] / max(a['read_csv_added_mb'], 1):.2f}x)")
    for n in rows:
        a, b = (next(r for r in out if r["rows"] == n and r["chunk"] == c) for c in chunks)
        print(f"- {n:,} rows: {chunks[1] // chunks[0]}x the chunk, the build adds "
              f"{b['build_added_mb'] / max(a['build_added_mb'], 1):.2f}x the memory")

    write_csv(results / "tree_memory.csv", out)
    print(f"\nWritten to {results}: tree_memory.csv ({time.perf_counter() - t0:.0f} s in all)")


if __name__ == "__main__":
    main()
