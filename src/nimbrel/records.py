"""Parameter records: how coresets are built and sampled, candidate sampling
parameters for tuning, the preprocessing of features, and what a tree is for.

The coreset tree, the data managers and the services all read these records,
so they sit below all three and import nothing of nimbrel but its argument
checks; the services re-export them from `nimbrel.services.common`.

Every record is built from keywords only (an unknown keyword is a TypeError),
and reads back from its own `to_json` form: ``cls(**record.to_json())`` after
a trip through JSON gives an equal record. Mappings keyed by class label (class
weights, per-class sizes) or by column position (categories of encoded
columns) are written as lists of [key, value] pairs, since JSON object keys
are text and an integer key would come back as a string.
"""

import dataclasses
import itertools
import math
from enum import Enum
from numbers import Real
from typing import Any, Dict, List, Optional

import numpy as np

from nimbrel._checks import KeywordChecked, check_sampling_options

__all__ = [
    "CoresetParams",
    "CoresetParamsLG",
    "CoresetParamsDTC",
    "CoresetParamsKMeans",
    "CoresetParamsLR",
    "CoresetParamsPCA",
    "CoresetParamsSVD",
    "SampleParams",
    "SampleParamsClassification",
    "DataTuningParams",
    "DataTuningParamsClassification",
    "PreprocessingParams",
    "CategoricalEncoding",
    "FoldIterator",
    "TreeOptimizedFor",
]


def _plain(value):
    """`value` with numpy scalars and arrays, tuples and records made plain."""
    if isinstance(value, _Record):
        return value.to_json()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return [_plain(v) for v in value.tolist()]
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, Enum):
        return value.value
    return value


def _pairs(mapping):
    """A label-keyed mapping as [[label, value], ...] (None stays None)."""
    if mapping is None:
        return None
    return [[_plain(k), _plain(v)] for k, v in mapping.items()]


def _mapping(value):
    """Inverse of `_pairs`; a mapping is taken as it is, anything else unchanged."""
    if isinstance(value, list) and all(isinstance(p, (list, tuple)) and len(p) == 2 for p in value):
        return {_hashable(k): v for k, v in value}
    return value


def _hashable(key):
    # A label that was a tuple comes back from JSON as a list.
    return tuple(_hashable(k) for k in key) if isinstance(key, list) else key


# numpy's bit generators a saved random state may name.
_BIT_GENERATORS = ("PCG64", "PCG64DXSM", "MT19937", "Philox", "SFC64")


def _random_state_to_json(value):
    """A numpy Generator or RandomState as its bit generator's state (plain
    values), so a saved service goes on drawing where it stopped; other values
    (None, a seed) unchanged."""
    if isinstance(value, np.random.Generator):
        return {"generator": _plain(value.bit_generator.state)}
    if isinstance(value, np.random.RandomState):
        return {"random_state": _plain(value.get_state(legacy=False))}
    return _plain(value)


def _bit_generator(state):
    name = state.get("bit_generator") if isinstance(state, dict) else None
    if name not in _BIT_GENERATORS:
        raise ValueError(f"Unknown bit generator in a saved random state: {name!r}")
    bit_generator = getattr(np.random, name)()
    state = dict(state)
    inner = state.get("state")
    if isinstance(inner, dict):
        # JSON gives lists where numpy kept arrays (MT19937's key, Philox's counter).
        state["state"] = {k: np.asarray(v, dtype=np.uint64 if name != "MT19937" else np.uint32)
                          if isinstance(v, list) else v for k, v in inner.items()}
    if isinstance(state.get("buffer"), list):
        state["buffer"] = np.asarray(state["buffer"], dtype=np.uint64)
    bit_generator.state = state
    return bit_generator


def _random_state_from_json(value):
    """Inverse of `_random_state_to_json`."""
    if isinstance(value, dict) and len(value) == 1:
        if "generator" in value:
            return np.random.Generator(_bit_generator(value["generator"]))
        if "random_state" in value:
            return np.random.RandomState(_bit_generator(value["random_state"]))
    return value


class TreeOptimizedFor(str, Enum):
    """What a coreset tree is built for."""

    training = "training"
    cleaning = "cleaning"

    def __str__(self):
        return self.value


class _Record(KeywordChecked):
    """Keyword-only construction and the dict forms shared by every record."""

    # Fields holding mappings keyed by label or position: written as pairs by `to_json`.
    _label_maps = ()

    def __post_init__(self):
        for name in self._label_maps:
            setattr(self, name, _mapping(getattr(self, name)))

    def to_dict(self) -> Dict[str, Any]:
        """Every field by name, values as held."""
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}

    def to_json(self) -> Dict[str, Any]:
        """Every field by name, in a form JSON keeps and the constructor reads back."""
        out = {}
        for name, value in self.to_dict().items():
            out[name] = _pairs(value) if name in self._label_maps and isinstance(value, dict) \
                else _plain(value)
        return out

    @classmethod
    def from_dict(cls, d):
        """A record from its dict (or JSON) form; a record of this class is kept."""
        if d is None or isinstance(d, cls):
            return d
        return cls(**d)


