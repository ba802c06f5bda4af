"""Peak memory of a tree build's chunks of one-hot encoded text, beside the
estimate the build's encoding check refuses by.

Each configuration (service, rows, categories of one text column beside two
numbers, chunk size) builds from a frame in a child process of its own, which
reports the growth of its peak resident size (`ru_maxrss`) over the build,
measured once the frame and the service are made. The estimate
(`chunk_peak_bytes`: a fixed part, a part per row of the input, and the
chunk's as the build encodes it: dense, per value of its encoded features,
or sparse, per row) should stay within 1.5 times of it, either way.

The routes: LG's and DTC's trees take sparse rows, and encode a chunk sparse from 1,000
one-hot features (300 categories stay dense); both services' trees take
dense rows with `build_w_estimation` ("lg-est", "dtc-est"), whose nodes each
keep an estimation state as wide as the features. The grid: LG
and DTC, 300 to 5,000 categories, chunks of 2,000 to 20,000 rows, every
category present in rows of at least two chunks (and at least two rows per
category); both with estimation at a few sizes and of many chunks; builds of
many chunks and of inputs up to 400,000 rows beside it; LR's trees (the default
coreset parameters take sparse rows as well) at a few sizes, dense (300
categories) and sparse. The text column is declared "str": where it holds more
categories than half its rows the build would otherwise refuse it as ids,
and the encoding is the same.

With --several: builds of several text columns (two to eight, of 300 to
5,000 categories each); --only lg, dtc or lr keeps one service's builds.

With --small: the outcome and the peak of builds of wide codes under a small
max_memory_gb, as a user makes them (the service's own chunk size unless
given), from a frame and from a file.

With --chunks: chunk_size None against chunk_size 10,000 (LG, 200,000 rows
of 5,000 codes beside two numbers, max_memory_gb 1, 0.039 and 0.030): the
chunk size the build resolved, its CPU seconds and the growth of its peak;
and the peak of the same rows in chunks of 150 to 10,000 rows beside the
estimate (what small leaves hold).

Run: taskset -c 3 .venv/bin/python bench/bench_encoding_memory.py [--quick] [--repeat R] [--small]
     [--chunks]
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time
import types

import numpy as np
import pandas as pd

from nimbrel.core.tree._build import TreeBuilder
from nimbrel.core.tree._encoding_size import chunk_peak_bytes
from nimbrel.services.coreset_tree import (
    CoresetTreeServiceDTC,
    CoresetTreeServiceLG,
    CoresetTreeServiceLR,
)

WIDTHS = (300, 1_000, 2_000, 3_000, 5_000)
CHUNKS = (2_000, 5_000, 10_000, 20_000)
CONFIGS = [(service, max(2 * chunk, 2 * width), width, chunk)
           for service in ("lg", "dtc") for width in WIDTHS for chunk in CHUNKS]
CONFIGS += [(service, max(2 * chunk, 2 * width), width, chunk)
            for service in ("lg-est", "dtc-est") for width in (300, 1_000, 3_000)
            for chunk in (2_000, 5_000)]
CONFIGS += [("lg-est", 16_000, 1_000, 2_000), ("lg-est", 32_000, 1_000, 2_000),
            ("dtc-est", 100_000, 300, 10_000)]
# Many chunks: 3,000 zip codes in 100,000 rows; 1,500 categories in 40,000;
# 5,000 codes in 200,000 and 400,000 rows.
CONFIGS += [("lg", 100_000, 3_000, 10_000), ("lg", 40_000, 1_500, 20_000),
            ("lg", 200_000, 5_000, 2_000), ("lg", 200_000, 5_000, 10_000),
            ("lg", 400_000, 5_000, 10_000), ("lg", 400_000, 300, 10_000),
            ("dtc", 200_000, 300, 2_000), ("dtc", 200_000, 2_000, 10_000)]
# LR (a regression on the 0/1 target): dense and sparse chunks.
CONFIGS += [("lr", 40_000, 300, 10_000), ("lr", 40_000, 1_000, 2_000),
            ("lr", 20_000, 3_000, 10_000), ("lr", 200_000, 5_000, 10_000)]
QUICK = [("lg", 10_000, 500, 5_000), ("lg", 20_000, 3_000, 10_000),
         ("dtc", 20_000, 3_000, 10_000)]
# Several text columns of the given categories each (--several): (service,
# rows, categories per column, chunk, columns).
SEVERAL = [(service, rows, width, chunk, columns)
           for service in ("lg", "dtc")
           for rows, width, chunk, columns in (
               (40_000, 1_000, 2_000, 2), (40_000, 1_000, 10_000, 2), (40_000, 1_000, 20_000, 2),
               (40_000, 300, 2_000, 2), (40_000, 300, 10_000, 2), (40_000, 300, 10_000, 4),
               (40_000, 900, 2_000, 8), (40_000, 900, 5_000, 8),
               (100_000, 2_500, 10_000, 2), (100_000, 5_000, 20_000, 3),
               (200_000, 5_000, 10_000, 2))]


def child(service, rows, categories, chunk, columns=1):
    rng = np.random.default_rng(0)
    names = np.array([f"c{i}" for i in range(categories)], dtype=object)
    frame = pd.DataFrame({"x": rng.normal(size=rows), "z": rng.normal(size=rows)})
    text = ["c"] if columns == 1 else [f"c{g}" for g in range(columns)]
    for name in text:
        frame[name] = names[rng.permutation(np.arange(rows) % categories)]
    frame["y"] = (frame["x"] > 0).astype(int)
    cls = {"lg": CoresetTreeServiceLG, "dtc": CoresetTreeServiceDTC,
           "lr": CoresetTreeServiceLR}[service.split("-")[0]]
    extra = {"build_w_estimation": True} if service.endswith("-est") else {}
    svc = cls(optimized_for="training", chunk_size=chunk, max_memory_gb=64,
              data_params={"target": {"name": "y"},
                           "features": ["x", "z", *({"name": c, "dtype": "str"} for c in text)]},
              **extra)
    # The first data as the build checks it (its features as the data
    # manager made them), from which the estimate sizes further columns.
    checked = {}
    check = TreeBuilder._check_encoding

    def kept(self, first):
        checked["first"] = first
        return check(self, first)
    TreeBuilder._check_encoding = kept
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    svc.build_from_df(frame, verbose=0)
    added = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    builder = svc._builder
    sparse = builder._sparse_rows() and categories * columns >= 1_000
    # The classes whose estimation states the nodes keep, and those their
    # nodes draw for, as the build tells them.
    labels = types.SimpleNamespace(y=frame["y"].to_numpy())
    states = builder._estimation_states(labels)
    estimate = chunk_peak_bytes(svc.data_manager, chunk, rows, sparse_rows=builder._sparse_rows(),
                                states=states, first=checked.get("first"),
                                classes=builder._estimated_classes(labels))
    route = ("dense, states" if states else "dense") if not sparse else "sparse"
    width = f"{categories:,}" if columns == 1 else f"{columns} x {categories:,}"
    print(f"| {service} | {route} | {rows:,} | {width} | "
          f"{chunk:,} | {added / 2**20:.0f} | {estimate / 2**20:.0f} | {estimate / added:.2f} |")


# Wide codes under a small max_memory_gb, built as a user would (the service's
# own chunk size unless given), from a frame and from a file: (service, rows,
# codes, max_memory_gb, source, chunk_size or "None").
SMALL = [("lg", 200_000, 5_000, 1, "frame", "None"), ("lg", 200_000, 5_000, 1, "file", "10000"),
         ("lg", 200_000, 5_000, 1, "file", "None"), ("lg", 200_000, 3_000, 0.5, "frame", "None"),
         ("lg", 100_000, 2_000, 0.25, "frame", "None"), ("dtc", 200_000, 5_000, 1, "frame", "None"),
         ("dtc", 200_000, 5_000, 1, "file", "10000")]


def codes_frame(rows, codes):
    """`rows` rows of `codes` text codes (each at least once), two numbers and
    a target."""
    rng = np.random.default_rng(4)
    names = np.array([f"Z{i:05d}" for i in range(codes)], dtype=object)
    frame = pd.DataFrame({"x": rng.normal(size=rows), "w": rng.normal(size=rows),
                          "zip": rng.permutation(np.concatenate(
                              [names, rng.choice(names, size=rows - codes)]))})
    frame["y"] = (frame["x"] > 0).astype(int)
    return frame


def child_small(service, rows, codes, memory, source, chunk, folder):
    frame = codes_frame(rows, codes)
    path = f"{folder}/codes.csv"
    if source == "file":
        frame.to_csv(path, index=False)
    cls = {"lg": CoresetTreeServiceLG, "dtc": CoresetTreeServiceDTC}[service]
    svc = cls(max_memory_gb=memory, chunk_size=None if chunk == "None" else int(chunk),
              data_params={"target": {"name": "y"}})
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        if source == "file":
            svc.build_from_file(path, verbose=0)
        else:
            svc.build_from_df(frame, verbose=0)
    except ValueError as e:
        outcome, features = "refused: " + str(e).split(" of memory")[0].rsplit("need ", 1)[-1], "—"
    else:
        outcome = f"built, chunks of {svc._builder.chunk_size:,} rows"
        features = f"{svc.data_manager.n_features_expected:,}"
    added = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    print(f"| {service} | {rows:,} | {codes:,} | {memory:g} | {source}, chunk_size {chunk} | "
          f"{features} | {outcome} | {added / 2**20:.0f} |")


def small(folder):
    print("| service | rows | codes | max_memory_gb | input | features | outcome | "
          "peak added (MB) |")
    print("|---|---|---|---|---|---|---|---|")
    for config in SMALL:
        out = subprocess.run([sys.executable, __file__, "--small-child", *map(str, config), folder],
                             capture_output=True, text=True, check=True)
        print(out.stdout.strip().splitlines()[-1], flush=True)


# chunk_size None against 10,000 (--chunks): (max_memory_gb, chunk_size or
# "None"); and chunks of the given rows under a memory that refuses none.
CHUNK_NONE = [(memory, chunk) for memory in (1, 0.039, 0.030) for chunk in ("None", "10000")]
LEAVES = [150, 500, 2_000, 5_000, 10_000]


def child_chunks(rows, codes, memory, chunk, folder):
    """A build of `rows` rows of `codes` codes (`codes_frame`) under `memory`
    at `chunk` rows ("None": the build's own): the chunk size resolved, the
    CPU seconds of `build_from_df`, its peak's growth and the estimate at the
    chunk resolved."""
    frame = codes_frame(rows, codes)
    os.chdir(folder)
    svc = CoresetTreeServiceLG(max_memory_gb=memory,
                               chunk_size=None if chunk == "None" else int(chunk),
                               data_params={"target": {"name": "y"}})
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.process_time()
    svc.build_from_df(frame, verbose=0)
    cpu = time.process_time() - start
    added = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    resolved = svc._builder.chunk_size
    estimate = chunk_peak_bytes(svc.data_manager, resolved, rows,
                                sparse_rows=svc._builder._sparse_rows())
    print(f"| {rows:,} | {codes:,} | {memory:g} | {chunk} | {resolved:,} | {rows // resolved:,} | "
          f"{cpu:.2f} | {added / 2**20:.0f} | {estimate / 2**20:.0f} |")


def chunks(folder):
    print("| rows | codes | max_memory_gb | chunk_size | chunk resolved | leaves | CPU s | "
          "peak added (MB) | estimate (MB) |")
    print("|---|---|---|---|---|---|---|---|---|")
    configs = [(200_000, 5_000, memory, chunk) for memory, chunk in CHUNK_NONE]
    configs += [(200_000, 5_000, 64, rows) for rows in LEAVES]
    for config in configs:
        out = subprocess.run([sys.executable, __file__, "--chunks-child", *map(str, config),
                              folder], capture_output=True, text=True, check=True)
        print(out.stdout.strip().splitlines()[-1], flush=True)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="three configurations")
    p.add_argument("--repeat", type=int, default=1, help="runs of each configuration")
    p.add_argument("--small", action="store_true",
                   help="wide codes under a small max_memory_gb, from a frame and a file")
    p.add_argument("--several", action="store_true",
                   help="several text columns beside the two numbers")
    p.add_argument("--only", help="the configurations of this service alone (lg, dtc, lr)")
    p.add_argument("--chunks", action="store_true",
                   help="chunk_size None against 10,000 under small limits, and small leaves")
    p.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    p.add_argument("--chunks-child", nargs=5, help=argparse.SUPPRESS)
    p.add_argument("--small-child", nargs=7, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.child:
        service, *sizes = args.child
        child(service, *map(int, sizes))
        return
    if args.small_child:
        service, rows, codes, memory, source, chunk, folder = args.small_child
        child_small(service, int(rows), int(codes), float(memory), source, chunk, folder)
        return
    if args.chunks_child:
        rows, codes, memory, chunk, folder = args.chunks_child
        child_chunks(int(rows), int(codes), float(memory), chunk, folder)
        return
    if args.small:
        with tempfile.TemporaryDirectory() as folder:
            small(folder)
        return
    if args.chunks:
        with tempfile.TemporaryDirectory() as folder:
            chunks(folder)
        return
    print("| service | route | rows | categories | chunk | peak added (MB) | estimate (MB) | "
          "estimate / peak |")
    print("|---|---|---|---|---|---|---|---|")
    ratios = []
    configs = QUICK if args.quick else SEVERAL if args.several else CONFIGS
    for config in (c for c in configs if args.only in (None, c[0])):
        for _ in range(args.repeat):
            out = subprocess.run([sys.executable, __file__, "--child", *map(str, config)],
                                 capture_output=True, text=True, check=True)
            line = out.stdout.strip().splitlines()[-1]
            ratios.append(float(line.strip("| ").rsplit("|", 1)[-1]))
            print(line, flush=True)
    print(f"\nestimate / peak: {min(ratios):.2f} to {max(ratios):.2f} over {len(ratios)} builds")


if __name__ == "__main__":
    main(sys.argv[1:])
