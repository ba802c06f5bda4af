"""The chunk a build of chunk_size None chooses, against fixed chunks.

Each configuration (a shape of input, max_memory_gb, chunk_size) builds an
LG tree from a frame in a child process of its own, which reports the chunk
size the build resolved, the CPU seconds of `build_from_df` and the growth
of its peak resident size (`ru_maxrss`) over the build, or the refusal. The
shapes: one text column of 5,000 codes (200,000 rows), two of 1,000 values
(200,000 rows), eight of 900 values (40,000 rows), each beside two numbers,
and 1,000,000 rows of ten numbers. chunk_size None should cost at most 1.3
times the CPU of the best of the fixed chunks (1,000, 2,000, 5,000, 10,000)
the build takes within the limit.

With --work: the same builds at fixed chunks under a memory that refuses
none, with the chunk's work as the chunk sizing models it (the multiply-adds
and the rows left to decompose of a chunk's classes) beside the CPU seconds,
and the least-squares fit of the sizing's constants to them (how they were
fitted).

Run (one CPU, one thread):
    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 NIMBREL_NUM_THREADS=1 \
        taskset -c 3 .venv/bin/python bench/bench_chunk_choice.py [--repeat R] [--work]
"""

import argparse
import resource
import subprocess
import sys
import time

import numpy as np
import pandas as pd

from nimbrel.core.tree import _encoding_size as encoding_size
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

# (name, rows, columns, categories per column); columns 0: ten numbers alone.
SHAPES = {"one": (200_000, 1, 5_000), "two": (200_000, 2, 1_000), "eight": (40_000, 8, 900),
          "plain": (1_000_000, 0, 0)}
MEMORIES = (1, 0.1)
CHUNKS = ("None", "1000", "2000", "5000", "10000")
# The fixed chunks the constants are fitted to (--work): up to the most rows
# chunk_size None may take.
WORK_CHUNKS = (1_000, 2_000, 3_000, 5_000, 7_000, 10_000, 20_000)


def frame_of(shape):
    """The rows of `shape`: every category present (each at least once)."""
    rows, columns, categories = SHAPES[shape]
    rng = np.random.default_rng(7)
    if not columns:
        frame = pd.DataFrame(rng.normal(size=(rows, 10)), columns=[f"x{i}" for i in range(10)])
        frame["y"] = (frame["x0"] + rng.normal(size=rows) > 0).astype(int)
        return frame, None
    frame = pd.DataFrame({"x": rng.normal(size=rows), "z": rng.normal(size=rows)})
    names = np.array([f"c{i:05d}" for i in range(categories)], dtype=object)
    text = [f"t{g}" for g in range(columns)]
    for name in text:
        codes = np.concatenate([np.arange(categories),
                                rng.integers(0, categories, size=rows - categories)])
        frame[name] = names[rng.permutation(codes)]
    frame["y"] = (frame["x"] + rng.normal(size=rows) > 0).astype(int)
    features = ["x", "z", *({"name": c, "dtype": "str"} for c in text)]
    return frame, features


def child(shape, memory, chunk):
    frame, features = frame_of(shape)
    params = {"target": {"name": "y"}}
    if features:
        params["features"] = features
    svc = CoresetTreeServiceLG(optimized_for="training", max_memory_gb=memory,
                               chunk_size=None if chunk == "None" else int(chunk),
                               data_params=params)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.process_time()
    try:
        svc.build_from_df(frame, verbose=0)
    except ValueError as e:
        print(f"refused\t{str(e)[:200]}")
        return
    cpu = time.process_time() - start
    added = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    print(f"built\t{svc._builder.chunk_size}\t{cpu:.3f}\t{added / 2**20:.1f}")


