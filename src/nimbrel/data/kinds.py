"""What the data managers keep of each kind of value, by the role its column
plays: feature, target, chunk_by key, original row (with `save_orig`) or
index. Every column is looked at here when it is taken in, before any of its
rows is written: a kind that a role's stores keep and read back as it was
passes (converted to the form they keep where it has one); any other is
refused by an error naming the column, its values' type and what to do.

The kinds, as `value_kind` tells them from a column's present values:
"empty", "bool", "integer", "number", "text", "numbers and text", "times",
"date", "timedelta", "arrays" (the cells of array-valued features), or, for
values of any other type, the names of their types ("decimal.Decimal",
"uuid.UUID", "pandas.Period", ...).
"""

import operator
import warnings
from itertools import repeat
from operator import methodcaller

import numpy as np
import pandas as pd
import pyarrow as pa
from pandas.core.dtypes.dtypes import BaseMaskedDtype

from nimbrel.data.common import times_of

__all__ = [
    "value_kind",
    "describe",
    "from_arrow",
    "plain_column",
    "refuse_label_kind",
    "refuse_number_target_kind",
    "refuse_target_kind",
    "orig_kind",
    "storable_orig_column",
    "restore_dates",
    "in_kept_type",
    "refuse_index_kind",
    "refuse_key_kind",
    "plain_by_dtype",
    "refuse_wide_integers",
    "refuse_float_integers",
    "integer_beyond",
    "labels_of_their_kind",
    "reads_as_times",
]

_INT64_MIN, _INT64_MAX = int(np.iinfo(np.int64).min), int(np.iinfo(np.int64).max)
_UINT64_MAX = int(np.iinfo(np.uint64).max)
# The largest whole number below which a float holds every integer.
FLOAT_WHOLE = 2 ** 53

# What pandas' type inference calls the kinds below.
_INFERRED = {
    "empty": "empty", "boolean": "bool", "integer": "integer", "floating": "number",
    "mixed-integer-float": "number", "string": "text", "datetime": "times",
    "datetime64": "times", "date": "date", "timedelta": "timedelta", "timedelta64": "timedelta",
}

# Kinds every store, the JSON of a save and the order of sequence values keep.
_PLAIN = frozenset({"empty", "bool", "integer", "number", "text", "times", "timedelta"})


def _is_gap(v):
    return v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and np.isnan(v))


def _distinct_present(arr):
    """The distinct present values of the object array `arr`, each once (told
    apart at C speed: a column repeats few values over many rows)."""
    values = arr.tolist()
    try:
        # By type and value: True and 1 are equal keys, and either kind counts.
        values = [v for _, v in dict.fromkeys(zip(map(type, values), values))]
    except TypeError:
        pass  # unhashable values: each is looked at
    return [v for v in values if not _is_gap(v)]


def _type_names(values):
    """The names of the types of the present values of `values`, sorted."""
    names = set()
    for v in _distinct_present(np.asarray(values, dtype=object).ravel()):
        t = type(v)
        module = t.__module__.split(".")[0] if t.__module__ != "builtins" else ""
        names.add(f"{module}.{t.__name__}" if module else t.__name__)
    return ", ".join(sorted(names))


def value_kind(values):
    """The kind of the present values of the column `values` (a series or an
    array), as named in this module's text."""
    dtype = getattr(values, "dtype", None)
    if isinstance(dtype, pd.CategoricalDtype):
        return value_kind(pd.Series(dtype.categories))
    if isinstance(dtype, pd.DatetimeTZDtype):
        return "times"
    if isinstance(dtype, pd.PeriodDtype):
        return "pandas.Period"
    if isinstance(dtype, pd.IntervalDtype):
        return "pandas.Interval"
    if isinstance(dtype, pd.StringDtype):
        return "text"
    if isinstance(dtype, (BaseMaskedDtype, pd.ArrowDtype)):
        dtype = dtype.numpy_dtype
    if isinstance(dtype, np.dtype) and dtype != np.dtype(object):
        return {"b": "bool", "i": "integer", "u": "integer", "f": "number", "M": "times",
                "m": "timedelta", "U": "text", "S": "text"}.get(dtype.kind, str(dtype))
    arr = np.asarray(values, dtype=object).ravel()
    inferred = pd.api.types.infer_dtype(arr, skipna=True)
    if inferred in _INFERRED:
        return _INFERRED[inferred]
    if inferred in ("mixed-integer", "mixed"):
        # Numbers and text only (no booleans among them, which a store keeping
        # numbers would give back as numbers).
        present = _distinct_present(arr)
        if all(isinstance(v, (str, int, float, np.integer, np.floating))
               and not isinstance(v, (bool, np.bool_)) for v in present):
            return "numbers and text"
        if present and all(isinstance(v, (list, tuple, np.ndarray)) for v in present):
            return "arrays"
    return _type_names(arr)


