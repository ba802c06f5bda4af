"""Helpers of the services: JSON for saved service parameters, and probes for
the optional model libraries."""

import datetime
import importlib
import json
import pathlib
from enum import Enum

import numpy as np

from nimbrel.data.utils import serialize_function

__all__ = ["JSONEncoderExtra", "is_xgb_installed", "is_lgb_installed", "is_catboost_installed"]


class JSONEncoderExtra(json.JSONEncoder):
    """JSON for what service parameters hold besides plain values.

    numpy numbers and arrays become numbers and lists, records their `to_json`
    form, paths text, enum members their value, sets lists, dates and times
    ISO text, dtypes their name, and module-level functions the reference
    `serialize_function` gives (a lambda or nested function cannot be named
    and raises ValueError). Anything else is refused as by `json`.
    """

    def default(self, o):
        if isinstance(o, np.generic):
            return o.item()
        if isinstance(o, np.ndarray):
            return o.tolist()
        if isinstance(o, np.dtype):
            return o.str if o != np.dtype(object) else "object"
        if callable(getattr(type(o), "to_json", None)):
            return o.to_json()
        if isinstance(o, pathlib.PurePath):
            return str(o)
        if isinstance(o, Enum):
            return o.value
        if isinstance(o, (set, frozenset)):
            # Sorted where possible, so that a save does not depend on hashing.
            try:
                return sorted(o)
            except TypeError:
                return list(o)
        if isinstance(o, (datetime.datetime, datetime.date, datetime.time)):
            return o.isoformat()
        if callable(o) and not isinstance(o, type):
            return serialize_function(o)
        return super().default(o)


def _importable(module):
    # Installed metadata alone is not enough: a package whose import fails
    # (a broken install, a missing shared library) must not be chosen.
    try:
        importlib.import_module(module)
    except Exception:
        return False
    return True


def is_xgb_installed():
    return _importable("xgboost")


def is_lgb_installed():
    return _importable("lightgbm")


def is_catboost_installed():
    return _importable("catboost")
