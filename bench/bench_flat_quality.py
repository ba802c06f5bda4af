"""The single-coreset services: the model on the coreset against all rows.

Each service of `nimbrel.services.coreset` builds one coreset of 1% of the
rows (draws) over 1,000,000 generated rows (200,000 with --quick) and trains
its model on it through `fit`. That model is judged on all rows, by the loss of
its family (log-loss for LG and DTC, squared error for LR, k-means cost, PCA
projection error, SVD reconstruction error: squared Frobenius norm), over the
loss of the same model class trained on all rows (1 is as good). Beside it, a
uniform sample without replacement of as many distinct rows as the coreset
holds, each row weighted n / rows, trained alike. Median and worst over seeds
(3; 2 with --quick).

Time, each CPU setting in a child process of its own (suite.cpus: 1 CPU,
pinned, and every CPU): the service's build, its fit on the coreset, and the
model class fitted on all rows, the models with their defaults (k-means with
k given, PCA and SVD with their components).

Output: markdown tables on stdout; flat_quality.csv and flat_speed.csv in
bench/results/ (or --results DIR).

Run: make bench, or .venv/bin/python bench/bench_flat_quality.py [--quick]
[--scale F] [--results DIR] [--services LG,KMeans,...]
"""

import argparse
import pathlib
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Callable

import numpy as np
from sklearn.metrics import log_loss
from suite import cpus, datasets
from suite.report import loadavg, machine, markdown, speed_rows, speed_table, write_results
from suite.timing import timed

import nimbrel.services.coreset as flat

FRACTION = 0.01
K = 20
COMPONENTS = 5


@dataclass(frozen=True)
class Case:
    service: str          # CoresetService<service>
    dataset: str
    data: Callable        # n -> (X, y or None)
    loss: Callable        # (model, X, y) -> loss on those rows
    loss_name: str
    quality_params: dict  # model parameters of the quality fits on all rows and uniform samples
    timing_params: dict   # model parameters of the timed fits
    service_params: dict = None  # of the quality fits through the service (else quality_params)
    restarts: int = 1     # service fits, the best by its cost on the coreset kept

    @property
    def cls(self):
        return getattr(flat, f"CoresetService{self.service}")


def total_log_loss(model, X, y):
    return float(log_loss(y, model.predict_proba(X), labels=[0, 1]) * len(y))


def squared_error(model, X, y):
    return float(np.sum((model.predict(X) - y) ** 2))


def projection_error(model, X, y):
    return float(np.sum((X - model.inverse_transform(model.transform(X))) ** 2))


def kmeans_cost(model, X, y, w=None):
    return -model.score(X, sample_weight=w)


def classification(n):
    return datasets.classification_with_outliers(n, 20)


def low_rank(n):
    return datasets.low_rank(n, 30, np.random.default_rng(0)), None


