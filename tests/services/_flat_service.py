"""Data for the end-to-end tests of the shipped flat logistic-regression
service, and that service with the settings they share; the fresh-process
tests import this module by name."""

import numpy as np
import pandas as pd

from nimbrel.services.coreset import CoresetServiceLG

COLUMNS = ["num", "gap", "colour"]


def make_frame(n=400, seed=0):
    """Features: a number, a number with gaps, a category (text); target 0/1."""
    rng = np.random.default_rng(seed)
    num = rng.normal(size=n)
    gap = rng.normal(size=n)
    gap[rng.random(n) < 0.2] = np.nan
    colour = rng.choice(["red", "green", "blue"], size=n)
    logit = 2 * num + np.where(colour == "red", 1.5, -0.5)
    y = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(np.int64)
    return pd.DataFrame({"num": num, "gap": gap, "colour": colour, "y": y})


def service(**kw):
    kw.setdefault("data_tuning_params", {"coreset_size": 60})
    kw.setdefault("coreset_params", {"random_state": 0})
    return CoresetServiceLG(**kw)
