"""Merge-and-reduce quality of the coreset tree, against one coreset of all rows.

For logistic regression and k-means, a tree service builds over the generated
rows in chunks (1,000,000 rows in 10,000-row chunks; 200,000 with --quick),
each node drawing the service's default node size (1,000 draws here), and
again 4,000 draws. The model trained on the
tree's root coreset (generalised level 0: the root and the heads beside it) is
judged on all rows: its loss (log-loss, k-means cost) over the loss of the same
model trained on all rows. Beside it, with as many distinct rows:

- a single coreset of the same class and parameters built on all rows at once
  (its draws raised until it holds as many distinct rows as the tree's);
- a uniform sample without replacement, each row weighted n / rows.

The aims: the root coreset's loss within 2% of the all-rows loss, and its gap
(ratio - 1) within 1.5x the single coreset's gap. Median and worst over seeds
(3; 2 with --quick), each seed a new tree and coreset.

Time, each CPU setting in a child process of its own (suite.cpus: 1 CPU,
pinned, and every CPU): the tree build from arrays, the fit on the root
coreset through the service, and the fit on all rows, the estimators with
their defaults.

Output: markdown tables on stdout; tree_quality.csv and tree_speed.csv in
bench/results/ (or --results DIR).

Run: make bench, or .venv/bin/python bench/bench_tree_quality.py [--quick]
[--scale F] [--results DIR]
"""

import argparse
import itertools
import pathlib
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Callable

import numpy as np
from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss
from suite import cpus, datasets
from suite.report import loadavg, machine, markdown, ratio_fields, speed_rows, speed_table, write_results
from suite.timing import timed

from nimbrel.core.coreset import CoresetKMeans, CoresetLG
from nimbrel.services.common import CoresetParamsKMeans, CoresetParamsLG
from nimbrel.services.coreset_tree import CoresetTreeServiceKMeans, CoresetTreeServiceLG

LOSS_AIM = 1.02
GAP_AIM = 1.5
K = 20


@dataclass(frozen=True)
class Family:
    name: str
    dataset: str
    data: Callable            # n -> (X, y or None)
    service_cls: type
    coreset_cls: type
    params_cls: type          # the coreset parameter record the service uses
    model_params: dict        # for the quality fits (timings use the defaults)
    timing_params: dict       # what the timed fits are given beyond the defaults
    model: Callable           # (**params) -> estimator
    loss: Callable            # (model, X, y) -> loss on those rows
    loss_name: str

    def service(self, seed, chunk, workdir, node_size=None):
        kw = {"data_params": {"target": {"name": "y"}}} if self.service_cls is CoresetTreeServiceLG else {}
        if node_size is not None:
            kw["data_tuning_params"] = {"coreset_size": node_size}
        return self.service_cls(optimized_for="training", chunk_size=chunk,
                                coreset_params={"random_state": seed}, working_directory=workdir,
                                **kw)

    def build(self, service, X, y, n_jobs=None):
        if y is None:
            return service.build(X, n_jobs=n_jobs, verbose=0)
        return service.build(X, y=y, n_jobs=n_jobs, verbose=0)


def total_log_loss(model, X, y):
    return float(log_loss(y, model.predict_proba(X), labels=model.classes_) * len(y))


