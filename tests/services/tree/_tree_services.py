"""The shipped logistic-regression tree service with the settings most tree
tests share, and the classification frame they build it on. Imported by name
in fresh processes too."""

import numpy as np
import pandas as pd

from nimbrel.services.coreset_tree import CoresetTreeServiceLG


def frame(n, *, seed=0, labels=(0, 1), weights=None):
    """A classification frame: four numeric columns, a categorical column with
    gaps, target "y" drawn from `labels` and depending on the features."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    out = pd.DataFrame({f"f{i}": X[:, i] for i in range(4)})
    out["colour"] = rng.choice(["red", "green", "blue", None], size=n)
    if len(labels) == 2 and weights is None:
        out["y"] = np.where(X[:, 0] - 0.5 * X[:, 2] + rng.normal(size=n) > 0, labels[1], labels[0])
    else:
        out["y"] = rng.choice(list(labels), size=n, p=weights)
    return out


def lg(**kw):
    kw.setdefault("data_params", {"target": {"name": "y"}})
    kw.setdefault("coreset_params", {"random_state": 5})
    return CoresetTreeServiceLG(**kw)
