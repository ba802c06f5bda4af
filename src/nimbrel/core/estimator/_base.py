"""Base of the sensitivity estimators.

An estimator keeps what a coreset learnt about its data (the estimation state
of its sensitivity algorithm) and a sampling-ratio table, so that new rows can
be scored and sampled one by one, without building a coreset again. The table
holds, per class and per target share of rows to sample, the factor ``c``
with which a row of sensitivity ``s`` is drawn with probability
``min(1, c * s)``: over the sensitivities the table was built from, these
probabilities average to that share.

Estimators are saved as JSON only: a file written by one version of the package
must never execute code when it is read.
"""

import copy
import inspect
import json
import math
import os
from typing import Any, Dict, List, Optional, Union

import numpy as np
import pandas as pd
import scipy.sparse as sp

from nimbrel._checks import one_of_message
from nimbrel._params_repr import ParamsReprMixin
from nimbrel.core.array_ops import _to_python_obj
from nimbrel.core.coreset._base import CoresetBase
from nimbrel.data.data_auto_processor import preprocess_data_ohe
from nimbrel.data.helpers import json_from_file
from nimbrel.data.storage.atomic import replacing
from nimbrel.data.utils import path_arg

__all__ = ["SensitivityEstimatorBase"]

# Entries of the dictionary form that the base itself owns.
_OWN_MAPPINGS = ("history", "adjust_history")

# The entry of a saved estimator's file that records the SHA-256 digest of the
# preprocessing file a service's save_estimator wrote with it. It is no
# constructor argument: `load` keeps it aside, on the estimator it returns.
_PREPROCESSING_DIGEST = "preprocessing_sha256"


def _as_class_key(key):
    """A class label read back from JSON, where every key became text."""
    if isinstance(key, str):
        try:
            return int(key)
        except ValueError:
            return key
    return key


def _ratio_for_share(sorted_desc: np.ndarray, tail_sums: np.ndarray, share: float) -> float:
    """The factor c with mean(min(1, c * s)) == share over the given sensitivities.

    The k largest sensitivities are capped at probability 1; for the others the
    probabilities add up to share * n - k, hence c = (share * n - k) / (sum of
    the rest). The smallest k for which that c caps exactly the k largest rows
    is the answer (the mean grows with c, so it is unique).
    """
    n = sorted_desc.size
    target = share * n
    k = np.arange(n)
    # Rows of sensitivity 0 leave tails that sum to 0: those k give no factor.
    with np.errstate(divide="ignore", invalid="ignore"):
        c = (target - k) / tail_sums
        # Row k itself must stay below 1 and row k-1 must be capped.
        below = c * sorted_desc <= 1.0
        capped = np.ones(n, dtype=bool)
        capped[1:] = c[1:] * sorted_desc[:-1] >= 1.0
    ok = np.flatnonzero(below & capped & (c > 0) & np.isfinite(c))
    if ok.size:
        return float(c[ok[0]])
    if sorted_desc[-1] <= 0:
        positive = np.count_nonzero(sorted_desc > 0)
        raise ValueError(f"No factor samples {share:.2%} of the rows: only {positive} of "
                         f"{n} have a positive sensitivity")
    # Every row sampled: the smallest sensitivity must reach probability 1.
    return float(1.0 / sorted_desc[-1])


def _raw_values(X):
    """The arrays of values of rows `X` (a frame, an array, a list or one row)
    that are held as objects, as the user's data holds text and gaps; None
    for numbers, which are rows encoded already."""
    if isinstance(X, pd.DataFrame):
        columns = [X.iloc[:, i] for i in range(X.shape[1])]
        columns = [c.to_numpy(dtype=object) for c in columns if c.dtype == object or isinstance(
            c.dtype, (pd.CategoricalDtype, pd.StringDtype))]
        return columns or None
    if sp.issparse(X):
        return None
    try:
        array = np.asarray(X)
    except (TypeError, ValueError):
        array = np.asarray(X, dtype=object)
    return [array.ravel()] if array.dtype.kind in "OUS" else None


