"""Decision-tree regression coreset: a tree trained on the coreset against the
tree trained on all rows.

(a) partition-tree sensitivity on 300,000 x 5: the whole call (tree fit, leaf
    query, per-leaf order bounds and distances) against the same formula
    written with numpy per leaf and feature, given the same leaves.
(b) 300,000 x 5 rows with a piecewise-constant target (noise 0.3): a
    DecisionTreeRegressor of depth 4 and 6 trained on each flavour's coreset
    (10,000 and 30,000 draws; duplicates merged, so fewer rows), its MSE on all
    rows over the MSE of the all-rows tree of the same depth; median and worst
    of 5 seeds, uniform sampling of as many rows for comparison. A flavour
    whose function the module does not hold is reported as missing.

Run: make bench  (or .venv/bin/python bench/bench_dtr.py)
"""

import numpy as np
from sklearn.metrics import mean_squared_error
from sklearn.tree import DecisionTreeRegressor
from suite.datasets import piecewise_regression
from suite.timing import timed

import nimbrel.core.coreset.dtree_coreset as dt

FLAVOURS = {
    "dtr_method_3": "sensitivity_partition",
    "dtr_method_1": "sensitivity_dtc_y_clust_kde_isj",
    "dtr_method_2": "sensitivity_dtc_y_clust_kde_silverman",
    "dtr_method_4": "sensitivity_dtc_y_clust_d_b",
}


def partition_numpy(X, y, w, groups):
    n, d = X.shape
    bound, dist = np.zeros(n), np.zeros(n)
    for rows in groups:
        rows = np.asarray(rows)
        for j in range(d):
            order = rows[np.argsort(X[rows, j], kind="stable")]
            before = np.cumsum(w[order])
            after = np.cumsum(w[order][::-1])[::-1]
            bound[order] = np.maximum(bound[order], np.maximum(1 / before, 1 / after))
        dist[rows] = (y[rows] - y[rows].mean()) ** 2
    if dist.sum() > 0:
        dist /= dist.sum()
    return w * np.maximum(np.maximum(4 * bound, dist), w / w.sum())


def speed(n=300_000):
    print(f"-- partition-tree sensitivity, {n:,} x 5, one run each")
    X, y = piecewise_regression(n)
    (ours, _), t_ours = timed(lambda: dt.sensitivity_partition(X, y, None,
                                                               np.random.default_rng(0)))
    tree, t_fit = timed(lambda: DecisionTreeRegressor(
        max_leaf_nodes=64, random_state=dt.rng_to_legacy_random_state(
            np.random.default_rng(0))).fit(X, y))
    groups = dt.dt_sample_idxs_by_leaves(tree, X)
    ref, t_ref = timed(lambda: partition_numpy(X, y, np.ones(n), groups))
    rel = np.max(np.abs(ours - ref) / ref)
    print(f"sensitivity_partition {t_ours * 1e3:8.1f} ms (tree fit alone {t_fit * 1e3:.1f} ms)"
          f"   numpy per leaf, leaves given {t_ref * 1e3:8.1f} ms   max rel diff {rel:.1e}")


class _AnyFlavour(dt.CoresetDTR):
    # The partition flavour is not among CoresetDTR's own names.
    _possible_sensitivities = list(FLAVOURS)


def quality(n=300_000, sizes=(10_000, 30_000), depths=(4, 6), seeds=5):
    print(f"-- tree on the coreset, {n:,} x 5 piecewise target; MSE on all rows over the "
          f"all-rows tree's, {seeds} seeds")
    X, y = piecewise_regression(n)
    full = {depth: mean_squared_error(
        y, DecisionTreeRegressor(max_depth=depth, random_state=0).fit(X, y).predict(X))
        for depth in depths}
    for depth in depths:
        print(f"depth {depth}: all-rows tree MSE {full[depth]:.4f}")
    for algorithm, function in FLAVOURS.items():
        if not hasattr(dt, function):
            print(f"{algorithm} ({function}): missing from the module")
            continue
        for size in sizes:
            ratios = {depth: [] for depth in depths}
            uniform = {depth: [] for depth in depths}
            rows, build = [], []
            for seed in range(seeds):
                coreset = _AnyFlavour(algorithm=algorithm, random_state=seed)
                (idx, w), t = timed(lambda: coreset.build(X, y, coreset_size=size))
                rows.append(len(idx))
                build.append(t)
                u = np.random.default_rng(seed).choice(n, len(idx), replace=False)
                for depth in depths:
                    tree = DecisionTreeRegressor(max_depth=depth, random_state=0)
                    tree.fit(X[idx], y[idx], sample_weight=w)
                    ratios[depth].append(mean_squared_error(y, tree.predict(X)) / full[depth])
                    tree = DecisionTreeRegressor(max_depth=depth, random_state=0)
                    tree.fit(X[u], y[u])
                    uniform[depth].append(mean_squared_error(y, tree.predict(X)) / full[depth])
            print(f"{algorithm} {size:>6,} draws (~{int(np.median(rows)):,} rows, build "
                  f"{np.median(build):.2f} s)")
            for depth in depths:
                print(f"    depth {depth}: coreset median {np.median(ratios[depth]):.3f} worst "
                      f"{np.max(ratios[depth]):.3f}   uniform median "
                      f"{np.median(uniform[depth]):.3f} worst {np.max(uniform[depth]):.3f}")


if __name__ == "__main__":
    speed()
    quality()
