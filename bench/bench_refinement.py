"""Leaf refinement and the lightweight estimator: quality on generated data.

(a) Regression (Friedman #1, 50k rows, noise 1) and (b) binary and 3-class
    classification (a thresholded version of the same signal): LightGBM
    trained on a 4% lightweight k-means coreset of [X, y] with its weights, then
    refined leaf by leaf on all rows, one iteration after the other
    (refine_iteration / refine_iteration_clf), and, separately, trained with the
    refinement callback; full-data loss (MSE, log loss) before and after,
    against LightGBM trained on all rows. Two settings: trained to a fit
    (learning rate 0.3, 150 rounds) and under-fitted (0.1, 60 rounds). A refined
    leaf is the learning rate times the Newton step of all rows; in an
    under-fitted model the larger, noisier steps fitted on the coreset can lower
    the loss more than these, so refinement pays once the model is fitted.
    Refined in training and refined afterwards give the same model: LightGBM
    keeps the training rows' scores of the trees as grown, so a leaf set
    during training does not change the gradients of the later iterations.
(c) SensitivityEstimatorLightweight built from a coreset of 50k rows: the
    relative error of its estimates for 1k later rows (2% of the data) against their
    sensitivities computed on all rows, and a JSON save/load round trip.

Run: make bench  (or .venv/bin/python bench/bench_refinement.py)
"""

import tempfile
import time

import lightgbm as lgb
import numpy as np
from sklearn.datasets import make_friedman1
from sklearn.metrics import log_loss

from nimbrel.core.coreset import CoresetKMeans
from nimbrel.core.coreset.cluster_coreset import sensitivity_lightweight
from nimbrel.core.estimator import SensitivityEstimatorLightweight
from nimbrel.core.training.refinement.lgb import (
    RefinementCallbackLGB,
    refine_iteration,
    refine_iteration_clf,
)

N, SHARE = 50_000, 0.04
SETTINGS = [(0.3, 150), (0.1, 60)]      # (learning rate, rounds)
# Two threads: LightGBM's OpenMP loops slow down badly on a machine that is busy.
PARAMS = {"verbose": -1, "num_leaves": 15, "reg_lambda": 1.0, "reg_alpha": 0.0,
          "min_data_in_leaf": 5, "boost_from_average": False, "seed": 0, "num_threads": 2,
          "deterministic": True}


def coreset_rows(X, y):
    coreset = CoresetKMeans(algorithm="lightweight", random_state=0)
    idx, w = coreset.build(np.column_stack([X, y]), coreset_size=int(SHARE * len(X)))
    return np.asarray(idx), np.asarray(w)


def run(name, X, y, params, loss, refine, proba):
    for lr, rounds in SETTINGS:
        run_one(f"{name} lr {lr} x{rounds}", X, y, {**params, "learning_rate": lr}, rounds, loss,
                refine, proba)


def run_one(name, X, y, params, ROUNDS, loss, refine, proba):
    idx, w = coreset_rows(X, y)
    data = lambda: lgb.Dataset(X[idx], y[idx], weight=w)  # noqa: E731
    booster = lgb.train(params, data(), num_boost_round=ROUNDS)
    before = loss(y, proba(booster, X))
    t0 = time.perf_counter()
    for it in range(ROUNDS):
        refine(booster, X, y, current_iteration=it)
    refine_time = time.perf_counter() - t0
    after = loss(y, proba(booster, X))
    cb = RefinementCallbackLGB(X, y, is_classification=refine is refine_iteration_clf)
    during = loss(y, proba(lgb.train(params, data(), num_boost_round=ROUNDS, callbacks=[cb]), X))
    full = loss(y, proba(lgb.train(params, lgb.Dataset(X, y), num_boost_round=ROUNDS), X))
    print(f"{name:<26} coreset {len(idx):>5} rows | loss before {before:.4f}  refined after "
          f"{after:.4f} ({refine_time:.1f}s)  refined in training {during:.4f}  "
          f"all rows {full:.4f}  [{'ok' if after <= before else 'WORSE'}]", flush=True)


def mse(y, p):
    return float(np.mean((y - p) ** 2))


def main():
    X, y = make_friedman1(n_samples=N, noise=1.0, random_state=0)
    run("regression", X, y, {**PARAMS, "objective": "regression"}, mse, refine_iteration,
        lambda b, X: b.predict(X))
    yb = (y > np.median(y)).astype(int)
    run("binary", X, yb, {**PARAMS, "objective": "binary"}, log_loss, refine_iteration_clf,
        lambda b, X: b.predict(X))
    y3 = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    run("3 classes", X, y3, {**PARAMS, "objective": "multiclass", "num_class": 3}, log_loss,
        refine_iteration_clf, lambda b, X: b.predict(X))

    rng = np.random.default_rng(1)
    Xe = rng.normal(size=(N + 1000, 10)) * rng.uniform(0.5, 3, 10)
    we = rng.uniform(0.5, 2.0, N + 1000)
    coreset = CoresetKMeans(algorithm="lightweight", enable_estimation=True, random_state=0)
    coreset.compute_sensitivities(Xe[:N], w=we[:N])
    est = SensitivityEstimatorLightweight.from_coreset(coreset)
    whole = sensitivity_lightweight(Xe, we)[N:]
    got = est.estimate(Xe[N:], w=we[N:])
    rel = np.abs(got - whole) / whole
    with tempfile.TemporaryDirectory() as tmp:
        loaded = SensitivityEstimatorLightweight.load(est.save(f"{tmp}/e.json",
                                                               return_filepath=True))
    same = np.array_equal(loaded.estimate(Xe[N:], w=we[N:]), got)
    print(f"estimator    1000 new rows: relative error max {rel.max():.2%} mean {rel.mean():.2%}"
          f" (the new rows add 2% to the totals); JSON round trip identical: {same}")


if __name__ == "__main__":
    main()
