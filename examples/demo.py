"""A tour of nimbrel's services: each is built on data of its kind, trains a
model on its coreset, and the model is compared with one trained on all rows.

- single-coreset services: `CoresetServiceLG` and `CoresetServiceKMeans`;
- coreset-tree services: `CoresetTreeServicePCA` and `CoresetTreeServiceKMeans`
  built in chunks, then `CoresetTreeServiceLG` from a directory of CSV files
  (fitted, asked for cleaning samples, saved and loaded in a fresh process).

Run with `make demo`; `python examples/demo.py --quick` runs it on small data.
"""

import sys
import time

import numpy as np
import pandas as pd
import tree_service
from sklearn.cluster import KMeans
from sklearn.datasets import make_blobs
from sklearn.decomposition import PCA
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss

from nimbrel.services.coreset import CoresetServiceKMeans, CoresetServiceLG
from nimbrel.services.coreset_tree import CoresetTreeServiceKMeans, CoresetTreeServicePCA


def timed(label, fn):
    t0 = time.perf_counter()
    result = fn()
    print(f"{label}: {time.perf_counter() - t0:.2f} s")
    return result


def kmeans_cost(model, X):
    """The k-means cost of `model`'s centres on all rows of X."""
    return -model.score(X)


def classification_frame(n, d, rng):
    X = rng.normal(size=(n, d))
    beta = rng.normal(size=d)
    region = rng.choice(["north", "south", "east", "west"], size=n)
    score = X @ beta + np.where(region == "north", 1.0, 0.0)
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(d)]).assign(region=region)
    frame["y"] = (score + rng.logistic(size=n) > 0).astype(int)
    return frame


def flat_lg(n, d=10, coreset_size=2_000):
    frame = classification_frame(n, d, np.random.default_rng(5))
    features = frame.drop(columns="y")
    service = CoresetServiceLG(data_params={"target": {"name": "y"}}, coreset_size=coreset_size,
                               coreset_params={"random_state": 0})
    timed(f"build one coreset of {n:,} rows", lambda: service.build_from_df(frame))
    timed(f"fit on its {len(service.get_coreset()[0]):,} rows", service.fit)
    full = timed("fit on all rows", lambda: LogisticRegression(max_iter=1000).fit(
        pd.get_dummies(features, dtype=float), frame["y"]))
    loss = log_loss(frame["y"], service.predict_proba(features))
    loss_full = log_loss(frame["y"], full.predict_proba(pd.get_dummies(features, dtype=float)))
    print(f"  log-loss on all rows: coreset model {loss / loss_full:.4f} x the full model's")
    print(f"  {service!r}")


def flat_kmeans(n, k=8, coreset_size=2_000):
    X, _ = make_blobs(n_samples=n, centers=k, n_features=10, random_state=0)
    service = CoresetServiceKMeans(coreset_size=coreset_size,
                                   coreset_params={"k": k, "random_state": 0})
    timed(f"build one coreset of {n:,} rows", lambda: service.build(X))
    model = timed("fit KMeans on it", lambda: service.fit(n_clusters=k, random_state=0))
    full = KMeans(n_clusters=k, n_init=1, random_state=0).fit(X)
    print(f"  cost on all rows: coreset model {kmeans_cost(model, X) / kmeans_cost(full, X):.4f}"
          " x the full model's")


def tree_pca(n, chunk_size):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(n, 4)) @ rng.normal(size=(4, 12)) + 0.1 * rng.normal(size=(n, 12))
    service = CoresetTreeServicePCA(optimized_for="training", chunk_size=chunk_size,
                                    coreset_params={"random_state": 0})
    timed(f"build the tree from {n // 2:,} rows, then add {n - n // 2:,} more "
          f"({chunk_size:,} rows per leaf)",
          lambda: (service.build(X[: n // 2], verbose=0),
                   service.partial_build(X[n // 2:], verbose=0)))
    model = timed("fit PCA on the root coreset", lambda: service.fit(n_components=4))
    # A PCA model transforms rows; it does not predict them.
    projected = model.transform(X[:5])
    full = PCA(n_components=4).fit(X)
    print(f"  first rows projected to {projected.shape[1]} components; explained variance "
          f"{model.explained_variance_ratio_.sum():.4f} (all rows: "
          f"{full.explained_variance_ratio_.sum():.4f})")


def tree_kmeans(n, chunk_size, k=6):
    X, _ = make_blobs(n_samples=n, centers=k, n_features=8, random_state=1)
    service = CoresetTreeServiceKMeans(optimized_for="training", chunk_size=chunk_size,
                                       coreset_params={"k": k, "random_state": 0})
    timed(f"build the tree from {n:,} rows", lambda: service.build(X, verbose=0))
    model = timed("fit KMeans on the root coreset",
                  lambda: service.fit(n_clusters=k, random_state=0))
    full = KMeans(n_clusters=k, n_init=1, random_state=0).fit(X)
    print(f"  cost on all rows: coreset model {kmeans_cost(model, X) / kmeans_cost(full, X):.4f}"
          " x the full model's")


def main(quick=False):
    n = 20_000 if quick else 200_000
    chunk = 2_000 if quick else 20_000
    print("== CoresetServiceLG: one coreset of a frame, a logistic regression on it")
    flat_lg(n, coreset_size=500 if quick else 2_000)
    print("== CoresetServiceKMeans: one coreset of an array, k-means on it")
    flat_kmeans(n, coreset_size=500 if quick else 2_000)
    print("== CoresetTreeServicePCA: a tree built in two steps, PCA on its root")
    tree_pca(n, chunk)
    print("== CoresetTreeServiceKMeans: a tree of an array, k-means on its root")
    tree_kmeans(n, chunk)
    print("== CoresetTreeServiceLG: a directory of CSV files, fit, cleaning samples, save, "
          "load in a fresh process")
    if quick:
        tree_service.main(n=20_000, parts=4, chunk_size=2_500)
    else:
        tree_service.main()


if __name__ == "__main__":
    main(quick="--quick" in sys.argv[1:])
