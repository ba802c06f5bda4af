"""Records of the data managers: the dataset that travels between the tree and
a manager, the description of the user's columns, and the managers' schemas."""

import dataclasses
import datetime
from collections import namedtuple
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

from nimbrel._checks import KeywordChecked
from nimbrel.records import PreprocessingParams

__all__ = [
    "Dataset",
    "Field",
    "FeatureField",
    "TargetField",
    "IndexField",
    "SeqIndexField",
    "PropertyField",
    "TableSchema",
    "DataParams",
    "DataParamsInternal",
    "DMSchema",
    "DMSchemaHDF5",
    "DMSchemaSql",
    "DMSchemaSqlite",
    "concat_arrays",
    "time_index_text",
    "time_index_type",
    "times_of",
    "time_index_values",
]


def times_of(values):
    """Objects that are times (and gaps) as a DatetimeIndex: in their zone, or
    as UTC instants when they have several; None when they are not all times
    of one kind (with and without zone)."""
    try:
        return pd.DatetimeIndex(values)
    except (TypeError, ValueError):
        try:
            return pd.DatetimeIndex(pd.to_datetime(values, utc=True))
        except (TypeError, ValueError):
            return None


# The index type of an index column of dates (`datetime.date` objects), kept
# as the text of their midnight.
INDEX_DATES = "date"


def time_index_type(values):
    """The type an index column `values` of times or dates is given back in
    (see `time_index_values`): the pandas type of its times (their one zone,
    or UTC for times in several), `INDEX_DATES` for dates; None for other
    values."""
    dtype = values.dtype
    if isinstance(dtype, pd.DatetimeTZDtype) or dtype.kind == "M":
        return str(dtype)
    a = np.asarray(values)
    if a.dtype != object or not len(a) or not isinstance(a[0], datetime.date):
        return None
    kind = pd.api.types.infer_dtype(a, skipna=False)
    if kind == "date":
        return INDEX_DATES
    times = times_of(a) if kind == "datetime" else None
    return None if times is None else str(times.dtype)


def time_index_text(values):
    """Times given as index values (a datetime64 array, or objects that are all
    times or all dates) as the text rows are stored and found by, or None for
    other values. The text is ISO 8601 to the nanosecond, whatever the times'
    unit, so that one instant always has one text and text order is time
    order; times with a zone are their UTC instant, marked "Z" (a time without
    zone has none), and a date is the text of its midnight."""
    a = np.asarray(values)
    if a.ndim != 1:
        a = a.reshape(-1)
    if a.dtype.kind != "M":
        # The first value tells text and numbers (the common indexes) apart
        # without a pass over the rest.
        if a.dtype != object or not len(a) or not isinstance(a[0], datetime.date):
            return None
        kind = pd.api.types.infer_dtype(a, skipna=False)
        if kind == "date":
            return np.datetime_as_string(a.astype("datetime64[D]"), unit="ns").astype(object)
        if kind != "datetime":
            return None
        times = times_of(a)
        if times is None:
            return None
        if times.tz is not None:
            instants = times.tz_convert("UTC").tz_localize(None).to_numpy()
            return np.char.add(np.datetime_as_string(instants, unit="ns"), "Z").astype(object)
        a = times.to_numpy()
    return np.datetime_as_string(a, unit="ns").astype(object)


def time_index_values(text, dtype):
    """The times of the index text `text` (see `time_index_text`) in the pandas
    type named `dtype`: a datetime64 array, or Timestamps in their zone."""
    text = np.asarray(text, dtype=object)
    if dtype == INDEX_DATES:
        return np.asarray(text, dtype=str).astype("datetime64[D]").astype(object)
    dtype = pd.api.types.pandas_dtype(dtype)
    if isinstance(dtype, pd.DatetimeTZDtype):
        times = pd.to_datetime(text, utc=True, format="ISO8601").tz_convert(dtype.tz)
        return times.astype(dtype).to_numpy(dtype=object)
    # Parsed by numpy, in the times' own unit: pandas would parse text to the
    # nanosecond into nanoseconds, which hold no year before 1677 or after 2262.
    return np.asarray(text, dtype=str).astype(dtype)


# The field order is relied on: the service base builds datasets by position.
Dataset = namedtuple(
    "Dataset",
    ["ind", "X", "y", "sample_weight", "props", "orig", "orig_target", "seq"],
    defaults=(None,) * 8,
)


def _dtype_to_json(dtype):
    if dtype is None:
        return None
    try:
        return np.dtype(dtype).str if np.dtype(dtype) != np.dtype(object) else "object"
    except TypeError:
        return str(dtype)


class _Record(KeywordChecked):
    """Keyword-only construction, plain-dict round trips."""

    def to_dict(self) -> Dict[str, Any]:
        return {f.name: _to_plain(getattr(self, f.name)) for f in dataclasses.fields(self)}

    def to_json(self) -> Dict[str, Any]:
        return self.to_dict()

    @classmethod
    def from_dict(cls, d):
        if d is None or isinstance(d, cls):
            return d
        return cls(**d)