def child_adds(shape, sizes):
    """The multiply-adds of a chunk's further one-hot columns, per chunk of
    each of `sizes` rows, as chunk_size None weighs them (the first chunk's
    rows, each class)."""
    frame, features = frame_of(shape)
    params = {"target": {"name": "y"}}
    if features:
        params["features"] = features
    seen = {}
    cheapest = encoding_size._cheapest_within

    def kept(peak, allowed, most, seconds, works):
        seen["seconds"] = seconds
        return cheapest(peak, allowed, most, seconds, works)
    encoding_size._cheapest_within = kept
    svc = CoresetTreeServiceLG(optimized_for="training", max_memory_gb=64, data_params=params)
    svc.build_from_df(frame.iloc[:20_000], verbose=0)
    for rows in sizes:
        terms = []
        for constants in ((0.0, 1.0, 0.0), (0.0, 0.0, 1.0)):
            (encoding_size._CHUNK_SECONDS, encoding_size._MULTIPLY_ADD_SECONDS,
             encoding_size._LEFT_ROW_SECONDS) = constants
            terms.append(seen["seconds"](rows) / -(-20_000 // rows) if "seconds" in seen else 0.0)
        print(f"{rows}\t{terms[0]:.6g}\t{terms[1]:.6g}")


def fit(points_of):
    """Least squares of each input's CPU seconds at fixed chunks: a term per
    input (its rows), `_CHUNK_SECONDS` per chunk, `_MULTIPLY_ADD_SECONDS` per
    multiply-add and `_LEFT_ROW_SECONDS` per row left to decompose, of every
    chunk."""
    columns, seconds, names = [], [], list(SHAPES)
    for shape, points in points_of.items():
        rows_total = SHAPES[shape][0]
        out = subprocess.run([sys.executable, __file__, "--adds", shape,
                              ",".join(str(r) for r, _ in points)],
                             capture_output=True, text=True, check=True)
        terms = {int(line.split("\t")[0]): [float(v) for v in line.split("\t")[1:]]
                 for line in out.stdout.strip().splitlines()}
        for rows, cpu in points:
            chunks = -(-rows_total // rows)
            adds, left = terms[rows]
            own = [float(shape == name) for name in names]
            columns.append(own + [chunks, chunks * adds, chunks * left])
            seconds.append(cpu)
            print(f"| {shape} | {rows:,} | {chunks:,} | {adds:.3g} | {left:,.0f} | {cpu:.2f} |")
    coef, *_ = np.linalg.lstsq(np.array(columns), np.array(seconds), rcond=None)
    model = np.array(columns) @ coef
    print(f"\nper chunk {coef[-3]:.4g} s, per multiply-add {coef[-2]:.4g} s, per row left "
          f"{coef[-1]:.4g} s; model / measured {np.min(model / seconds):.2f} to "
          f"{np.max(model / seconds):.2f}")


def run(shape, memory, chunk):
    out = subprocess.run([sys.executable, __file__, "--child", shape, str(memory), chunk],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip().splitlines()[-1].split("\t")


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--repeat", type=int, default=2, help="runs of each configuration")
    p.add_argument("--only", help="one shape (one, two, eight, plain)")
    p.add_argument("--memory", type=float, help="one max_memory_gb")
    p.add_argument("--chunks", help="chunk sizes, comma separated (None: the build's own)")
    p.add_argument("--work", action="store_true",
                   help="fit the chunk sizing's constants to fixed chunks' CPU seconds")
    p.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    p.add_argument("--adds", nargs=2, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.child:
        shape, memory, chunk = args.child
        child(shape, float(memory), chunk)
        return
    if args.adds:
        child_adds(args.adds[0], [int(r) for r in args.adds[1].split(",")])
        return
    if args.work:
        points = {}
        print("| input | chunk | chunks | multiply-adds a chunk | rows left a chunk | CPU s |")
        print("|---|---|---|---|---|---|")
        for shape in [args.only] if args.only else SHAPES:
            # The first rows tell the work of chunks up to the most rows
            # chunk_size None may take: of inputs with further one-hot
            # columns, no larger chunks.
            most = 10_000 if SHAPES[shape][1] > 1 else max(WORK_CHUNKS)
            points[shape] = [(r, min(float(run(shape, 64, str(r))[2]) for _ in range(args.repeat)))
                             for r in WORK_CHUNKS if r <= most]
        fit(points)
        return
    print("| input | max_memory_gb | chunk_size | chunk resolved | CPU s | peak added (MB) |")
    print("|---|---|---|---|---|---|")
    ratios = []
    for shape in [args.only] if args.only else SHAPES:
        for memory in [args.memory] if args.memory else MEMORIES:
            cpu = {}
            for chunk in args.chunks.split(",") if args.chunks else CHUNKS:
                runs = [run(shape, memory, chunk) for _ in range(args.repeat)]
                if runs[0][0] == "refused":
                    print(f"| {shape} | {memory:g} | {chunk} | refused | — | — |", flush=True)
                    continue
                secs = [float(r[2]) for r in runs]
                peaks = [float(r[3]) for r in runs]
                cpu[chunk] = (min(secs), peaks)
                over = max(peaks) > memory * 1024
                print(f"| {shape} | {memory:g} | {chunk} | {int(runs[0][1]):,} | "
                      f"{min(secs):.2f} to {max(secs):.2f} | "
                      f"{min(peaks):.0f} to {max(peaks):.0f}{' (over)' if over else ''} |",
                      flush=True)
            fixed = [v[0] for k, v in cpu.items() if k != "None" and max(v[1]) <= memory * 1024]
            if "None" in cpu and fixed:
                ratios.append((shape, memory, cpu["None"][0] / min(fixed)))
    print()
    for shape, memory, ratio in ratios:
        print(f"{shape} at {memory:g} GB: chunk None / best fixed chunk = {ratio:.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
