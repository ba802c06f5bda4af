"""Tree builds on a Dask cluster beside the local build of the same files.

The rows: --rows rows of 20 numbers and a binary target, as --files parquet
files in a cache directory (made once). Each measure runs in a process of
its own:

- scaling: `build_from_dask(dd.read_parquet(folder))` on a `LocalCluster` of
  W worker processes of one thread each (with --scheduler apart, a
  scheduler in a process of its own, as on a cluster of machines, rather
  than in the client's), for each W of --workers, and
  `build_from_file(folder)` in one process of one thread (which reads the
  next file in a thread of its own), also pinned to one CPU: the wall
  seconds of the build (the cluster started, and what a build runs loaded on
  its workers, before), and each W's speed-up over W = 1. With --chunk auto
  the local build is told the rows (n_instances), as a build over partitions
  sizes its chunks for them.
- memory: the growth of the client's resident high-water mark over the
  build (reset through /proc/self/clear_refs before it), for --rows and a
  tenth of them in files of the same rows each; and, in a run of its own,
  the bytes the workers send the client (pickled: the leaves and merged
  nodes, the other passes' results and the first partition) as a share of
  the rows in float64.
- ceiling: W local builds of a fifth of the rows at once, each on a CPU of
  its own, for each W of --workers: the speed each gets of what one alone
  gets (what the machine gives W processes at once).
- quality: over --seeds seeds, the AUC of the logistic regression fitted on
  the coreset of the distributed tree and of the local tree of the same seed,
  on 200,000 held-out rows.

Set one thread per process (the script sets the thread variables to 1 where
they are unset); the workers take no CPUs the client needs on a machine of
at least W + 1 CPUs.

Run:
    .venv/bin/python bench/bench_dask_build.py [--only scaling,memory,quality,ceiling]
        [--rows 10000000] [--files 20] [--workers 1,2,4,6] [--services LG,KMeans]
        [--seeds 5] [--cache DIR] [--untrimmed] [--chunk N|auto] [--scheduler local|apart]
One measure alone (JSON on the last line):
    .venv/bin/python bench/bench_dask_build.py --child scaling --service LG --workers 2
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

import dask.dataframe as dd  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402
from sklearn.metrics import roc_auc_score  # noqa: E402

import nimbrel.services.coreset_tree as trees  # noqa: E402

NUMBERS = [f"x{i}" for i in range(20)]
CHUNK = 50_000


def _rows(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, len(NUMBERS)))
    score = X[:, :5].sum(axis=1) - X[:, 5:8].sum(axis=1) + rng.logistic(size=n)
    frame = pd.DataFrame(X, columns=NUMBERS)
    frame["y"] = (score > 0).astype(np.int64)
    return frame


def make_files(cache, rows, files):
    """The folder of `files` parquet files of `rows` rows in all (made once)."""
    folder = pathlib.Path(cache) / f"rows{rows}_files{files}"
    done = folder / "_done"
    if done.exists():
        return folder
    folder.mkdir(parents=True, exist_ok=True)
    each = rows // files
    for i in range(files):
        _rows(each, 100 + i).to_parquet(folder / f"part_{i:04d}.parquet", index=False)
    done.touch()
    return folder


def _service(name, seed, chunk=CHUNK, n_instances=None):
    params = dict(optimized_for="training", chunk_size=chunk, n_instances=n_instances,
                  coreset_params={"random_state": seed})
    if name == "KMeans":
        return trees.CoresetTreeServiceKMeans(k=8, **params)
    cls = {"LG": trees.CoresetTreeServiceLG, "DTC": trees.CoresetTreeServiceDTC}[name]
    return cls(data_params={"target": {"name": "y"}}, **params)


def _warm(small):
    """Load on a worker what a build runs there, its reading of parquet files
    too (of the small file `small`, not the rows timed)."""
    import nimbrel.services.coreset_tree._partitions  # noqa: F401, PLC0415

    _service("LG", 0)
    _service("KMeans", 0)
    dd.read_parquet(small).compute(scheduler="sync")


def _warm_scheduler():
    import nimbrel.services.coreset_tree._partitions  # noqa: F401, PLC0415


def _high_water_reset():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def _status(field):
    """A field of /proc/self/status in bytes (VmHWM, VmRSS)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(f"{field}:"):
                return int(line.split()[1]) * 1024
    return 0


def _high_water():
    return _status("VmHWM")


def _resident():
    return _status("VmRSS")


