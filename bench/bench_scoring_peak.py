"""The memory an estimator's scoring of raw rows adds at its peak, beside
another checkout: an LG tree built with estimation states on rows of two
numbers and one text column of many codes (states held by the column's
categories), its estimator scoring new raw rows in a process of its own
(tests/services/tree/_measured_peak.py, `_score`: the growth of the
resident high-water mark over the call).

Run (one thread; the measured-peak script sets it):
    taskset -c 3 .venv/bin/python bench/bench_scoring_peak.py [--rows N] [--codes K]
        [--score N] [--max-memory-gb G] [--against DIR]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

_HERE = os.path.dirname(os.path.abspath(__file__))


def measure(checkout, spec, path):
    """What the measured-peak script of `checkout` (its own .venv; None:
    this one) finds of `spec`, and the wall seconds of its process."""
    python = sys.executable if checkout is None else os.path.join(checkout, ".venv", "bin",
                                                                  "python")
    root = os.path.join(_HERE, os.pardir) if checkout is None else checkout
    script = os.path.join(root, "tests", "services", "tree", "_measured_peak.py")
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    start = time.time()
    out = subprocess.run([python, script, json.dumps(spec), path], capture_output=True,
                         text=True, env=env, check=False)
    if out.returncode:
        return {"error": out.stderr[-300:]}, time.time() - start
    return json.loads(out.stdout.strip().splitlines()[-1]), time.time() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--codes", type=int, default=5_000)
    parser.add_argument("--score", type=int, default=20_000)
    parser.add_argument("--max-memory-gb", type=float, default=None)
    parser.add_argument("--against", default=None)
    args = parser.parse_args()
    spec = dict(n=args.rows, numbers=2, columns=[args.codes], score_n=args.score,
                max_memory_gb=args.max_memory_gb)
    with tempfile.TemporaryDirectory() as tmp:
        for name, checkout in [("this checkout", None)] + (
                [(args.against, args.against)] if args.against else []):
            got, seconds = measure(checkout, spec, os.path.join(tmp, "rows.csv"))
            if "error" in got:
                print(f"| {name} | error {got['error']!r} |")
                continue
            print(f"| {name} | {got['grown'] / 2**20:.1f} MiB | {got['scored']:,} scored, "
                  f"finite: {got['finite']} | process {seconds:.0f} s |", flush=True)


if __name__ == "__main__":
    main()
