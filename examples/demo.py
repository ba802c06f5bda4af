"""A short tour of what nimbrel offers so far.

Run with `make demo`.
"""

import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd
from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss

import nimbrel.core.array_ops as ao
from nimbrel.core.coreset.cluster_coreset import CoresetKMeans
from nimbrel.core.coreset.logit_coreset import CoresetLG
from nimbrel.services.common import CoresetParamsLG, DataTuningParamsClassification
from nimbrel.services.coreset import CoresetService

import tree_service


def array_helpers():
    rng = ao.check_random_state(42)
    X = rng.integers(0, 5, size=(200_000, 3)).astype(float)

    t0 = time.perf_counter()
    rows, first, counts = ao.unique_2d_hash(X, return_index=True, return_counts=True)
    elapsed = time.perf_counter() - t0
    print(f"distinct rows: {len(rows)} of {len(X)} in {elapsed * 1e3:.1f} ms; "
          f"heaviest row {rows[np.argmax(counts)].tolist()} appears {counts.max()} times")

    sampled = np.sort(rng.choice(len(X), 1_000, replace=False))
    kept = ao.argisin(sampled, np.arange(0, len(X), 2))
    print(f"{len(kept)} of {len(sampled)} sampled rows have even positions")

    probs = ao.normalize_probs(np.array([0.0, np.nan, 3.0, np.inf]))
    print("probabilities from scores (0, nan, 3, inf):", np.round(probs, 6).tolist())

    print("positions after deleting rows 1 and 5:",
          ao.delete_and_shift([0, 3, 5, 7], [1, 5]).tolist())


def kmeans_coreset(n=200_000, d=10, k=8, coreset_size=2_000):
    rng = np.random.default_rng(7)
    centres = rng.uniform(-10, 10, size=(k, d))
    centres[-1] = 50.0  # a small group far from the rest
    counts = rng.multinomial(n - 100, np.full(k - 1, 1 / (k - 1))).tolist() + [100]
    X = np.vstack([c + rng.normal(size=(m, d)) for c, m in zip(centres, counts)])

    t0 = time.perf_counter()
    full = KMeans(n_clusters=k, n_init=1, random_state=0).fit(X)
    t_full = time.perf_counter() - t0

    t0 = time.perf_counter()
    np.random.seed(0)  # the centre seeding draws from numpy's global generator
    coreset = CoresetKMeans(algorithm="practical", k=k, random_state=0)
    idx, weights = coreset.build(X, coreset_size=coreset_size)
    small = KMeans(n_clusters=k, n_init=1, random_state=0).fit(X[idx], sample_weight=weights)
    t_coreset = time.perf_counter() - t0

    ratio = small.score(X) / full.score(X)  # scores are minus the cost on all rows
    print(f"KMeans on all {n:,} rows: {t_full:.2f} s; on a {idx.size:,}-row coreset "
          f"(build + fit): {t_coreset:.2f} s")
    print(f"cost of the coreset model on all rows: {ratio:.4f} x the cost of the full model")


def logistic_regression_coreset(n=300_000, d=20, coreset_size=3_000):
    rng = np.random.default_rng(11)
    X = rng.normal(size=(n, d))
    beta = rng.normal(size=d)
    y = (X @ beta + rng.logistic(size=n) > 0).astype(int)
    X[:300] *= 25.0  # a few outlying rows

    t0 = time.perf_counter()
    full = LogisticRegression(max_iter=1000).fit(X, y)
    t_full = time.perf_counter() - t0

    t0 = time.perf_counter()
    coreset = CoresetLG(algorithm="unified", random_state=0)
    idx, weights = coreset.build(X, y, coreset_size=coreset_size)
    small = LogisticRegression(max_iter=1000).fit(X[idx], y[idx], sample_weight=weights)
    t_coreset = time.perf_counter() - t0

    uniform = rng.choice(n, idx.size, replace=False)
    plain = LogisticRegression(max_iter=1000).fit(X[uniform], y[uniform])
    loss = {name: log_loss(y, model.predict_proba(X))
            for name, model in [("full", full), ("coreset", small), ("uniform", plain)]}
    print(f"LogisticRegression on all {n:,} rows: {t_full:.2f} s; on a {idx.size:,}-row "
          f"coreset (build + fit): {t_coreset:.2f} s")
    print(f"full-data log-loss: coreset model {loss['coreset'] / loss['full']:.4f} x the full "
          f"model's; a uniform sample of the same size {loss['uniform'] / loss['full']:.4f} x")


class LogisticRegressionService(CoresetService):
    """A logistic-regression service: one coreset over the data, a model trained on it."""

    coreset_cls = CoresetLG
    coreset_params_cls = CoresetParamsLG
    is_classification = True
    _is_supervised = True
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = LogisticRegression


def service_workflow(n=200_000, d=10, parts=4, coreset_size=2_000):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(n, d))
    region = rng.choice(["north", "south", "east", "west"], size=n)
    beta = rng.normal(size=d)
    y = (X @ beta + np.where(region == "north", 1.0, 0.0) + rng.logistic(size=n) > 0).astype(int)
    X[rng.random(size=(n, d)) < 0.01] = np.nan  # a few gaps, filled by the service
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(d)]).assign(region=region, y=y)

    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        files = work / "data"
        files.mkdir()
        for k, rows in enumerate(np.array_split(np.arange(n), parts)):
            frame.iloc[rows].to_csv(files / f"part_{k}.csv", index=False)

        def timed(label, fn):
            t0 = time.perf_counter()
            result = fn()
            print(f"{label}: {time.perf_counter() - t0:.2f} s")
            return result

        service = LogisticRegressionService(
            data_params={"target": {"name": "y"}}, working_directory=work,
            data_tuning_params={"coreset_size": coreset_size},
            coreset_params={"random_state": 0})
        timed(f"build from {parts} CSV files ({n:,} rows, HDF5 store)",
              lambda: service.build_from_file(files))
        timed(f"fit on the {len(service.get_coreset()[0]):,}-row coreset", service.fit)
        saved = timed("save", lambda: service.save(work / "saves"))
        print(f"  saved as {Path(saved).name}: {sorted(p.name for p in Path(saved).iterdir())}")
        loaded = timed("load", lambda: LogisticRegressionService.load(
            work / "saves", working_directory=work))
        features = frame.drop(columns="y")
        pred = timed(f"predict {n:,} rows with the loaded service", lambda: loaded.predict(features))
        same = (pred == service.predict(features)).all()
        print(f"accuracy on all rows: {(pred == y).mean():.4f}; "
              f"loaded service predicts as the saved one: {same}")


def main():
    print("== array helpers")
    array_helpers()
    print("== k-means coreset")
    kmeans_coreset()
    print("== logistic-regression coreset")
    logistic_regression_coreset()
    print("== service: build from files, fit, save, load, predict")
    service_workflow()
    print("== coreset-tree service: a directory of CSV files, fit, cleaning samples, save, "
          "load in a fresh process")
    tree_service.main()


if __name__ == "__main__":
    main()
