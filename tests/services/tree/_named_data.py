"""The named tree services built in chunks on data of their kind, trained, and
what their models make of that data; the fresh-process tests import this
module by name."""

import pathlib
import sys

import numpy as np

import nimbrel.services.coreset_tree as trees

# The single-coreset services' data: one generator per kind, shared.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from _algs_data import (  # noqa: E402
    CLASS_COLUMNS,
    blobs,
    classes_frame,
    low_rank,
    model_outputs,
    regression,
)

NAMES = ["LG", "DTC", "KMeans", "LR", "PCA", "SVD"]
# Rows per leaf: every service builds several leaves and a buffer.
CHUNK = 90

FIT_PARAMS = {
    "SVD": {"k": 3},
    "PCA": {"n_components": 3},
    "KMeans": {"n_clusters": 4, "random_state": 0},
    "LR": {},
    "LG": {},
    # Boosting models on one thread: theirs busy-wait for one another on a
    # loaded machine.
    "DTC": {"n_estimators": 20, "n_jobs": 1},
}


def service_cls(name):
    return getattr(trees, f"CoresetTreeService{name}")


def data_of(name):
    """(features, target or None) of the kind the service `name` takes."""
    if name in ("LG", "DTC"):
        frame = classes_frame()
        return frame[CLASS_COLUMNS], frame["y"].to_numpy()
    if name == "KMeans":
        return blobs(), None
    if name in ("SVD", "PCA"):
        return low_rank(), None
    return regression()


def prepared(name, **kw):
    """The service `name` built in chunks (a build, then a partial build)."""
    kw.setdefault("optimized_for", "training")
    kw.setdefault("chunk_size", CHUNK)
    kw.setdefault("coreset_params", {"random_state": 0})
    if name in ("LG", "DTC"):
        kw.setdefault("data_params", {"target": {"name": "y"}})
    service = service_cls(name)(**kw)
    X, y = data_of(name)
    half = len(X) // 2
    if name in ("LG", "DTC"):
        frame = classes_frame()
        service.build_from_df(frame.iloc[:half], verbose=0)
        service.partial_build_from_df(frame.iloc[half:], verbose=0)
    else:
        service.build(X[:half], y=None if y is None else y[:half], verbose=0)
        service.partial_build(X[half:], y=None if y is None else y[half:], verbose=0)
    return service


def built(name, **kw):
    """The service `name` built in chunks and trained."""
    service = prepared(name, **kw)
    service.fit(**FIT_PARAMS[name])
    return service


# A fresh process loads the estimator a service `argv[1]` saved at `argv[2]`
# and prints its estimates of the encoded rows in `argv[3]` (.npy) with the
# labels in `argv[4]` (JSON).
HERE_LOAD = """
import json, sys
import numpy as np
import nimbrel.services.coreset_tree as trees
service = getattr(trees, "CoresetTreeService" + sys.argv[1])()
estimator, _ = service.load_estimator(sys.argv[2], sys.argv[5])
y = np.asarray(json.load(open(sys.argv[4])), dtype=object)
print(json.dumps(np.asarray(estimator.estimate(np.load(sys.argv[3]), y)).tolist()))
"""


def outputs(service, name):
    """What the trained model makes of the service's data, and the root coreset."""
    coreset = service.get_coreset()
    coreset = {key: np.asarray(coreset[key]).tolist() for key in ("ind", "w")}
    return {**model_outputs(service, name, data_of(name)[0]), "coreset": coreset}


def loaded_facts(service, name):
    """What a loaded service is compared on besides its outputs: the k-means
    service's `k`, and the algorithm and `k` of its cleaning tree's coresets."""
    if name != "KMeans":
        return {}
    cleaning = service.coreset_params["cleaning"]
    return {"k": service.params.get("k"), "cleaning": [cleaning.algorithm, cleaning.k]}
