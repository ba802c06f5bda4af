"""K-means coresets on blobs with far rows: distortion by coreset size, and build time.

(a) Distortion. Data: 500,000 x 20 float64, 20 Gaussian blobs (unit spread,
    centres uniform in [-10, 10]^20) holding 99% of the rows, and 1% far rows,
    each alone in a random direction at a distance between 50 and 100 from the
    origin; k = 20. For each algorithm (practical, offline, lightweight, and a
    uniform sample with weights n / size) and coreset size (1,000 / 5,000 /
    20,000), three coresets are built (seeds 0, 1, 2, with numpy's global
    generator seeded alike for the centre seeding).

    A solution is a set of 20 centres Q; its cost on weighted rows is
    sum_j w_j min_q |x_j - q|^2. The solutions of a coreset are:
      - weighted k-means++ on all rows, seeds 0, 1, 2 (shared by every coreset);
      - Lloyd's k-means (scikit-learn KMeans, n_init=1) on all rows started
        from each of those;
      - weighted k-means++ on the coreset (seed 0), and Lloyd's k-means on the
        coreset, with its weights, started from it.
    For each solution r = coreset cost / full cost, and the coreset's
    distortion is the worst max(r, 1 / r) over its eight solutions (1 is
    perfect). The table shows the median over the three coresets.

(b) Build time. A lightweight coreset of 5,000 rows of 500,000 x 20 float64
    (CoresetKMeans.build) against the sensitivity pass alone
    (sensitivity_lightweight), timed in turn 21 times: medians, best times and
    the median ratio; a full stable argsort of the sensitivities is shown for
    scale.

(c) Weights. The samples of practical and offline coresets carry every
    cluster (the rows nearest one of the k centres the sensitivities seeded,
    `pred_idxs_`, of total weight `cluster_sizes_`) with at least its weight:
    the drawn rows keep their weights, and the centre takes up what they leave
    uncovered. For seeds 0-9 and each coreset size, the sample's total weight
    over n and each cluster's weight in it over the cluster's: least and
    greatest over the seeds (and the clusters).

Run: .venv/bin/python bench/bench_kmeans_distortion.py [--only time|distortion|weights]
     (also part of make bench)
"""

import argparse
import time
import timeit

import numpy as np
from sklearn.cluster import KMeans
from suite.datasets import blobs_with_far_rows

from nimbrel.core.coreset.cluster_coreset import (
    CoresetKMeans,
    _sq_distances,
    sensitivity_lightweight,
)
from nimbrel.core.sklearn_extra import kmeans_plusplus_w

N, D, K = 500_000, 20, 20
SIZES = (1_000, 5_000, 20_000)
SEEDS = (0, 1, 2)


def cost(X, w, Q):
    """sum_j w_j min_q |x_j - q|^2, in blocks of rows to bound the memory."""
    total = 0.0
    for b in range(0, len(X), 100_000):
        nearest = _sq_distances(X[b:b + 100_000], Q).min(axis=0)
        total += float(np.dot(nearest, w[b:b + 100_000]))
    return total


def lloyd(X, w, init):
    return KMeans(n_clusters=len(init), init=init, n_init=1, random_state=0) \
        .fit(X, sample_weight=w).cluster_centers_


def coreset(X, algorithm, size, seed):
    n = len(X)
    if algorithm == "uniform":
        rng = np.random.default_rng(seed)
        return rng.choice(n, size), np.full(size, n / size)
    np.random.seed(seed)
    return CoresetKMeans(algorithm=algorithm, k=K, random_state=seed).build(X, coreset_size=size)


