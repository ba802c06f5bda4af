"""The named tree services: the model on the root coreset against all rows.

Each service of `nimbrel.services.coreset_tree` (CoresetTreeServiceLG, DTC,
KMeans, LR, PCA, SVD) builds a training tree over 1,000,000 generated rows in
50,000-row chunks (200,000 rows in 10,000-row chunks with --quick: the same 20
leaves), each node drawing the service's default node size, and trains its
model through `fit()` on the root coreset (generalised level 0: the root and
the heads beside it). The data, models and losses are those of
bench_flat_quality.py: log-loss for LG and DTC, squared error for LR, k-means
cost, PCA projection error, SVD reconstruction error. The model is judged on
all rows, by its loss over that of the same model class trained on all rows
(1 is as good). Beside it, with as many distinct rows:

- the single-coreset service of the same algorithm built on all rows at once,
  trained through its `fit` (its draws raised until its coreset holds as many
  distinct rows as the tree's root, or just above);
- a uniform sample without replacement, each row weighted n / rows.

Aims, reported, not tuned for: the root's median within 2% of the all-rows
loss for LG and DTC, 10% for k-means, 5% for LR and PCA. Median and worst over
seeds (3; 2 with --quick), each seed a new tree and coreset.

Time, each CPU setting in a child process of its own (suite.cpus: 1 CPU,
pinned, and every CPU): the tree build from arrays, the fit on the root
coreset through the service, and the model class fitted on all rows, the
models with the timing parameters of bench_flat_quality.py.

Output: markdown tables on stdout; tree_services_quality.csv,
tree_services_quality_summary.csv and tree_services_speed.csv in bench/results/
(or --results DIR).

Run: make bench, or .venv/bin/python bench/bench_tree_services.py [--quick]
[--scale F] [--results DIR] [--services LG,KMeans,...]
"""

import argparse
import pathlib
import sys
import tempfile
import time

import bench_flat_quality as flat
import numpy as np
from suite import cpus
from suite.report import loadavg, machine, markdown, ratio_fields, speed_rows, speed_table, write_results
from suite.timing import timed

import nimbrel.services.coreset_tree as trees

