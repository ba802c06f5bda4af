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
from nimbrel.common import is_dask_collection
from nimbrel.core.array_ops import _to_python_obj
from nimbrel.core.coreset._base import CoresetBase
from nimbrel.core.coreset._state_checks import check_state_width
from nimbrel.core.estimator._batches import batches, is_per_row, row_count, row_width
from nimbrel.core.estimator._saved_encoding import reading_of
from nimbrel.core.tree.utils import encoded_rows_per_batch
from nimbrel.data.encoding import encode_rows
from nimbrel.data.helpers import json_from_file
from nimbrel.data.manager import rows_array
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


def _numbers_only(values):
    """Whether the object values `values` are numbers (and gaps) alone."""
    return pd.api.types.infer_dtype(values, skipna=True) in _NUMBER_KINDS


# What pandas' type inference calls numbers (booleans are no encoded value).
_NUMBER_KINDS = frozenset({"empty", "integer", "floating", "mixed-integer-float", "decimal"})


def _is_numeric_dtype(dtype):
    return isinstance(dtype, np.dtype) and dtype.kind in "iuf"


def _as_given(X, names, width=None):
    """Whether the rows `X` (a frame, an array, a list, or one row) are rows
    as the user's data holds them, which the service's reading reads, rather
    than rows encoded as numbers, which are scored as they are. A frame (or
    a one-row Series) is read where it holds values that are no numbers
    (text, times, gaps held as objects), or the features by name (`names`,
    None where unknown) and no other column; a frame of numbers that holds
    them among other columns is read where it is no encoded rows: of another
    width than the encoding's (`width`) or with gaps (encoded rows are
    filled). A frame of numbers as wide as the encoding that holds the
    features by name among its labels 0, 1, ... is encoded rows (the frame
    of an encoded array); under any other labels it is refused, as read both
    ways it scores otherwise. An array is read where it holds values that
    are no numbers."""
    if sp.issparse(X):
        return False
    if isinstance(X, (pd.DataFrame, pd.Series)):
        labels = X.columns if isinstance(X, pd.DataFrame) else X.index
        columns = [X] if isinstance(X, pd.Series) else [X.iloc[:, i] for i in range(X.shape[1])]
        if not all(_is_numeric_dtype(c.dtype) or (c.dtype == object and _numbers_only(
                c.to_numpy())) for c in columns):
            return True
        if names is None or not all(name in labels for name in names):
            return False
        if len(labels) == len(names) or width is None or len(labels) != width or \
                bool(X.isna().to_numpy().any()):
            return True
        if list(labels) == list(range(width)):
            return False
        raise ValueError(
            f"X is a frame of numbers as wide as the encoded rows ({width} columns) that holds "
            f"the features {list(names)!r:.200} by name among others: read by name as rows as "
            "the service's data holds them, or by position as encoded rows, it scores "
            "otherwise; give X[features] for the rows as given, or X.to_numpy() for encoded "
            "rows")
    try:
        array = np.asarray(X)
    except (TypeError, ValueError):
        return True
    if array.dtype.kind in "iuf":
        return False
    return not (array.dtype == object and _numbers_only(array.ravel()))


def _first_non_number(X):
    """The first value of the rows `X` that is no number, for messages."""
    frame = pd.DataFrame(X.to_frame().T if isinstance(X, pd.Series) else (
        X if isinstance(X, pd.DataFrame) else np.atleast_2d(np.asarray(X, dtype=object))))
    for i in range(frame.shape[1]):
        for v in frame.iloc[:, i]:
            if not (isinstance(v, (int, float, np.integer, np.floating)) or v is None):
                return v
    return None


