"""The memory a build's check estimates beside the peak the build holds,
over shapes x frame/file/folder x limits.

Each build runs in a process of its own (tests/services/tree/_measured_peak.py):
the growth of the resident high-water mark over the build, and the peak the
check estimated for the chunk it judged (the last it judged). Prints one line
a case: the outcome (the chunk built, or refused), the peak, the estimate and
their ratio (estimate / peak; 0.8 to 1.3 is the aim), and the peak over the
limit.

Run (one thread; the measured-peak script sets it):
    taskset -c 3 .venv/bin/python bench/bench_estimate_vs_peak.py [--quick]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

_HERE = os.path.dirname(os.path.abspath(__file__))
_SCRIPT = os.path.join(_HERE, os.pardir, "tests", "services", "tree", "_measured_peak.py")

# (name, spec of the rows and the service)
SHAPES = [
    ("1M x 10 numbers, LG", dict(service="lg", n=1_000_000, numbers=10)),
    ("1M x 10 numbers, DTC", dict(service="dtc", n=1_000_000, numbers=10)),
    ("1M x 10 numbers, KMeans", dict(service="kmeans", n=1_000_000, numbers=10)),
    ("300k x 10 + 20 values, LG", dict(service="lg", n=300_000, numbers=10, columns=[20])),
    ("100k x 5 + 1,000 values, LG", dict(service="lg", n=100_000, numbers=5, columns=[1_000])),
    ("50k x 20 + 6,000 values, DTC", dict(service="dtc", n=50_000, numbers=20,
                                          columns=[6_000])),
]
QUICK = [SHAPES[0], SHAPES[4], SHAPES[5]]
SOURCES = [("frame", {}), ("file", {}), ("folder of 3", {"files": 3})]
LIMITS = (0.05, 0.1, 0.2)


def measure(spec, path):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run([sys.executable, _SCRIPT, json.dumps(spec), path], capture_output=True,
                         text=True, env=env, check=False)
    if out.returncode:
        return {"error": out.stderr[-300:]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for name, shape in QUICK if args.quick else SHAPES:
            for source, extra in SOURCES:
                for limit in LIMITS:
                    spec = dict(shape, **extra, max_memory_gb=limit,
                                source="frame" if source == "frame" else "file")
                    got = measure(spec, os.path.join(tmp, "rows.csv"))
                    if "error" in got:
                        print(f"{name} | {source} | {limit} | error {got['error']!r}")
                        continue
                    grown, est = got["grown"] / 2**20, (got["estimate"] or 0) / 2**20
                    outcome = "refused" if got["refused"] else f"chunk {got['chunk_size']}"
                    print(f"| {name} | {source} | {limit} | {outcome} | {grown:.0f} | {est:.0f} | "
                          f"{est / grown if grown else float('nan'):.2f} | "
                          f"{grown / (limit * 1024):.2f} |", flush=True)


if __name__ == "__main__":
    main()
