"""K-means coreset: sensitivity speed and the quality of k-means fitted on a coreset.

(a) sensitivity_lightweight and sensitivity_practical on 1M x 50 float64 against
    the plain numpy expression of the same formula (one run each), and the
    lightweight time as a multiple of one read of the data.
(b) weighted k-means++ seeding (k=8) on 1M x 50 float64 against k reads of the
    data, on one CPU (a child process pinned to it) and on all CPUs; best of 3.
(c) 1M x 20 blobs with a small far group and outliers: a 1% coreset with each
    algorithm, scikit-learn KMeans fitted on it with the coreset weights, and its
    cost on all rows against KMeans fitted on all rows; also the full model's
    cost as the coreset estimates it, against its true cost.

Run: make bench  (or .venv/bin/python bench/bench_kmeans.py)
"""

import os
import subprocess
import sys
import timeit

import numpy as np
from sklearn.cluster import KMeans
from suite.datasets import blobs_with_outliers
from suite.references import lightweight_numpy, practical_numpy
from suite.timing import timed

from nimbrel.core.coreset.cluster_coreset import (
    CoresetKMeans,
    _sq_distances,
    sensitivity_lightweight,
    sensitivity_practical,
)
from nimbrel.core.sklearn_extra import kmeans_plusplus_w


def speed(n=1_000_000, d=50, k=8):
    print(f"-- sensitivities, {n:,} x {d} float64 ({n * d * 8 / 1e9:.1f} GB), one run each")
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d))
    w = rng.uniform(0.5, 2.0, size=n)

    _, t_read = timed(lambda: np.add.reduce(X, axis=None))
    ours, t_ours = timed(lambda: sensitivity_lightweight(X, w))
    ref, t_ref = timed(lambda: lightweight_numpy(X, w))
    rel = np.max(np.abs(ours - ref) / ref)
    print(f"one read of X (np.add.reduce)     {t_read * 1e3:9.1f} ms")
    print(f"sensitivity_lightweight           {t_ours * 1e3:9.1f} ms   numpy {t_ref * 1e3:9.1f} ms"
          f"   ratio {t_ref / t_ours:5.2f}x   {t_ours / t_read:4.1f} reads of X"
          f"   max rel diff {rel:.1e}")
    del ours, ref

    np.random.seed(1)
    _, t_seed = timed(lambda: kmeans_plusplus_w(X, k, w=w))
    np.random.seed(2)
    ours, t_ours = timed(lambda: sensitivity_practical(X, w, k=k)[0])
    np.random.seed(2)
    ref, t_ref = timed(lambda: practical_numpy(X, w, k))
    rel = np.max(np.abs(ours - ref) / ref)
    print(f"sensitivity_practical (k={k})      {t_ours * 1e3:9.1f} ms   numpy {t_ref * 1e3:9.1f} ms"
          f"   ratio {t_ref / t_ours:5.2f}x   max rel diff {rel:.1e}")
    print(f"  of which k-means++ seeding, both {t_seed * 1e3:9.1f} ms"
          f"   -> rest: ours {(t_ours - t_seed) * 1e3:.1f} ms, numpy {(t_ref - t_seed) * 1e3:.1f} ms")


def seeding_speed(n=1_000_000, d=50, k=8):
    """Seeding time against k reads of X, on the CPUs this process may run on."""
    cpus = len(os.sched_getaffinity(0))
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d))
    w = rng.uniform(0.5, 2.0, size=n)
    centre = X[:1].copy()

    def best(fn):
        return min(timeit.repeat(fn, number=1, repeat=3))

    # Two reads: numpy's sum (one thread whatever the CPUs), and a compiled
    # pass of squared distances to one centre, split over the CPUs as the
    # seeding's passes are.
    t_sum = best(X.sum)
    t_pass = best(lambda: _sq_distances(X, centre))
    t_seed = best(lambda: kmeans_plusplus_w(X, k, w=w, random_state=0))
    label = f"{cpus} CPU" + ("s" if cpus > 1 else "")
    print(f"k-means++ seeding (k={k}), {label:<7}    {t_seed * 1e3:9.1f} ms"
          f"   = {t_seed / (k * t_sum):4.2f} x {k} reads by X.sum() ({t_sum * 1e3:.1f} ms each)"
          f"   = {t_seed / (k * t_pass):4.2f} x {k} compiled one-pass reads"
          f" ({t_pass * 1e3:.1f} ms each)")


def seeding_speed_one_and_all_cpus():
    print("-- k-means++ seeding, 1,000,000 x 50 float64 (0.4 GB), k=8, best of 3")
    # The compiled passes take their thread count from the CPUs the process
    # may use, so the single-CPU run is a child process pinned before it starts.
    cpu = min(os.sched_getaffinity(0))
    subprocess.run([sys.executable, __file__, "--seeding"], check=True,
                   preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    seeding_speed()


def quality(n=1_000_000, d=20, k=10, fraction=0.01, n_init=10):
    size = int(n * fraction)
    print(f"-- k-means on a {fraction:.0%} coreset ({size:,} rows) of {n:,} x {d} blobs"
          f" + far group + outliers, k={k}, KMeans n_init={n_init} on both sides")
    X = blobs_with_outliers(n, d, k, seed=3)
    full, t_full = timed(lambda: KMeans(n_clusters=k, n_init=n_init, random_state=0).fit(X))
    full_cost = -full.score(X)
    print(f"KMeans on all rows                  fit {t_full:7.2f} s   cost {full_cost:.4e}")

    def uniform():
        rng = np.random.default_rng(0)
        return rng.choice(n, size), np.full(size, n / size)

    builders = {alg: (lambda alg=alg: CoresetKMeans(algorithm=alg, k=k, random_state=0)
                      .build(X, coreset_size=size)) for alg in
                ["lightweight", "lightweight_per_feature", "practical", "offline"]}
    builders["uniform (baseline)"] = uniform
    for name, build in builders.items():
        np.random.seed(0)
        (idx, wts), t_build = timed(build)
        model, t_fit = timed(lambda: KMeans(n_clusters=k, n_init=n_init, random_state=0)
                             .fit(X[idx], sample_weight=wts))
        ratio = -model.score(X) / full_cost
        # How well the weighted coreset estimates the cost of given centres
        # (those of the full model): this separates the coreset's error from
        # a KMeans run that ends in a poorer local optimum.
        estimate = -full.score(X[idx], sample_weight=wts) / full_cost
        print(f"{name:<24} build {t_build:6.2f} s   fit {t_fit:6.2f} s   total "
              f"{t_build + t_fit:6.2f} s   rows {idx.size:6d}   cost ratio {ratio:7.4f}"
              f"   full model's cost from coreset {estimate:6.4f} x true")


def main():
    speed()
    seeding_speed_one_and_all_cpus()
    quality()


if __name__ == "__main__":
    if sys.argv[1:] == ["--seeding"]:
        seeding_speed()
    else:
        main()