# -- coreset parameters ---------------------------------------------------------


def _check_class_weight(class_weight):
    """Refuse a class weight that is not a finite positive number.

    Row weights are multiplied by the class weights when a coreset is built
    and divided by them when a coreset is handed out or trained on: zero,
    negative, infinite or NaN factors would give infinite, negative or NaN
    weights there, far from the record that held them.
    """
    if class_weight is None:
        return
    if not callable(getattr(class_weight, "items", None)):
        raise TypeError("class_weight must be a mapping from class label to weight, "
                        f"found {type(class_weight).__name__}")
    for label, weight in class_weight.items():
        if (isinstance(weight, (bool, np.bool_)) or not isinstance(weight, Real)
                or not math.isfinite(weight) or not weight > 0):
            raise ValueError(f"class_weight of label {label!r} must be a finite positive "
                             f"number, found {weight!r}")



@dataclasses.dataclass(kw_only=True)
class CoresetParams(_Record):
    """How a service's coreset class is constructed."""

    algorithm: Optional[str] = None
    enable_estimation: bool = False
    random_state: Any = None
    dtype: str = "float32"
    class_weight: Optional[Dict[Any, float]] = None

    _label_maps = ("class_weight",)
    # The constructor keywords of the coreset class that this record sets.
    _coreset_kwargs = ("algorithm", "enable_estimation", "random_state", "dtype", "class_weight")

    def __post_init__(self):
        super().__post_init__()
        _check_class_weight(self.class_weight)
        self.random_state = _random_state_from_json(self.random_state)

    def to_json(self) -> Dict[str, Any]:
        out = super().to_json()
        out["random_state"] = _random_state_to_json(self.random_state)
        return out

    def to_coreset_kwargs(self) -> Dict[str, Any]:
        """The keywords for the coreset class: the whitelisted fields that are set."""
        return {name: getattr(self, name) for name in self._coreset_kwargs
                if getattr(self, name) is not None}


@dataclasses.dataclass(kw_only=True)
class CoresetParamsLG(CoresetParams):
    algorithm: Optional[str] = "unified"


@dataclasses.dataclass(kw_only=True)
class CoresetParamsDTC(CoresetParams):
    algorithm: Optional[str] = "unified"


@dataclasses.dataclass(kw_only=True)
class CoresetParamsKMeans(CoresetParams):
    algorithm: Optional[str] = "lightweight"
    k: int = 8

    _coreset_kwargs = ("algorithm", "enable_estimation", "random_state", "dtype")
    # Only these algorithms look for a number of clusters.
    _algorithms_with_k = ("practical", "offline")

    def to_coreset_kwargs(self):
        kwargs = super().to_coreset_kwargs()
        if self.algorithm in self._algorithms_with_k and self.k is not None:
            kwargs["k"] = self.k
        return kwargs


@dataclasses.dataclass(kw_only=True)
class CoresetParamsLR(CoresetParams):
    algorithm: Optional[str] = "svd"
    svd_function: Optional[str] = None
    n_components: Optional[int] = None

    _coreset_kwargs = ("algorithm", "random_state", "svd_function", "n_components", "dtype")


@dataclasses.dataclass(kw_only=True)
class CoresetParamsPCA(CoresetParams):
    algorithm: Optional[str] = "svd"
    n_components: Optional[int] = None

    _coreset_kwargs = ("algorithm", "random_state", "n_components", "dtype")


@dataclasses.dataclass(kw_only=True)
class CoresetParamsSVD(CoresetParams):
    algorithm: Optional[str] = "svd"

    _coreset_kwargs = ("algorithm", "random_state", "dtype")


# -- sampling parameters --------------------------------------------------------


@dataclasses.dataclass(kw_only=True)
class SampleParams(_Record):
    """How many rows one coreset draws and how deterministic picks are weighted."""

    coreset_size: Any = None
    deterministic_size: Any = None
    det_weights_behaviour: str = "keep"

    _label_maps = ("deterministic_size",)

    def __post_init__(self):
        super().__post_init__()
        # Refuse a misspelt option here rather than after the data is read.
        check_sampling_options(det_weights_behaviour=self.det_weights_behaviour,
                               fair=getattr(self, "fair", "training"))


@dataclasses.dataclass(kw_only=True)
class SampleParamsClassification(SampleParams):
    sample_all: Optional[List[Any]] = None
    class_size: Optional[Dict[Any, Any]] = None
    minimum_size: Any = None
    fair: Any = "training"

    _label_maps = ("deterministic_size", "class_size", "minimum_size")


