"""Building a sensitivity estimator: `get_estimator` with 1, 2 and all CPUs.

A logistic-regression tree service with per-node estimation state is built
once over 1,000,000 rows (chunks of 10,000, a fifth of each kept as random
samples); then, each in a fresh process (so that the peak resident memory is
that run's own), `get_estimator` runs with `n_jobs` 1, 2 and every CPU. The
leaf estimation is the costly stage: the samples of every leaf are fetched
and encoded on the caller's thread and estimated on the pool, with at most
`n_jobs` pieces in flight, each of at most the rows the free memory allows
divided by `n_jobs + 1`.

Reported per run: seconds, the speed-up against one job, the peak resident
memory of the process (and what it grew by during the call), and the bound
on the rows of one piece. The estimates must be the same for every job count.

--quick: 200,000 rows.

Run: make bench  (or .venv/bin/python bench/bench_estimator.py)
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

QUICK = "--quick" in sys.argv[1:]
N_ROWS = 200_000 if QUICK else 1_000_000
CHUNK = 10_000

SERVICE = textwrap.dedent("""
    from nimbrel.services.coreset_tree import CoresetTreeServiceLG as Service
""")

BUILD = SERVICE + textwrap.dedent("""
    import sys
    import numpy as np
    import pandas as pd

    n, chunk, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 10))
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(10)])
    frame["cat"] = rng.choice(["a", "b", "c", "d"], size=n)
    frame["y"] = (X[:, 0] - X[:, 1] + rng.normal(size=n) > 0).astype(int)
    service = Service(data_params={"target": {"name": "y"}}, chunk_size=chunk,
                      chunk_sample_ratio=0.2, build_w_estimation=True,
                      coreset_params={"random_state": 0}, working_directory=work)
    service.build_from_df(frame, verbose=0)
    print(service.save(work, "bench"))
""")

RUN = SERVICE + textwrap.dedent("""
    import contextlib, io, json, resource, sys, time
    import numpy as np
    from nimbrel.core.tree.utils import evaluate_max_batch_size
    from nimbrel.common import _n_workers

    saved, n_jobs = sys.argv[1], int(sys.argv[2])
    service = Service.load(saved)
    width = 10 + 4
    peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        estimator = service.get_estimator(n_jobs=n_jobs)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    rng = np.random.default_rng(1)
    X = rng.normal(size=(1000, width)).astype(np.float32)
    y = rng.integers(0, 2, size=1000)
    workers = _n_workers(n_jobs) or 1
    print(json.dumps({
        "seconds": seconds, "peak_mb": peak / 1024, "grew_mb": (peak - peak_before) / 1024,
        "piece_rows": evaluate_max_batch_size(width, available=True) // (workers + 1),
        "estimates": estimator.estimate(X, y).tolist()}))
""")


def main():
    cpus = os.cpu_count()
    with tempfile.TemporaryDirectory() as work:
        saved = subprocess.run([sys.executable, "-c", BUILD, str(N_ROWS), str(CHUNK), work],
                               check=True, capture_output=True, text=True).stdout.split()[-1]
        print(f"-- get_estimator on {N_ROWS:,} rows ({N_ROWS // CHUNK} leaves of {CHUNK:,}, "
              f"20% kept as samples), {cpus} CPUs")
        results = {}
        for n_jobs in sorted({1, 2, cpus}):
            out = subprocess.run([sys.executable, "-c", RUN, saved, str(n_jobs)], check=True,
                                 capture_output=True, text=True).stdout
            results[n_jobs] = r = json.loads(out.splitlines()[-1])
            speed_up = results[1]["seconds"] / r["seconds"]
            print(f"  n_jobs {n_jobs:>2}: {r['seconds']:7.3f} s   speed-up {speed_up:5.2f}x   "
                  f"peak RSS {r['peak_mb']:8.1f} MB (+{r['grew_mb']:6.1f} MB in the call)   "
                  f"piece bound {r['piece_rows']:,} rows", flush=True)
        same = all(results[k]["estimates"] == results[1]["estimates"] for k in results)
        print(f"  estimates identical for every n_jobs: {same}")
        pathlib.Path(work, "results.json").write_text(json.dumps(results))


if __name__ == "__main__":
    main()