def _count_sent(counted):
    """Count in `counted` the pickled bytes of what the workers send this
    process (results of every pass, the first partition)."""
    import pickle  # noqa: PLC0415

    from nimbrel.services.coreset_tree import _dask  # noqa: PLC0415

    def size(value):
        return len(pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL))

    fetched, gather = _dask.DaskEngine._fetched, _dask.DaskEngine._gather

    def counted_fetched(fetch, kind):
        for item in fetched(fetch, kind):
            counted["leaves"] += size(item[1])
            yield item

    def counted_gather(self, futures, **kwargs):
        got = gather(self, futures, **kwargs)
        counted["other"] += size(got)
        return got

    _dask.DaskEngine._fetched = staticmethod(counted_fetched)
    _dask.DaskEngine._gather = counted_gather


def child(args):
    folder = pathlib.Path(args.folder)
    counted = {"leaves": 0, "other": 0}
    if args.bytes:
        _count_sent(counted)
    chunk = _chunk(args.chunk)
    n_instances = None
    if args.workers <= 0:
        if args.workers < 0:
            # The local build on one CPU, its reading thread too.
            cpus = sorted(os.sched_getaffinity(0))
            os.sched_setaffinity(0, {cpus[args.cpu % len(cpus)]})
        if chunk is None:
            # Sized for the rows of the whole input, as a build over
            # partitions sizes its chunks.
            n_instances = sum(pq.ParquetFile(f).metadata.num_rows
                              for f in folder.glob("*.parquet"))
    service = _service(args.service, args.seed, chunk, n_instances)
    cluster = client = None
    if args.workers > 0:
        if args.untrimmed:
            # Dask's nanny starts its workers with MALLOC_TRIM_THRESHOLD_=65536
            # (and one thread for the numeric libraries, set here already):
            # glibc then maps and unmaps every large array afresh.
            import dask  # noqa: PLC0415

            dask.config.set({"distributed.nanny.pre-spawn-environ": {}})
        if args.scheduler == "apart":
            # The scheduler in a process of its own, as on a cluster of
            # machines: a LocalCluster's runs in the client's process and
            # shares its CPU and its interpreter's lock with the trees' work.
            from distributed.deploy.subprocess import SubprocessCluster  # noqa: PLC0415

            cluster = SubprocessCluster(n_workers=args.workers, threads_per_worker=1,
                                        dashboard_address=":0")
        else:
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                   dashboard_address=":0")
        client = Client(cluster)
        client.wait_for_workers(args.workers)
        # A cluster lives longer than one build: its workers have loaded
        # what a build runs before it is timed.
        small = folder.parent / "warm.parquet"
        if not small.exists():
            _rows(1000, 1).to_parquet(small, index=False)
        client.run(_warm, str(small))
        # And the scheduler, which unpickles the graphs it is sent: the
        # first of a process imports what their tasks name (apart, 2 s).
        client.run_on_scheduler(_warm_scheduler)
        dd.read_parquet(str(small)).map_partitions(len).compute()
        data = dd.read_parquet(str(folder))
    before = _resident()
    _high_water_reset()
    start = time.perf_counter()
    if args.workers > 0:
        service.build_from_dask(data, client=client, verbose=0)
    else:
        service.build_from_file(str(folder), verbose=0)
    seconds = time.perf_counter() - start
    grown = _high_water() - before
    out = {"seconds": seconds, "grown": grown, "sent": counted,
           "input": sum(f.stat().st_size for f in folder.glob("*.parquet"))}
    if args.auc:
        held = _rows(200_000, 7)
        service.fit()
        out["auc"] = float(roc_auc_score(held["y"],
                                         service.predict_proba(held[NUMBERS])[:, 1]))
    if client is not None:
        client.close()
        cluster.close()
    print(json.dumps(out))


def _chunk(text):
    """The chunk_size of --chunk: a number of rows, or "auto" (None: the
    service sizes its chunks for the rows and memory)."""
    return None if text == "auto" else int(text)


