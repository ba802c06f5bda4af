"""Values handed back by the services, as the tests compare them with the
values given."""

import datetime

import numpy as np
import pandas as pd


def plain(v):
    """`v` as a Python value: numpy's scalars as the values they stand for
    (times and spans as pandas gives them), and times of the standard library
    as pandas' Timestamps, which are of their type."""
    if isinstance(v, np.datetime64):
        return pd.Timestamp(v)
    if isinstance(v, np.timedelta64):
        return pd.Timedelta(v)
    if isinstance(v, np.generic):
        return v.item()
    if isinstance(v, datetime.datetime) and not isinstance(v, pd.Timestamp):
        return pd.Timestamp(v)
    return v