def _to_plain(value):
    if isinstance(value, _Record):
        return value.to_dict()
    if isinstance(value, np.generic):
        return value.item()
    if dataclasses.is_dataclass(value) and not isinstance(value, type) and hasattr(value, "to_json"):
        # Records of other packages (the preprocessing record) keep their own
        # JSON form, which their constructor reads back.
        return value.to_json()
    if isinstance(value, (list, tuple)):
        return [_to_plain(v) for v in value]
    if isinstance(value, dict):
        return {k: _to_plain(v) for k, v in value.items()}
    if isinstance(value, (np.dtype, type)):
        return _dtype_to_json(value)
    return value


@dataclasses.dataclass
class Field(_Record):
    """A column: its name and type. Both may be given by position
    (`TargetField("y")`), as the service base builds target fields."""

    name: Any = None
    dtype: Any = None

    def to_dict(self):
        return {"name": self.name, "dtype": _dtype_to_json(self.dtype)}

    @classmethod
    def from_dict(cls, d):
        if d is None or isinstance(d, Field):
            return d
        if isinstance(d, str):
            return cls(name=d)
        d = dict(d)
        if d.get("dtype") is not None:
            d["dtype"] = np.dtype(d["dtype"])
        return cls(**d)


@dataclasses.dataclass
class FeatureField(Field):
    pass


@dataclasses.dataclass
class TargetField(Field):
    pass


@dataclasses.dataclass
class PropertyField(Field):
    pass


@dataclasses.dataclass
class IndexField(Field):
    pass


@dataclasses.dataclass
class SeqIndexField(IndexField):
    """The index column a manager makes up when the data has none: a running counter."""

    name: Any = "index_column"
    dtype: Any = np.dtype(np.int64)


def _fields(cls, values):
    if values is None:
        return None
    return [cls.from_dict(v) for v in values]


@dataclasses.dataclass(kw_only=True)
class TableSchema(_Record):
    table_name: Any = None
    columns: Optional[List[Field]] = None
    index_col: Any = None

    def __post_init__(self):
        self.columns = _fields(Field, self.columns)


@dataclasses.dataclass(kw_only=True)
class DataParams(_Record):
    """What the user's columns are: features, target, index, properties, sequence."""

    features: Optional[List[FeatureField]] = None
    target: Optional[TargetField] = None
    index: Optional[IndexField] = None
    properties: Optional[List[PropertyField]] = None
    seq_column: Optional[Dict[str, Any]] = None
    save_orig: bool = False
    save_all: bool = False
    cat_encoding_method: str = "OHE"

    def __post_init__(self):
        self.features = _fields(FeatureField, self.features)
        self.properties = _fields(PropertyField, self.properties)
        self.target = TargetField.from_dict(self.target)
        self.index = IndexField.from_dict(self.index)

    def __setattr__(self, key, value):
        if key == "seq_column" and value:
            # Saving reads the "granularity" entry of every sequence column; a
            # copy keeps the caller's mapping as it was given.
            value = dict(value)
            value.setdefault("granularity", None)
        super().__setattr__(key, value)

    # The tree services read and set entries as if this were a dict.
    def get(self, key, default=None):
        return getattr(self, key, default)

    def __getitem__(self, key):
        return getattr(self, key)

    def __setitem__(self, key, value):
        if key not in {f.name for f in dataclasses.fields(self)}:
            raise KeyError(key)
        setattr(self, key, value)


