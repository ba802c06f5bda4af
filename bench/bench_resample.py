"""Resampling rounds and leaf refinement of a tree service: quality and cost.

A decision-tree classification tree service is built from 1,000,000 generated
rows (--quick: 100,000) in 20 leaves, a fifth of every leaf kept as its random
sample, rows stored in HDF5. Then:

(a) Quality: the full-data log loss of a DecisionTreeClassifier and a
    LightGBM classifier trained by `fit` on the level-0 coreset (plain), with
    `resample=True` (10 rounds, the round that scores best on the random
    samples kept) and with `refine=True` (leaves refitted on the random
    samples), against the same model trained on all rows.
(b) Cost: the 10 rounds of resampling through one fetch and one encoding of
    the draws of all rounds (`_get_resample_training_data`, then one fit per
    round) against 10 separate `get_coreset` + fit calls.

Timings depend on the machine's load: run it on a quiet machine to compare.

Run: .venv/bin/python bench/bench_resample.py [--quick]
"""

import sys
import tempfile
import time

import lightgbm as lgb
import numpy as np
import pandas as pd
from sklearn.base import clone
from sklearn.metrics import log_loss
from sklearn.tree import DecisionTreeClassifier

from nimbrel.services.coreset_tree import CoresetTreeServiceDTC

QUICK = sys.argv[1:] == ["--quick"]
if sys.argv[1:] and not QUICK:
    sys.exit("usage: bench_resample.py [--quick]")
N = 100_000 if QUICK else 1_000_000
LEAVES = 20
N_FEATURES = 8


def data(n, seed=0):
    """Eight features; a label from a nonlinear signal with 10% of labels flipped."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, N_FEATURES))
    signal = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] - 0.5 * X[:, 3] ** 2 + 0.3 * X[:, 4]
    y = (signal > 0).astype(int)
    flip = rng.random(n) < 0.1
    y[flip] = 1 - y[flip]
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(N_FEATURES)])
    frame["y"] = y
    return frame


MODELS = {
    "DecisionTree": lambda: DecisionTreeClassifier(max_depth=8, random_state=0),
    # Two threads: LightGBM's OpenMP loops slow down badly on a busy machine.
    "LightGBM": lambda: lgb.LGBMClassifier(n_estimators=60, num_leaves=15, learning_rate=0.1,
                                           random_state=0, n_jobs=2, verbose=-1),
}


def full_loss(proba, y):
    return log_loss(y, proba, labels=[0, 1])


def quality(service, frame):
    X, y = frame.drop(columns="y"), frame["y"].to_numpy()
    print(f"(a) full-data log loss, {len(y):,} rows; coreset level 0 holds "
          f"{service._get_level_specific_n_samples_upper_bound(0, 0):,} rows at most")
    for name, make in MODELS.items():
        losses = {}
        for label, options in (("plain", {}), ("resample", {"resample": True}),
                               ("refine", {"refine": True})):
            t0 = time.perf_counter()
            service.fit(model=make(), **options)
            seconds = time.perf_counter() - t0
            losses[label] = (full_loss(service.predict_proba(X), y), seconds)
        t0 = time.perf_counter()
        all_rows = make().fit(X.to_numpy(), y)
        seconds = time.perf_counter() - t0
        losses["all rows"] = (full_loss(all_rows.predict_proba(X.to_numpy()), y), seconds)
        print(f"  {name:<13}" + "  ".join(f"{k} {v:.4f} ({s:.1f}s)"
                                          for k, (v, s) in losses.items()), flush=True)


def cost(service):
    model = MODELS["DecisionTree"]()
    rounds = service._n_resampling_rounds()
    t0 = time.perf_counter()
    service.fit(model=clone(model))
    params = {"level": 0, "seq_from": None, "seq_to": None, "preprocessing_stage": "auto"}
    all_rounds = service._get_resample_training_data(0, rounds, 0, service.model, params,
                                                     service.preprocessing_info)
    for r in range(rounds - 1):
        X, y, w = service._get_resample_iteration_data(all_rounds, r)
        clone(model).fit(X, y, sample_weight=w)
    one_fetch = time.perf_counter() - t0
    t0 = time.perf_counter()
    for _ in range(rounds):
        c = service.get_coreset(level=0, preprocessing_stage="auto")
        clone(model).fit(c["X"], c["y"], sample_weight=c["w"])
    separate = time.perf_counter() - t0
    print(f"(b) {rounds} rounds, DecisionTree: one fetch {one_fetch:.2f}s, {rounds} separate "
          f"get_coreset + fit {separate:.2f}s, ratio {separate / one_fetch:.2f}x")


def main():
    frame = data(N)
    with tempfile.TemporaryDirectory() as tmp:
        service = CoresetTreeServiceDTC(data_params={"target": {"name": "y"}},
                                        chunk_size=N // LEAVES, chunk_sample_ratio=0.2,
                                        coreset_params={"random_state": 0},
                                        model_cls=DecisionTreeClassifier, working_directory=tmp)
        t0 = time.perf_counter()
        service.build_from_df(frame, verbose=0)
        print(f"built {N:,} rows in {LEAVES} leaves ({type(service.data_manager).__mro__[1].__name__})"
              f" in {time.perf_counter() - t0:.1f}s", flush=True)
        quality(service, frame)
        cost(service)


if __name__ == "__main__":
    main()