def _run(folder, service, workers, seed=0, auc=False, sent=False, untrimmed=False,
         chunk=str(CHUNK), scheduler="local"):
    command = [sys.executable, __file__, "--child", "--folder", str(folder), "--service",
               service, "--workers", str(workers), "--seed", str(seed), "--chunk", chunk,
               "--scheduler", scheduler]
    if untrimmed:
        command.append("--untrimmed")
    if auc:
        command.append("--auc")
    if sent:
        command.append("--bytes")
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--folder")
    parser.add_argument("--service", default="LG")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--auc", action="store_true")
    parser.add_argument("--bytes", action="store_true")
    parser.add_argument("--only", default="scaling,memory,quality")
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--files", type=int, default=20)
    parser.add_argument("--workers", default="1,2,4,6")
    parser.add_argument("--services", default="LG,KMeans")
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=0,
                        help="with --workers -1: the CPU (of those allowed) it runs on")
    parser.add_argument("--chunk", default=str(CHUNK),
                        help='chunk_size of the builds, or "auto" for the size the service picks')
    parser.add_argument("--scheduler", choices=["local", "apart"], default="local",
                        help="the scheduler in the client's process (LocalCluster's) or in "
                             "a process of its own (as on a cluster of machines)")
    parser.add_argument("--untrimmed", action="store_true",
                        help="start the workers without the MALLOC_TRIM_THRESHOLD_ Dask's nanny sets")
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
          f"chunk_size {args.chunk}; {os.cpu_count()} CPUs"
          + ("; workers without MALLOC_TRIM_THRESHOLD_" if args.untrimmed else "")
          + ("; the scheduler in a process of its own" if args.scheduler == "apart" else ""))
    if "scaling" in only:
        print("| service | local build_from_file s (on one CPU) | " +
              " | ".join(f"W={w} s (speed-up)" for w in workers) +
              " | W=1 / local (on one CPU) |")
        print("|---" * (len(workers) + 3) + "|")
        for name in args.services.split(","):
            local = _run(folder, name, 0, chunk=args.chunk)["seconds"]
            pinned = _run(folder, name, -1, chunk=args.chunk)["seconds"]
            times = {w: _run(folder, name, w, untrimmed=args.untrimmed, chunk=args.chunk,
                             scheduler=args.scheduler)["seconds"] for w in workers}
            one = times.get(1)
            cells = [f"{times[w]:.1f} ({one / times[w]:.2f})" if one else f"{times[w]:.1f}"
                     for w in workers]
            ratio = f"{one / local:.2f} ({one / pinned:.2f})" if one else "-"
            print(f"| {name} | {local:.1f} ({pinned:.1f}) | " + " | ".join(cells) +
                  f" | {ratio} |")
    if "memory" in only:
        small = make_files(args.cache, args.rows // 10, max(1, args.files // 10))
        print("| rows | client growth MB (W=2) | sent to the client MB: leaves, other passes "
              "(share of the rows in float64) |")
        print("|---|---|---|")
        for rows, where in ((args.rows // 10, small), (args.rows, folder)):
            got = _run(where, "LG", 2, chunk=args.chunk)
            sent = _run(where, "LG", 2, sent=True, chunk=args.chunk)["sent"]
            plain = rows * (len(NUMBERS) + 1) * 8
            print(f"| {rows:,} | {got['grown'] / 2**20:.0f} | {sent['leaves'] / 2**20:.0f}, "
                  f"{sent['other'] / 2**20:.0f} "
                  f"({(sent['leaves'] + sent['other']) / plain:.1%}) |")
    if "ceiling" in only:
        # What the machine gives W processes at once: W local builds of the
        # same files, each on a CPU of its own, started together.
        small = make_files(args.cache, args.rows // 5, max(1, args.files // 5))
        for path in small.glob("*.parquet"):
            path.read_bytes()  # in the page cache before the first is timed
        print("| processes at once | seconds each (mean) | speed of each / one alone |")
        print("|---|---|---|")
        alone = None
        for w in workers:
            runs = [subprocess.Popen(
                [sys.executable, __file__, "--child", "--folder", str(small), "--service", "LG",
                 "--workers", "-1", "--cpu", str(k), "--chunk", args.chunk],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for k in range(w)]
            seconds = [json.loads(run.communicate()[0].strip().splitlines()[-1])["seconds"]
                       for run in runs]
            mean = sum(seconds) / len(seconds)
            alone = alone or mean
            print(f"| {w} | {mean:.2f} | {alone / mean:.2f} |")
    if "quality" in only:
        print("| seed | AUC local | AUC on the cluster (W=2) |")
        print("|---|---|---|")
        for seed in range(args.seeds):
            local = _run(folder, "LG", 0, seed, auc=True, chunk=args.chunk)["auc"]
            remote = _run(folder, "LG", 2, seed, auc=True, chunk=args.chunk)["auc"]
            print(f"| {seed} | {local:.5f} | {remote:.5f} |")
    return None


if __name__ == "__main__":
    main()
