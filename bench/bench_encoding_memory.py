"""Peak memory of a tree build's chunk of one-hot encoded text, beside the
estimate the build's encoding check refuses by.

Each configuration (service, rows, categories of one text column beside two
numbers, chunk size) builds from a frame in a child process of its own, which
reports the growth of its peak resident size (`ru_maxrss`) over the build,
measured once the frame and the service are made. The estimate
(`encoding_peak_bytes`: bytes per value of a chunk's encoded features) should
stay within 1.5 times of it, either way.

Run: .venv/bin/python bench/bench_encoding_memory.py [--quick]
"""

import argparse
import resource
import subprocess
import sys

import numpy as np
import pandas as pd

from nimbrel.core.tree._encoding_size import encoding_peak_bytes
from nimbrel.services.coreset_tree import CoresetTreeServiceDTC, CoresetTreeServiceLG

CONFIGS = [("lg", 10_000, 500, 5_000), ("lg", 20_000, 300, 10_000),
           ("dtc", 10_000, 500, 5_000), ("dtc", 20_000, 1_000, 10_000)]
QUICK = CONFIGS[:1] + CONFIGS[2:3]


def child(service, rows, categories, chunk):
    rng = np.random.default_rng(0)
    names = np.array([f"c{i}" for i in range(categories)], dtype=object)
    frame = pd.DataFrame({"x": rng.normal(size=rows), "z": rng.normal(size=rows),
                          "c": names[rng.integers(0, categories, rows)]})
    frame["y"] = (frame["x"] > 0).astype(int)
    cls = {"lg": CoresetTreeServiceLG, "dtc": CoresetTreeServiceDTC}[service]
    svc = cls(optimized_for="training", chunk_size=chunk, max_memory_gb=64,
              data_params={"target": {"name": "y"}})
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    svc.build_from_df(frame, verbose=0)
    added = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    estimate = encoding_peak_bytes(chunk, categories + 2)
    print(f"| {service} | {rows:,} | {categories:,} | {chunk:,} | {added / 2**20:.0f} | "
          f"{added / (chunk * (categories + 2)):.1f} | {estimate / added:.2f} |")


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="two configurations")
    p.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.child:
        service, *sizes = args.child
        child(service, *map(int, sizes))
        return
    print("| service | rows | categories | chunk | peak added (MB) | bytes per value | "
          "estimate / peak |")
    print("|---|---|---|---|---|---|---|")
    for config in QUICK if args.quick else CONFIGS:
        out = subprocess.run([sys.executable, __file__, "--child", *map(str, config)],
                             capture_output=True, text=True, check=True)
        print(out.stdout.strip().splitlines()[-1], flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
