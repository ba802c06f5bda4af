"""Decision-tree regression coreset: build time of each flavour, on one thread
and on every CPU.

(a) CoresetDTR(algorithm=..., random_state=seed).build(X, y, coreset_size=10000)
    on the 5-column piecewise target of 20,000 and 300,000 rows: median of 3
    seeds, each setting in its own process (NIMBREL_NUM_THREADS, OMP_NUM_THREADS
    and OPENBLAS_NUM_THREADS all 1, or all unset so every library takes every
    CPU).  A digest of the sample, the weights and the labels of all seeds shows
    that the thread setting does not change what a seeded build draws.
(b) fast_ndim_unique of a 300,000 x 1 column against its plain definition
    (a dict of row tuples), all rows distinct and with 81 distinct values.

Run: make bench  (or .venv/bin/python bench/bench_dtr_labels.py)
"""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
from suite.timing import best_of

from nimbrel.core.coreset.dtree_coreset import fast_ndim_unique

HERE = pathlib.Path(__file__).parent
THREAD_VARIABLES = ("NIMBREL_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS")

CHILD = textwrap.dedent("""
    import hashlib, json, sys, time
    import numpy as np
    import nimbrel.core.coreset.dtree_coreset as dt
    from suite.datasets import piecewise_regression

    class AnyFlavour(dt.CoresetDTR):
        # The partition flavour is not among CoresetDTR's own names.
        _possible_sensitivities = ["dtr_method_1", "dtr_method_2", "dtr_method_3",
                                   "dtr_method_4"]

    out = {}
    for n in (20_000, 300_000):
        X, y = piecewise_regression(n)
        for algorithm in AnyFlavour._possible_sensitivities:
            times, digest = [], hashlib.sha256()
            for seed in range(3):
                coreset = AnyFlavour(algorithm=algorithm, random_state=seed)
                t0 = time.perf_counter()
                idx, w = coreset.build(X, y, coreset_size=10_000)
                times.append(time.perf_counter() - t0)
                labels = coreset.y_encoded
                for part in (idx, w, labels if labels is not None else np.empty(0)):
                    digest.update(np.ascontiguousarray(part).tobytes())
            out[f"{algorithm} {n:,}"] = {"seconds": sorted(times)[1],
                                         "digest": digest.hexdigest()[:12]}
    print(json.dumps(out))
""")


def run(threads):
    env = {k: v for k, v in os.environ.items() if k not in THREAD_VARIABLES}
    if threads is not None:
        env.update({k: str(threads) for k in THREAD_VARIABLES})
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
    out = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout)


def builds():
    cpus = len(os.sched_getaffinity(0))
    one, every = run(1), run(None)
    print(f"-- CoresetDTR.build, coreset_size 10,000, median of 3 seeds; this process may use "
          f"{cpus} CPUs")
    print(f"{'flavour, rows':>22} {'1 thread':>10} {'all CPUs':>10}  {'draws':>12}  same draws")
    for key in one:
        same = "yes" if one[key]["digest"] == every[key]["digest"] else "NO"
        print(f"{key:>22} {one[key]['seconds']:9.3f}s {every[key]['seconds']:9.3f}s  "
              f"{one[key]['digest']:>12}  {same}")


def unique_rows(n=300_000):
    def plain(X):
        seen = {}
        for row in X:
            seen.setdefault(tuple(row), None)
        return list(seen)

    print(f"-- fast_ndim_unique of {n:,} x 1, best of 3")
    column = np.random.default_rng(0).normal(size=(n, 1))
    for name, X in [("all distinct", column), ("81 values", np.round(column * 10) / 10)]:
        assert len(fast_ndim_unique(X)) == len(plain(X))
        print(f"{name:>14}: compiled {best_of(lambda: fast_ndim_unique(X)) * 1e3:8.1f} ms   "
              f"plain definition {best_of(lambda: plain(X)) * 1e3:8.1f} ms")


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    builds()
    unique_rows()