# How a message names values of a kind.
_DESCRIBED = {"bool": "booleans", "integer": "integers", "number": "numbers", "text": "text",
              "times": "times", "date": "dates", "timedelta": "spans of time (timedelta)",
              "numbers and text": "numbers and text", "arrays": "arrays (lists)"}


def describe(kind):
    """The values of `kind` as a message names them."""
    return _DESCRIBED.get(kind) or f"{kind} values"


def from_arrow(col):
    """The column `col` of an Arrow type in the numpy-backed pandas type of
    its values (times in their zone, spans, nullable numbers and booleans,
    text), which the rest of the intake knows; other columns unchanged."""
    dtype = col.dtype
    if not isinstance(dtype, pd.ArrowDtype):
        return col
    t = dtype.pyarrow_dtype
    if pa.types.is_timestamp(t):
        return col.astype(pd.DatetimeTZDtype(t.unit, t.tz) if t.tz else np.dtype(f"datetime64[{t.unit}]"))
    if pa.types.is_duration(t):
        return col.astype(np.dtype(f"timedelta64[{t.unit}]"))
    if pa.types.is_date(t):
        return pd.Series(col.to_numpy(dtype=object, na_value=None), index=col.index, name=col.name,
                         dtype=object)
    try:
        return col.convert_dtypes(dtype_backend="numpy_nullable")
    except (TypeError, ValueError, NotImplementedError):
        return pd.Series(col.to_numpy(dtype=object, na_value=None), index=col.index, name=col.name,
                         dtype=object)


def plain_column(col, whole_as_objects=False):
    """A column of a nullable or Arrow type (a target, an index) as the numpy
    column of its values: without gaps in their numpy type (Int64 as int64,
    boolean as bool), numbers with gaps as floats with NaN, other values with
    gaps as objects with None. With `whole_as_objects`, integers with gaps are
    objects with None too (labels, which floats would make fractional)."""
    col = from_arrow(col)
    dtype = col.dtype
    if not isinstance(dtype, BaseMaskedDtype):
        return col
    if not col.isna().any():
        values = col.to_numpy(dtype=dtype.numpy_dtype)
    elif dtype.kind in ("f" if whole_as_objects else "iuf"):
        values = col.to_numpy(dtype=np.float64, na_value=np.nan)
    else:
        values = col.to_numpy(dtype=object, na_value=None)
    return pd.Series(values, index=col.index, name=col.name)


def refuse_label_kind(name, y):
    """ValueError naming the target `name` when its values `y` are no
    classification labels: times, spans of time, fractional numbers or
    values of other types. Labels are whole numbers, text or booleans."""
    kind = value_kind(y)
    if kind in ("empty", "bool", "integer", "text", "numbers and text"):
        return
    if kind == "number":
        arr = pd.to_numeric(pd.Series(np.asarray(y).ravel()), errors="coerce").to_numpy(
            dtype=np.float64, na_value=np.nan)
        present = arr[np.isfinite(arr)]
        if not len(present) or (np.floor(present) == present).all():
            return
        what = f"fractional numbers ({present[np.floor(present) != present][0].item()!r})"
    else:
        what = describe(kind)
    raise ValueError(f"Target {name!r} holds {what}, which are no classification labels: give "
                     "labels as whole numbers, text or booleans (convert the column before the "
                     "build, say to text)")


# Kinds that never read as numbers, whatever their values.
_NEVER_NUMBERS = frozenset({"times", "date", "timedelta", "arrays"})


