"""Builders, managers and data shared by the tree tests."""

import numpy as np
import pandas as pd

from nimbrel.core.coreset import CoresetKMeans, CoresetLG
from nimbrel.core.tree import TreeBuilder
from nimbrel.data.common import DataParams
from nimbrel.data.hdf5 import DataManagerHDF5
from nimbrel.data.manager import DataManagerMemory
from nimbrel.data.sql import DataManagerSqlite
from nimbrel.services._encoding import EncodedDataMixin
from nimbrel.services.common import CoresetParamsKMeans, CoresetParamsLG


class Host(EncodedDataMixin):
    """What a tree reaches through its service: the data manager and the
    encoding of stored rows into training columns."""

    def __init__(self, data_manager):
        self.data_manager = data_manager


def _manager_classes():
    return {"memory": DataManagerMemory, "hdf5": DataManagerHDF5, "sqlite": DataManagerSqlite}


MANAGERS = ["memory", "hdf5", "sqlite"]


def make_manager(kind, directory, *, target="y", save_orig=False):
    cls = _manager_classes()[kind]
    params = DataParams(target=None if target is None else {"name": target}, save_orig=save_orig)
    manager = cls(working_directory=directory, data_params=params)
    manager.schema.save_orig = save_orig
    return manager


def frames(sizes, *, seed=0, categorical=True):
    """Frames of a binary classification problem: four numeric columns, one
    categorical column with a missing value now and then, and target "y"."""
    rng = np.random.default_rng(seed)
    out = []
    for n in sizes:
        X = rng.normal(size=(n, 4))
        X[:, 1] *= 3.0
        frame = pd.DataFrame({f"f{i}": X[:, i] for i in range(4)})
        if categorical:
            frame["colour"] = rng.choice(["red", "green", "blue", None], size=n)
        frame["y"] = (X[:, 0] - 0.5 * X[:, 2] + rng.normal(size=n) > 0).astype(int)
        out.append(frame)
    return out


def lg_builder(manager, **kw):
    kw.setdefault("chunk_size", 1000)
    kw.setdefault("rng", 7)
    return TreeBuilder(Host(manager), coreset_cls=CoresetLG,
                       coreset_params=kw.pop("coreset_params", CoresetParamsLG()),
                       is_classification=True, **kw)


def kmeans_builder(manager, **kw):
    kw.setdefault("chunk_size", 1000)
    kw.setdefault("rng", 7)
    return TreeBuilder(Host(manager), coreset_cls=CoresetKMeans,
                       coreset_params=CoresetParamsKMeans(), is_classification=False,
                       is_supervised=False, **kw)


def feed(manager, sizes, **kw):
    """The datasets a data manager makes of `frames(sizes)`, lazily."""
    return manager.init_and_preprocess(frames(sizes, **kw))
