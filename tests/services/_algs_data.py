"""Data of each kind the single-coreset services take, the services built and
trained on it, and their model outputs; the fresh-process tests import this
module by name."""

import numpy as np
import pandas as pd
from sklearn.datasets import make_blobs

import nimbrel.services.coreset as flat

CLASS_COLUMNS = ["num", "gap", "colour"]


def classes_frame(n=400, seed=0):
    """A number, a number with gaps, a category (text); text labels "a", "b", "c"."""
    rng = np.random.default_rng(seed)
    num = rng.normal(size=n)
    gap = rng.normal(size=n)
    gap[rng.random(n) < 0.2] = np.nan
    colour = rng.choice(["red", "green", "blue"], size=n)
    score = 2 * num + np.where(colour == "red", 1.0, -0.5) + 0.3 * rng.normal(size=n)
    y = np.where(score > 0.8, "a", np.where(score < -0.8, "c", "b"))
    return pd.DataFrame({"num": num, "gap": gap, "colour": colour, "y": y})


def blobs(n=600, seed=0):
    return make_blobs(n_samples=n, centers=4, n_features=3, cluster_std=0.6, random_state=seed)[0]


def low_rank(n=500, d=8, rank=3, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, rank)) @ rng.normal(size=(rank, d)) + 0.01 * rng.normal(size=(n, d))


def regression(n=400, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, X @ np.array([1.0, -2.0, 0.5]) + 3.0 + 0.1 * rng.normal(size=n)


def data_of(name):
    """(features, target or None) of the kind the service `name` takes."""
    if name in ("LG", "DTC"):
        frame = classes_frame()
        return frame[CLASS_COLUMNS].to_numpy(dtype=object), frame["y"].to_numpy()
    if name == "KMeans":
        return blobs(), None
    if name in ("SVD", "PCA"):
        return low_rank(), None
    if name == "LR":
        return regression()
    raise AssertionError(name)


# Model parameters each service is trained with.
FIT_PARAMS = {
    "SVD": {"k": 3},
    "PCA": {"n_components": 3},
    "KMeans": {"n_clusters": 4, "random_state": 0},
    "LR": {},
    "LG": {},
    "DTC": {},
}


def service_cls(name):
    return getattr(flat, f"CoresetService{name}")


def fit_params(service, name):
    """The model parameters of `name`; boosting models train on one thread, as
    their threads busy-wait for one another on a loaded machine."""
    params = dict(FIT_PARAMS[name])
    # scikit-learn's own models are left alone: some of their n_jobs have no
    # effect any more and warn when given.
    if (not service.model_cls.__module__.startswith("sklearn.")
            and "n_jobs" in service.model_cls().get_params()):
        params["n_jobs"] = 1
    return params


def built(name, **kw):
    kw.setdefault("coreset_size", 120)
    kw.setdefault("coreset_params", {"random_state": 0})
    X, y = data_of(name)
    service = service_cls(name)(**kw)
    service.build(X, y)
    service.fit(**fit_params(service, name))
    return service


def outputs(service, name):
    """What the trained model makes of the service's data, and the coreset."""
    coreset = [np.asarray(a).tolist() for a in service.get_coreset()]
    return {**model_outputs(service, name, data_of(name)[0]), "coreset": coreset}


def model_outputs(service, name, X):
    """What the trained model of the service `name` (of any kind) makes of `X`."""
    out = {"model": type(service.model).__name__}
    if name == "PCA":
        out["transform"] = service.model.transform(service._encode_input(X)).tolist()
    else:
        out["predict"] = np.asarray(service.predict(X)).tolist()
    if name in ("LG", "DTC"):
        out["proba"] = service.predict_proba(X).tolist()
    return out


def loaded_facts(service, name):
    """What a loaded service is compared on besides its outputs: its data manager."""
    return {"manager": type(service.data_manager).__name__}