@dataclasses.dataclass(kw_only=True)
class DataParamsInternal(_Record):
    """What the manager learns from the data: set by the manager, saved with it."""

    seq_every_build: Any = None
    bool_features_: Optional[List[int]] = None
    # Positions of the time (and date) features, kept as their days since
    # 1970-01-01 UTC. None (and left out of saves) when there are none.
    time_features_: Optional[List[int]] = None
    # [feature name, format] of the time features whose first data held
    # text: the one format (a strptime format, or "ISO8601") it was read with,
    # which later rows' text is read with, so one day/month order holds for
    # the feature. None (and left out of saves) when there are none, and in
    # saves made before.
    time_formats_: Optional[List[List[str]]] = None
    array_features_: Optional[List[int]] = None
    # Positions of the categorical features and, in the same order, the values
    # each one stands for: a stored row holds code i for categories_[k][i].
    # Codes are never reused: values met after the first data are appended.
    categorical_features_: Optional[List[int]] = None
    categories_: Optional[List[List[Any]]] = None
    y_mixed_types: bool = False
    # Encoded form of a mixed-type target: code i stands for y_categories_[i],
    # a [type name, text] pair.
    y_categories_: Optional[List[List[str]]] = None
    seq_granularity_: Any = None
    seq_granularity_serialized_: Any = None
    # [column name, pandas type text] of the original columns (features and
    # target) whose pandas type the stores do not keep: reads of the original
    # rows give these columns that type again. None in saves made before.
    orig_dtypes_: Optional[List[List[Any]]] = None
    # [column name, zoned] of the original columns holding times in the first
    # data: whether those times had a time zone. A store keeps a column's
    # times in one form, so later chunks must agree. None in saves made before.
    orig_zoned_times_: Optional[List[List[Any]]] = None
    # The pandas type (as text) of an index column of times: rows keep their
    # index as text (see `time_index_text`), read back as these times.
    index_times_: Optional[str] = None
    last_fit_preprocessing_stage: Any = None
    next_index: int = 0
    # The global preprocessing (a PreprocessingParams record) fixed from the
    # first data: fill values, removed columns and the one-hot categories, all
    # in the coded form the stored rows have.
    preprocessing: Any = None

    def __post_init__(self):
        # Categories as JSON keeps them; a value of another form (an edited
        # save) is left as it is, for the load's check to name.
        if isinstance(self.categories_, list) and all(isinstance(c, list) for c in self.categories_):
            self.categories_ = [[_category_from_json(v) for v in cats] for cats in self.categories_]
        if isinstance(self.preprocessing, dict):
            self.preprocessing = PreprocessingParams(**self.preprocessing)


    def to_dict(self):
        d = super().to_dict()
        # A save without time features, or without original times, holds only
        # the keys of saves made before them: earlier installs load it.
        for key in ("time_features_", "time_formats_", "orig_zoned_times_"):
            if getattr(self, key) is None:
                del d[key]
        if self.categories_ is not None:
            d["categories_"] = [[_category_to_json(v) for v in cats] for cats in self.categories_]
        return d


# Categories of a column of times are Timestamps (or Timedeltas, or dates):
# JSON keeps them as their ISO text under a key naming the kind.
def _category_to_json(v):
    if isinstance(v, pd.Timestamp):
        return {"timestamp": v.isoformat()}
    if isinstance(v, pd.Timedelta):
        return {"timedelta": v.isoformat()}
    if isinstance(v, datetime.date):
        return {"date": v.isoformat()}
    return _to_plain(v)


def _category_from_json(v):
    if isinstance(v, dict) and len(v) == 1:
        if "timestamp" in v:
            return pd.Timestamp(v["timestamp"])
        if "timedelta" in v:
            return pd.Timedelta(v["timedelta"])
        if "date" in v:
            return datetime.date.fromisoformat(v["date"])
    return v


@dataclasses.dataclass(kw_only=True)
class DMSchema(_Record):
    db_file: Optional[str] = None
    in_memory: bool = False
    save_orig: bool = False
    data_schema: TableSchema = dataclasses.field(
        default_factory=lambda: TableSchema(table_name="orig_data", index_col="index_column"))
    dataset_schema: TableSchema = dataclasses.field(
        default_factory=lambda: TableSchema(table_name="dataset", index_col="index_column"))
    data_params: Optional[DataParams] = None
    data_params_internal: Optional[DataParamsInternal] = None
    # SHA-256 of the data file a save wrote: a load opens no copy whose digest
    # differs. None where the save wrote no file, and in saves made before
    # digests were recorded.
    db_file_sha256: Optional[str] = None

    # Suffix of the file a manager of this schema makes in its working directory.
    file_suffix = ".db"

    def __post_init__(self):
        self.data_schema = TableSchema.from_dict(self.data_schema)
        self.dataset_schema = TableSchema.from_dict(self.dataset_schema)
        self.data_params = DataParams.from_dict(self.data_params)
        self.data_params_internal = DataParamsInternal.from_dict(self.data_params_internal)
        if self.db_file is not None:
            self.db_file = str(self.db_file)


@dataclasses.dataclass(kw_only=True)
class DMSchemaHDF5(DMSchema):
    file_suffix = ".h5"


@dataclasses.dataclass(kw_only=True)
class DMSchemaSql(DMSchema):
    pass


@dataclasses.dataclass(kw_only=True)
class DMSchemaSqlite(DMSchemaSql):
    file_suffix = ".sqlite"


def _concat_field(parts):
    present = [p for p in parts if p is not None]
    if not present:
        return None
    if len(present) != len(parts):
        raise ValueError("cannot concatenate a field that some datasets lack")
    arrays = [np.asarray(p) for p in present]
    if any(a.dtype == object for a in arrays):
        # Keep array-valued cells as they are instead of letting numpy broadcast them.
        arrays = [a.astype(object) for a in arrays]
    return np.concatenate(arrays, axis=0)


def concat_arrays(datasets):
    """Field-by-field row concatenation of datasets, in `Dataset` field order.

    A field None in every dataset stays None; a field that only some datasets
    carry cannot be joined and is refused.
    """
    datasets = list(datasets)
    if not datasets:
        return Dataset()
    return Dataset(*(_concat_field([d[i] for d in datasets]) for i in range(len(Dataset._fields))))