CASES = (
    Case("LG", "two classes, 20 correlated features, 0.2% rows shifted", classification,
         total_log_loss, "log-loss", {"max_iter": 1000}, {"max_iter": 1000}),
    # XGBoost's threads wait for one another by spinning: on a machine busy
    # with other work a fit on every CPU can take a hundred times one on a
    # single thread. Its fits take one thread in both settings.
    Case("DTC", "the same", classification, total_log_loss, "log-loss",
         {"n_jobs": 1}, {"n_jobs": 1}),
    Case("LR", "10 features, heavy-tailed noise, 50 high-leverage rows",
         lambda n: datasets.heavy_tailed_regression(0, n, 10), squared_error, "squared error",
         {}, {}),
    # One k-means++ start ends in a poor local optimum often enough to swamp
    # the difference between samples: the quality fits take the best of 10.
    # The service seeds its one run itself (k-means++ on the coreset rows),
    # so it is trained 10 times, keeping the model of least cost on the coreset.
    Case("KMeans", f"blobs + 1% far rows, 20 features, k={K}",
         lambda n: (datasets.blobs_with_far_rows(n, 20, K), None),
         kmeans_cost, "k-means cost",
         {"n_clusters": K, "n_init": 10}, {"n_clusters": K},
         service_params={"n_clusters": K}, restarts=10),
    Case("PCA", "30 features, 5 strong directions, a small shifted group", low_rank,
         projection_error, "projection error",
         {"n_components": COMPONENTS}, {"n_components": COMPONENTS}),
    Case("SVD", "the same", low_rank, lambda m, X, y: float(m.cost(X)) ** 2,
         "reconstruction error", {"k": COMPONENTS}, {"k": COMPONENTS}),
)


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="200,000 rows and 2 seeds")
    p.add_argument("--scale", type=float, default=1.0, help="multiply the rows")
    p.add_argument("--results", default=str(pathlib.Path(__file__).parent / "results"))
    p.add_argument("--services", default=",".join(c.service for c in CASES),
                   help="which services, comma-separated")
    p.add_argument("--timing-child", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args(argv)


def chosen(args):
    names = args.services.split(",")
    unknown = set(names) - {c.service for c in CASES}
    if unknown:
        sys.exit(f"unknown services: {', '.join(sorted(unknown))}")
    return [c for c in CASES if c.service in names]


def rows(args):
    return max(int((200_000 if args.quick else 1_000_000) * args.scale), 2_000)


def with_seed(params, seed, model_cls):
    """`params` with the seed, where the model takes one."""
    out = dict(params)
    if "random_state" in model_cls().get_params():
        out["random_state"] = seed
    return out


def build(case, X, y, seed, workdir, draws=None):
    """The service built on all rows: a coreset of `draws` (default FRACTION of the rows)."""
    draws = max(int(len(X) * FRACTION), 1) if draws is None else draws
    service = case.cls(coreset_size=draws, coreset_params={"random_state": seed},
                       working_directory=workdir)
    if y is None:
        service.build(X)
    else:
        service.build(X, y)
    return service


def subset(y, idx):
    return None if y is None else y[idx]


def best_fit(case, service, Xc, yc, wc, seed, model_cls):
    """The service's model; of several restarts, the one of least loss on the coreset."""
    best = None
    for restart in range(case.restarts):
        params = with_seed(case.service_params or case.quality_params,
                           seed * case.restarts + restart, model_cls)
        model = service.fit(**params)
        cost = case.loss(model, Xc, yc, wc) if case.restarts > 1 else 0.0
        if best is None or cost < best[0]:
            best = cost, model
    return best[1]


def model_class(case):
    """The model class the service trains (the decision-tree service's default
    is chosen when it is made)."""
    return case.cls.model_cls if case.service != "DTC" else case.cls().model_cls


def all_rows_loss(case, X, y, model_cls):
    """The loss of the model class trained on all rows: the denominator of every ratio."""
    return case.loss(model_cls(**with_seed(case.quality_params, 0, model_cls)).fit(X, y), X, y)


def uniform_fit(case, X, y, m, seed, model_cls):
    """The model class trained on `m` distinct rows drawn uniformly, each weighted n / m."""
    n = len(X)
    uniform = np.random.default_rng(seed).choice(n, m, replace=False)
    return model_cls(**with_seed(case.quality_params, seed, model_cls)).fit(
        X[uniform], subset(y, uniform), sample_weight=np.full(m, n / m))


def quality(case, n, seeds, workdir):
    X, y = case.data(n)
    model_cls = model_class(case)
    full = all_rows_loss(case, X, y, model_cls)
    out = []
    for seed in seeds:
        service = build(case, X, y, seed, workdir / f"{case.service}-{seed}")
        idxs, w = service.get_coreset()
        m = len(np.unique(idxs))
        model = best_fit(case, service, X[idxs], subset(y, idxs), w, seed, model_cls)
        uniform_model = uniform_fit(case, X, y, m, seed, model_cls)
        out.append({
            "service": case.service, "dataset": case.dataset, "n": n, "d": X.shape[1],
            "model": type(model).__name__, "seed": seed, "draws": int(len(X) * FRACTION),
            "rows": m, "weight_over_n": float(np.sum(w) / n),
            "coreset_ratio": case.loss(model, X, y) / full,
            "uniform_ratio": case.loss(uniform_model, X, y) / full,
            "loss": case.loss_name,
        })
    return out


def summary(per_seed):
    c = np.array([r["coreset_ratio"] for r in per_seed])
    u = np.array([r["uniform_ratio"] for r in per_seed])
    r0 = per_seed[0]
    return {k: r0[k] for k in ("service", "dataset", "n", "d", "model", "draws", "loss")} | {
        "rows": int(np.median([r["rows"] for r in per_seed])),
        "coreset_median": float(np.median(c)), "coreset_worst": float(c.max()),
        "uniform_median": float(np.median(u)), "uniform_worst": float(u.max()),
        "seeds": len(per_seed)}


# -- time, in a child process per CPU setting ------------------------------------

def timing_child(args):
    n = rows(args)
    out = []
    for case in chosen(args):
        X, y = case.data(n)
        with tempfile.TemporaryDirectory() as work:
            # A small build and fit first: the modules they load on first use
            # (the store, its readers) are not timed.
            m = min(n, 20_000)
            build(case, X[:m], subset(y, np.arange(m)), 0,
                  pathlib.Path(work) / "warm-up").fit(**case.timing_params)
            service, build_s = timed(lambda: build(case, X, y, 0, pathlib.Path(work)))
            _, fit_s = timed(lambda: service.fit(**case.timing_params))
            model_cls = type(service.model)
        _, full_s = timed(lambda: model_cls(**case.timing_params).fit(X, y))
        out.append({"service": case.service, "build_s": build_s, "fit_coreset_s": fit_s,
                    "fit_all_s": full_s})
    cpus.answer(out)


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.timing_child:
        return timing_child(args)
    cases = chosen(args)
    results = pathlib.Path(args.results)
    results.mkdir(parents=True, exist_ok=True)
    n_cpus, mem_gb, blas = machine()
    print(f"Machine: {n_cpus} CPUs, {mem_gb:.0f} GiB, load {loadavg():.1f}; numpy BLAS: {blas}\n")
    n = rows(args)
    seeds = range(2 if args.quick else 3)
    t0 = time.perf_counter()
    per_seed, summaries = [], []
    with tempfile.TemporaryDirectory() as work:
        for case in cases:
            found = quality(case, n, seeds, pathlib.Path(work))
            per_seed += found
            summaries.append(summary(found))
    print(f"### Single-coreset services: {FRACTION:.0%} coresets of {n:,} rows\n")
    print("Loss on all rows of the service's model trained on its coreset, over that of the "
          f"same model class trained on all rows; median / worst of {len(seeds)} seeds. "
          "Uniform: a sample of as many distinct rows, weights n / rows.\n")
    print(markdown(
        ["service", "model", "data", "n x d", "draws", "rows", "loss", "coreset", "uniform"],
        [[s["service"], s["model"], s["dataset"], f"{s['n']:,} x {s['d']}",
          f"{s['draws']:,}", f"{s['rows']:,}", s["loss"],
          f"{s['coreset_median']:.4f} / {s['coreset_worst']:.4f}",
          f"{s['uniform_median']:.4f} / {s['uniform_worst']:.4f}"] for s in summaries]))
    print(f"\n(quality: {time.perf_counter() - t0:.0f} s)\n")

    cmd = [sys.executable, __file__, "--timing-child", "--scale", str(args.scale),
           "--services", args.services] + (["--quick"] if args.quick else [])
    runs = {c: cpus.run(cmd, c) for c in cpus.settings()}
    speed = speed_rows([("service", case.service) for case in cases], runs, "fit_coreset_s",
                       n=n)
    print("### Single-coreset services: build + fit on the coreset against a fit on all "
          "rows\n")
    print("Seconds, one run each. Saving: fit on all rows over build + fit on the coreset.\n")
    print(speed_table(speed, "service", "fit_coreset_s", ("service", "build", "fit on coreset")))

    write_results(results, {"flat_quality.csv": per_seed, "flat_quality_summary.csv": summaries,
                            "flat_speed.csv": speed}, t0)


if __name__ == "__main__":
    main()
