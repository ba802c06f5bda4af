"""Peak memory of a tree build's chunk of one-hot encoded text, beside the
estimate the build's encoding check refuses by.

Each configuration (service, rows, categories of one text column beside two
numbers, chunk size) builds from a frame in a child process of its own, which
reports the growth of its peak resident size (`ru_maxrss`) over the build,
measured once the frame and the service are made. The estimate
(`encoding_peak_bytes`: a fixed part and bytes per value of a chunk's encoded
features) should stay within 1.5 times of it, either way.

The grid: LG and DTC, 300 to 5,000 categories, chunks of 2,000 to 20,000 rows,
every category present in rows of at least two chunks (and at least two rows
per category); two builds of many chunks beside it. The text column is
declared "str": where it holds more categories than half its rows the build
would otherwise refuse it as ids, and the encoding is the same.

Run: taskset -c 3 .venv/bin/python bench/bench_encoding_memory.py [--quick] [--repeat R]
"""

import argparse
import resource
import subprocess
import sys

import numpy as np
import pandas as pd

from nimbrel.core.tree._encoding_size import encoding_peak_bytes
from nimbrel.services.coreset_tree import CoresetTreeServiceDTC, CoresetTreeServiceLG

WIDTHS = (300, 1_000, 2_000, 3_000, 5_000)
CHUNKS = (2_000, 5_000, 10_000, 20_000)
CONFIGS = [(service, max(2 * chunk, 2 * width), width, chunk)
           for service in ("lg", "dtc") for width in WIDTHS for chunk in CHUNKS]
# Many chunks: 3,000 zip codes in 100,000 rows; 1,500 categories in 40,000.
CONFIGS += [("lg", 100_000, 3_000, 10_000), ("lg", 40_000, 1_500, 20_000)]
QUICK = [("lg", 10_000, 500, 5_000), ("dtc", 20_000, 3_000, 10_000)]


def child(service, rows, categories, chunk):
    rng = np.random.default_rng(0)
    names = np.array([f"c{i}" for i in range(categories)], dtype=object)
    frame = pd.DataFrame({"x": rng.normal(size=rows), "z": rng.normal(size=rows),
                          "c": names[rng.permutation(np.arange(rows) % categories)]})
    frame["y"] = (frame["x"] > 0).astype(int)
    cls = {"lg": CoresetTreeServiceLG, "dtc": CoresetTreeServiceDTC}[service]
    svc = cls(optimized_for="training", chunk_size=chunk, max_memory_gb=64,
              data_params={"target": {"name": "y"},
                           "features": ["x", "z", {"name": "c", "dtype": "str"}]})
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    svc.build_from_df(frame, verbose=0)
    added = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    n_features = svc.data_manager.n_features_expected
    estimate = encoding_peak_bytes(chunk, n_features)
    print(f"| {service} | {rows:,} | {categories:,} | {chunk:,} | {added / 2**20:.0f} | "
          f"{added / (chunk * n_features):.1f} | {estimate / added:.2f} |")


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="two configurations")
    p.add_argument("--repeat", type=int, default=1, help="runs of each configuration")
    p.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.child:
        service, *sizes = args.child
        child(service, *map(int, sizes))
        return
    print("| service | rows | categories | chunk | peak added (MB) | bytes per value | "
          "estimate / peak |")
    print("|---|---|---|---|---|---|---|")
    ratios = []
    for config in QUICK if args.quick else CONFIGS:
        for _ in range(args.repeat):
            out = subprocess.run([sys.executable, __file__, "--child", *map(str, config)],
                                 capture_output=True, text=True, check=True)
            line = out.stdout.strip().splitlines()[-1]
            ratios.append(float(line.strip("| ").rsplit("|", 1)[-1]))
            print(line, flush=True)
    print(f"\nestimate / peak: {min(ratios):.2f} to {max(ratios):.2f} over {len(ratios)} builds")


if __name__ == "__main__":
    main(sys.argv[1:])