def refuse_number_target_kind(name, y):
    """ValueError naming the target `name` when its values `y` are not all
    numbers a regression learns: text that reads as no number, times, spans
    of time, arrays or values of other types. Numbers and booleans pass, and
    so do text and other values that read as numbers (as the target is read
    into the coreset's numbers), so that no build stops inside its
    sensitivities on a value it cannot read."""
    kind = value_kind(y)
    if kind in ("empty", "bool", "integer", "number"):
        return
    what = describe(kind)
    if kind not in _NEVER_NUMBERS:
        values = np.asarray(y, dtype=object).ravel()
        values = values[~pd.isna(values)]
        try:
            numbers = pd.to_numeric(pd.Series(values, dtype=object), errors="coerce")
        except (TypeError, ValueError):
            numbers = None
        if numbers is not None:
            unread = numbers.isna().to_numpy()
            if not unread.any():
                return
            what = f"{what} ({values[unread][0]!r})"
    raise ValueError(f"Target {name!r} holds {what}, which a regression cannot learn: the target "
                     "must hold numbers (convert the column to numbers before the build)")


def refuse_target_kind(name, y, classification):
    """ValueError naming the target `name` when its values `y` are of a kind
    the service cannot learn: labels for a classification (see
    `refuse_label_kind`), numbers for a regression (see
    `refuse_number_target_kind`)."""
    if classification:
        refuse_label_kind(name, y)
    else:
        refuse_number_target_kind(name, y)


def labels_of_their_kind(y):
    """Labels `y` kept as objects (a target with gaps is stored coded, and
    read back as objects) as the array of their one kind, which models take
    for classes and predict in: all booleans as bool, all integers as int64
    (uint64 past its range). Other labels, and arrays of a type, unchanged."""
    y = np.asarray(y)
    if y.dtype != object or not len(y):
        return y
    types = set(map(type, y))
    if types <= {bool, np.bool_}:
        return y.astype(bool)
    if all(issubclass(t, (int, np.integer)) and not issubclass(t, (bool, np.bool_)) for t in types):
        values = y.tolist()
        low, high = int(min(values)), int(max(values))
        if low >= _INT64_MIN and high <= _INT64_MAX:
            return np.asarray(values, dtype=np.int64)
        if low >= 0 and high <= _UINT64_MAX:
            return np.asarray(values, dtype=np.uint64)
        # Negative integers beside ones past int64: no array type holds both.
    return y


# A column whose values are times in this share of those looked at, at most
# `_TIMES_LOOKED_AT` of them, is a time column.
_TIME_SHARE = 0.9
_TIMES_LOOKED_AT = 100


def reads_as_times(values):
    """Whether `values` (a column's distinct values, or its words) read as
    times or dates, as pandas' `to_datetime` reads them."""
    looked = [v for v in values[:_TIMES_LOOKED_AT]]
    if not looked:
        return False
    texts = [v for v in looked if isinstance(v, str)]
    if texts and not all(any(c.isdigit() for c in v) for v in texts):
        return False
    # The first values that can tell: when none of them reads as a time, the
    # share of those looked at is below `_TIME_SHARE` whatever the rest are
    # (each value is parsed on its own, and parsing words costs most).
    need = next(ok for ok in range(len(looked) + 1) if ok / len(looked) >= _TIME_SHARE)
    first = len(looked) - need + 1
    if first < len(looked) and not _times_share(looked[:first]):
        return False
    return _times_share(looked) >= _TIME_SHARE