# The root's loss over the all-rows loss the root should stay within.
AIMS = {"LG": 1.02, "DTC": 1.02, "KMeans": 1.10, "LR": 1.05, "PCA": 1.05}


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true",
                   help="200,000 rows in 10,000-row chunks and 2 seeds")
    p.add_argument("--scale", type=float, default=1.0, help="multiply rows and chunk size")
    p.add_argument("--results", default=str(pathlib.Path(__file__).parent / "results"))
    p.add_argument("--services", default=",".join(c.service for c in flat.CASES),
                   help="which services, comma-separated")
    p.add_argument("--timing-child", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args(argv)


def sizes(args):
    """Rows and chunk size."""
    rows, chunk = (200_000, 10_000) if args.quick else (1_000_000, 50_000)
    return max(int(rows * args.scale), 2_000), max(int(chunk * args.scale), 100)


def tree_service(case, seed, chunk, workdir):
    cls = getattr(trees, f"CoresetTreeService{case.service}")
    return cls(optimized_for="training", chunk_size=chunk,
               coreset_params={"random_state": seed}, working_directory=workdir)


def build_tree(service, X, y, n_jobs=None):
    return service.build(X, y=y, n_jobs=n_jobs, verbose=0)


def root_draws(service):
    """The draws of the nodes of generalised level 0, the buffer last."""
    nodes, _, _, buffer = service.trees[0].get_all_nodes_at_some_generalised_level(0)
    nodes = nodes + ([buffer] if buffer is not None else [])
    return len(nodes), int(sum(node.sample_size for node in nodes))


def single_coreset(case, X, y, seed, rows, workdir):
    """The single-coreset service on all rows, its coreset holding `rows`
    distinct rows or just above: `rows` draws first, raised in proportion
    while too few are distinct (a new build each time: the service cannot
    draw again)."""
    draws = rows
    for attempt in range(8):
        service = flat.build(case, X, y, seed, workdir / f"{attempt}", draws=draws)
        idxs, w = service.get_coreset()
        got = len(np.unique(idxs))
        if got >= rows:
            break
        draws = int(np.ceil(draws * rows / max(got, 1))) + 1
    return service, np.asarray(idxs), np.asarray(w, dtype=np.float64), draws


def quality(case, n, chunk, seeds, workdir):
    X, y = case.data(n)
    model_cls = flat.model_class(case)
    full = flat.all_rows_loss(case, X, y, model_cls)
    out = []
    for seed in seeds:
        work = workdir / f"{case.service}-{seed}"
        service = tree_service(case, seed, chunk, work / "tree")
        build_tree(service, X, y)
        n_root, draws = root_draws(service)
        root = service.get_coreset(level=0)
        ind, w = np.asarray(root["ind"]), np.asarray(root["w"], dtype=np.float64)
        m = len(np.unique(ind))
        tree_model = flat.best_fit(case, service, X[ind], flat.subset(y, ind), w, seed,
                                   model_cls)

        single, idxs, single_w, single_draws = single_coreset(case, X, y, seed, m, work / "single")
        single_model = flat.best_fit(case, single, X[idxs], flat.subset(y, idxs), single_w,
                                     seed, model_cls)
        uniform_model = flat.uniform_fit(case, X, y, m, seed, model_cls)
        out.append({
            "service": case.service, "dataset": case.dataset, "n": n, "d": X.shape[1],
            "chunk": chunk, "leaves": service.trees[0].n_leaves,
            "node_size": int(service.trees[0].node_size), "root_nodes": n_root,
            "model": type(tree_model).__name__, "seed": seed, "tree_draws": draws,
            "tree_rows": m, "tree_weight_over_n": float(np.sum(w) / n),
            "single_draws": single_draws, "single_rows": int(len(np.unique(idxs))),
            **ratio_fields(case, X, y, full, tree=tree_model, single=single_model,
                           uniform=uniform_model),
        })
    return out


def summary(per_seed):
    ratios = {k: np.array([r[f"{k}_ratio"] for r in per_seed])
              for k in ("tree", "single", "uniform")}
    r0 = per_seed[0]
    aim = AIMS.get(r0["service"])
    keys = ("service", "dataset", "n", "d", "chunk", "leaves", "node_size", "root_nodes",
            "model", "loss")
    out = {k: r0[k] for k in keys} | {
        "tree_rows": int(np.median([r["tree_rows"] for r in per_seed])),
        "single_rows": int(np.median([r["single_rows"] for r in per_seed]))}
    for k, v in ratios.items():
        out[f"{k}_median"], out[f"{k}_worst"] = float(np.median(v)), float(v.max())
    return out | {"aim": aim if aim is not None else "",
                  "within_aim": "" if aim is None else bool(out["tree_median"] <= aim),
                  "seeds": len(per_seed)}


# -- time, in a child process per CPU setting ------------------------------------

def timing_child(args):
    n, chunk = sizes(args)
    out = []
    for case in flat.chosen(args):
        X, y = case.data(n)
        with tempfile.TemporaryDirectory() as work:
            # A small build and fit first: the modules they load on first use
            # (the store, its readers, the service's own module) are not timed.
            m = min(n, 4 * chunk)
            warm = tree_service(case, 0, chunk, pathlib.Path(work) / "warm-up")
            build_tree(warm, X[:m], flat.subset(y, np.arange(m)))
            warm.fit(**case.timing_params)
            service = tree_service(case, 0, chunk, pathlib.Path(work) / "timed")
            _, build_s = timed(lambda: build_tree(service, X, y, n_jobs=cpus.all_cpus()))
            _, fit_s = timed(lambda: service.fit(**case.timing_params))
        model_cls = flat.model_class(case)
        _, full_s = timed(lambda: model_cls(**case.timing_params).fit(X, y))
        out.append({"service": case.service, "build_s": build_s, "fit_root_s": fit_s,
                    "fit_all_s": full_s})
    cpus.answer(out)


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.timing_child:
        return timing_child(args)
    cases = flat.chosen(args)
    results = pathlib.Path(args.results)
    results.mkdir(parents=True, exist_ok=True)
    n_cpus, mem_gb, blas = machine()
    print(f"Machine: {n_cpus} CPUs, {mem_gb:.0f} GiB, load {loadavg():.1f}; numpy BLAS: {blas}\n")
    n, chunk = sizes(args)
    seeds = range(2 if args.quick else 3)
    t0 = time.perf_counter()
    per_seed, summaries = [], []
    with tempfile.TemporaryDirectory() as work:
        for case in cases:
            found = quality(case, n, chunk, seeds, pathlib.Path(work))
            per_seed += found
            summaries.append(summary(found))
    print(f"### Tree services: root coresets of {n:,} rows in {chunk:,}-row chunks\n")
    print("Loss on all rows of the model trained through the tree service on its root "
          "coreset, over that of the same model class trained on all rows; median / worst "
          f"of {len(seeds)} seeds. Single: the single-coreset service, as many distinct rows. "
          "Uniform: as many distinct rows, weights n / rows. Aim: the root's median at most "
          "this.\n")
    print(markdown(
        ["service", "model", "data", "n x d", "leaves", "node size", "root nodes", "rows",
         "loss", "tree root", "single coreset", "uniform", "aim", "met"],
        [[s["service"], s["model"], s["dataset"], f"{s['n']:,} x {s['d']}", s["leaves"],
          f"{s['node_size']:,}", s["root_nodes"], f"{s['tree_rows']:,}", s["loss"],
          f"{s['tree_median']:.4f} / {s['tree_worst']:.4f}",
          f"{s['single_median']:.4f} / {s['single_worst']:.4f}",
          f"{s['uniform_median']:.4f} / {s['uniform_worst']:.4f}",
          s["aim"] or "-", "-" if s["within_aim"] == "" else ("yes" if s["within_aim"] else "no")]
         for s in summaries]))
    print(f"\n(quality: {time.perf_counter() - t0:.0f} s)\n")

    cmd = [sys.executable, __file__, "--timing-child", "--scale", str(args.scale),
           "--services", args.services] + (["--quick"] if args.quick else [])
    runs = {c: cpus.run(cmd, c) for c in cpus.settings()}
    speed = speed_rows([("service", case.service) for case in cases], runs, "fit_root_s",
                       n=n, chunk=chunk)
    print("### Tree services: build + fit on the root coreset against a fit on all rows\n")
    print("Seconds, one run each. Saving: fit on all rows over build + fit on the root "
          "coreset.\n")
    print(speed_table(speed, "service", "fit_root_s", ("service", "tree build", "fit on root")))

    write_results(results, {"tree_services_quality.csv": per_seed,
                            "tree_services_quality_summary.csv": summaries,
                            "tree_services_speed.csv": speed}, t0)


if __name__ == "__main__":
    main()