def distortion():
    print(f"-- distortion, {N:,} x {D} blobs + 1% far rows, k={K}: worst max(r, 1/r), "
          f"r = coreset cost / full cost,\n   over k-means++ and Lloyd solutions on all rows "
          f"and on the coreset; median of {len(SEEDS)} coresets")
    X = blobs_with_far_rows(N, D, K)
    ones = np.ones(len(X))
    shared = []
    t0 = time.perf_counter()
    for s in SEEDS:
        seeded = kmeans_plusplus_w(X, K, w=ones, random_state=s)[0]
        shared += [seeded, lloyd(X, ones, seeded)]
    shared_full = [cost(X, ones, Q) for Q in shared]
    print(f"   (solutions on all rows: {time.perf_counter() - t0:.1f} s)")

    algorithms = ("practical", "offline", "lightweight", "uniform")
    print(f"{'coreset size':>12} " + " ".join(f"{a:>12}" for a in algorithms))
    for size in SIZES:
        row = []
        for algorithm in algorithms:
            worst = []
            for seed in SEEDS:
                idx, wts = coreset(X, algorithm, size, seed)
                C = X[idx]
                seeded = kmeans_plusplus_w(C, K, w=wts, random_state=0)[0]
                own = [seeded, lloyd(C, wts, seeded)]
                ratios = [cost(C, wts, Q) / f for Q, f in zip(shared, shared_full)]
                ratios += [cost(C, wts, Q) / cost(X, ones, Q) for Q in own]
                worst.append(max(max(r, 1 / r) for r in ratios))
            row.append(float(np.median(worst)))
        print(f"{size:>12,} " + " ".join(f"{v:>12.3f}" for v in row))


def build_time(size=5_000, repeat=21):
    print(f"-- lightweight build of {size:,} rows from {N:,} x {D} float64: the two timed "
          f"in turn, {repeat} times")
    X = blobs_with_far_rows(N, D, K)

    def once(fn):
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0

    def build():
        CoresetKMeans(algorithm="lightweight", random_state=0).build(X, coreset_size=size)

    # Timed in turn, so that a load on the machine weighs on both alike.
    pairs = np.array([(once(lambda: sensitivity_lightweight(X)), once(build))
                      for _ in range(repeat)])
    t_sens, t_build = np.median(pairs, axis=0)
    s = sensitivity_lightweight(X)
    t_sort = min(timeit.repeat(lambda: np.argsort(-s, kind="stable"), number=1, repeat=5))
    print(f"sensitivity_lightweight   median {t_sens * 1e3:7.1f} ms"
          f"   best {pairs[:, 0].min() * 1e3:7.1f} ms")
    print(f"CoresetKMeans.build       median {t_build * 1e3:7.1f} ms"
          f"   best {pairs[:, 1].min() * 1e3:7.1f} ms")
    print(f"build / sensitivity pass: median of the ratios {np.median(pairs[:, 1] / pairs[:, 0]):.2f}, "
          f"of the best times {pairs[:, 1].min() / pairs[:, 0].min():.2f}")
    print(f"(a full stable argsort of the sensitivities, for scale: {t_sort * 1e3:.1f} ms)")


def weights(seeds=range(10)):
    print(f"-- weights, {N:,} x {D} blobs + 1% far rows, k={K}: a sample's total weight over n, "
          f"and a cluster's\n   weight in it over the cluster's; least-greatest over seeds "
          f"{seeds[0]}-{seeds[-1]} (and clusters)")
    X = blobs_with_far_rows(N, D, K)
    print(f"{'algorithm':>10} {'size':>7} {'total / n':>14} {'cluster / its weight':>21}")
    for algorithm in ("practical", "offline"):
        totals, clusters = [[] for _ in SIZES], [[] for _ in SIZES]
        for seed in seeds:
            np.random.seed(seed)
            c = CoresetKMeans(algorithm=algorithm, k=K, random_state=seed)
            for i, size in enumerate(SIZES):
                idx, wts = (c.build(X, coreset_size=size) if i == 0
                            else c.sample(coreset_size=size))
                totals[i].append(wts.sum() / len(X))
                carried = np.bincount(c.pred_idxs_[idx], weights=wts,
                                      minlength=len(c.cluster_sizes_))
                clusters[i].extend(carried / c.cluster_sizes_)
        for size, t, r in zip(SIZES, totals, clusters):
            print(f"{algorithm:>10} {size:>7,} {min(t):>6.3f}-{max(t):.3f} "
                  f"{min(r):>13.3f}-{max(r):.3f}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--only", choices=("time", "distortion", "weights"))
    only = p.parse_args().only
    if only in (None, "time"):
        build_time()
    if only in (None, "distortion"):
        distortion()
    if only in (None, "weights"):
        weights()


if __name__ == "__main__":
    main()