def _as_options(value, one_value):
    """The candidate values of a tuning field: `value` itself when it is one
    value (as told by `one_value`), else its items."""
    if one_value(value):
        return [value]
    return list(value)


def _scalar(value):
    return not isinstance(value, (list, tuple))


def _one_label_list(value):
    # sample_all is itself a list of labels: a list of labels is one value,
    # a list of such lists (or of None, "no label") a list of candidates.
    return value is None or (isinstance(value, (list, tuple)) and
                             not any(v is None or isinstance(v, (list, tuple)) for v in value))


@dataclasses.dataclass(kw_only=True)
class DataTuningParams(_Record):
    """Candidate sampling parameters: each field a list of values (a single
    value is wrapped); every combination gives one set of `SampleParams`."""

    coreset_size: Any = None
    deterministic_size: Any = None
    det_weights_behaviour: Any = "keep"

    _sample_params_cls = SampleParams
    _label_maps = ("deterministic_size",)
    # How to tell one value of a field from a list of candidates.
    _one_value = {"sample_all": _one_label_list}

    def __post_init__(self):
        for f in dataclasses.fields(self):
            one = self._one_value.get(f.name, _scalar)
            values = _as_options(getattr(self, f.name), one)
            if not values:
                raise ValueError(f"{f.name} needs at least one candidate value, found none")
            if f.name in self._label_maps:
                values = [_mapping(v) for v in values]
            setattr(self, f.name, values)

    def to_json(self):
        return {name: [_pairs(v) if isinstance(v, dict) else _plain(v) for v in values]
                for name, values in self.to_dict().items()}

    def create_sample_params(self) -> List[SampleParams]:
        """One `SampleParams` per combination, the last field varying fastest."""
        names = [f.name for f in dataclasses.fields(self)]
        return [self._sample_params_cls(**dict(zip(names, combo)))
                for combo in itertools.product(*(getattr(self, n) for n in names))]


@dataclasses.dataclass(kw_only=True)
class DataTuningParamsClassification(DataTuningParams):
    sample_all: Any = None
    class_size: Any = None
    minimum_size: Any = None
    fair: Any = "training"

    _sample_params_cls = SampleParamsClassification
    _label_maps = ("deterministic_size", "class_size", "minimum_size")


# -- preprocessing ----------------------------------------------------------------


@dataclasses.dataclass(kw_only=True)
class PreprocessingParams(_Record):
    """How features are encoded for training: fill values of missing entries,
    removed columns and the categories each one-hot encoded column expands to."""

    missing_values_params: Dict[str, Any] = dataclasses.field(
        default_factory=lambda: {"features": {}, "removed_features": []})
    ohe_used_categories: Dict[Any, List[Any]] = dataclasses.field(default_factory=dict)
    ohe_cat_features_idxs: List[int] = dataclasses.field(default_factory=list)
    te_used_categories: Dict[Any, List[Any]] = dataclasses.field(default_factory=dict)
    te_cat_features_idxs: List[int] = dataclasses.field(default_factory=list)
    features_out: Optional[List[Any]] = None

    # Column keys may be positions, which JSON would turn into text.
    _label_maps = ("ohe_used_categories", "te_used_categories")

    def __post_init__(self):
        super().__post_init__()
        mv = dict(self.missing_values_params or {})
        mv["features"] = _mapping(mv.get("features") or {})
        mv.setdefault("removed_features", [])
        self.missing_values_params = mv

    def to_json(self):
        out = super().to_json()
        mv = dict(self.missing_values_params)
        mv["features"] = _pairs(mv["features"])
        out["missing_values_params"] = _plain(mv)
        return out

    @classmethod
    def from_dict(cls, d):
        """The record of a preprocessing description, such as a fitted service's
        `preprocessing_info`. None stands for "the preprocessing currently in
        force" and stays None. The "stage" and "sparse" entries of an encoding
        description say how the data was encoded, not what with, and are not
        kept."""
        if d is None or isinstance(d, cls):
            return d
        return cls(**{k: v for k, v in d.items() if k not in ("stage", "sparse")})


class CategoricalEncoding:
    """Names of the categorical encodings and of the setting that chooses one."""

    ENCODING_METHOD_KEY = "cat_encoding_method"
    OHE = "OHE"
    TE = "TE"
    MIXED = "MIXED"


class FoldIterator:
    """Fixed (train positions, validation positions) folds, usable wherever
    scikit-learn takes a `cv=` splitter."""

    def __init__(self, folds):
        self.folds = [(np.asarray(train), np.asarray(val)) for train, val in folds]

    def __iter__(self):
        return iter(self.folds)

    def __len__(self):
        return len(self.folds)

    def split(self, X=None, y=None, groups=None):
        return iter(self.folds)

    def get_n_splits(self, X=None, y=None, groups=None):
        return len(self.folds)