def _times_share(values):
    """The share of `values` that read as times or dates (0 when pandas
    refuses them). A text that names no year is given the year 1 by the
    parser, which fills in what a text leaves out from it: codes of a letter
    and a number ("t6", "M12"), hours ("5pm") and days of no year ("Jan 5")
    read so, and none of them is a time a number of days since 1970 stands
    for. A time of day alone is given the day it is read on, and counts."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            parsed = pd.to_datetime(pd.Series(values, dtype=object), errors="coerce",
                                    format="mixed", utc=True)
        except (TypeError, ValueError, OverflowError):
            return 0.0
    return float((parsed.notna() & (parsed.dt.year != 1)).mean())


# -- original rows -------------------------------------------------------------

# Kinds of original columns the stores keep; "date" is kept as times and read
# back as dates.
_ORIG_KINDS = _PLAIN | {"numbers and text", "date", "arrays"}


def orig_kind(name, col):
    """The kind of the original column `col` named `name` (see `value_kind`);
    ValueError naming it when no store keeps its values as they are."""
    kind = value_kind(col)
    if kind not in _ORIG_KINDS:
        raise ValueError(f"Column {name!r} holds {describe(kind)}, which the original rows kept with "
                         "save_orig cannot read back as they were: convert the column to numbers, "
                         "text or times before the build, or build without save_orig")
    if kind == "times" and col.dtype == np.dtype(object):
        # Stores keep a column of times in one type: with their zones, or
        # without; naive times beside zoned ones would come back zoned.
        present = _distinct_present(np.asarray(col, dtype=object))
        if len(set(map(_zoned, present))) > 1:
            raise ValueError(f"Column {name!r} holds times with a time zone beside times without "
                             "one, which the original rows kept with save_orig cannot read back as "
                             "they were: give every time a zone (or none) before the build, or "
                             "build without save_orig")
    return kind


def _zoned(v):
    return getattr(v, "tzinfo", None) is not None


def integer_beyond(values, low, high):
    """The first integer of the object array `values` outside [low, high], as
    a Python int; None when there is none."""
    ints = np.fromiter(map(isinstance, values, repeat((int, np.integer))), dtype=bool,
                       count=len(values))
    if not ints.any():
        return None
    whole = values[ints]
    beyond = np.flatnonzero((whole > high) | (whole < low))
    return int(whole[beyond[0]]) if len(beyond) else None


def refuse_wide_integers(name, col, store):
    """ValueError naming the original column `name` when its values `col`, as
    objects, hold integers beyond the 64-bit signed range, which `store` (a
    store's name) keeps original rows within. A column of type uint64 is kept
    whole, as its type says how its bits are read back; a nullable one (gaps
    among its values) is not, so its values past 2**63 - 1 are refused too."""
    col = from_arrow(col)
    if col.dtype == np.dtype(object):
        wide = integer_beyond(col.to_numpy(), _INT64_MIN, _INT64_MAX)
    elif isinstance(col.dtype, BaseMaskedDtype) and col.dtype.kind == "u":
        values = col.dropna().to_numpy(dtype=np.uint64)
        beyond = np.flatnonzero(values > np.uint64(_INT64_MAX))
        wide = int(values[beyond[0]]) if len(beyond) else None
    else:
        return
    if wide is not None:
        raise ValueError(f"Column {name!r} holds integers beyond the 64-bit range "
                         f"({wide}), which {store} keeps original rows within: give "
                         "the column the type uint64 without gaps (integers from 0 to 2**64 - 1) "
                         "or convert it to text before the build, use the hdf5 data manager, or "
                         "build without save_orig")


def refuse_float_integers(name, col, reader):
    """ValueError naming the original column `name` when its values `col`
    hold integers past 2**53 (in magnitude), which `reader` (what reads the
    original rows back) gives back as floats, rounded, wherever the rows it
    reads have a gap in the column: a later chunk's gaps are not known yet,
    so any such integer is refused."""
    col = from_arrow(col)
    dtype = col.dtype
    if dtype == np.dtype(object):
        wide = integer_beyond(col.to_numpy(), -FLOAT_WHOLE, FLOAT_WHOLE)
    elif dtype.kind in "iu":
        values = np.asarray(col.dropna(), dtype=getattr(dtype, "numpy_dtype", dtype))
        beyond = np.flatnonzero((values > FLOAT_WHOLE) | (values < -FLOAT_WHOLE))
        wide = int(values[beyond[0]]) if len(beyond) else None
    else:
        return
    if wide is not None:
        raise ValueError(f"Column {name!r} holds integers past 2**53 ({wide}), which {reader} "
                         "gives back rounded (as floats) where the rows read have a gap in the "
                         "column: convert the column to text before the build, use the sqlite or "
                         "hdf5 data manager, or build without save_orig")


# Numbers of numpy's own types that are no Python numbers: a store keeping
# Python values takes them for their bytes.
_NUMPY_NUMBERS = (np.integer, np.bool_, np.floating)


def _python_numbers(values):
    """The object array `values` with numpy's numbers as Python's (a new array
    where any is changed)."""
    numpy = np.fromiter(map(isinstance, values, repeat(_NUMPY_NUMBERS)), dtype=bool, count=len(values))
    if not numpy.any():
        return values
    values = values.copy()
    values[numpy] = list(map(methodcaller("item"), values[numpy]))
    return values


def storable_orig_column(col, kind):
    """The original column `col` of kind `kind` in the form every store keeps
    and reads back: times given as objects as a column of times (in their
    zone, or as UTC instants when they have several), dates as times (read
    back as dates), Arrow columns as their numpy-backed pandas type; in
    other object columns, numpy's numbers as Python's and NaT gaps as None
    (a data file refuses to read NaT back as an object)."""
    col = from_arrow(col)
    if col.dtype != np.dtype(object) or kind == "arrays":
        return col
    values = col.to_numpy()
    if kind in ("times", "date"):
        times = times_of(values)
        return col if times is None else pd.Series(times, index=col.index, name=col.name)
    kept = _python_numbers(values)
    nat = np.fromiter(map(operator.is_, kept, repeat(pd.NaT)), dtype=bool, count=len(kept))
    if nat.any():
        kept = kept.copy() if kept is values else kept
        kept[nat] = None
    return col if kept is values else pd.Series(kept, index=col.index, name=col.name, dtype=object)


def restore_dates(col):
    """Original dates, stored as times (or as their text), as date objects
    with None for a gap."""
    times = pd.to_datetime(col, format="ISO8601") if col.dtype == object else pd.to_datetime(col)
    out = times.dt.date.to_numpy(dtype=object).copy()
    out[times.isna().to_numpy()] = None
    return pd.Series(out, index=col.index, name=col.name, dtype=object)


def _number_kind(dtype):
    """The numpy kind ("i", "u", "f", "b") of a type of numbers or booleans,
    numpy's or pandas' nullable one; None for any other type."""
    if isinstance(dtype, BaseMaskedDtype):
        dtype = dtype.numpy_dtype
    kind = dtype.kind if isinstance(dtype, np.dtype) else None
    return kind if kind in ("i", "u", "f", "b") else None


# The 64-bit type of each family of numbers, numpy's and nullable.
_WIDEST = {("i", False): "int64", ("u", False): "uint64", ("f", False): "float64",
           ("i", True): "Int64", ("u", True): "UInt64", ("f", True): "Float64"}


def _same_numbers(given, kept):
    """Whether the numpy numbers `kept` (a cast of `given`, both of numpy
    number or boolean types) are the values `given`, NaN where NaN: taken
    back to `given`'s type they are the same, and no sign was lost between
    signed and unsigned integers (whose casts wrap both ways)."""
    if given.dtype.kind == "i" and kept.dtype.kind == "u" and (given < 0).any():
        return False
    if given.dtype.kind == "u" and kept.dtype.kind == "i" and (kept < 0).any():
        return False
    with warnings.catch_warnings(), np.errstate(invalid="ignore", over="ignore"):
        # A float beyond the integers' range casts to any number, which the
        # comparison below refuses; numpy's warning of it says no more.
        warnings.simplefilter("ignore", RuntimeWarning)
        back = kept.astype(given.dtype)
    return np.array_equal(back, given, equal_nan=given.dtype.kind == "f")


def _cast_keeps_values(col, dtype):
    """`col` in the pandas type `dtype` where every value is the one it was
    (gaps stay gaps); else None. A type of numbers narrower than the values
    wraps or rounds them silently (1001 in int8, -1 in uint64, 0.1 in
    float32), reads text codes as numbers ("007" as 7), and a boolean type
    reads a gap as False. Numpy's numbers are compared as such, other
    columns as Python's values, which compare integers and floats exactly."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            cast = col.astype(dtype)
    except (TypeError, ValueError, OverflowError):
        return None
    if all(isinstance(t, np.dtype) and t.kind in "iufb" for t in (col.dtype, cast.dtype)):
        return cast if _same_numbers(col.to_numpy(), cast.to_numpy()) else None
    gaps = col.isna().to_numpy()
    if not np.array_equal(cast.isna().to_numpy(), gaps):
        return None
    present = ~gaps
    given = col.to_numpy(dtype=object)[present]
    kept = cast.to_numpy(dtype=object)[present]
    return cast if np.equal(given, kept, dtype=object).astype(bool).all() else None


def in_kept_type(col, dtype):
    """The original column `col` (as a store read it back) in `dtype`, the
    type it was kept in. A type of numbers or booleans is taken only where
    it holds every value as it was, else the 64-bit type of its family
    where that does (an int8 column whose later rows hold 1001), else `col`
    stays as it is; another type (times read back as text, durations as
    integers) where the values convert."""
    if col.dtype == dtype:
        return col
    kind = _number_kind(dtype)
    if kind is None:
        try:
            return col.astype(dtype)
        except (TypeError, ValueError, OverflowError):
            return col
    widest = _WIDEST.get((kind, isinstance(dtype, BaseMaskedDtype)))
    for kept in (dtype, None if widest is None else pd.api.types.pandas_dtype(widest)):
        if kept is None:
            continue
        cast = col if col.dtype == kept else _cast_keeps_values(col, kept)
        if cast is not None:
            return cast
    return col


# -- index columns -------------------------------------------------------------

_INDEX_KINDS = frozenset({"integer", "number", "text", "times", "date"})


def refuse_index_kind(name, values):
    """ValueError naming the index column `name` when its values name no rows:
    index values are integers (whole numbers held as floats among them), text,
    times or dates."""
    kind = value_kind(values)
    if kind in _INDEX_KINDS or kind in ("empty", "numbers and text"):
        return kind
    raise ValueError(f"Index column {name!r} holds {describe(kind)}, which name no rows: index values "
                     "must all be 64-bit integers, all text, all times or all dates (convert the "
                     "column before the build, say to text)")


# -- values kept as JSON: categories and chunk_by keys ---------------------------


# Values of no kind a feature holds, whatever else its column holds: cells
# of containers, and complex numbers (a float would keep only their real part).
_NO_FEATURE_VALUE = (list, tuple, set, frozenset, dict, np.ndarray, complex, np.complexfloating)


def _holds_no_feature_value(values, kind):
    """Whether the column `values` of the kind `kind` holds a value of
    `_NO_FEATURE_VALUE`."""
    dtype = getattr(values, "dtype", None)
    if isinstance(dtype, np.dtype) and dtype.kind == "c" or kind == "arrays":
        return True
    if isinstance(dtype, np.dtype) and dtype != np.dtype(object):
        return False
    present = _distinct_present(np.asarray(values, dtype=object).ravel())
    return any(isinstance(v, _NO_FEATURE_VALUE) for v in present)


def plain_by_dtype(dtype):
    """Whether a column of `dtype` holds values of a kind every store keeps
    whatever they are, as its type alone tells (numpy numbers, booleans,
    times and spans of time): `refuse_key_kind` passes it without looking at
    a value."""
    return isinstance(dtype, np.dtype) and dtype.kind in "biufmM"


def refuse_key_kind(what, values, before="the build", read=False):
    """ValueError naming `what` (a feature, a chunk_by column) when its values
    are of a kind a saved service cannot keep: categories and sequence values
    are saved as JSON, which keeps numbers, text, booleans, times and spans of
    time. `before`: what the advice says to convert the column before. With
    `read` (rows read for a model, whose features read values of other kinds
    than their build's as the values they equal, or unseen), only values of
    no kind a feature holds are refused (`_NO_FEATURE_VALUE`)."""
    kind = value_kind(values)
    if kind in _PLAIN or kind in ("numbers and text", "date"):
        return kind
    if read and not _holds_no_feature_value(values, kind):
        return kind
    raise ValueError(f"{what} holds {describe(kind)}, which a saved service cannot keep: convert the "
                     f"column to numbers, text or times before {before}")