class SensitivityEstimatorBase(ParamsReprMixin):
    """Sampling table, history and adjustment settings of a sensitivity estimator.

    sampling_ratios : {class: {percent: factor}} as `_tables_from_sensitivities`
        builds it.
    history : {class: recent estimated sensitivities} or None.
    sliding_window_size : how many recent sensitivities the history keeps per
        class (None: all).
    adjust_threshold, auto_adjust, adjustment_strength : after how many new
        rows the table is to be adjusted to the history, whether without being
        asked, and how far one adjustment moves a factor.
    adjust_history : {class: [factors after each adjustment]} or None.
    random_state : a seed or a numpy Generator for the draws.

    The base keeps these settings and carries them through the dictionary form
    and files; the adjustment itself is not part of it.
    """

    _DEFAULT_CLASS = 0
    _expected_sensitivities: List[str] = []
    _requires_classes: bool = False

    def __init__(self, sampling_ratios: dict, history: Optional[dict] = None,
                 sliding_window_size: Optional[int] = None, adjust_threshold: int = 1000000,
                 auto_adjust: bool = True, adjustment_strength: float = 0.1,
                 adjust_history: Optional[dict] = None,
                 random_state: Optional[Union[int, np.random.Generator]] = None):
        self.sampling_ratios = sampling_ratios
        self.history = history
        self.sliding_window_size = sliding_window_size
        self.adjust_threshold = adjust_threshold
        self.auto_adjust = auto_adjust
        self.adjustment_strength = adjustment_strength
        self.adjust_history = adjust_history
        self.random_state = random_state

    # ------------------------------------------------------------------
    # Rows as the service encodes them
    # ------------------------------------------------------------------

    # The encoding of the service that built or loaded the estimator: its
    # preprocessing dictionary (as get_estimator returns it) and the dtype its
    # rows are encoded to. Held in memory only: a saved estimator's encoding is
    # its preprocessing file, which load_estimator reads back with it.
    _encoding = None

    def _set_encoding(self, preprocessing: dict, dtype) -> None:
        self._encoding = (preprocessing, dtype)

    def _numeric_rows(self, X):
        """`X` as the numbers the estimator scores. Rows held as objects (text
        categories and gaps, as the user's data holds them) are encoded as the
        service encodes them, by the preprocessing of the service the
        estimator came from; without it, rows that hold text are refused,
        saying what to give. Numbers are taken as encoded already."""
        values = _raw_values(X)
        if values is None:
            return X
        if self._encoding is None:
            text = next((v for held in values for v in held if isinstance(v, (str, bytes))),
                        None)
            if text is None:
                return X
            raise ValueError(
                f"X holds text ({text!r}), and this estimator scores rows encoded as numbers: "
                "give the rows as its service encodes them (the preprocessing that "
                "get_estimator(return_preprocessing=True) returns says how), or score them "
                "with the estimator the service's get_estimator or load_estimator returns, "
                "which encodes them itself")
        preprocessing, dtype = self._encoding
        one_row = not isinstance(X, pd.DataFrame) and np.ndim(X) == 1
        rows = pd.DataFrame([list(X)]) if one_row else X
        missing = preprocessing["missing_values"]
        encoded = preprocess_data_ohe(
            rows, ohe_used_categories=preprocessing["ohe_used_categories"]["order"],
            te_used_categories=preprocessing["te_used_categories"]["order"],
            missing_values=missing["features"],
            removed_columns=missing.get("removed_features", [])).to_numpy(dtype=dtype)
        return encoded[0] if one_row else encoded

    # ------------------------------------------------------------------
    # Tables
    # ------------------------------------------------------------------

    @classmethod
    def _check_before_tables(cls, coreset, sensitivities=None, y=None):
        """Check that `coreset` can serve this estimator; return (coreset,
        sensitivities, y) with the sensitivities as a float array (the
        coreset's own when none are given)."""
        if not isinstance(coreset, CoresetBase):
            raise TypeError(f"coreset must be a CoresetBase, found {type(coreset).__name__}")
        algorithm = getattr(coreset, "algorithm", None)
        if algorithm not in cls._expected_sensitivities:
            raise ValueError(one_of_message("The coreset's algorithm",
                                            cls._expected_sensitivities, algorithm))
        coreset._check_estimation_requirements()
        if sensitivities is None:
            sensitivities = coreset.sensitivities
        if sensitivities is None:
            raise ValueError("The coreset holds no sensitivities; compute them first")
        sensitivities = np.asarray(sensitivities, dtype=np.float64)
        if sensitivities.ndim != 1:
            raise ValueError(f"sensitivities must be one-dimensional, found "
                             f"{sensitivities.ndim} dimensions")
        if y is not None:
            y = np.asarray(y)
            if len(y) != len(sensitivities):
                raise ValueError(f"y must hold one label per sensitivity "
                                 f"({len(sensitivities)}), found {len(y)}")
        return coreset, sensitivities, y

    @classmethod
    def _percents(cls, percent, percent_step, percent_n_steps):
        """`percent` and `percent_n_steps` further shares on each side of it,
        `percent_step` apart, kept within (0, 100]."""
        step = float(percent_step)
        n_steps = percent_n_steps
        if step != 0 and np.isfinite(step):
            # A share more than 100 / |step| steps away lies outside (0, 100]
            # on either side of any percent: such steps are never kept.
            n_steps = min(n_steps, math.ceil(100 / abs(step)) + 1)
        try:
            steps = np.arange(-n_steps, n_steps + 1)
        except (ValueError, MemoryError):
            raise ValueError(f"percent_n_steps={percent_n_steps} asks for more shares than an "
                             "array holds") from None
        values = np.round(float(percent) + steps * step, 10)
        return [float(p) for p in values if 0 < p <= 100]

    @classmethod
    def _tables_from_sensitivities(cls, sensitivities_dict: Dict[Any, np.ndarray],
                                   percent: Union[float, dict] = 1, percent_step: float = 0.1,
                                   percent_n_steps: int = 5, random_state=None,
                                   requires_classes: bool = False) -> dict:
        """{class: {percent: factor}}: for each class, the factor for `percent`
        and for the shares around it (see `_percents`).

        `percent` is a number, or a mapping from class to number. Without
        `requires_classes` all sensitivities form the one default class. The
        factors are exact, so `random_state` draws nothing here; it is taken so
        that every estimator builds its tables with the same call.
        """
        if not isinstance(sensitivities_dict, dict) or not sensitivities_dict:
            raise ValueError("sensitivities_dict must be a non-empty dictionary")
        if not requires_classes:
            pooled = np.concatenate([np.ravel(np.asarray(s, dtype=np.float64))
                                     for s in sensitivities_dict.values()])
            sensitivities_dict = {cls._DEFAULT_CLASS: pooled}
        if isinstance(percent_n_steps, bool) or not isinstance(percent_n_steps, (int, np.integer)) \
                or percent_n_steps < 0:
            raise ValueError(f"percent_n_steps must be a non-negative int, found {percent_n_steps!r}")
        tables = {}
        for label, sens in sensitivities_dict.items():
            sens = np.ravel(np.asarray(sens, dtype=np.float64))
            if sens.size == 0:
                raise ValueError(f"No sensitivities for class {label!r}")
            if not np.all(np.isfinite(sens)) or np.any(sens < 0):
                raise ValueError(f"Sensitivities of class {label!r} must be finite and "
                                 f"non-negative")
            if isinstance(percent, dict):
                if label not in percent:
                    raise ValueError(f"percent gives no share for class {label!r}")
                p = percent[label]
            else:
                p = percent
            percents = cls._percents(p, percent_step, percent_n_steps)
            if not percents:
                raise ValueError(f"percent must lie in (0, 100], found {p!r}")
            sorted_desc = np.sort(sens)[::-1]
            if sorted_desc[0] <= 0:
                raise ValueError(f"Sensitivities of class {label!r} are all 0")
            tail_sums = np.cumsum(sorted_desc[::-1])[::-1]
            table = {}
            for q in percents:
                table[q] = _ratio_for_share(sorted_desc, tail_sums, q / 100.0)
            tables[label] = table
        return tables

    # ------------------------------------------------------------------
    # Dictionary form
    # ------------------------------------------------------------------

    def _constructor_names(self):
        """The named parameters of this class's constructor, `self` left out."""
        params = list(inspect.signature(type(self).__init__).parameters.values())[1:]
        named = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
        return [p.name for p in params if p.kind in named]

    def to_dict(self, as_lists: bool = True, include_adjust_history: bool = False) -> dict:
        """The constructor's arguments that rebuild this estimator.

        With `as_lists`, the base's own entries hold only plain values (lists,
        floats, ints), ready for JSON; a numpy Generator as random state then
        becomes None, as a generator's position in its stream is no argument.
        Subclasses convert their own state.
        """
        data = {name: getattr(self, name) for name in self._constructor_names()}
        if not include_adjust_history:
            data.pop("adjust_history", None)
        if as_lists:
            for name in ("sampling_ratios", *_OWN_MAPPINGS):
                if name in data:
                    data[name] = _to_python_obj(copy.deepcopy(data[name]))
            if isinstance(data.get("random_state"), np.random.Generator):
                data["random_state"] = None
            elif data.get("random_state") is not None:
                data["random_state"] = _to_python_obj(data["random_state"])
        return data

    @classmethod
    def _to_arrays_dict(cls, data: dict) -> dict:
        """A copy of `data` with the base's list entries (the sensitivities kept
        in the history) turned back into arrays."""
        data = dict(data)
        history = data.get("history")
        if isinstance(history, dict):
            data["history"] = {k: np.asarray(v, dtype=np.float64) for k, v in history.items()}
        return data

    @classmethod
    def _key_to_class(cls, data: dict) -> dict:
        """Turn the keys of a dictionary read from JSON back into class labels
        and percents, in place; returns `data`."""
        ratios = data.get("sampling_ratios")
        if isinstance(ratios, dict):
            data["sampling_ratios"] = {
                _as_class_key(label): {float(p): f for p, f in table.items()}
                for label, table in ratios.items()}
        for name in _OWN_MAPPINGS:
            mapping = data.get(name)
            if isinstance(mapping, dict):
                data[name] = {_as_class_key(k): v for k, v in mapping.items()}
        return data

    @classmethod
    def from_dict(cls, data: dict, as_arrays: bool = True):
        if as_arrays:
            data = cls._to_arrays_dict(data=data)
        return cls(**data)

    # ------------------------------------------------------------------
    # Files
    # ------------------------------------------------------------------

    def save(self, filepath: Union[str, os.PathLike], as_json: bool = True,
             return_filepath: bool = False, *, preprocessing_sha256: Optional[str] = None):
        """Write the estimator as JSON to `filepath`; return the path when asked.

        `preprocessing_sha256`, the hex SHA-256 digest of the preprocessing
        file saved with the estimator, is recorded in the file: the two files
        take their places one after the other, and the record tells a load
        whether the preprocessing file beside it is the one of the same save.
        """
        # Bytes name the file as Python's file calls take them; what is no
        # path is refused before anything is written.
        path = path_arg("`filepath`", filepath)
        if not as_json:
            raise ValueError("Estimators are saved as JSON only")
        data = self.to_dict(as_lists=True, include_adjust_history=True)
        if preprocessing_sha256 is not None:
            data[_PREPROCESSING_DIGEST] = preprocessing_sha256
        # Serialised whole first, then written beside the file and renamed
        # over it: a killed writer or a full disk leaves the earlier file as
        # it was, never half of either. A link at the path is replaced by the
        # file, as the rename does, never written through: in a directory
        # others may write, it could lead the save to any file.
        text = json.dumps(data)
        with replacing(os.path.abspath(path)) as temp:
            with open(temp, "w", encoding="utf-8") as f:
                f.write(text)
        return filepath if return_filepath else None

    @classmethod
    def load(cls, filepath: Union[str, os.PathLike]):
        """An estimator of this class from a file written by `save`. The digest
        of the preprocessing file the file records, if any, is the estimator's
        `_preprocessing_sha256` (None for a file without the record)."""
        # An int would be read as a descriptor, and closed.
        filepath = path_arg("`filepath`", filepath)
        with open(filepath, "rb") as f:
            raw = f.read()
        data = json_from_file(raw, filepath, what="The estimator file", encoding="utf-8",
                              remedy="save the estimator again")
        if not isinstance(data, dict):
            raise ValueError(f"{filepath} holds no estimator")
        digest = data.pop(_PREPROCESSING_DIGEST, None)
        data = cls._key_to_class(data=data)
        estimator = cls.from_dict(data)
        estimator._preprocessing_sha256 = digest
        return estimator