FAMILIES = (
    Family("logistic regression", "two classes, 20 correlated features, 0.2% rows shifted",
           lambda n: datasets.classification_with_outliers(n, 20),
           CoresetTreeServiceLG, CoresetLG, CoresetParamsLG,
           {"max_iter": 1000}, {"max_iter": 1000},
           lambda **p: LogisticRegression(**p), total_log_loss, "log-loss"),
    # One k-means++ start ends in a poor local optimum often enough to swamp
    # the difference between samples: the quality fits take the best of 10.
    Family("k-means", f"blobs + 1% far rows, 20 features, k={K}",
           lambda n: (datasets.blobs_with_far_rows(n, 20, K), None),
           CoresetTreeServiceKMeans, CoresetKMeans, CoresetParamsKMeans,
           {"n_clusters": K, "n_init": 10}, {"n_clusters": K},
           lambda **p: KMeans(**p), lambda m, X, y: -m.score(X), "k-means cost"),
)


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="200,000 rows and 2 seeds")
    p.add_argument("--scale", type=float, default=1.0, help="multiply rows and chunk size")
    p.add_argument("--results", default=str(pathlib.Path(__file__).parent / "results"))
    p.add_argument("--timing-child", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args(argv)


def sizes(args):
    """Rows, chunk size, and the node sizes measured (None: the service's default)."""
    n = max(int((200_000 if args.quick else 1_000_000) * args.scale), 2_000)
    return n, max(int(10_000 * args.scale), 100), (None, max(int(4_000 * args.scale), 40))


def seeded(params, seed, model):
    """`params` with the seed, where the estimator takes one."""
    out = dict(params)
    if "random_state" in model().get_params():
        out["random_state"] = seed
    return out


def root_nodes(service):
    """The nodes of generalised level 0 of the training tree, the buffer last."""
    nodes, _, _, buffer = service.trees[0].get_all_nodes_at_some_generalised_level(0)
    return nodes + ([buffer] if buffer is not None else [])


def single_coreset(family, X, y, seed, rows):
    """A coreset of all rows holding `rows` distinct rows (or just above):
    draws are raised from the sensitivities already computed."""
    kwargs = family.params_cls(random_state=seed).to_coreset_kwargs()
    coreset = family.coreset_cls(**kwargs)
    draws = rows
    idx, w = coreset.build(X, y, coreset_size=draws)
    for _ in range(8):
        if len(np.unique(idx)) >= rows:
            break
        draws = int(np.ceil(draws * rows / max(len(np.unique(idx)), 1))) + 1
        idx, w = coreset.sample(coreset_size=draws)
    return np.asarray(idx), np.asarray(w, dtype=np.float64), draws


def subset(y, idx):
    return None if y is None else y[idx]


def quality(family, n, chunk, node_sizes, seeds, workdir):
    """Per node size (None: the service's default), per seed: the loss ratios."""
    X, y = family.data(n)
    full = family.loss(family.model(**seeded(family.model_params, 0, family.model)).fit(X, y),
                       X, y)
    rows = []
    for node_size, seed in itertools.product(node_sizes, seeds):
        params = seeded(family.model_params, seed, family.model)
        service = family.service(seed, chunk, workdir / f"{family.name}-{node_size}-{seed}",
                                 node_size)
        family.build(service, X, y)
        nodes = root_nodes(service)
        coreset = service.get_coreset(level=0)
        m = len(coreset["ind"])
        # The same estimator as the single coreset's and the sample's, on the
        # root coreset: the k-means service's own fit starts once from its
        # weighted seeds and takes no `n_init`.
        tree_model = family.model(**params).fit(coreset["X"], coreset["y"],
                                                sample_weight=coreset["w"])

        idx, w, single_draws = single_coreset(family, X, y, seed, m)
        single_model = family.model(**params).fit(X[idx], subset(y, idx), sample_weight=w)

        uniform = np.random.default_rng(seed).choice(n, m, replace=False)
        uniform_model = family.model(**params).fit(
            X[uniform], subset(y, uniform), sample_weight=np.full(m, n / m))
        rows.append({
            "family": family.name, "dataset": family.dataset, "n": n, "d": X.shape[1],
            "chunk": chunk, "leaves": service.trees[0].n_leaves, "seed": seed,
            "node_size": int(service.trees[0].node_size), "default_node_size": node_size is None,
            "root_nodes": len(nodes),
            "tree_draws": int(sum(node.sample_size for node in nodes)), "tree_rows": m,
            "tree_weight_over_n": float(np.sum(coreset["w"]) / n),
            "single_draws": single_draws, "single_rows": int(len(np.unique(idx))),
            **ratio_fields(family, X, y, full, tree=tree_model, single=single_model,
                           uniform=uniform_model),
        })
    return rows


def summary(rows):
    tree = np.array([r["tree_ratio"] for r in rows])
    single = np.array([r["single_ratio"] for r in rows])
    uniform = np.array([r["uniform_ratio"] for r in rows])
    # The gap of the median seed over the median gap of the single coreset; a
    # single coreset at least as good as the full fit leaves no gap to scale.
    single_gap = np.median(single) - 1
    gap_over = (np.median(tree) - 1) / single_gap if single_gap > 1e-12 else float("inf")
    r0 = rows[0]
    return {
        "family": r0["family"], "dataset": r0["dataset"], "n": r0["n"], "d": r0["d"],
        "chunk": r0["chunk"], "leaves": r0["leaves"], "node_size": r0["node_size"],
        "default_node_size": r0["default_node_size"],
        "root_nodes": r0["root_nodes"], "tree_rows": int(np.median([r["tree_rows"] for r in rows])),
        "tree_median": float(np.median(tree)), "tree_worst": float(tree.max()),
        "single_median": float(np.median(single)), "single_worst": float(single.max()),
        "uniform_median": float(np.median(uniform)), "uniform_worst": float(uniform.max()),
        "gap_over_single": float(gap_over), "seeds": len(rows),
        "within_loss_aim": bool(np.median(tree) <= LOSS_AIM),
        "within_gap_aim": bool(gap_over <= GAP_AIM), "loss": r0["loss"],
    }


# -- time, in a child process per CPU setting ------------------------------------

def warm_up(family, X, y, chunk, workdir):
    """A small build and fit first: the modules a build and a fit load on
    first use (the store, its readers) are not timed with the first family."""
    m = min(len(X), 4 * chunk)
    service = family.service(0, chunk, workdir)
    family.build(service, X[:m], subset(y, np.arange(m)))
    service.fit(level=0, **family.timing_params)


def timing_child(args):
    n, chunk, _ = sizes(args)
    out = []
    for family in FAMILIES:
        X, y = family.data(n)
        with tempfile.TemporaryDirectory() as work:
            warm_up(family, X, y, chunk, pathlib.Path(work) / "warm-up")
            service = family.service(0, chunk, pathlib.Path(work))
            _, build_s = timed(lambda: family.build(service, X, y, n_jobs=cpus.all_cpus()))
            _, fit_s = timed(lambda: service.fit(level=0, **family.timing_params))
        _, full_s = timed(lambda: family.model(**family.timing_params).fit(X, y))
        out.append({"family": family.name, "build_s": build_s, "fit_root_s": fit_s,
                    "fit_all_s": full_s})
    cpus.answer(out)


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.timing_child:
        return timing_child(args)
    results = pathlib.Path(args.results)
    results.mkdir(parents=True, exist_ok=True)
    n_cpus, mem_gb, blas = machine()
    print(f"Machine: {n_cpus} CPUs, {mem_gb:.0f} GiB, load {loadavg():.1f}; numpy BLAS: {blas}\n")
    n, chunk, node_sizes = sizes(args)
    seeds = range(2 if args.quick else 3)
    t0 = time.perf_counter()

    per_seed, summaries = [], []
    with tempfile.TemporaryDirectory() as work:
        for family in FAMILIES:
            rows = quality(family, n, chunk, node_sizes, seeds, pathlib.Path(work))
            per_seed += rows
            for default in (True, False):
                summaries.append(summary([r for r in rows if r["default_node_size"] is default]))
    print(f"### Tree quality: {n:,} rows in {chunk:,}-row chunks\n")
    print("Loss on all rows of the model trained on a sample over that of the model trained "
          f"on all rows; median / worst of {len(seeds)} seeds. Root: the tree's level-0 coreset "
          "through the service's fit. Single: one coreset of all rows, as many distinct rows. "
          f"Uniform: as many rows. Aims: root median <= {LOSS_AIM}, root gap <= {GAP_AIM}x "
          "the single coreset's.\n")
    print(markdown(
        ["family", "n x d", "leaves", "node size", "root nodes", "rows", "root",
         "single coreset", "uniform", "gap / single gap", "aims met"],
        [[s["family"], f"{s['n']:,} x {s['d']}", s["leaves"],
          f"{s['node_size']:,}" + (" (default)" if s["default_node_size"] else ""),
          s["root_nodes"], f"{s['tree_rows']:,}",
          f"{s['tree_median']:.4f} / {s['tree_worst']:.4f}",
          f"{s['single_median']:.4f} / {s['single_worst']:.4f}",
          f"{s['uniform_median']:.4f} / {s['uniform_worst']:.4f}",
          f"{s['gap_over_single']:.2f}",
          f"{'yes' if s['within_loss_aim'] else 'no'} / "
          f"{'yes' if s['within_gap_aim'] else 'no'}"] for s in summaries]))
    print(f"\n(quality: {time.perf_counter() - t0:.0f} s)\n")

    cmd = [sys.executable, __file__, "--timing-child", "--scale", str(args.scale)]
    if args.quick:
        cmd.append("--quick")
    runs = {c: cpus.run(cmd, c) for c in cpus.settings()}
    speed = speed_rows([("family", family.name) for family in FAMILIES], runs, "fit_root_s",
                       n=n, chunk=chunk)
    print("### Tree time: build + fit on the root coreset against a fit on all rows\n")
    print("Seconds, one run each, estimators with their defaults"
          + "".join(f" ({f.name}: {f.timing_params})" for f in FAMILIES) + ". Saving: fit on "
          "all rows over build + fit on the root coreset.\n")
    print(speed_table(speed, "family", "fit_root_s", ("family", "tree build", "fit on root")))

    write_results(results, {"tree_quality.csv": per_seed, "tree_quality_summary.csv": summaries,
                            "tree_speed.csv": speed}, t0)


if __name__ == "__main__":
    main()
