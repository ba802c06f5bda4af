"""The PCA tree service against what it replaces: reading the CSV files and
fitting scikit-learn's PCA on all rows.

1,000,000 rows (200,000 with --quick) of 50 numeric features (a rank-10 signal
plus noise, columns of different scales, a mean away from zero) in CSV files
of 100,000 rows. CoresetTreeServicePCA builds from the folder in 100,000-row
chunks into the default (HDF5) data manager and fits PCA (10 components) on
its root coreset; beside it, `pd.read_csv` of the same files and
`PCA(n_components=10).fit` on all their rows, timed in the same process. The
aim: the service's build and fit no slower than the read and the fit. Each
CPU setting (suite.cpus: 1 CPU, pinned, and every CPU) runs in a child process
of its own, the two alternating; the median of the repeats counts (3; 1 with
--quick), and the ratio is taken within each repeat.

Run: .venv/bin/python bench/bench_pca_tree.py [--quick] [--rows N]
"""

import argparse
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np
import pandas as pd
from sklearn.decomposition import PCA
from suite import cpus
from suite.report import loadavg, machine, markdown
from suite.timing import timed

from nimbrel.services.coreset_tree import CoresetTreeServicePCA

D = 50
COMPONENTS = 10
FILE_ROWS = 100_000
CHUNK = 100_000


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="200,000 rows, one repeat")
    p.add_argument("--rows", type=int, default=None, help="rows in all (default 1,000,000)")
    p.add_argument("--child", nargs=2, metavar=("FOLDER", "REPEAT"), help=argparse.SUPPRESS)
    return p.parse_args(argv)


def write_parts(folder, n, seed=0):
    rng = np.random.default_rng(seed)
    mix = rng.normal(size=(10, D))
    scales = np.geomspace(0.1, 3.0, D)
    columns = [f"f{i}" for i in range(D)]
    for k, start in enumerate(range(0, n, FILE_ROWS)):
        m = min(FILE_ROWS, n - start)
        X = rng.normal(size=(m, 10)) @ mix + rng.normal(size=(m, D)) * scales + 5.0
        pd.DataFrame(X, columns=columns).to_csv(folder / f"part_{k:02d}.csv", index=False,
                                                 float_format="%.6g")


def child(folder, repeat):
    folder = pathlib.Path(folder)
    files = sorted(folder.glob("*.csv"))
    runs = []
    for r in range(int(repeat)):
        def read_and_fit():
            X = pd.concat([pd.read_csv(f) for f in files], ignore_index=True).to_numpy()
            return PCA(n_components=COMPONENTS).fit(X)

        _, full_s = timed(read_and_fit)
        work = folder.parent / f"service_{r}"
        service = CoresetTreeServicePCA(optimized_for="training", chunk_size=CHUNK,
                                        coreset_params={"random_state": 0},
                                        working_directory=work)
        _, build_s = timed(lambda: service.build_from_file(folder, verbose=0))
        _, fit_s = timed(lambda: service.fit(n_components=COMPONENTS))
        shutil.rmtree(work, ignore_errors=True)
        runs.append({"full_s": full_s, "build_s": build_s, "fit_s": fit_s,
                     "ratio": (build_s + fit_s) / full_s})
    cpus.answer({key: statistics.median(run[key] for run in runs) for key in runs[0]})


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.child:
        return child(*args.child)
    n_cpus, mem_gb, blas = machine()
    print(f"Machine: {n_cpus} CPUs, {mem_gb:.0f} GiB, load {loadavg():.1f}; numpy BLAS: {blas}\n")
    n = args.rows or (200_000 if args.quick else 1_000_000)
    repeat = 1 if args.quick else 3
    t0 = time.perf_counter()
    out = []
    with tempfile.TemporaryDirectory() as work:
        folder = pathlib.Path(work) / "csv"
        folder.mkdir()
        write_parts(folder, n)
        mb = sum(f.stat().st_size for f in folder.iterdir()) / 2 ** 20
        for c in cpus.settings():
            out.append(dict(cpus.run([sys.executable, __file__, "--child", folder, repeat], c),
                            cpus=c))
    print(f"### PCA tree service from CSV: {n:,} rows x {D} features, {mb:.0f} MB of CSV, "
          f"{CHUNK:,}-row chunks, {COMPONENTS} components\n")
    print(f"Median of {repeat}; load {loadavg():.1f} at the end.\n")
    print(markdown(
        ["CPUs", "read_csv + PCA fit s", "tree build s", "fit on the root s",
         "(build + fit) / (read + fit)"],
        [[r["cpus"], f"{r['full_s']:.2f}", f"{r['build_s']:.2f}", f"{r['fit_s']:.3f}",
          f"{r['ratio']:.2f}x"] for r in out]))
    print(f"\n{time.perf_counter() - t0:.0f} s in all")


if __name__ == "__main__":
    main()
