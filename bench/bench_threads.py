"""Kernel threads: the same passes with 1 thread and with every CPU.

Each setting runs in its own process (the pool is sized once per process by
NIMBREL_NUM_THREADS).  Reported: median of 15 runs, and whether the results
are bit-identical across settings.

Run: make bench  (or .venv/bin/python bench/bench_threads.py)
"""

import json
import os
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import hashlib, json, time
    import numpy as np
    from nimbrel.core.coreset.cluster_coreset import sensitivity_lightweight
    from nimbrel._testing import _toolkit_probe as tp

    def median_time(fn, repeat=15):
        fn()
        times = []
        for _ in range(repeat):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
        return sorted(times)[len(times) // 2]

    rng = np.random.default_rng(0)
    out = {"threads": tp.executor_threads()}
    for n, d in [(100_000, 20), (1_000_000, 20), (1_000_000, 50)]:
        X = rng.normal(size=(n, d))
        s = sensitivity_lightweight(X)
        out[f"{n}x{d}"] = {
            "seconds": median_time(lambda: sensitivity_lightweight(X)),
            "read": median_time(lambda: X.sum()),
            "digest": hashlib.sha256(s.tobytes()).hexdigest()[:16],
        }
    print(json.dumps(out))
""")


def run(threads):
    env = dict(os.environ, NIMBREL_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)


def main():
    cpus = len(os.sched_getaffinity(0))
    print("sensitivity_lightweight, median of 15 (X.sum() as one read of the data)")
    if cpus == 1:
        # One CPU: there is no second setting to compare with.
        results = run(1)
        print(f"{'shape':>12} {'1 thread':>10} {'one read':>9}")
        for key in [k for k in results if k != "threads"]:
            one = results[key]
            print(f"{key:>12} {one['seconds'] * 1e3:8.2f}ms {one['read'] * 1e3:7.2f}ms")
        return
    results = [run(1), run(cpus)]
    print(f"{'shape':>12} {'1 thread':>10} {f'{cpus} threads':>11} {'ratio':>6} "
          f"{'one read':>9} {'same bits':>9}")
    for key in [k for k in results[0] if k != "threads"]:
        one, many = results[0][key], results[1][key]
        print(f"{key:>12} {one['seconds'] * 1e3:8.2f}ms {many['seconds'] * 1e3:9.2f}ms "
              f"{one['seconds'] / many['seconds']:6.2f} {one['read'] * 1e3:7.2f}ms "
              f"{str(one['digest'] == many['digest']):>9}")


if __name__ == "__main__":
    main()
