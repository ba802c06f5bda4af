"""Helpers of the services: JSON for saved service parameters, probes for
the optional model libraries and the default classifier they lead to."""

import datetime
import importlib
import json
import pathlib
from enum import Enum

import numpy as np

from nimbrel.data.utils import serialize_function

__all__ = ["JSONEncoderExtra", "is_xgb_installed", "is_lgb_installed", "is_catboost_installed",
           "default_classifier_cls"]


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


def default_classifier_cls():
    """The model class a decision-tree classification service trains when it is
    given none: XGBoost's classifier when XGBoost imports, else LightGBM's, else
    CatBoost's, else scikit-learn's gradient boosting.

    Decided anew at every call: the probes run in that order, each only when
    the ones before it said no, and the winning library is imported then (not
    when this module loads), so a library installed or removed since the last
    call is seen. A probe that says yes for a library whose import then fails
    lets the ImportError through.
    """
    if is_xgb_installed():
        from xgboost import XGBClassifier  # noqa: PLC0415 - optional

        return XGBClassifier
    if is_lgb_installed():
        from lightgbm import LGBMClassifier  # noqa: PLC0415 - optional

        return LGBMClassifier
    if is_catboost_installed():
        from catboost import CatBoostClassifier  # noqa: PLC0415 - optional

        return CatBoostClassifier
    # Imported with the choice, as the others: loading the services loads no model library.
    from sklearn.ensemble import GradientBoostingClassifier  # noqa: PLC0415

    return GradientBoostingClassifier


def _stored_label_dtype(service):
    """The number type the service's data manager stores its target as (the
    labels' own type), or None: for text, and for a target of several kinds
    stored as codes."""
    manager = getattr(service, "data_manager", None)
    if getattr(getattr(manager, "data_params_internal", None), "y_mixed_types", False):
        return None
    dtype = getattr(getattr(getattr(manager, "data_params", None), "target", None), "dtype", None)
    try:
        dtype = np.dtype(dtype) if dtype is not None else None
    except TypeError:
        return None  # pandas' own types (text, categories)
    return dtype if dtype is not None and dtype.kind in "biuf" else None


def _label_array(labels, dtype):
    """`labels` (an array, or the list a save keeps) as an array of the labels'
    type, the same whichever store the training rows came from and whether the
    service was saved since: text as numpy's text type (a store may give it
    back as objects), numbers in the stored target's type `dtype` when it has
    one (a list loses it)."""
    values = labels.tolist() if isinstance(labels, np.ndarray) else list(labels)
    if values and all(isinstance(v, str) for v in values):
        return np.array(values, dtype=str)
    if not isinstance(labels, np.ndarray) and dtype is not None and values and all(
            isinstance(v, (int, np.integer)) for v in values):
        # Made in the labels' type at once: numpy makes a list of integers
        # beyond int64 beside smaller ones floats, which keep neither.
        return np.asarray(values, dtype=dtype)
    out = labels if isinstance(labels, np.ndarray) else np.asarray(values)
    if dtype is not None and out.dtype.kind in "biuf":
        out = out.astype(dtype, copy=False)
    return out


def predicted_labels(service, predicted, classes=None):
    """The predictions `predicted` of the classification service `service`'s
    model, as its data's labels in one array type (see `_label_array`): with
    `classes` (the labels a model trained on codes tells apart), `predicted`
    are positions among them; without, they are the labels themselves, given
    the type of the model's `classes_`."""
    dtype = _stored_label_dtype(service)
    if classes is not None:
        positions = np.asarray(predicted).astype(np.intp)
        return _label_array(classes, dtype)[positions]
    known = getattr(service.model, "classes_", None)
    if known is None:
        return predicted
    predicted = np.asarray(predicted)
    wanted = _label_array(known, dtype).dtype
    if predicted.dtype == wanted or predicted.dtype.kind == wanted.kind == "U":
        return predicted
    return predicted.astype(wanted)
