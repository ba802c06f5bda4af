"""Tree builds on Spark's executors (`local[W]`) beside W = 1.

The rows: those of bench_dask_build (--rows rows of 20 numbers and a binary
target, as --files parquet files in a cache directory, made once), read by
`spark.read.parquet(folder)`. Each measure runs in a process of its own:

- scaling: `build_from_spark(spark.read.parquet(folder))` on `local[W]` for
  each W of --workers: the wall seconds of the build (the session started,
  and its Python workers loaded with what a build runs, before), and each
  W's speed-up over W = 1 (the aim: at least 0.7 W).
- memory: the growth of the driver's resident high-water mark over the build
  (reset through /proc/self/clear_refs before it), for --rows and a tenth of
  them in files of the same rows each (the aim: the larger within 1.2 times
  the smaller). This is the Python process that holds the trees; the JVM of
  `local[W]` holds the executors too and is not counted.

Set one thread per process (the script sets the thread variables to 1 where
they are unset); the executors take no CPUs the driver needs on a machine of
at least W + 1 CPUs.

Run:
    .venv/bin/python bench/bench_spark_build.py [--only scaling,memory]
        [--rows 10000000] [--files 20] [--workers 1,2,4,6] [--services LG,KMeans]
        [--partition-mb MB] [--cache DIR]
One measure alone (JSON on the last line):
    .venv/bin/python bench/bench_spark_build.py --child --service LG --workers 2 --folder DIR
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                  "NIMBREL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")
# The executors' Python workers run this interpreter.
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

import pandas as pd  # noqa: E402
from bench_dask_build import (  # noqa: E402
    CHUNK,
    NUMBERS,
    _high_water,
    _high_water_reset,
    _resident,
    _service,
    make_files,
)
from pyspark.sql import SparkSession  # noqa: E402


def _warm(batches):
    """Load in a Python worker what a build runs there."""
    import nimbrel.services.coreset_tree._partitions  # noqa: F401, PLC0415

    for _ in batches:
        pass
    yield pd.DataFrame({"done": [1]})


def child(args):
    builder = (SparkSession.builder.master(f"local[{args.workers}]")
               .config("spark.ui.enabled", "false")
               .config("spark.ui.showConsoleProgress", "false")
               .config("spark.driver.memory", "4g"))
    if args.partition_mb:
        # Partitions of at most this size (Spark's own: 128 MB, of files
        # packed together where they are smaller).
        builder = builder.config("spark.sql.files.maxPartitionBytes", f"{args.partition_mb}m")
    spark = builder.getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    # A session lives longer than one build: its Python workers have loaded
    # what a build runs before it is timed.
    n = 4 * args.workers
    spark.range(0, n, 1, n).mapInPandas(_warm, "done int").collect()
    data = spark.read.parquet(str(args.folder))
    service = _service(args.service, args.seed)
    before = _resident()
    _high_water_reset()
    start = time.perf_counter()
    service.build_from_spark(data, verbose=0)
    seconds = time.perf_counter() - start
    grown = _high_water() - before
    print(json.dumps({"seconds": seconds, "grown": grown,
                      "partitions": data.rdd.getNumPartitions()}))
    spark.stop()


def _run(folder, service, workers, partition_mb, seed=0):
    command = [sys.executable, __file__, "--child", "--folder", str(folder), "--service",
               service, "--workers", str(workers), "--seed", str(seed)]
    if partition_mb:
        command += ["--partition-mb", str(partition_mb)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--folder")
    parser.add_argument("--service", default="LG")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--only", default="scaling,memory")
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--files", type=int, default=20)
    parser.add_argument("--workers", default="1,2,4,6")
    parser.add_argument("--services", default="LG,KMeans")
    parser.add_argument("--partition-mb", type=int, default=0)
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(),
                                                        "nimbrel_bench_dask"))
    args = parser.parse_args()
    if args.child:
        args.workers = int(args.workers)
        return child(args)
    only = args.only.split(",")
    folder = make_files(args.cache, args.rows, args.files)
    workers = [int(w) for w in args.workers.split(",")]
    print(f"{args.rows:,} rows x {len(NUMBERS)} numbers in {args.files} parquet files, "
          f"chunks of {CHUNK:,}; {os.cpu_count()} CPUs")
    if "scaling" in only:
        print("| service | " + " | ".join(f"local[{w}] s (speed-up)" for w in workers) + " |")
        print("|---" * (len(workers) + 1) + "|")
        for name in args.services.split(","):
            times = {w: _run(folder, name, w, args.partition_mb)["seconds"] for w in workers}
            one = times.get(1)
            cells = [f"{times[w]:.1f} ({one / times[w]:.2f})" if one else f"{times[w]:.1f}"
                     for w in workers]
            print(f"| {name} | " + " | ".join(cells) + " |")
    if "memory" in only:
        small = make_files(args.cache, args.rows // 10, max(1, args.files // 10))
        print("| rows | driver growth MB (local[2]) |")
        print("|---|---|")
        for rows, where in ((args.rows // 10, small), (args.rows, folder)):
            grown = _run(pathlib.Path(where), "LG", 2, args.partition_mb)["grown"]
            print(f"| {rows:,} | {grown / 2**20:.0f} |")
    return None


if __name__ == "__main__":
    main()