def _scored_partitions(estimator, X, per_row):
    """The scores of the rows of the Dask DataFrame `X`, partition by
    partition where they are, lazily: a Dask Series indexed as the rows.
    `per_row`: the last of the arguments (y, w) of the estimator's
    `estimate(X, y, w)` that its scoring takes (weights alone, for one that
    scores without labels); labels and weights given a row each come as Dask
    Series in step with `X`. Each partition is scored by `estimate` of the
    estimator as it is when the result is computed."""
    for values in per_row:
        if is_per_row(values) and not is_dask_collection(values):
            raise TypeError("The rows are a Dask DataFrame: give their labels and weights as "
                            "Dask Series in step with it (one partition each), or one value "
                            f"for all rows; got {type(values).__name__}")

    skipped = (None,) * (2 - len(per_row))

    def scored(rows, *values):
        if not len(rows):
            return pd.Series(np.empty(0), index=rows.index, dtype=np.float64)
        return pd.Series(np.asarray(estimator.estimate(rows, *skipped, *values),
                                    dtype=np.float64), index=rows.index)

    return X.map_partitions(scored, *per_row, meta=pd.Series(dtype=np.float64))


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
    # preprocessing dictionary (as get_estimator returns it), the dtype its
    # rows are encoded to, and the reader of rows as its predict reads them
    # (None for a preprocessing saved without one). Held in memory only: a
    # saved estimator's encoding is its preprocessing file, which
    # load_estimator reads back with it.
    _encoding = None
    # The memory scoring may take at once (the service's max_memory_gb; None:
    # the machine's), as its predict takes.
    _max_memory_gb = None

    def _set_encoding(self, preprocessing: dict, dtype, source=None, max_memory_gb=None) -> None:
        """Keep the encoding of `preprocessing` (read from the file `source`,
        None: the service's own); `max_memory_gb` bounds the memory scoring
        takes at once (`_in_batches`)."""
        reader = None
        if isinstance(preprocessing, dict) and "reading" in preprocessing:
            try:
                reader = reading_of(preprocessing)
            except (TypeError, ValueError, KeyError, AttributeError) as e:
                what = "The preprocessing" if source is None else \
                    f"The preprocessing file {os.fspath(source)}"
                raise ValueError(f"{what} cannot be read ({e}); save the estimator again") \
                    from None
            self._check_width(reader.encoded_width, source)
        self._encoding = (preprocessing, dtype, reader)
        self._max_memory_gb = max_memory_gb

    def _estimation_states(self):
        """(prefix of its fields' names, state) of each estimation state the
        estimator scores from; the base holds none."""
        return []

    def _check_width(self, width, source=None):
        """Refuse an estimator whose states are for rows of another width
        than the `width` columns its preprocessing (read from the file
        `source`, None: the service's own) encodes rows to, naming the
        files and the field."""
        for prefix, state in self._estimation_states():
            try:
                check_state_width(state, width, lambda key, prefix=prefix: prefix + key)
            except ValueError as e:
                file = getattr(self, "_file", None)
                what = "The estimator" if file is None else \
                    f"The estimator file {os.fspath(file)}"
                other = "its preprocessing" if source is None else \
                    f"the preprocessing file {os.fspath(source)}"
                raise ValueError(f"{what} does not fit {other}: {e}; save the estimator "
                                 "again") from None

    def _in_batches(self, score, X, *per_row):
        """`score(rows, *per_row)` of the rows `X` as `_numeric_rows` gives
        them, with `per_row` (labels, weights: one value a row, or None) cut
        alike: in batches (`_batches`) where the rows' dense encoding would
        take more than one batch's share of the memory the service may use
        (`encoded_rows_per_batch`, the rule predict batches by; a one-hot
        block kept sparse counts as its entries, `_columns_read_sparse`).
        Whether the rows are raw is decided once, for all of them."""
        if is_dask_collection(X):
            return _scored_partitions(self, X, per_row)
        n = row_count(X)
        if n is None:
            return score(self._numeric_rows(X), *per_row)
        reader = None if self._encoding is None else self._encoding[2]
        given = _as_given(X, None if reader is None else reader.features_cols,
                          None if reader is None else reader.encoded_width)
        if given and reader is not None:
            used = getattr(reader.preprocessing, "ohe_used_categories", None) or {}
            rows = encoded_rows_per_batch(len(reader.features_cols), used.values(),
                                          self._max_memory_gb,
                                          sparse_columns=self._columns_read_sparse())
        else:
            rows = encoded_rows_per_batch(row_width(X), max_memory_gb=self._max_memory_gb)
        # Labels or weights of another number of rows are refused by the
        # scoring of all rows, as without batches.
        if n <= rows or any(is_per_row(v) and len(v) != n for v in per_row):
            return score(self._numeric_rows(X, given), *per_row)
        return np.concatenate([score(self._numeric_rows(part, given), *values)
                               for part, values in batches(X, per_row, rows)])

    def _numeric_rows(self, X, given=None):
        """`X` as the numbers the estimator scores. Rows as the user's data
        holds them (`_as_given`: a frame of the features by name, or rows of
        text, times and gaps) are read as the predict of the service the
        estimator came from reads them, and encoded as its rows are for
        estimation; without that service's reading (an estimator made from
        its dictionary, or one whose preprocessing file was saved without
        it), they are refused, saying what to give. Other numbers are taken
        as encoded already. `given`: whether `X` holds rows as given, where
        the caller decided it (for all the batches of its rows)."""
        reader = None if self._encoding is None else self._encoding[2]
        if given is None:
            given = _as_given(X, None if reader is None else reader.features_cols,
                              None if reader is None else reader.encoded_width)
        if not given:
            return X
        if reader is None:
            value = _first_non_number(X)
            if value is None:
                return X
            held = "text" if isinstance(value, (str, bytes)) else "values that are no numbers"
            raise ValueError(
                f"X holds {held} ({value!r}), and this estimator scores rows encoded as numbers: "
                "give the rows as its service encodes them (the preprocessing that "
                "get_estimator(return_preprocessing=True) returns says how), or score them "
                "with an estimator that the service's get_estimator returns, or that "
                "load_estimator reads from files save_estimator writes now, which reads them "
                "as the service's predict does")
        dtype = self._encoding[1]
        one_row = isinstance(X, pd.Series) or (not isinstance(X, pd.DataFrame) and
                                                rows_array(X).ndim == 1)
        if one_row:
            X = X.to_frame().T if isinstance(X, pd.Series) else [list(X)]
        coded = reader.read(X, "this estimator")
        # The encoding of the service's rows for estimation ("auto" stage);
        # the coded rows are this call's own, so the encoding may hand back a
        # view of them instead of a copy. For states that read a one-hot
        # block by its structure (`_scores_sparse`) it is a CSR matrix made
        # from the category codes, never the dense block of rows x categories.
        sparse = not one_row and self._scores_sparse()
        encoded, _ = encode_rows(coded, reader.preprocessing, "auto", None, share=True,
                                 with_names=False, sparse_from=1 if sparse else None)
        if sp.issparse(encoded):
            return encoded.astype(dtype, copy=False)
        encoded = np.asarray(encoded, dtype=dtype)
        return encoded[0] if one_row else encoded

    def _scores_sparse(self):
        """Whether the estimator scores rows whose one-hot block is sparse
        without making it dense; the base's estimators take dense rows."""
        return False

    def _columns_read_sparse(self):
        """How many of the encoded columns of raw rows the scoring of every
        row reads from their sparse block without making them dense (0: the
        rows are scored dense); the base's estimators take dense rows."""
        return 0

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
        try:
            estimator = cls.from_dict(cls._key_to_class(data=data))
        except ValueError as e:
            # What no save writes is refused naming the file as well as the entry.
            raise ValueError(f"The estimator file {os.fspath(filepath)} cannot be read: {e}") \
                from None
        estimator._preprocessing_sha256 = digest
        # Named again where the preprocessing read with it does not fit it.
        estimator._file = filepath
        return estimator
