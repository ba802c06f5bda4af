"""The data-manager base: what the tree and the services ask of a manager, turned
into calls of the hooks each storage implements; and the in-memory manager."""

import codecs
import contextlib
import copy
import dataclasses
import functools
import io
import json
import os
import re
import shutil
import sqlite3
import tempfile
import threading
import uuid
from concurrent.futures import Executor
from pathlib import Path

import numpy as np
import pandas as pd
from pandas.core.dtypes.dtypes import BaseMaskedDtype

from nimbrel._data_checks import (
    DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE,
    SOURCE_ATTR,
    check_finite_features,
    check_unique_columns,
    differing_rows_message,
)
from nimbrel._undo import attrs_checkpoint, restore_attrs
from nimbrel.data._saved_reading import reading_state_problem
from nimbrel.data.common import (
    DataParams,
    DataParamsInternal,
    Dataset,
    DMSchema,
    FeatureField,
    Field,
    SeqIndexField,
    TargetField,
    concat_arrays,
    time_index_text,
    time_index_type,
    time_index_values,
    times_of,
)
from nimbrel.data.csv_plan import (
    count_whole,
    files_about,
    is_regular_file,
    pass_bytes,
    read_csv_frames,
    read_plan,
)
from nimbrel.data.data_auto_processor import encoded_width
from nimbrel.data.helpers import sha256_digest
from nimbrel.data.kinds import (
    FLOAT_WHOLE,
    describe,
    from_arrow,
    in_kept_type,
    integer_beyond,
    orig_kind,
    plain_by_dtype,
    plain_column,
    reads_as_times,
    refuse_float_integers,
    refuse_index_kind,
    refuse_key_kind,
    refuse_wide_integers,
    restore_dates,
    storable_orig_column,
    value_kind,
)
from nimbrel.data.read_ahead import ReadAhead, read_ahead
from nimbrel.data.storage.storage_manager import StorageManager
from nimbrel.data.storage.storage_manager import _kind as _storage_kind
from nimbrel.data.text_values import TEXT_VALUES_ATTR, one_hot_features, text_values
from nimbrel.data.utils import (
    check_restorable,
    decoded_path,
    deserialize_function,
    get_working_directory,
    path_arg,
    path_args,
    refuse_unencodable_path,
)
from nimbrel.data.value_forms import (
    _bool_values,
    _BoolKey,
    _category_value,
    _codes_among,
    _is_missing,
    _is_number,
    _json_value,
    _kind_keys,
    _only_day_first,
    _plain_value,
    _sorted_values,
    _text_category_codes,
    _time_days,
    _type_key,
)
from nimbrel.data.whole_input import WHOLE_INPUT_ATTR, WholeInput
from nimbrel.records import CategoricalEncoding, PreprocessingParams
from nimbrel.utils import user_warning

# DefaultDataManager is made on first use by the module __getattr__ below.
__all__ = ["DataManagerBase", "DataManagerMemory", "DefaultDataManager"]  # noqa: F822


# What a manager holds for its store while it runs, which a copy that only
# reads rows leaves behind (see `reading_copy`).
_RUNTIME_TYPES = (type(threading.Lock()), type(threading.RLock()), Executor, sqlite3.Connection)


def _is_array_cell(v):
    return isinstance(v, (list, tuple, np.ndarray))


def _first_present(values):
    for v in values:
        if v is None or (isinstance(v, float) and np.isnan(v)):
            continue
        return v
    return None


def _category_values(values):
    """`_category_value` of each of `values`, as a list: text, the kind of
    most categories, is kept as it is without a call per value."""
    values = list(values)
    if all(type(v) is str for v in values):
        return values
    return [_category_value(v) for v in values]


def _distinct_present(col, factorized=None):
    """(distinct present values of the column `col` in the order met, and
    for an object column its `pd.factorize`, which tells them, else None):
    the factorization codes the column's categories later without hashing
    its values again. `factorized`: that of an object column, when made
    already (by `_text_as_object`)."""
    if col.dtype == object:
        if factorized is None:
            factorized = pd.factorize(col.to_numpy())
        return factorized[1], factorized
    return pd.unique(col.dropna()), None


# How a feature column is kept in the stored rows. A feature of times (a
# column of a datetime64 type, with or without a zone, or one declared such a
# type in data_params "features") is kept as a number, its days since
# 1970-01-01 UTC (a fraction of a day for a time of day): it is ordered and
# near times are near, which one category per distinct time is not. Days, not
# seconds, keep the number nearer the size of the other features a model is
# fitted on (a date is a whole number). Text that reads as times stays text
# categories, as pandas reads it, with a warning that says how to make it times;
# saves made before keep the categories they recorded.
_NUMERIC, _BOOL, _CATEGORICAL, _ARRAY, _TIME = "numeric", "bool", "categorical", "array", "time"


# The distinct values of a text feature looked at to tell whether it reads as times.
_TEXT_LOOKED_AT = 100
# The values that are not numbers a refusal of a numeric feature names.
_SHOWN_WORDS = 5


def declared_kind(declared):
    """The kind of a feature the declared type `declared` gives it (None:
    no type declared, or one its data tells)."""
    if declared is None:
        return None
    if pd.api.types.is_datetime64_any_dtype(declared):
        return _TIME
    kind = np.dtype(declared).kind
    if kind == "b":
        return _BOOL
    if kind in "iuf":
        return _NUMERIC
    if kind in "OUS":
        return _CATEGORICAL
    return None


def _feature_kind(col, declared):
    """The kind of a feature column, from its first data or the declared type."""
    if col.dtype == object and _is_array_cell(_first_present(col)):
        return _ARRAY
    kind = declared_kind(declared)
    if kind is not None:
        return kind
    if pd.api.types.is_datetime64_any_dtype(col.dtype):
        return _TIME
    if pd.api.types.is_bool_dtype(col.dtype):
        return _BOOL
    if isinstance(col.dtype, np.dtype) and col.dtype.kind in "iuf":
        return _NUMERIC
    if pd.api.types.is_numeric_dtype(col.dtype):
        return _NUMERIC
    present = [v for v in col if not _is_missing(v)]
    if present and all(isinstance(v, (bool, np.bool_)) for v in present):
        return _BOOL
    # A column without any value yet may hold text later: codes take anything.
    if present and all(_is_number(v) for v in present):
        return _NUMERIC
    return _CATEGORICAL


def _same_dtype_numeric(df, cols):
    """`df[cols].to_numpy()` when the columns are all numeric of one numpy
    dtype, else None. Column by column into a matrix laid out as that take
    lays it out: a frame taken first costs twice the copy, once per chunk."""
    if not df.columns.is_unique or not all(c in df.columns for c in cols):
        return None
    columns = [df[c] for c in cols]
    dtypes = {c.dtype for c in columns}
    if len(dtypes) != 1:
        return None
    dtype = dtypes.pop()
    if not isinstance(dtype, np.dtype) or dtype.kind not in "iuf":
        return None
    out = np.empty((len(cols), len(df)), dtype=dtype).T
    for pos, column in enumerate(columns):
        out[:, pos] = column.to_numpy()
    return out


# What pandas' type inference calls values of which none is text.
_KINDS_WITHOUT_TEXT = frozenset({
    "empty", "integer", "floating", "mixed-integer-float", "decimal", "complex", "boolean",
    "bytes", "datetime64", "datetime", "date", "timedelta64", "timedelta", "time", "period",
    "interval"})


def _kept_as_utf8(dtype):
    """Whether values of `dtype` are kept by Arrow, which keeps text as UTF-8
    and refuses any other when it is made (pandas' default text columns
    among them): such text always encodes."""
    return isinstance(dtype, pd.ArrowDtype) or (
        isinstance(dtype, pd.StringDtype) and dtype.storage == "pyarrow")


def _unencodable_text(values):
    """Row position, value and reason of the first text in `values` that UTF-8
    cannot encode (a lone surrogate, say), or None.

    Such text must be refused before pandas hashes it: its string hashing
    reads freed memory on text that does not encode.
    """
    dtype = getattr(values, "dtype", None)
    if isinstance(dtype, np.dtype) and dtype.kind not in "OU":
        return None
    if _kept_as_utf8(dtype):
        return None
    # A categorical column holds no text but its categories: when they all
    # encode, so do its values; otherwise its rows are looked at to name one.
    if isinstance(dtype, pd.CategoricalDtype) and _unencodable_text(dtype.categories) is None:
        return None
    try:
        values = np.asarray(values, dtype=object).ravel()
    except (TypeError, ValueError):
        # No array (ragged lists): what reads it next says what is wrong.
        return None
    # All the text joined, to be encoded at once at C speed; the loop below
    # runs only to name the culprit.
    texts = None
    if len(values) and isinstance(values[0], str):
        try:
            texts = "".join(values.tolist())  # a text column without gaps
        except TypeError:
            pass
    if texts is None:
        # What kinds of values there are, told at C speed without hashing any.
        kind = pd.api.types.infer_dtype(values, skipna=True)
        if kind in _KINDS_WITHOUT_TEXT:
            return None
        if kind == "string":
            texts = "".join(values[pd.notna(values)].tolist())  # text and gaps
        else:
            # Text among other values (or cells of arrays): each distinct value
            # once, as a column repeats few values over many rows (Python's
            # own hashing takes any text).
            try:
                items = dict.fromkeys(values.tolist())
            except TypeError:
                items = values  # unhashable values: each is looked at
            texts = "".join([v for v in items if isinstance(v, str)])
    try:
        texts.encode("utf-8")
        return None
    except UnicodeEncodeError:
        pass
    for row, v in enumerate(values):
        if isinstance(v, str):
            try:
                v.encode("utf-8")
            except UnicodeEncodeError as e:
                return row, v, e.reason
    return None


def refuse_unencodable_text(what, values, at="row"):
    """ValueError naming `what` (a column, an argument) when `values` hold
    text that cannot be encoded as UTF-8; `at` is what a position in `values`
    counts (rows, or the columns of a header)."""
    fault = _unencodable_text(values)
    if fault is not None:
        row, value, reason = fault
        raise ValueError(f"{what} holds text that cannot be encoded as UTF-8 at {at} {row}: "
                         f"{value!r} ({reason})")


def _refuse_unencodable_names(part):
    """ValueError when a column name of `part` (a frame, or a series, named as
    the column it becomes) is text UTF-8 cannot encode: pandas hashes the names
    to find columns, and pandas 3 makes them its own string type, which refuses
    such text from deep inside."""
    if isinstance(part, pd.DataFrame):
        names = list(part.columns)
    elif isinstance(part, pd.Series):
        names = [part.name]
    else:
        return
    refuse_unencodable_text("The data's header", names, at="column")


def _named_columns(values, names):
    """(label, values) per column of an array of one or two dimensions (None
    gives none), labelled by `names` when they fit its width, else by position."""
    if values is None:
        return []
    values = np.asarray(values)
    if values.ndim != 2:
        return [(names[0] if len(names) == 1 else 0, values)]
    if len(names) != values.shape[1]:
        names = range(values.shape[1])
    return [(name, values[:, i]) for i, name in enumerate(names)]


def _unaddressable_index(ind):
    """Row position and value of the first index value no row can be found by
    again (a gap, or a number that is not a finite whole number), or None.
    Whole numbers held as floats are index values like any other."""
    arr = np.asarray(ind).ravel()
    if arr.dtype.kind == "f":
        bad = ~np.isfinite(arr) | (np.floor(arr) != arr)
    elif arr.dtype.kind in "mM":
        bad = np.isnat(arr)
    elif arr.dtype == object:
        bad = np.fromiter((_is_missing(v) or (isinstance(v, (float, np.floating))
                                              and not float(v).is_integer()) for v in arr),
                          dtype=bool, count=len(arr))
    else:
        return None
    rows = np.flatnonzero(bad)
    return (int(rows[0]), arr[rows[0]]) if len(rows) else None


_INT64_MAX = np.iinfo(np.int64).max


def _index_values(ind):
    """The index values `ind` (each already addressable) as the nodes of a tree
    name rows: integers as int64, text as text; or (a ValueError text, row,
    value) for values that would name other rows than their own. Whole numbers
    held as floats become the integers they are; integers int64 cannot hold,
    and numbers mixed with text, have no such form."""
    arr = np.asarray(ind)
    if arr.ndim != 1:
        arr = arr.reshape(-1)
    times = time_index_text(arr)
    if times is not None:
        return times
    if arr.dtype.kind == "f":
        big = np.flatnonzero((arr >= 2.0 ** 63) | (arr < -2.0 ** 63))
        if len(big):
            return "integers beyond the 64-bit range", int(big[0]), arr[big[0]]
        return arr.astype(np.int64)
    if arr.dtype.kind == "u":
        big = np.flatnonzero(arr > _INT64_MAX)
        if len(big):
            return "integers beyond the 64-bit range", int(big[0]), arr[big[0]]
        return arr.astype(np.int64)
    if arr.dtype != object or not len(arr):
        return arr
    kinds = np.fromiter((isinstance(v, str) for v in arr), dtype=bool, count=len(arr))
    if kinds.all():
        return arr
    if kinds.any():
        row = int(np.flatnonzero(kinds != kinds[0])[0])
        return "numbers and text mixed", row, arr[row]
    numbers = [v for v in arr.tolist() if not isinstance(v, (bool, np.bool_))]
    if len(numbers) == len(arr) and all(isinstance(v, (int, float, np.integer, np.floating))
                                        for v in numbers):
        values = [int(v) for v in numbers]
        for row, v in enumerate(values):
            if not -_INT64_MAX - 1 <= v <= _INT64_MAX:
                return "integers beyond the 64-bit range", row, arr[row]
        return np.asarray(values, dtype=np.int64)
    return arr


# The kept type of an original column of dates: stores keep them as times.
_DATES = "date"


def _kept_orig_dtype(dtype, kind=None):
    """The text of the type original rows read back from a store must be given
    again (stores give its values back as plain objects or in another type),
    else None: nullable numbers and booleans, times with a time zone, 64-bit
    unsigned integers (SQL keeps their bits as signed ones) and, for a column
    of `kind` "date", dates (kept as times). Text reaches the stores as
    objects (see `_text_as_object`) and comes back as such."""
    if kind == "date":
        return _DATES
    if isinstance(dtype, (BaseMaskedDtype, pd.DatetimeTZDtype)) or dtype == np.dtype(np.uint64):
        return str(dtype)
    return None


def _zoned_times(col):
    """Whether the original column `col`, in its stored form (see
    `storable_orig_column`), holds times with a time zone; None when it holds
    no times of a type."""
    if isinstance(col.dtype, pd.DatetimeTZDtype):
        return True
    if isinstance(col.dtype, np.dtype) and col.dtype.kind == "M":
        return False
    return None


def _with_kept_dtype(col, text):
    """The original column `col`, as a store read it back, in the pandas type
    named `text` (see `_kept_orig_dtype`); unchanged where its values do not
    take it. Times come back as instants (a file's typed column, or SQL's text
    with UTC offsets) and are shown in their zone again."""
    if text == _DATES:
        return restore_dates(col)
    try:
        dtype = pd.api.types.pandas_dtype(text)
        if dtype == np.dtype(np.uint64) and col.dtype == np.dtype(np.int64):
            return pd.Series(col.to_numpy().view(np.uint64), index=col.index, name=col.name)
        if isinstance(dtype, pd.DatetimeTZDtype):
            return pd.to_datetime(col, utc=True).dt.tz_convert(dtype.tz).astype(dtype)
        if _kept_orig_dtype(dtype) is not None:
            return in_kept_type(col, dtype)
    except (TypeError, ValueError):
        pass
    return col


def orig_frame_of_rows(rows, names):
    """The original rows `rows` (tuples of the values an SQL cursor gives) in
    the columns `names` as the frame pandas' read_sql makes of them, but for
    a column of integers with gaps holding one past 2**53: read_sql makes it
    floats, which round those, so it stays the integers (and None) given."""
    frame = pd.DataFrame.from_records(rows, columns=names, coerce_float=True)
    for pos, dtype in enumerate(frame.dtypes):
        if dtype.kind != "f":
            continue
        # Floats hold every integer short of 2**53 exactly: only a column
        # reaching it can have been rounded, and only its values are looked at.
        with np.errstate(invalid="ignore"):
            if not (np.abs(frame.iloc[:, pos].to_numpy()) >= FLOAT_WHOLE).any():
                continue
        given = np.fromiter((row[pos] for row in rows), dtype=object, count=len(rows))
        if integer_beyond(given, -FLOAT_WHOLE, FLOAT_WHOLE) is not None:
            frame.isetitem(pos, pd.Series(given, index=frame.index, dtype=object))
    return frame


def storable_orig(frame):
    """The original rows `frame` with every value in a form a data file keeps
    without pickling objects its reader refuses to build: pd.NA gaps of object
    columns as None (the column's kept type brings pd.NA back), and object
    columns of times with a time zone as typed columns (one zone: that zone;
    several: UTC instants). Columns are replaced, never changed in place."""
    for pos, dtype in enumerate(frame.dtypes):
        if dtype != np.dtype(object):
            continue
        values = frame.iloc[:, pos].to_numpy()
        gaps = np.flatnonzero(pd.isna(values))
        na = [i for i in gaps.tolist() if values[i] is pd.NA]
        if na:
            values = values.copy()
            values[na] = None
            frame.isetitem(pos, pd.Series(values, index=frame.index, dtype=object))
        if len(gaps) == len(values) or pd.api.types.infer_dtype(values, skipna=True) != "datetime":
            continue
        times = times_of(values)
        if times is not None and times.tz is not None:
            frame.isetitem(pos, pd.Series(times, index=frame.index))
    return frame


def _text_as_object(df, factorized=None):
    """`df` with its columns of pandas' own string type (pandas 3 reads text
    that way, and a user may ask for it) as object columns of text with NaN
    gaps: the columns pandas 2 reads, and the only text columns the typing of
    the columns, the target and the index knows. The caller's frame is
    unchanged. `factorized`: a dict that receives, by label, the
    `pd.factorize` of the object values of the columns made from their codes
    (`_arrow_text_as_object`)."""
    text = [pos for pos, dtype in enumerate(df.dtypes) if isinstance(dtype, pd.StringDtype)]
    if not text:
        return df
    df = df.copy(deep=False)
    labelled = factorized is not None and df.columns.is_unique
    for pos in text:
        col = df.iloc[:, pos]
        values, codes = _arrow_text_as_object(col)
        if codes is not None and labelled:
            factorized[df.columns[pos]] = codes
        df.isetitem(pos, pd.Series(values, index=col.index, name=col.name, dtype=object))
    return df


# Rows of a long column of text Arrow keeps that tell whether it repeats its
# values (categories) enough for its Python strings to be made once each.
_REPEATS_LOOKED_AT = 65_536


def _arrow_text_as_object(col):
    """(the values of the text column `col` as an object array with NaN gaps,
    and their `pd.factorize`, or None when not made). A long column of text
    Arrow keeps whose first rows repeat their values is made from its codes:
    a Python string per distinct value instead of one per row (twice as
    fast for a column of categories; a column of ids is made row by row)."""
    array = col.array
    if not _kept_as_utf8(col.dtype) or len(array) <= _REPEATS_LOOKED_AT or \
            2 * len(pd.unique(array[:_REPEATS_LOOKED_AT])) > _REPEATS_LOOKED_AT:
        return col.to_numpy(dtype=object, na_value=np.nan), None
    codes, uniques = pd.factorize(array)
    uniques = np.asarray(uniques, dtype=object)
    # Code -1 (a gap) takes the NaN after the distinct values.
    values = np.append(uniques, np.nan).take(codes)
    return values, (codes, uniques)


def _not_text(path, encoding, start, reason):
    return ValueError(f"The file {path} is not text in the {encoding} encoding "
                      f"(byte {start}: {reason}): it cannot be read as data; a "
                      "directory read as data must hold only data files")


def _undecodable(source, reader_kwargs):
    """(encoding, byte offset, reason) of the first bytes of the local file
    `source` that the encoding a reader was given (UTF-8 by default) cannot
    decode, or None: also when the reader was told to let such bytes pass, or
    the encoding is unknown."""
    if reader_kwargs.get("encoding_errors", "strict") != "strict":
        return None
    # A compressed file is no text before the reader unpacks it.
    if reader_kwargs.get("compression", "infer") not in (None, "infer") or \
            Path(str(source)).suffix.lower() in (".gz", ".bz2", ".zip", ".xz", ".zst", ".tar"):
        return None
    try:
        decoder = codecs.getincrementaldecoder(reader_kwargs.get("encoding") or "utf-8")()
        f = open(source, "rb")
    except (LookupError, TypeError, OSError):
        return None
    with f:
        offset = 0
        while chunk := f.read(1 << 20):
            # Bytes of a character cut at the chunk's start are still pending.
            pending = len(decoder.getstate()[0])
            try:
                decoder.decode(chunk)
            except UnicodeDecodeError as e:
                return e.encoding, offset - pending + e.start, e.reason
            offset += len(chunk)
    try:
        decoder.decode(b"", final=True)
    except UnicodeDecodeError as e:
        return e.encoding, offset - len(e.object) + e.start, e.reason
    return None


def _as_column(values, index=None):
    """An array as a frame column (over the frame's `index`): text and objects
    as an object column, as on every pandas (pandas 3 would make text its own
    string type, which refuses text that UTF-8 cannot encode before the check
    that names the column)."""
    values = np.asarray(values)
    return pd.Series(values, index=index, dtype=object) if values.dtype.kind in "OUS" else values


def _empty_texts(values):
    """Per value of the object array `values`, True where it is an empty text."""
    try:
        empty = values == ""
    except (TypeError, ValueError):
        empty = None  # pd.NA among the values answers NA, which is no truth value
    if not isinstance(empty, np.ndarray) or empty.shape != values.shape:
        # Compared by pandas, gaps of every kind (NaN, None, NA) are not "".
        empty = (pd.Series(values.ravel(), dtype=object) == "").to_numpy(dtype=bool) \
            .reshape(values.shape)
    return np.asarray(empty, dtype=bool)


def _empty_labels_as_missing(y):
    """The target values `y` (a column or an array) with their empty texts
    ("") as missing (None); `y` itself where it holds none.

    An empty text in a target is a gap, as pandas reads an empty field of a
    file: kept as a label it would train a class of its own, which models
    then predict. As a gap, its row is kept as a NaN one is (stored and left
    out of every coreset, with the build's warning that counts such rows)."""
    if y is None:
        return y
    if isinstance(y, pd.Series):
        if isinstance(y.dtype, pd.StringDtype):
            empty = (y == "").fillna(False).to_numpy(dtype=bool)
        elif y.dtype == object:
            empty = _empty_texts(y.to_numpy())
        else:
            return y
    else:
        values = np.asarray(y)
        if values.dtype.kind == "U":
            empty = values == ""
        elif values.dtype.kind == "O":
            empty = _empty_texts(values)
        else:
            return y
    if not empty.any():
        return y
    out = np.array(y, dtype=object)
    out[empty] = None
    return pd.Series(out, index=y.index, name=y.name, dtype=object) \
        if isinstance(y, pd.Series) else out


def _numpy_dtype(dtype):
    """`dtype` when numpy has it, else object (pandas' own types are not saved)."""
    return dtype if isinstance(dtype, np.dtype) else np.dtype(object)


def _path_texts(file_path):
    """The paths of `file_path` (one path, or an iterable of them) as text:
    bytes as Python's file calls take them, never as a sequence of numbers;
    anything else refused as `path_args` refuses it."""
    paths = path_args("`file_path`", file_path)
    return [paths] if isinstance(paths, str) else paths


def _data_files(storage, path, sort_by_name):
    """The files a read of `path` reads: the path, or a directory's data
    files (in name order with `sort_by_name`); ValueError for a directory
    without any."""
    if not storage.is_dir(path):
        return [path]
    files = [f for f in storage.iterdir(path) if _is_data_file_name(storage.name(f))]
    if _storage_kind(path) == "local":
        # Only regular files hold data: reading a named pipe or a device
        # found in the directory would wait forever or never end.
        files = [f for f in files if Path(f).is_file()]
    if not files:
        # Building nothing here would only surface later, as an unbuilt
        # service with no word of the path.
        raise ValueError(f"The directory {path} holds no data files: nothing to read (hidden "
                         "files and names starting with '_' are skipped)")
    if sort_by_name:
        files.sort()
    return files


@contextlib.contextmanager
def _local_file(storage, path, local_copy_dir, copies=None):
    """A local path of the bytes of the file `path`: the copy of a pipe in
    `copies` (see `copied_pipes`), the path itself, a copy below
    `local_copy_dir` (one made earlier while the stored file is unchanged),
    or else a copy in a temporary directory, removed after."""
    if copies and path in copies:
        yield copies[path]
    elif _storage_kind(path) == "local":
        yield path
    elif local_copy_dir is not None:
        yield storage.local_copy(path, os.fspath(local_copy_dir))
    else:
        with tempfile.TemporaryDirectory(prefix="nimbrel_read_") as tmp:
            local = Path(tmp) / storage.name(path)
            storage.storage_to_local(path, str(local))
            yield str(local)


# The bytes of a pipe copied to a file at a time.
_SPOOL_BYTES = 2 ** 20


@contextlib.contextmanager
def _spooled(source):
    """A temporary file of the bytes the pipe (FIFO, /dev/stdin) `source`
    gives, of its name's ending (which tells pandas its compression),
    removed after: a regular file is read in blocks, where a pipe, read
    once, is parsed whole."""
    with tempfile.TemporaryDirectory(prefix="nimbrel_pipe_") as tmp:
        local = Path(tmp) / ("piped" + "".join(Path(os.fspath(source)).suffixes[-2:]))
        with open(source, "rb") as given, open(local, "wb") as copy:
            shutil.copyfileobj(given, copy, _SPOOL_BYTES)
        yield str(local)


def _is_pipe(path, reader_f):
    """Whether the local `path` read by `reader_f` is a pipe (a FIFO,
    /dev/stdin) that a build copies to a file before deciding how to read it
    (`copied_pipes`): what pandas' CSV reader reads, not a parquet file."""
    return reader_f is pd.read_csv and _storage_kind(path) == "local" and \
        Path(path).suffix != ".parquet" and os.path.exists(path) and \
        not os.path.isdir(path) and not is_regular_file(path)


def _is_data_file_name(name):
    """Whether a file found in a directory read as data holds data: hidden
    files and the "_SUCCESS" markers, "_metadata" summaries and ".crc"
    checksums that writers of part files leave beside them do not."""
    return not name.startswith((".", "_"))


def _known_categories(dpi):
    """{categorical feature's position: how many of its first categories a
    model knows}. The categories a model is fitted on are those of the first
    data (codes met later are encoded as none of them). Values given later (a
    later frame of a build, a partial build, predict) in another form are
    read as one of these alone; those met later are no category of the
    model's."""
    used = getattr(dpi.preprocessing, "ohe_used_categories", None)
    if used is None:
        return {pos: len(cats) for pos, cats in
                zip(dpi.categorical_features_ or [], dpi.categories_ or [])}
    return {int(pos): len(codes) for pos, codes in used.items()}


def grow_categories(cols, dpi, distinct):
    """`DataManagerBase.grow_categories` of the features `cols` whose learnt
    state is `dpi`."""
    known = _known_categories(dpi)
    for pos, categories in zip(dpi.categorical_features_ or [], dpi.categories_ or []):
        values = distinct.get(cols[pos])
        if values is not None and len(values):
            DataManagerBase._category_codes(pd.Series(values, dtype=object, name=cols[pos]),
                                            categories, None, known.get(pos), True)


def encode_features(df, cols, dpi, factorized=None, first=False, grow=True, taker=None):
    """The feature columns `cols` of `df` as the manager whose learnt state
    is `dpi` (its `DataParamsInternal`) stores rows: see
    `DataManagerBase._encode_features`. `taker`: what takes rows read for a
    model (`read_rows`), named where a column is refused for values of no
    kind a feature holds; rows read so are refused by column as a build
    refuses them."""
    categorical = dict(zip(dpi.categorical_features_ or [], dpi.categories_ or []))
    bools = set(dpi.bool_features_ or [])
    arrays = set(dpi.array_features_ or [])
    times = set(getattr(dpi, "time_features_", None) or [])
    # Saves made before formats were kept hold none: their text is read
    # with the format it shows.
    formats = dict(getattr(dpi, "time_formats_", None) or [])
    read_with = {}
    if not categorical and not bools and not times:
        out = _same_dtype_numeric(df, cols)
        if out is not None:
            check_finite_features(out, name="The data", columns=cols)
            return out
    given = df[cols]
    frame = _text_as_object(given)
    known = _known_categories(dpi)
    plain = not categorical and not bools and not times and all(
        isinstance(t, np.dtype) and t.kind in "iuf" for t in frame.dtypes)
    # An infinite value would become the fill of its column and make the
    # sensitivities of every row non-finite; the column names are known here.
    if plain:
        # Never a view of the caller's rows: the build keeps these as
        # they are (a frame of one dtype may hand out its own block).
        out = frame.to_numpy(copy=True)
        check_finite_features(out, name="The data", columns=cols)
        return out
    out = np.empty((len(frame), len(cols)), dtype=object if arrays else np.float64)
    for pos, name in enumerate(cols):
        col = frame.iloc[:, pos]
        if taker is not None and not plain_by_dtype(given.dtypes.iloc[pos]):
            # Rows read for a model, refused by column as a build refuses
            # them, each column as it was given (text of pandas' string type
            # is told by its type): values of a kind no feature of a build
            # holds (lists, sets, mappings, complex numbers), which read on
            # fail unhashable from deep inside, or a complex number is taken
            # for its real part; then text UTF-8 cannot encode, which looking
            # categories up hands to pandas' string type, failing from deep
            # inside. Columns of numbers, booleans or times hold neither.
            values = given.iloc[:, pos]
            if pos not in arrays:
                refuse_key_kind(f"Feature {name!r}", values, before=f"giving the rows to {taker}",
                                read=True)
            refuse_unencodable_text(f"Column {name!r}", values)
        if pos in arrays:
            out[:, pos] = col.to_numpy(dtype=object)
        elif pos in categorical:
            out[:, pos] = DataManagerBase._category_codes(
                col, categorical[pos], (factorized or {}).get(name), known.get(pos), grow)
        elif pos in bools:
            out[:, pos] = _bool_values(col, name)
        elif pos in times:
            out[:, pos], fmt = _time_days(col, name, formats.get(name))
            if fmt is not None:
                read_with[name] = fmt
        elif isinstance(col.dtype, np.dtype) and col.dtype.kind in "iuf":
            # Numbers already: taken as they are (gaps are NaN there).
            out[:, pos] = col.to_numpy()
        else:
            values = col
            if col.dtype == object:
                # Every gap (None, NaN, pd.NA, NaT) is a missing number.
                gaps = col.isna().to_numpy()
                if gaps.any():
                    values = col.where(~gaps, np.nan)
            try:
                out[:, pos] = pd.to_numeric(values).to_numpy(dtype=np.float64, na_value=np.nan)
            except (TypeError, ValueError) as e:
                raise ValueError(DataManagerBase._not_numbers_message(df, name, col, e)) from None
    check_finite_features(out, name="The data", columns=cols)
    if first:
        dpi.time_formats_ = [[name, fmt] for name, fmt in read_with.items()] or None
    return out


def read_rows(X, cols, dpi, taker):
    """The rows `X` a user gives a model, read into the feature rows a build
    stores (`encode_features`) by the manager whose features are `cols` and
    whose learnt state is `dpi`, writing nothing: the one reading of such
    rows, for predict and for the estimators. A frame's features are taken
    by name, whatever else it holds and in whatever order; the columns of an
    array (or of a list of rows) are the features in order. `taker` names
    what takes the rows, in the refusals."""
    if isinstance(X, pd.DataFrame):
        frame = X
        missing = [c for c in cols if c not in frame.columns]
        if missing:
            raise ValueError(f"X lacks the feature columns {missing!r} that the service "
                             f"was built with; its columns are {list(frame.columns)!r}")
    else:
        X = rows_array(X)
        # Array columns are the features by position: a count that differs
        # would only surface as a missing column far below.
        if X.ndim != 2 or X.shape[1] != len(cols):
            given = f"{X.shape[1]} feature columns" if X.ndim == 2 else \
                f"{X.ndim} dimension(s), not one row per sample and one column per feature"
            raise ValueError(f"X has {given}, but {taker} takes {len(cols)} feature columns: "
                             "the features the service was built with, in that order")
        frame = DataManagerBase._features_frame(X, cols)
    # The encoding refuses, column by column, what a build refuses (`taker`).
    return encode_features(frame, cols, dpi, grow=False, taker=taker)


def rows_array(X):
    """The rows `X` (an array, or a list of rows) as an array whose cells keep
    their kind, as the frame of the same rows holds them: numpy makes text of
    every cell of a list of rows that holds text, and a gap given as a float
    (NaN) would be read as the text "nan"."""
    if isinstance(X, np.ndarray):
        return X
    try:
        array = np.asarray(X)
    except ValueError:
        # Cells of lists among other values: each cell an object of its own.
        return np.asarray(X, dtype=object)
    if array.dtype.kind in "US":
        return np.asarray(X, dtype=object)
    return array


# What of a manager's learnt state reading rows takes (`encode_features`).
_READING_STATE = ("categorical_features_", "categories_", "bool_features_", "time_features_",
                  "time_formats_", "array_features_", "preprocessing")


def _reading_problem(features, dpi):
    """What makes the reading state of `dpi` (a DataParamsInternal) of a
    manager whose features are named `features` other than a build writes
    it (`reading_state_problem`): "field problem", or None."""
    return reading_state_problem(features, {key: getattr(dpi, key) for key in _READING_STATE})


class RowReader:
    """Reads rows a user gives a model as the manager whose `reading_record`
    `record` is reads them at predict (`read_rows`), without the manager: an
    estimator keeps one, and its saved preprocessing keeps the record.
    `preprocessing`: the manager's global preprocessing then. A record no
    build writes (a field missing, or not as a build gives it) is refused,
    naming the field: it would read every later row otherwise."""

    def __init__(self, record):
        if not isinstance(record, dict):
            raise ValueError(f"must be a mapping, found {type(record).__name__}")
        missing = [key for key in ("features", *_READING_STATE) if key not in record]
        if missing:
            raise ValueError(f"{missing[0]} is missing")
        if not isinstance(record["features"], list):
            raise ValueError(f"features must be a list of names, found "
                             f"{type(record['features']).__name__}")
        self.features_cols = list(record["features"])
        self.data_params_internal = DataParamsInternal(
            **{key: copy.deepcopy(record[key]) for key in _READING_STATE})
        problem = _reading_problem(self.features_cols, self.data_params_internal)
        if problem is not None:
            raise ValueError(problem)
        self.preprocessing = self.data_params_internal.preprocessing

    def read(self, X, taker):
        return read_rows(X, self.features_cols, self.data_params_internal, taker)

    @property
    def encoded_width(self):
        """How many columns the rows read have once encoded for a model."""
        pp = self.preprocessing
        if pp is None:
            return len(self.features_cols)
        return encoded_width(len(self.features_cols), pp.ohe_used_categories,
                             pp.missing_values_params.get("removed_features"))


class DataManagerBase:
    """Tree-facing logic of every data manager.

    A manager stores the sampled rows of a coreset tree's nodes and reads them
    back by index value or by node. This class owns the schema, the description
    of the user's columns and what is learnt from the data; the storage of rows
    is the subclass's, through the hooks named `_...` below.
    """

    schema_cls = DMSchema
    default_index_column_cls = SeqIndexField
    # What the rows are kept in, when that opens only by a path that is valid
    # UTF-8 (an HDF5 file does); None when any path the file system takes will do.
    utf8_only_file = None
    # What keeps the original rows (save_orig) when it holds integers of 64
    # bits, signed, alone (an SQL table does); None when it keeps any.
    orig_int64_store = None
    # What reads the original rows back when it makes integers with gaps
    # floats, which hold them exactly short of 2**53 alone (pandas' read_sql
    # over a connection other than SQLite's own); None when it reads them
    # as they are.
    orig_float_reader = None

    def __init__(self, schema=None, *, working_directory=None, data_params=None):
        if schema is None:
            schema = self.schema_cls()
        elif isinstance(schema, dict):
            schema = self.schema_cls(**schema)
        elif not isinstance(schema, DMSchema):
            raise TypeError(f"schema must be a {self.schema_cls.__name__} or a dict, "
                            f"got {type(schema).__name__}")
        self.schema = schema
        if isinstance(data_params, dict):
            data_params = DataParams(**data_params)
        self.data_params = data_params or schema.data_params or DataParams()
        if schema.data_params_internal is None:
            schema.data_params_internal = DataParamsInternal()
        self._storage_manager = None
        self._db_file_bk = None
        self._db_file_made = False
        # Absolute, so that files placed later land in the same directory after
        # the process changes its own.
        if working_directory is not None:
            working_directory = path_arg("`working_directory`", working_directory,
                                         encodable=False)
        self.working_directory = Path(working_directory or get_working_directory()).absolute()
        self._refuse_working_directory(self.working_directory)
        if schema.db_file is None and not schema.in_memory:
            self._place_db_file()
        if schema.data_schema.index_col is None:
            schema.data_schema.index_col = self.index_col

    # -- state ---------------------------------------------------------------

    @classmethod
    def _refuse_working_directory(cls, path, what="The working directory"):
        """ValueError naming `what` when a manager of this class cannot keep its
        file in the directory `path`: checked before anything is made there."""
        refuse_unencodable_path(
            what, path, utf8=cls.utf8_only_file is not None,
            why=f": the data manager ({cls.__name__}) keeps its rows in {cls.utf8_only_file}, "
                "which opens only by a UTF-8 path; choose another directory or another data "
                "manager")

    def _place_db_file(self):
        name = f"nimbrel_{uuid.uuid4().hex}{self.schema.file_suffix}"
        self.schema.db_file = str(self.working_directory / name)
        self._db_file_made = True

    def set_working_directory(self, working_directory):
        """Work in `working_directory` from now on. A file the base named itself
        moves there too while nothing has been written to it."""
        working_directory = path_arg("`working_directory`", working_directory, encodable=False)
        self._refuse_working_directory(working_directory)
        self.working_directory = Path(working_directory).absolute()
        if self._db_file_made and not os.path.exists(self.schema.db_file):
            self._place_db_file()

    # The parameters live in the schema, so that a save writes the ones in force
    # even when the service replaces them after construction.
    @property
    def data_params(self):
        return self.schema.data_params

    @data_params.setter
    def data_params(self, value):
        self.schema.data_params = DataParams.from_dict(value) if isinstance(value, dict) else value

    @property
    def data_params_internal(self):
        return self.schema.data_params_internal

    @data_params_internal.setter
    def data_params_internal(self, value):
        self.schema.data_params_internal = DataParamsInternal.from_dict(value) \
            if isinstance(value, dict) else value

    @property
    def dataset_schema(self):
        return self.schema.dataset_schema

    @property
    def storage_manager(self):
        if self._storage_manager is None:
            self._storage_manager = StorageManager()
        return self._storage_manager

    @storage_manager.setter
    def storage_manager(self, value):
        self._storage_manager = value

    @property
    def index_col(self):
        index = self.data_params.index
        if index is not None and index.name is not None:
            return index.name
        return self.default_index_column_cls().name

    @property
    def features_cols(self):
        return [f.name for f in self.data_params.features or []]

    @property
    def n_features(self):
        return len(self.features_cols)

    @property
    def n_features_expected(self):
        """The number of training columns the global preprocessing makes."""
        pp = self.data_params_internal.preprocessing
        if pp is None:
            return self.n_features
        removed = set(pp.missing_values_params.get("removed_features", []))
        used = {int(c): cats for c, cats in pp.ohe_used_categories.items() if int(c) not in removed}
        return self.n_features - len(removed) - len(used) + sum(len(c) for c in used.values())

    @property
    def _props_cols(self):
        return [p.name for p in self.data_params.properties or []]

    @property
    def _save_orig(self):
        return bool(self.schema.save_orig or self.data_params.save_orig)

    def preprocessing_params(self):
        return self.data_params_internal.preprocessing

    def read_rows(self, X, taker):
        """The rows `X` a user gives a model (predict, scoring) read as
        `read_rows` reads them; `taker` names the model in refusals."""
        return read_rows(X, self.features_cols, self.data_params_internal, taker)

    def reading_record(self):
        """What reading rows takes of this manager (its features and the
        state `_READING_STATE` names), as JSON keeps it: a `RowReader` made
        from it reads rows as this manager does now."""
        internal = self.data_params_internal.to_dict()
        return {"features": [_plain_value(name) for name in self.features_cols],
                **{key: internal.get(key) for key in _READING_STATE}}

    # -- checks of the rows taken in ------------------------------------------

    def _text_columns(self, df):
        """(label, values) of the columns of `df` that the manager keeps
        (features, target, index and properties) and that may hold text: all
        but those of a numeric numpy dtype, told from the frame's dtypes
        without taking each column."""
        dp = self.data_params
        # Before the first frame fixes the features, any column may become one.
        features = self.features_cols if dp.features is not None else list(df.columns)
        names = [*features, dp.target.name if dp.target is not None else None,
                 self.index_col, *self._props_cols]
        # A repeated label takes several columns at once: those are all looked at.
        dtypes = dict(zip(df.columns, df.dtypes)) if df.columns.is_unique else {}
        return [(name, df[name]) for name in dict.fromkeys(names)
                if name is not None and name in df.columns
                and not (isinstance(dtypes.get(name), np.dtype) and dtypes[name].kind not in "OU")]

    @staticmethod
    def _refuse_unencodable_text(columns):
        """ValueError naming the column when any of `columns` ((label, values)
        pairs) holds text that cannot be encoded as UTF-8."""
        for name, values in columns:
            refuse_unencodable_text(f"Column {name!r}", values)

    def given_index(self, ind):
        """Index values as stored rows keep them, as the user gave them: the
        times of an index column of times (kept as text), else unchanged."""
        times = self.data_params_internal.index_times_
        if times is None or ind is None or np.asarray(ind).dtype.kind not in "OU":
            return ind
        return time_index_values(ind, times)

    def _refuse_unaddressable_index(self, ind):
        """The index values `ind` as rows are stored and found by (see
        `_index_values`); ValueError when a value cannot find its row again."""
        refuse_index_kind(self.index_col, ind)
        fault = _unaddressable_index(ind)
        if fault is not None:
            row, value = fault
            raise ValueError(f"Index column {self.index_col!r} holds {_plain_value(value)!r} "
                             f"at row {row}: index values must be present, and numbers finite whole "
                             "numbers")
        values = _index_values(ind)
        if isinstance(values, tuple):
            what, row, value = values
            raise ValueError(f"Index column {self.index_col!r} holds {_plain_value(value)!r} "
                             f"at row {row}: its values are {what}; index values must all be "
                             "64-bit integers or all text")
        return values

    # -- learning the columns from the first data -----------------------------

    def _init_from_df(self, df, utf8=(), known_codes=None):
        """Fix the columns and the global preprocessing from the first frame;
        returns its features coded (`_encode_features`), which the global
        preprocessing only reads. `utf8`: labels of columns whose text is
        known to encode (the caller's Arrow text); `known_codes`: {label:
        `pd.factorize` of the column's values} made already."""
        # Learning the categories hashes the text.
        utf8 = set(utf8)
        self._refuse_unencodable_text([(name, values) for name, values in self._text_columns(df)
                                       if name not in utf8])
        dp, dpi = self.data_params, self.data_params_internal
        target = dp.target.name if dp.target is not None else None
        declared = {}
        if dp.features is None:
            dp.features = [FeatureField(name=c) for c in self.feature_columns_of(df)]
            # The file the feature columns came from (None for a frame or
            # arrays): a later file without them may be the one that belongs,
            # and this one the stray.
            self._features_source = df.attrs.get(SOURCE_ATTR)
        else:
            declared = {f.name: f.dtype for f in dp.features}
        kinds = [_feature_kind(df[name], declared.get(name)) for name in self.features_cols]
        # The columns whose type the user gave: their encoding was asked for.
        self._declared_features = frozenset(n for n, t in declared.items() if t is not None)
        categorical = [name for name, kind in zip(self.features_cols, kinds) if kind == _CATEGORICAL]
        for name in categorical:
            # Categories are saved as JSON.
            refuse_key_kind(f"Feature {name!r}", df[name])
        # Each categorical column's distinct values, found once: its categories
        # below, what it holds when the input brought no count of it, and (an
        # object column's factorization) its codes.
        known_codes = known_codes or {}
        distinct = {name: _distinct_present(df[name], known_codes.get(name))
                    for name in categorical} \
            if df.columns.is_unique else {}
        factorized = {name: pair[1] for name, pair in distinct.items() if pair[1] is not None}
        distinct = {name: pair[0] for name, pair in distinct.items()}
        # What each categorical column holds over the whole input (a file's
        # reader counts it over every row; a frame is all here), for the
        # build's check of the encoding.
        whole = df.attrs.get(WHOLE_INPUT_ATTR)
        # Reading files holds memory beside the build, which sizes its
        # chunks with it and with the rows the files hold, about (a frame's
        # are all here): (rows, the largest file's bytes, a line's bytes, the
        # largest file parsed at once), None where the files cannot tell (see
        # `_reading_bytes`).
        self._read_from_files = isinstance(whole, WholeInput)
        self._files_about = whole.files_about() if self._read_from_files else None
        if isinstance(whole, WholeInput):
            # Read from files: over all of them, before anything is built.
            self._text_values = whole.text_values(df, categorical) if categorical else {}
            whole.release()
        else:
            counted = df.attrs.get(TEXT_VALUES_ATTR) or {}
            self._text_values = {name: counted[name] for name in categorical if name in counted}
            rest = [name for name in categorical if name not in self._text_values]
            if rest and df.columns.is_unique:
                self._text_values.update(text_values(df, rest, distinct={
                    name: distinct[name] for name in rest if df[name].dtype == object}))
        self._text_times = self._text_times_of(
            [name for name in categorical if declared.get(name) is None], distinct,
            self._text_values)
        # The original rows as the stores keep them (see `_storable_orig`).
        orig_names = [*self.features_cols, *([target] if target is not None and target in df.columns
                                              else [])]
        orig_kinds = {name: self._orig_kind(name, df[name]) for name in orig_names} \
            if self._save_orig else {}
        stored = {name: storable_orig_column(df[name], kind) for name, kind in orig_kinds.items()}
        positions = {k: [i for i, kind in enumerate(kinds) if kind == k] for k in
                     (_ARRAY, _BOOL, _CATEGORICAL, _TIME)}
        dpi.time_features_ = positions[_TIME] or None
        dpi.array_features_ = positions[_ARRAY] or None
        dpi.bool_features_ = positions[_BOOL] or None
        dpi.categorical_features_ = positions[_CATEGORICAL] or None
        dpi.categories_ = [_category_values(_sorted_values(
            distinct[name] if name in distinct else _distinct_present(df[name])[0]))
            for name in (self.features_cols[i] for i in positions[_CATEGORICAL])] or None
        # The data schema describes the columns as the user gave them (also the
        # original rows); a feature's own type is the one its stored rows have.
        originals = [Field(name=name, dtype=_numpy_dtype(stored.get(name, df[name]).dtype))
                     for name in self.features_cols]
        for f, kind in zip(dp.features, kinds):
            if f.dtype is None:
                col_dtype = df[f.name].dtype
                stored_as_float = kind in (_BOOL, _CATEGORICAL, _TIME) or (
                    kind == _NUMERIC and not (isinstance(col_dtype, np.dtype) and col_dtype.kind in "iuf"))
                f.dtype = np.dtype(np.float64) if stored_as_float else (
                    col_dtype if kind == _NUMERIC else np.dtype(object))
        if target is not None and target in df.columns:
            y = df[target]
            # An object target holding text and gaps, or values of several
            # kinds, is stored as codes: no array type keeps them all. Only an
            # object column can mix kinds, so only it is walked value by value
            # (a Python step per row: seconds on a million rows).
            dpi.y_mixed_types = bool(y.dtype == object and len(
                {"missing" if _is_missing(v) else _type_key(v) for v in y}) > 1)
            if dp.target.dtype is None:
                if dpi.y_mixed_types:
                    dp.target.dtype = np.dtype(np.int64)
                elif y.dtype == object:
                    dp.target.dtype = np.dtype(str)
                else:
                    dp.target.dtype = y.dtype
            originals.append(Field(name=target, dtype=_numpy_dtype(stored.get(target, y).dtype)))
        # Rows keep times and dates of the index column as text (see
        # `time_index_text`); their type is kept to give them back as such.
        dpi.index_times_ = time_index_type(df[self.index_col]) if self.index_col in df.columns \
            else None
        times = dpi.index_times_ is not None
        # An index column the user names but does not type takes the type of
        # its first values (text keys, say), as the stored rows will carry them.
        if dp.index is not None and dp.index.dtype is None and self.index_col in df.columns:
            dtype = _numpy_dtype(df[self.index_col].dtype)
            # Whole numbers held as floats are stored as the integers they are,
            # times as their text.
            dp.index.dtype = np.dtype(np.int64) if dtype.kind in "fu" else (
                np.dtype(object) if times else dtype)
        if self.schema.data_schema.columns is None:
            self.schema.data_schema.columns = originals
        kept = [[f.name, _kept_orig_dtype(stored.get(f.name, df[f.name]).dtype, orig_kinds.get(f.name))]
                for f in originals]
        dpi.orig_dtypes_ = [pair for pair in kept if pair[1] is not None] or None
        dpi.orig_zoned_times_ = [[name, zoned] for name, zoned in
                                 ((name, _zoned_times(col)) for name, col in stored.items())
                                 if zoned is not None] or None
        dpi.time_formats_ = None
        coded = self._encode_features(df, factorized, first=True)
        dpi.preprocessing = self._global_preprocessing(coded)
        self._prepare_schema()
        return coded

    def reading_copy(self):
        """A manager of this class that reads rows as this one does now, for
        reading them elsewhere (another process): its schema (the parameters
        and what they learnt, copied) and what it knows beside them, without
        its store, connections, locks or threads, so that it pickles. It
        stores nothing."""
        other = copy.copy(self)
        other.schema = copy.deepcopy(self.schema)
        other._storage_manager = None
        for name, value in list(vars(other).items()):
            if isinstance(value, _RUNTIME_TYPES):
                setattr(other, name, None)
        return other

    def feature_columns_of(self, df):
        """The labels of the feature columns of the frame `df`: those data
        params "features" name, else every column but the index, the target,
        the properties and the sequence column."""
        dp = self.data_params
        if dp.features is not None:
            return self.features_cols
        skip = {self.index_col, dp.target.name if dp.target is not None else None,
                *self._props_cols, (dp.seq_column or {}).get("name")}
        return [c for c in df.columns if c not in skip]

    def feature_kinds(self, labels):
        """{label: kind} of the features among the columns labelled in
        `labels` (of files whose first lines name them, before they are
        read), as the first data's read makes them (`feature_columns_of`):
        "text" for a feature the data params give a type of text, "numbers"
        for one they give a type of numbers, truth values or times, "read"
        for one whose data tells. Columns that are no feature are left out."""
        labels = list(labels)
        named = set(labels)
        declared = {f.name: f.dtype for f in self.data_params.features or []}
        out = {}
        for label in self.feature_columns_of(pd.DataFrame(columns=labels)):
            if label not in named:
                continue
            kind = declared_kind(declared.get(label))
            out[label] = "read" if kind is None else "text" if kind == _CATEGORICAL else "numbers"
        return out

    def grow_categories(self, distinct):
        """Add to the categories of the categorical features the values of
        `distinct` ({feature: `distinct_category_values` of rows a build
        reads}) they lack, as coding those rows adds them: a build whose rows
        are coded apart (on other machines) learns them before."""
        grow_categories(self.features_cols, self.data_params_internal, distinct)

    @staticmethod
    def _text_times_of(names, distinct, counted=None):
        """[(feature, its first value, its features, whether text)] of the
        features of `names` whose distinct values in the first data
        (`distinct`, by name) are text that reads as times, or dates or times
        held as objects (date objects, as Arrow dates and a parquet reader's
        date columns come): each is built as a category per value, where
        times would be one number (`warn_text_times`). Its features are told
        by `one_hot_features`, from its distinct values over the whole input
        (`counted`, its `ColumnValues` by name, where counted): a directory's
        first file may hold few of the values its other files hold."""
        found = []
        counted = counted or {}
        for name in names:
            values = distinct.get(name)
            if values is None:
                continue
            features = one_hot_features(len(values), counted.get(name))
            inferred = pd.api.types.infer_dtype(values, skipna=True)
            if inferred in ("date", "datetime"):
                found.append((name, str(values[0]), features, False))
                continue
            if inferred != "string":
                continue
            looked = list(values[:_TEXT_LOOKED_AT])
            # Text that reads as numbers (years, codes) is no time.
            if pd.to_numeric(pd.Series(looked, dtype=object), errors="coerce").notna().any() or \
                    not reads_as_times(looked):
                continue
            # Text only day first reads ("24/02/2021") is quoted: the advice
            # for it reads it so.
            found.append((name, _only_day_first(looked) or looked[0], features, True))
        return found

    def warn_text_times(self):
        """Warn, once, of each feature of the first data whose text reads as
        times, or whose dates are objects, naming it and how to build it as a
        time. Called by a build once its refusals of the encoding are passed:
        a column refused is told what to do by the refusal."""
        for name, first, features, text in getattr(self, "_text_times", None) or ():
            held = f"text that reads as times ({first!r}): it is built as text categories" \
                if text else f"dates or times as objects ({first!r}): it is built as categories"
            # Text that reads day first alone is read so only when asked.
            day_first = text and _only_day_first([first]) is not None
            asked = ", 'dayfirst': True" if day_first else ""
            given = f"reader_kwargs={{'parse_dates': [{name!r}]{asked}}} for a file, " if text else ""
            read = ", dayfirst=True" if day_first else ""
            user_warning(
                f"Feature {name!r} holds {held}, {features}. To "
                "build it as a time (one number, its days since 1970-01-01), give it as times: "
                f"{given}pd.to_datetime(frame[{name!r}]{read}) for a frame; or declare its type in "
                "data_params \"features\" (which lists every feature to build on): "
                f"{{'name': {name!r}, 'dtype': 'datetime64[ns]'}}.")
        self._text_times = None

    def _global_preprocessing(self, X):
        """Fill values, removed columns and one-hot categories from the first
        rows `X` (already coded): numeric columns are filled with their mean,
        boolean and categorical ones with their most frequent value, and a
        column without any value is left out of training altogether."""
        dpi = self.data_params_internal
        array_pos = set(dpi.array_features_ or [])
        categorical = dict(zip(dpi.categorical_features_ or [], dpi.categories_ or []))
        modal = set(categorical) | set(dpi.bool_features_ or [])
        fills, removed = {}, []
        for pos in range(self.n_features):
            if pos in array_pos:
                continue
            values = np.asarray(X[:, pos], dtype=np.float64)
            present = values[~np.isnan(values)]
            if not len(present):
                removed.append(pos)
            elif pos in categorical:
                # Category codes: counted by code, the smallest among equals.
                fills[pos] = int(np.argmax(np.bincount(present.astype(np.intp))))
            elif pos in modal:
                codes, counts = np.unique(present, return_counts=True)
                fills[pos] = float(codes[int(np.argmax(counts))])  # the smallest among equals
            else:
                fills[pos] = float(present.mean())
        method = self.data_params.cat_encoding_method
        if categorical and method != CategoricalEncoding.OHE:
            user_warning(f"Categorical encoding {method!r} is not supported; "
                         f"the categorical features are one-hot encoded")
        used = {pos: list(range(len(cats))) for pos, cats in categorical.items() if pos not in removed}
        return PreprocessingParams(
            missing_values_params={"features": fills, "removed_features": removed},
            ohe_used_categories=used, ohe_cat_features_idxs=sorted(used))

    def check_array_width(self, width):
        """Refuse a feature matrix of `width` columns that is not read as the
        features of this manager: their names (data params "features", or
        those the columns were learnt with) name the matrix's columns in
        order."""
        if self.data_params.features is None or len(self.features_cols) == width:
            return
        if not self._initialized:
            raise ValueError(
                f"data_params \"features\" names {len(self.features_cols):,} features and X has "
                f"{width:,} columns: for arrays, \"features\" names X's columns in order; give "
                "X the columns to build on alone (X[:, [...]]) or name every column")
        raise ValueError(
            f"X has {width:,} columns and the rows built have {len(self.features_cols):,} "
            f"features ({', '.join(map(repr, self.features_cols))}): every array built has "
            "one column per feature, in their order")

    def array_frames(self, X, y=None):
        """(frame, target frame or None) of the feature matrix `X` and the
        targets `y`, named as a build from arrays names them: the features by
        their names once known (or named in data params "features"), else
        f0, f1, ...; the target by its name, else "y"."""
        frame = self._features_frame(X, names=None if self.data_params.features is None
                                     else self.features_cols)
        if y is None:
            return frame, None
        target = self.data_params.target
        return frame, pd.DataFrame({"y" if target is None else target.name: _as_column(y)})

    def _init_from_arrays(self, ind, X, y):
        X = np.asarray(X)
        self.check_array_width(X.shape[1] if X.ndim == 2 else 0)
        frame, _ = self.array_frames(X)
        if y is not None:
            if self.data_params.target is None:
                self.data_params.target = TargetField(name="y")
            frame[self.data_params.target.name] = _as_column(y)
        if ind is not None and self.data_params.index is None:
            frame[self.index_col] = _as_column(ind)
        self._init_from_df(frame)
        self.learnt_from_arrays()

    def learnt_from_arrays(self):
        """Mark the columns, just learnt from an array's: advice to leave a
        feature out says how to leave out an array's column."""
        self._array_columns = True

    @staticmethod
    def _features_frame(X, names=None):
        """A frame over the feature matrix `X`, one column per feature."""
        X = np.asarray(X)
        width = X.shape[1] if X.ndim == 2 else 0
        if names is None or len(names) != width:
            names = [f"f{i}" for i in range(width)] if names is None else list(range(width))
        if X.dtype == object:
            # Each column on its own, so numbers, text and array cells keep their kind.
            return pd.DataFrame({c: pd.Series(list(X[:, i]), dtype=object) for i, c in enumerate(names)})
        # Text arrays give object columns, as on every pandas (pandas 3 would
        # make them its own string type).
        # The frame is only read (columns may be added to it): the encoding
        # makes the rows' arrays of its own, so X is not copied first.
        return pd.DataFrame(X, columns=names, dtype=object if X.dtype.kind in "US" else None,
                            copy=False)

    @property
    def _initialized(self):
        # A loaded manager carries its preprocessing: its columns are fixed.
        return self.data_params.features is not None and (
            self.data_params_internal.preprocessing is not None or getattr(self, "_columns_seen", False))

    def init_and_preprocess(self, datasets, **kw):
        """Datasets from a stream of frames (or (features, target) frame pairs),
        lazily; the first item of the manager's life fixes the columns and the
        global preprocessing. `chunk_by` (a build keyword) says what each row's
        sequence value is."""
        chunk_by = kw.get("chunk_by")
        for item in datasets:
            # The codes of text columns made from them, for the first frame's
            # distinct values.
            known_codes = {} if not self._initialized else None
            df = self._join_pair(item, known_codes)
            self._refuse_missing_features(df)
            if not self._initialized:
                if not len(df):
                    # A frame without rows (a file with only its header) has
                    # no values to learn fills or categories from: it would
                    # fix every column as one without values.
                    continue
                # The first frame's features are coded once, for the global
                # preprocessing and for its rows. Its columns of text Arrow
                # kept (made object columns by the join) need no look at
                # their encoding.
                utf8 = [name for name, dtype in item.dtypes.items() if _kept_as_utf8(dtype)] \
                    if isinstance(item, pd.DataFrame) and item.columns.is_unique else ()
                coded = self._init_from_df(df, utf8=utf8, known_codes=known_codes)
                self._columns_seen = True
                yield self.df_to_dataset(df, chunk_by=chunk_by, coded=coded)
                continue
            dataset = self.df_to_dataset(df, chunk_by=chunk_by)
            self._warn_values_left_out(dataset.X)
            yield dataset

    def _warn_values_left_out(self, X):
        """Warn, once a feature, where the coded features `X` of rows after the
        first data hold values of a feature the first data held none of: it
        has no fill or category learnt, so training leaves it out, and these
        values reach no model. A frame is its own first data; a file's is its
        first chunk, so that the same rows as a file would otherwise lose,
        without a word, a column they train on as a frame."""
        pp = self.data_params_internal.preprocessing
        removed = (pp.missing_values_params.get("removed_features") or []) if pp else []
        warned = getattr(self, "_left_out_warned", None)
        if warned is None:
            warned = self._left_out_warned = set()
        names = self.features_cols
        for pos in removed:
            name = names[int(pos)]
            if name in warned or not len(X):
                continue
            # pd.isna: also for an object column (arrays kept as they are).
            if pd.isna(X[:, int(pos)]).all():
                continue
            warned.add(name)
            user_warning(
                f"Feature {name!r} holds values in later rows but none in the first data of "
                "the build (the first frame, or a file's first chunk), from which the features "
                "are learnt: it is left out of training, and its values are not trained on. To "
                "train on it, have its values among the first data: a chunk_size that takes "
                "rows holding them into a file's first chunk, or those rows first.")

    def _refuse_missing_features(self, df):
        """ValueError naming the frame's file (when it came from one) for a frame
        without feature columns, or without the feature columns the manager
        has; the frame would otherwise fail far from its cause."""
        source = df.attrs.get(SOURCE_ATTR) if isinstance(df, pd.DataFrame) else None
        where = f" read from {source}" if source else ""
        if self.data_params.features is None:
            if not self.feature_columns_of(df):
                raise ValueError(f"The data{where} has no feature columns: its columns "
                                 f"{list(df.columns)} are all index, target, property or "
                                 "sequence columns")
            return
        missing = [c for c in self.features_cols if c not in df.columns]
        if missing:
            setter = getattr(self, "_features_source", None)
            set_by = (f"; the feature columns were set by {setter}, the first file read"
                      if setter else "")
            raise ValueError(f"The data{where} lacks the feature columns {missing} (its columns are "
                             f"{list(df.columns)}){set_by}; every file or frame of a build must "
                             "hold the same feature columns")

    def preprocess(self, datasets, chunk_by=None):
        """Frames to datasets with the columns already fixed."""
        return (self.df_to_dataset(self._join_pair(item), chunk_by=chunk_by) for item in datasets)

    def _join_pair(self, item, factorized=None):
        """One frame of features and target from a frame or a (features, target)
        pair, with distinct column names and the target as plain values.
        `factorized`: as `_text_as_object` takes it."""
        df = item
        for part in item if isinstance(item, tuple) else (item,):
            _refuse_unencodable_names(part)
        if isinstance(item, tuple):
            df, target = item
            if target is not None:
                target = pd.DataFrame(target)
                # Rows are paired by position: a target of another length
                # would leave rows without their target, or make rows of it.
                if len(target) != len(df):
                    raise ValueError(differing_rows_message(
                        DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE, len(df),
                        len(target), other="the target frame", features="the feature frame"))
                if self.data_params.target is None:
                    self.data_params.target = TargetField(name=target.columns[0])
                df = pd.concat([df.reset_index(drop=True),
                                target.set_axis([self.data_params.target.name], axis=1)
                                .reset_index(drop=True)], axis=1)
        # A repeated name selects several columns where one is meant.
        check_unique_columns(df)
        target = self.data_params.target
        arrow = [pos for pos, dtype in enumerate(df.dtypes) if isinstance(dtype, pd.ArrowDtype)]
        if arrow:
            # Arrow columns as the pandas types of their values, which every
            # role knows; the caller's frame keeps its columns.
            df = df.copy(deep=False)
            for pos in arrow:
                df.isetitem(pos, from_arrow(df.iloc[:, pos]))
        if target is not None and target.name in df.columns:
            y = df[target.name]
            if isinstance(y.dtype, pd.CategoricalDtype):
                # A categorical target stands for its categories' values.
                df = df.copy(deep=False)
                df[target.name] = _as_column(np.asarray(y), df.index)
            elif isinstance(y.dtype, BaseMaskedDtype):
                # Nullable labels as their numpy kinds (Int64 as int64); with
                # gaps, integers as objects, labels that floats would not be.
                df = df.copy(deep=False)
                df[target.name] = plain_column(y, whole_as_objects=True)
            elif y.dtype == object and value_kind(y) == "integer" and not y.isna().any():
                # Python integers past int64 (ids, hashes) as the uint64 labels
                # they are: as objects no model takes them for labels.
                try:
                    labels = np.asarray(y.tolist(), dtype=np.uint64)
                except (OverflowError, TypeError, ValueError):
                    labels = None  # negative labels, or past uint64
                if labels is not None and len(labels) and labels.max() > _INT64_MAX:
                    df = df.copy(deep=False)
                    df[target.name] = pd.Series(labels, index=df.index)
            y = df[target.name]
            labels = _empty_labels_as_missing(y)
            if labels is not y:
                df = df.copy(deep=False)
                df[target.name] = labels
        if self.index_col in df.columns and isinstance(df[self.index_col].dtype, BaseMaskedDtype):
            # So are nullable index values, which name rows as integers do.
            df = df.copy(deep=False)
            df[self.index_col] = plain_column(df[self.index_col])
        return _text_as_object(df, factorized)

    def init_from_dataset(self, ind, X, y):
        """Fix the columns and the global preprocessing from the first arrays
        with rows (arrays without any have no values to learn from)."""
        if not self._initialized and len(X):
            self._init_from_arrays(ind, X, y)
            self._columns_seen = True

    def preprocess_dataset(self, dataset):
        """A dataset of arrays with its features coded as stored rows keep them."""
        dataset = Dataset(*dataset)
        dataset = dataset._replace(y=_empty_labels_as_missing(dataset.y))
        X = np.asarray(dataset.X)
        if not self._initialized:
            if not len(X):
                # Rows before the first rows there are: none to code.
                width = X.shape[1] if X.ndim == 2 else 0
                return dataset._replace(ind=np.empty(0, dtype=np.int64),
                                        X=np.empty((0, width), dtype=np.float64))
            self.init_from_dataset(dataset.ind, X, dataset.y)
        ind = dataset.ind
        y = dataset.y
        target = self.data_params.target
        self._refuse_unencodable_text([
            *_named_columns(X, self.features_cols),
            *_named_columns(y, [target.name if target is not None else "y"]),
            *_named_columns(dataset.props, self._props_cols),
            *_named_columns(ind, [self.index_col])])
        # Properties are kept as columns beside the rows; every store needs
        # them as such, and a store that meets another shape does so only at
        # a merge, after rows were stored.
        if dataset.props is not None and np.ndim(dataset.props) != 2:
            raise ValueError("props must be two-dimensional (one row per sample, one column per "
                             f"property), found {np.ndim(dataset.props)} dimension(s)")
        self.check_array_width(X.shape[1] if X.ndim == 2 else 0)
        if ind is None:
            ind = self._next_indices(len(X))
        else:
            ind = self._refuse_unaddressable_index(ind)
        orig, orig_target = None, None
        frame = self._features_frame(X, self.features_cols)
        if self._save_orig:
            orig = self._storable_orig(frame, list(frame.columns))
            if y is not None:
                name = target.name if target is not None else "y"
                orig_target = self._storable_orig(
                    pd.DataFrame({name: _as_column(np.asarray(y))}), [name])[:, 0]
        coded = self._encode_features(frame)
        return dataset._replace(ind=np.asarray(ind), X=coded, orig=orig, orig_target=orig_target)

    def _next_indices(self, n):
        start = self.data_params_internal.next_index
        self.data_params_internal.next_index = start + n
        return np.arange(start, start + n, dtype=np.int64)

    # -- conversions ---------------------------------------------------------

    def _encode_features(self, df, factorized=None, first=False, grow=True):
        """The feature columns of `df` as stored rows keep them: numbers, with
        boolean values as 0/1, categories as their codes and gaps as NaN.
        Array-valued columns are kept as they are, in an object matrix.
        Always a new array, shared with nothing: the tree build keeps it
        without copying it again. `factorized`: {feature: `pd.factorize` of
        its values} made already (the first frame's object columns, by
        `_init_from_df`). Rows after the first data (a later frame or chunk of
        a build, a partial build, rows given at predict) may hold a category
        in another form than the first data had it, as pandas types each
        frame by its own values: it is read as the one it equals (3 or 3.0
        as the text "3", text times as times), never as a category unseen.
        A time feature's text is read with one format (`_text_times`): with
        `first` (the first data), the format each time feature's text is read
        with is kept, and rows after read their text with it. Without `grow`
        (rows read for a model) nothing is written: see `_codes_among`."""
        return encode_features(df, self.features_cols, self.data_params_internal, factorized,
                               first, grow)

    @staticmethod
    def _not_numbers_message(df, name, col, error):
        """The refusal of the rows `df` whose numeric feature `name` (its
        values `col`) holds values that are not numbers: it names the file
        they came from and what the caller may do, since the rows before
        them were taken already."""
        source = df.attrs.get(SOURCE_ATTR) if isinstance(df, pd.DataFrame) else None
        where = f" in the rows read from {source}" if source else ""
        bad = pd.to_numeric(col, errors="coerce").isna() & col.notna()
        if source and bad.any() and pd.api.types.is_integer_dtype(df.index.dtype):
            # pandas counts its position within this piece of the file, which
            # no one finds in the file; the frame's index counts the file's
            # rows (from 0, its header aside).
            row = int(df.index[int(np.argmax(bad.to_numpy()))])
            where += f", first in its row {row:,} (counted from 0 after the header)"
            error = re.sub(r" at position \d+$", "", str(error))
        words = pd.unique(col[bad])
        shown = list(words[:_SHOWN_WORDS])
        return (f"Feature {name!r} was numeric in the first data and holds values that are not "
                f"numbers{where}: {error}. To read such values as missing numbers: "
                f"reader_kwargs={{'na_values': { {name: shown}!r}}} for a file; for a frame, "
                f"pd.to_numeric(frame[{name!r}], errors='coerce'). To build the column as "
                f"text, declare its type \"str\" in data_params \"features\" of a new build "
                f"(or for files give reader_kwargs={{'dtype': { {name: 'str'}!r}}})")

    @staticmethod
    def _category_codes(col, categories, factorized=None, known=None, grow=True):
        """Codes of a categorical column among `categories` (see `_codes_among`,
        which takes `known` and `grow`). `factorized`: `pd.factorize` of the
        column's values, when made."""
        col = col.astype(object)
        text_codes = _text_category_codes(col, categories, factorized, known, grow)
        if text_codes is not None:
            return text_codes
        present = col.notna().to_numpy()
        # Each distinct value looked up once (a boolean apart from the number
        # it equals): a column holds far fewer values than rows, and the
        # categories are hashed once a call.
        values = col.to_numpy()[present]
        keys = _kind_keys(values)
        at, distinct = pd.factorize(keys)
        if keys is not values:
            distinct = np.array([k.value if isinstance(k, _BoolKey) else k for k in distinct],
                                dtype=object)
        codes = _codes_among(col.name, distinct, categories, known, grow)[at]
        out = np.full(len(col), np.nan)
        out[present] = codes
        return out

    def _decode_features(self, X):
        """Stored feature rows back in the user's terms: categories for codes."""
        dpi = self.data_params_internal
        X = np.asarray(X)
        if not dpi.categorical_features_:
            return X
        out = X.astype(object)
        for pos, cats in zip(dpi.categorical_features_, dpi.categories_):
            lookup = np.asarray(list(cats) + [None], dtype=object)
            col = np.asarray(X[:, pos], dtype=np.float64)
            idx = np.where(np.isnan(col), len(cats), col).astype(np.int64)
            out[:, pos] = lookup[idx]
        return out

    def df_to_dataset(self, df, chunk_by=None, coded=None):
        """The dataset of the frame `df`; `coded`: its features as
        `_encode_features` gave them already (the first frame's, coded by
        `_init_from_df`, which also refused its unencodable text)."""
        dp = self.data_params
        n = len(df)
        if coded is None:
            self._refuse_unencodable_text(self._text_columns(df))
        if self.index_col in df.columns:
            ind = self._refuse_unaddressable_index(df[self.index_col].to_numpy())
        else:
            ind = self._next_indices(n)
        target = dp.target.name if dp.target is not None else None
        y = df[target].to_numpy() if target is not None and target in df.columns else None
        props_cols = self._props_cols
        props = df[props_cols].to_numpy() if props_cols else None
        cols = self.features_cols
        X = self._encode_features(df) if coded is None else coded
        seq = self._sequence(df, chunk_by)
        orig = orig_target = None
        if self._save_orig:
            orig = self._storable_orig(df, cols)
            orig_target = None if y is None else self._storable_orig(df, [target])[:, 0]
        return Dataset(ind=ind, X=X, y=y, props=props, orig=orig, orig_target=orig_target, seq=seq)

    def _orig_kind(self, name, col):
        """`orig_kind` of the original column `col` named `name`; ValueError
        naming it also when it holds integers this manager's store of
        original rows does not keep."""
        kind = orig_kind(name, col)
        if self.orig_int64_store is not None:
            refuse_wide_integers(name, col, self.orig_int64_store)
        if self.orig_float_reader is not None:
            refuse_float_integers(name, col, self.orig_float_reader)
        return kind

    def _storable_orig(self, df, names):
        """The original columns `names` of `df` as an object matrix, each in the
        form the stores keep and read back (see `storable_orig_column`);
        ValueError naming a column of values no store keeps, or of dates where
        its first data held none or the other way round (its stored form
        tells how it is read back)."""
        dates = {name for name, text in self.data_params_internal.orig_dtypes_ or [] if text == _DATES}
        zoned_first = dict(self.data_params_internal.orig_zoned_times_ or [])
        out = np.empty((len(df), len(names)), dtype=object)
        for pos, name in enumerate(names):
            kind = self._orig_kind(name, df[name])
            if kind != "empty" and (kind == "date") != (name in dates):
                first = "dates" if name in dates else "no dates"
                raise ValueError(f"Column {name!r} holds {describe(kind)} here and {first} in the first "
                                 "data: original rows kept with save_orig read a column back in one "
                                 "kind; give the column values of one kind in every chunk")
            stored = storable_orig_column(df[name], kind)
            zoned = _zoned_times(stored)
            if zoned is not None and name in zoned_first and zoned != zoned_first[name]:
                if not stored.notna().any():
                    # Gaps alone hold no times of either form: stored as the
                    # gaps of the first data's column.
                    out[:, pos] = None
                    continue
                # A store keeps the column's times in the form of the first
                # data: naive times beside zoned ones would come back as text
                # or shifted to UTC.
                here, first = ("with", "without") if zoned else ("without", "with")
                raise ValueError(f"Column {name!r} holds times {here} a time zone here and times "
                                 f"{first} one in the first data: original rows kept with save_orig "
                                 "read a column's times back in one form; give every time a zone "
                                 "(or none) in every chunk, or build without save_orig")
            out[:, pos] = stored.to_numpy(dtype=object)
        return out

    def _sequence(self, df, chunk_by=None):
        """Each row's sequence value, for the chunking mode `chunk_by`: the
        value of this build ("every_build"), the row key (a callable or column
        labels), or the sequence column at its granularity."""
        if isinstance(chunk_by, str) and chunk_by == "every_build":
            return self.every_build_sequence(len(df))
        if callable(chunk_by):
            keys = self._chunk_keys(chunk_by, df)
            name = getattr(chunk_by, "__qualname__", None) or repr(chunk_by)
            # Keys are ordered by pandas and saved as JSON: text must encode.
            refuse_unencodable_text(f"The chunk_by key of {name}", keys)
            return keys
        if isinstance(chunk_by, list):
            for name in chunk_by:
                refuse_unencodable_text(f"The chunk_by column {name!r}", df[name])
            return pd.MultiIndex.from_frame(df[chunk_by]).to_numpy()
        if chunk_by is not None and not (isinstance(chunk_by, str) and chunk_by == "seq_column"):
            refuse_unencodable_text(f"The chunk_by column {chunk_by!r}", df[chunk_by])
            return df[chunk_by].to_numpy()
        seq_column = self.data_params.seq_column
        name = (seq_column or {}).get("name")
        if name is None or name not in df.columns:
            return None
        values = df[name]
        fmt = seq_column.get("datetime_format")
        if fmt:
            values = pd.to_datetime(values, format=fmt)
        granularity = self._seq_granularity()
        if callable(granularity):
            values = values.map(granularity)
        elif granularity is not None:
            # A frequency such as "D" or "M": the start of the period a row falls in.
            values = pd.to_datetime(values).dt.to_period(granularity).dt.start_time
        return values.to_numpy()

    def every_build_sequence(self, n):
        """The sequence values of `n` rows of an "every_build" build: the
        value of this build for each."""
        return np.full(n, self.data_params_internal.seq_every_build)

    @staticmethod
    def _chunk_keys(chunk_by, df):
        """The key `chunk_by` (a function of the frame) gives each row; a result
        of another shape would split rows that do not exist or leave rows
        without a key."""
        keys = chunk_by(df)
        try:
            shape = np.shape(keys)
        except ValueError:
            # Nested sequences of unequal lengths.
            shape = None
        if shape is None or len(shape) != 1 or shape[0] != len(df):
            name = getattr(chunk_by, "__qualname__", None) or repr(chunk_by)
            got = ("a ragged nested sequence" if shape is None else
                   "a scalar" if not shape else f"shape {shape}")
            raise ValueError(f"chunk_by must give one key per row: {name} returned {got} "
                             f"for a frame of {len(df)} rows")
        return np.asarray(keys)

    def _seq_granularity(self):
        """The granularity of the sequence column: None, a frequency text or a
        function. A function saved as a reference is looked up again here,
        through the allow-list of `deserialize_function`."""
        seq_column = self.data_params.seq_column
        dpi = self.data_params_internal
        granularity = seq_column.get("granularity")
        if isinstance(granularity, dict):
            dpi.seq_granularity_serialized_ = granularity
            granularity = deserialize_function(granularity)
            seq_column["granularity"] = granularity
        dpi.seq_granularity_ = granularity
        return granularity

    def dataset_to_df(self, ind, X, y=None, props=None):
        """A frame of stored rows: the index column, the features, the target as
        column "y" and the properties."""
        X = np.asarray(X)
        cols = self.features_cols
        if X.ndim != 2 or len(cols) != X.shape[1]:
            cols = list(range(X.shape[1] if X.ndim == 2 else 0))
        frame = pd.DataFrame(X, columns=cols)
        # Columns are added beside the features, never in place of one of the
        # same label (a feature may be called "y"): no stored value is lost.
        frame.insert(0, self.index_col, np.asarray(ind), allow_duplicates=True)
        if y is not None:
            frame.insert(frame.shape[1], "y", np.asarray(y), allow_duplicates=True)
        if props is not None:
            props = np.asarray(props)
            names = self._props_cols
            if len(names) != props.shape[1]:
                names = [f"prop_{i}" for i in range(props.shape[1])]
            for i, name in enumerate(names):
                frame.insert(frame.shape[1], name, props[:, i], allow_duplicates=True)
        return frame

    def _dataset_to_df(self, dataset):
        return self.dataset_to_df(dataset.ind, dataset.X, dataset.y, dataset.props)

    def _np_column_stack(self, orig, orig_target):
        orig = np.asarray(orig, dtype=object) if orig is not None else None
        if orig_target is None:
            return orig
        target = np.asarray(orig_target, dtype=object).reshape(-1, 1)
        return target if orig is None else np.hstack([orig, target])

    def orig_to_df(self, orig):
        orig = np.asarray(orig, dtype=object)
        names = [c.name for c in self.schema.data_schema.columns or []]
        if len(names) != orig.shape[1]:
            names = list(self.features_cols)
            if self.data_params.target is not None:
                names.append(self.data_params.target.name)
        if len(names) != orig.shape[1]:
            names = list(range(orig.shape[1]))
        frame = pd.DataFrame(orig, columns=names, dtype=object).infer_objects()
        for pos, dtype in enumerate(frame.dtypes):
            # Integers with gaps are inferred as floats, which hold them
            # exactly up to 2**53 alone: larger ones stay the objects they are.
            if dtype.kind == "f" and orig.dtype == object and \
                    integer_beyond(orig[:, pos], -FLOAT_WHOLE, FLOAT_WHOLE) is not None:
                frame.isetitem(pos, pd.Series(orig[:, pos], index=frame.index, dtype=object))
        # Text stays the objects it was stored as (pandas 3 would infer its own
        # string type, with NaN for a None).
        for pos, dtype in enumerate(frame.dtypes):
            if isinstance(dtype, pd.StringDtype):
                frame.isetitem(pos, pd.Series(orig[:, pos], index=frame.index, dtype=object))
        return self._restore_orig_types(frame)

    def sql_orig_rows(self, orig):
        """The original rows `orig` (an object matrix, features then target) as
        the frame an SQL table keeps, and the SQL types of the table's columns
        where pandas' own would change values: no column takes a type of
        pandas' (SQLite keeps each value as it is, where the table, made for
        the first rows, would make the text "007" of a later row an integer
        7 in a column of integers, or numbers text in a column of text), and
        64-bit unsigned integers are written as the signed integers of the
        same bits (their kept type takes them back). Durations are written as
        the integers of their unit, a gap as NULL, as pandas writes them,
        without its warning that they are no longer durations: their kept
        type makes them durations again."""
        frame = self.orig_to_df(orig)
        for pos, dtype in enumerate(frame.dtypes):
            if dtype == np.dtype(np.uint64):
                frame.isetitem(pos, frame.iloc[:, pos].to_numpy().view(np.int64))
            elif dtype.kind == "m":
                column = frame.iloc[:, pos]
                ints = pd.array(column.to_numpy().view(np.int64), dtype="Int64")
                ints[column.isna().to_numpy()] = pd.NA
                frame.isetitem(pos, ints)
        return frame, dict.fromkeys(frame.columns, "BLOB") or None

    def _restore_orig_types(self, frame):
        """Each original column of `frame` back in the type it came in, where
        its values allow it (a gap in an integer column, for one, does not).
        Stores that keep booleans as numbers give them back as 1/0: boolean
        columns are True/False again, with None for a gap."""
        declared = {c.name: c.dtype for c in self.schema.data_schema.columns or [] if c.dtype is not None}
        # Text read back from a store as pandas' own string type is object text,
        # as it came in.
        frame = _text_as_object(frame)
        for name in self._boolean_orig_columns() & set(frame.columns):
            if frame[name].dtype != bool:
                frame[name] = pd.Series([None if _is_missing(v) else bool(v) for v in frame[name]],
                                        index=frame.index, dtype=object)
        for name in frame.columns:
            dtype = declared.get(name)
            # Objects are what a column of any other kind came as (times with
            # a zone, say), which its values keep as they are.
            if dtype is None or frame[name].dtype == dtype or dtype == np.dtype(object):
                continue
            # Only where every value stays what it was: a column whose first
            # data held whole numbers keeps 1.5 as 1.5 later, one of int8
            # keeps 1001, one of integers keeps the text "007".
            frame[name] = in_kept_type(frame[name], dtype)
        return frame

    def _boolean_orig_columns(self):
        """Names of the original columns that hold booleans (and gaps)."""
        dpi = self.data_params_internal
        cols = self.features_cols
        names = {cols[p] for p in dpi.bool_features_ or [] if p < len(cols)}
        names |= {c.name for c in self.schema.data_schema.columns or []
                  if c.dtype is not None and np.dtype(c.dtype).kind == "b"}
        target = self.data_params.target
        if target is not None and dpi.y_mixed_types and dpi.y_categories_ and \
                {kind for kind, _ in dpi.y_categories_} <= {"bool", "NoneType"}:
            names.add(target.name)
        return names

    def _encode_categorical_y(self, y):
        """Codes of a target of mixed types: code i stands for y_categories_[i]."""
        dpi = self.data_params_internal
        cats = dpi.y_categories_ if dpi.y_categories_ is not None else []
        lookup = {tuple(c): i for i, c in enumerate(cats)}
        codes = np.empty(len(y), dtype=np.int64)
        for i, v in enumerate(y):
            key = (_type_key(v), str(v))
            code = lookup.get(key)
            if code is None:
                code = lookup[key] = len(cats)
                cats.append(list(key))
            codes[i] = code
        dpi.y_categories_ = cats
        return codes

    def _target_fits(self, y):
        """Whether the target's stored type holds every value of `y` as it is.
        Stored text holds text only; a number type holds values it can take
        without loss, and a gap only when it is a floating type (as NaN)."""
        target = self.data_params.target
        dtype = None if target is None or target.dtype is None else np.dtype(target.dtype)
        if dtype is None:
            return True
        y = np.asarray(y)
        if y.dtype != object:
            if dtype.kind in "US" or y.dtype.kind == "b":
                return y.dtype.kind == dtype.kind
            return y.dtype.kind in "iuf" and np.can_cast(y.dtype, dtype, casting="safe")
        if dtype.kind in "US":
            kinds = {"str"}
        elif dtype.kind == "b":
            kinds = {"bool"}
        elif dtype.kind in "iu":
            kinds = {"int"}
        elif dtype.kind == "f":
            kinds = {"int", "float", "missing"}
        else:
            return True
        return all(("missing" if _is_missing(v) else _type_key(v)) in kinds for v in y)

    def _widened_target(self, y):
        """(the number type, `y` in it) to which a target stored as numbers
        widens where its type cannot hold the numbers `y` (fractions or gaps
        after whole numbers, 1001 after int8): the type a frame of all these
        rows holds them in, as a build of all of them at once stores them,
        the rows stored before read in it. None where `y` holds values that
        are no numbers (text, booleans), where the stored type is none of
        numbers, or where whole numbers past 2**53 would be rounded."""
        target = self.data_params.target
        stored = None if target is None or target.dtype is None else np.dtype(target.dtype)
        if stored is None or stored.kind not in "iuf":
            return None
        y = np.asarray(y)
        if y.dtype.kind in "iuf":
            given = y.dtype
        elif y.dtype == object:
            kinds = {"missing" if _is_missing(v) else _type_key(v) for v in y}
            if not kinds <= {"int", "float", "missing"} or \
                    integer_beyond(y, -_INT64_MAX - 1, _INT64_MAX) is not None:
                return None
            given = np.dtype(np.int64) if kinds <= {"int"} else np.dtype(np.float64)
        else:
            return None
        widened = np.promote_types(stored, given)
        if widened.kind not in "iuf":
            return None
        if widened.kind == "f":
            # Floats of fewer bits would round whole numbers of the width
            # that needs them.
            widened = np.promote_types(widened, np.float64)
            if y.dtype == object:
                rounded = integer_beyond(y, -FLOAT_WHOLE, FLOAT_WHOLE) is not None
            else:
                rounded = y.dtype.kind in "iu" and bool(
                    ((y > FLOAT_WHOLE) | (y < -FLOAT_WHOLE)).any())
            if rounded:
                return None
            values = pd.to_numeric(pd.Series(y, dtype=y.dtype)).to_numpy(dtype=widened,
                                                                        na_value=np.nan)
        else:
            values = y.astype(widened)
        return widened, values

    def _target_to_store(self, y):
        """`y` as the target's storage keeps it. When the first data's type
        cannot hold these values exactly, a target of numbers that meets
        numbers widens to the type that holds them all (`_widened_target`);
        otherwise (a gap in text, text after numbers, numbers after
        booleans) the target is coded from now on, the rows stored before
        included, rather than changed on the way in."""
        if y is None:
            return None
        if not self.data_params_internal.y_mixed_types:
            if self._target_fits(y):
                target = self.data_params.target
                return np.asarray(y) if target is None or target.dtype is None else \
                    np.asarray(y).astype(target.dtype)
            widened = self._widened_target(y)
            if widened is not None:
                self.data_params.target.dtype, values = widened
                return values
            # The recode gives the stored values codes; when it fails the stored
            # values stay as they were, and the codes it gave are taken back.
            known = self.data_params_internal.y_categories_
            categories = None if known is None else [list(c) for c in known]
            try:
                self._code_stored_target()
            except BaseException:
                self.data_params_internal.y_categories_ = categories
                raise
            self.data_params_internal.y_mixed_types = True
            self.data_params.target.dtype = np.dtype(np.int64)
        return self._encode_categorical_y(y)

    def _code_stored_target(self):
        """Rewrite every stored target value as its code (`_encode_categorical_y`);
        a storage that cannot do so refuses the values that need it."""
        target = self.data_params.target
        raise ValueError(f"Target {target.name!r} is stored as {np.dtype(target.dtype)} from the "
                         f"first data and cannot hold these values exactly; "
                         f"{type(self).__name__} cannot change how it stores the target")

    def decode_categorical_y(self, y):
        cats = self.data_params_internal.y_categories_ or []
        convert = {"int": int, "float": float, "bool": lambda t: t == "True",
                   "NoneType": lambda t: None}
        out = np.empty(len(y), dtype=object)
        for i, code in enumerate(np.asarray(y)):
            kind, text = cats[int(code)]
            out[i] = convert.get(kind, str)(text)
        return out

    def expand_encoded_used_categories(self, used_categories, cat_features_idxs,
                                       include_mapping=False, keep_encoded=False):
        """The categories each categorical feature was encoded with, in the
        user's terms.

        `used_categories` maps a feature position (an int, or its text as JSON
        leaves it) to the codes used for it, as the preprocessing records hold
        them; a sequence parallel to `cat_features_idxs` is read the same way.
        Returns {"order": {position: [categories]}}: the values the codes stand
        for, or with `keep_encoded` the codes themselves, in the order given.
        With `include_mapping` the result also has "mapping": {position:
        {category: code}}. Values are plain Python values (JSON-safe): a
        category of times is its ISO text. A code the manager never gave
        raises ValueError.
        """
        idxs = [int(i) for i in cat_features_idxs or []]
        if not used_categories:
            pairs = []
        elif isinstance(used_categories, dict):
            by_position = {int(k): v for k, v in used_categories.items()}
            pairs = [(i, by_position[i]) for i in idxs if i in by_position]
        else:
            pairs = list(zip(idxs, used_categories))
        dpi = self.data_params_internal
        known = dict(zip(dpi.categorical_features_ or [], dpi.categories_ or []))
        order, mapping = {}, {}
        for pos, codes in pairs:
            codes = [_plain_value(c) for c in codes]
            cats = known.get(pos)
            if cats is None:
                # Not a coded feature: its values are already the user's.
                values = codes
            else:
                values = []
                for c in codes:
                    if not _is_number(c) or int(c) != c or not 0 <= int(c) < len(cats):
                        raise ValueError(f"{c!r} is not a code of categorical feature {pos}")
                    values.append(_json_value(cats[int(c)]))
                codes = [int(c) for c in codes]
            order[pos] = codes if keep_encoded else values
            mapping[pos] = dict(zip(values, codes))
        result = {"order": order}
        if include_mapping:
            result["mapping"] = mapping
        return result

    def read_file(self, file_path, *, reader_f=pd.read_csv, reader_kwargs=None,
                  sort_by_name=True, local_copy_dir=None):
        """Frames read from files, lazily: one path or several, local or in a
        cloud store, in the order given; a directory gives its data files (in
        name order with `sort_by_name`). A directory's data files are its
        regular files whose names start with neither "." nor "_" (hidden
        files, and the markers and checksums that writers of part files leave
        beside them, such as "_SUCCESS" or ".part-0.csv.crc"); a directory
        without any is refused with a ValueError naming it. A reader that
        reads in chunks (say `pd.read_csv` with a `chunksize`) gives one frame
        per chunk. With pandas' `read_csv`, every column has the one type and
        the values `pd.read_csv(file, low_memory=False, **reader_kwargs)` gives
        it, however the file is read (see `nimbrel.data.csv_plan`), but that a
        column of text in some local file of the read and of numbers (or True
        and False) in another is read as text (`str`) in every file, as one
        file of all their rows reads it (see `typed_together`); a pipe, a
        FIFO or another file that is not a regular file is read once and
        whole (in a build, which sets `whole_file_bytes`, it is copied to a
        temporary file first and read as a file is). Files that give no data
        row at all (a header alone) are refused with a ValueError naming them.

        A stored file is copied below `local_copy_dir`, where a copy made
        earlier is read instead while the stored file is unchanged, or else into a temporary directory removed
        once the file is read. Parquet files are read as parquet whatever the
        reader, since copies made for us arrive in that form.

        With more than one CPU to run on, the next frame is read in a worker
        thread while the caller works on the current one (`read_ahead`); the
        frames and errors come in the same order either way. Close the result
        (or drop it) to stop reading early.

        A build with a memory limit sets `whole_file_bytes` for its reads: no
        larger file is parsed at once (see `csv_read_plan`); a function of
        what `files_about` tells of the files (None where it cannot tell)
        gives it for the files read."""
        held = self._held_reads is not None
        frames = read_ahead(self._read_files(file_path, reader_f, reader_kwargs, sort_by_name,
                                             local_copy_dir, self.whole_file_bytes,
                                             dict(self._pipe_copies or {})), held)
        if held and isinstance(frames, ReadAhead):
            self._held_reads.append(frames)
        return frames

    # The reads of a build under a memory limit, while it reads (a list, else
    # None): each reads nothing ahead of its first frame until the build has
    # judged its memory by that frame (`reads_checked`), so that a build
    # refused there has not parsed the next file beside the judgement.
    _held_reads = None

    def reads_checked(self):
        """The build's checks of its first data have passed: its reads of
        files read ahead from now on."""
        held = self._held_reads
        if held:
            for frames in held:
                frames.go_on()
            held.clear()

    # The largest CSV file `read_file` parses at once (None: the reader's
    # own bound), or the function that tells it of the files read, set by a
    # build for its reads.
    whole_file_bytes = None

    # {path of a pipe: the file its bytes were copied to}, while a build
    # reads them (`copied_pipes`).
    _pipe_copies = None

    @contextlib.contextmanager
    def copied_pipes(self, file_paths, reader_f=pd.read_csv):
        """While in the block, each pipe (a FIFO, /dev/stdin) among the paths
        of `file_paths` (each a path, several or None) read by `reader_f` is
        read from a temporary file of its bytes, removed after: a pipe gives
        its bytes once, and a build decides how to read its files (`files_about`,
        the chunk it takes) by their bytes before it reads them, and may read
        them again in blocks. The paths keep their names in what a read tells."""
        copies = {}
        with contextlib.ExitStack() as stack:
            for given in file_paths:
                if given is None:
                    continue
                for path in _path_texts(given):
                    if path not in copies and _is_pipe(path, reader_f):
                        copies[path] = stack.enter_context(_spooled(path))
            self._pipe_copies = copies or None
            try:
                yield
            finally:
                self._pipe_copies = None

    # (bytes, rows) of the local files read whole so far by `read_file`: a
    # build's progress estimates its total rows from them.
    local_files_read = (0, 0)

    def files_about(self, file_path, reader_f=pd.read_csv, reader_kwargs=None):
        """What `files_about` tells of the files a read of `file_path` by
        `reader_f` would read (about their rows, the largest one's bytes, a
        line's bytes), before they are read; None where it cannot tell
        (another reader than pandas' `read_csv`, files in a cloud store,
        compressed, missing)."""
        if reader_f is not pd.read_csv:
            return None
        found = []
        try:
            copies = self._pipe_copies or {}
            for path in _path_texts(file_path):
                if _storage_kind(path) != "local":
                    return None
                found += _data_files(self.storage_manager, path, True)
            return files_about([copies.get(f, f) for f in found], reader_kwargs or {})
        except (OSError, ValueError, TypeError):
            return None

    def data_file_sizes(self, file_path):
        """The sizes in bytes of the local files `read_file` would read from
        `file_path`, or None when some are in a cloud store or missing."""
        total = 0
        for path in _path_texts(file_path):
            if _storage_kind(path) != "local":
                return None
            if os.path.isdir(path):
                with os.scandir(path) as entries:
                    total += sum(e.stat().st_size for e in entries
                                 if _is_data_file_name(e.name) and e.is_file())
            elif os.path.isfile(path):
                total += os.path.getsize(path)
            else:
                return None
        return total

    def _read_files(self, file_path, reader_f, reader_kwargs, sort_by_name, local_copy_dir,
                    whole_bytes=None, copies=None):
        # `copies`: {path of a pipe: the file of its bytes} (`copied_pipes`),
        # read in its place under its own name.
        storage = self.storage_manager
        copies = copies or {}
        reader_kwargs = reader_kwargs or {}
        paths = _path_texts(file_path)

        def files():
            found = []
            for path in paths:
                try:
                    found += _data_files(storage, path, sort_by_name)
                except ValueError:
                    pass  # the read names the path in its turn
            return found

        if callable(whole_bytes):
            about = None
            if reader_f is pd.read_csv:
                with contextlib.suppress(OSError):
                    about = files_about([copies.get(f, f) for f in files()], reader_kwargs)
            whole_bytes = whole_bytes(about)
        # Every frame carries what the text columns of all the files hold,
        # counted when a build asks (see `WholeInput`).
        whole = WholeInput(
            files, lambda path: _local_file(storage, path, local_copy_dir, copies),
            lambda path: self._read_one(storage, path, reader_f, whole.reader_kwargs,
                                        local_copy_dir, whole_bytes=whole_bytes, copies=copies),
            reader_f, reader_kwargs, (paths, reader_f, reader_kwargs, sort_by_name, local_copy_dir),
            whole_bytes, copies)
        read = []  # the files read, while none has given a row
        first = True
        try:
            if reader_f is pd.read_csv:
                # The files are typed together before any is read: a column
                # of numbers in the first file and of words in a later one is
                # text in every file, as in one file of all their rows.
                reader_kwargs = whole.type_together(
                    [f for f in files() if _storage_kind(f) == "local"])
            for path in paths:
                for f in _data_files(storage, path, sort_by_name):
                    rows = 0
                    # The count of the first file is kept for the build to
                    # ask for; of later ones it would only fill the memory.
                    for frame in self._read_one(storage, f, reader_f, reader_kwargs,
                                                local_copy_dir,
                                                functools.partial(whole.counted, f) if first
                                                else None, whole.settled_types(f),
                                                whole.read_plan(f), whole_bytes, copies):
                        rows += len(frame)
                        frame.attrs[WHOLE_INPUT_ATTR] = whole
                        yield frame
                    first = False
                    if read is not None:
                        read = None if rows else read + [f]
                    if _storage_kind(f) == "local":
                        # How far a build from files has come, for its progress
                        # bar: one assignment, so a reader never sees half of it.
                        read_bytes, read_rows = self.local_files_read
                        self.local_files_read = (read_bytes + os.path.getsize(copies.get(f, f)),
                                                 read_rows + rows)
        finally:
            whole.close()
        if read:
            # Building nothing would only surface later, as an unbuilt service
            # with no word of the files.
            named = f"The file {read[0]}" if len(read) == 1 else \
                f"None of the {len(read)} files read from {', '.join(paths)}"
            raise ValueError(f"{named} holds no data rows (a header alone): nothing to read")

    @staticmethod
    def _read_one(storage, path, reader_f, reader_kwargs, local_copy_dir, on_counted=None,
                  settled=None, planned=None, whole_bytes=None, copies=None):
        def frames(source):
            if Path(source).suffix == ".parquet":
                # Read whole: its text columns are counted from this read, as
                # a CSV file's parsed at once, not by reading it again.
                frame = pd.read_parquet(source)
                count_whole(frame, on_counted)
                yield frame
                return
            # The plan found when the files were typed together, while the
            # file is the one planned: its line ends are not counted again.
            plan = read_plan(reader_f, reader_kwargs, source, planned, whole_bytes)
            if plan is not None:
                # Read at once, or in blocks of several pieces, and handed on
                # in pieces of the rows asked for.
                yield from read_csv_frames(reader_f, source, reader_kwargs, plan, path,
                                           on_counted, settled, pass_bytes(whole_bytes))
                return
            result = reader_f(source, **reader_kwargs)
            if isinstance(result, pd.DataFrame):
                yield result
                return
            try:
                yield from result
            finally:
                close = getattr(result, "close", None)
                if close is not None:
                    close()

        def read(source):
            # Each frame names its file, so that an error about its columns can.
            try:
                for frame in frames(source):
                    frame.attrs[SOURCE_ATTR] = path
                    yield frame
            except UnicodeDecodeError as e:
                raise _not_text(path, e.encoding, e.start, e.reason) from e
            except pd.errors.ParserError as e:
                # pandas 3 tokenizes a file before it decodes its text, so a
                # binary file fails as a malformed table first: the reason
                # that says what to do is that it is no text.
                fault = _undecodable(source, reader_kwargs)
                if fault is None:
                    raise
                raise _not_text(path, *fault) from e
            except pd.errors.EmptyDataError as e:
                raise ValueError(f"The file {path} holds no data ({e}); a file read as data "
                                 "needs at least a header line") from e

        with _local_file(storage, path, local_copy_dir, copies) as source:
            if whole_bytes is not None and reader_f is pd.read_csv and \
                    Path(source).suffix != ".parquet" and not is_regular_file(source) and \
                    os.path.exists(source):
                # A build's pipe is copied to a file first and read as one,
                # in blocks where a file of its size is: parsed whole, it
                # would hold all its rows at once, whatever the memory.
                with _spooled(source) as copy:
                    yield from read(copy)
                return
            yield from read(source)

    # -- tree-facing operations ------------------------------------------------

    def save_selected_samples(self, dataset, indices, node_id=None, is_buffer=False):
        return self._save_selected_samples(dataset, indices, node_id=node_id, is_buffer=is_buffer)

    def save_selected_samples_batch(self, items):
        """Store several nodes as one change of the store.

        `items` holds (dataset, indices, node_id, is_buffer) tuples, each
        stored as `save_selected_samples` stores it. Either every node of the
        batch is stored or, when a write fails, none is and the store's error
        is raised: the caller can then forget exactly the nodes of the batch.
        """
        items = [tuple(item) for item in items]
        for item in items:
            if len(item) != 4:
                raise ValueError("each batch item is (dataset, indices, node_id, is_buffer), "
                                 f"got {len(item)} values")
        if items:
            self._save_batch(items)

    def _save_batch(self, items):
        # A store without a change of its own stores the nodes one by one.
        for dataset, indices, node_id, is_buffer in items:
            self._save_selected_samples(dataset, indices, node_id=node_id, is_buffer=is_buffer)

    def get_by_index(self, indices, as_df=False, with_props=False, with_removed=False):
        """Stored rows of `indices`, ordered by index value, each value once."""
        # Times are looked for by the text their rows are kept under, and
        # given back as the times they are.
        times = time_index_text(indices) if isinstance(indices, (np.ndarray, list, tuple, pd.Index,
                                                                  pd.Series)) else None
        result = self._get_by_index(indices if times is None else times, as_df=as_df,
                                    with_props=with_props, with_removed=with_removed)
        if as_df:
            result = result[~result.index.duplicated()]
            result = result.sort_index(kind="stable")
            if self.data_params_internal.index_times_ is not None:
                result.index = pd.Index(self.given_index(result.index.to_numpy()),
                                        name=result.index.name)
            return result
        ind = np.asarray(result.ind)
        _, first = np.unique(ind, return_index=True)
        result = Dataset(*(None if f is None else np.asarray(f)[first] for f in result))
        return result._replace(ind=self.given_index(result.ind))

    def get_orig_by_index(self, indices, with_index=False):
        """Original rows of `indices`, ordered by index value as `get_by_index` orders
        the stored rows; None when none is stored."""
        stored = self.schema.data_schema.index_col
        frame = self._get_orig_by_index(indices, with_index=True)
        if frame is not None and stored in frame.columns:
            # A store reads node by node (or in whatever order its query gives):
            # one order for every store and every CPU count.
            order = np.argsort(frame[stored].to_numpy(), kind="stable")
            frame = frame.iloc[order]
            # A row stored twice (a buffered row saved again with its leaf, in
            # a store whose buffer cannot be cleared) is one row, as
            # `get_by_index` gives it.
            frame = frame[~frame[stored].duplicated()].reset_index(drop=True)
            if not with_index:
                frame = frame.drop(columns=stored)
        if with_index and frame is not None and stored != self.index_col \
                and stored in frame.columns and self.index_col not in frame.columns:
            # The original-data table keeps its index under the schema's fixed
            # name; the caller gets it under the name their data gave it.
            frame = frame.rename(columns={stored: self.index_col})
        # Text as it came in, in object columns, whatever the store reads it as.
        if frame is None:
            return None
        frame = _text_as_object(frame)
        for name, text in self.data_params_internal.orig_dtypes_ or []:
            if name in frame.columns:
                frame[name] = _with_kept_dtype(frame[name], text)
        return frame

    def get_by_nodes(self, nodes, as_df=False, with_props=False, with_removed=False):
        return self._get_by_nodes(nodes, as_df=as_df, with_props=with_props,
                                  with_removed=with_removed)

    def read_data(self, chunk_size, condition=None):
        return self._read_data(chunk_size, condition)

    def replace(self, indices, X, y=None):
        return self._replace(indices, X, y)

    def remove(self, indices):
        return self._remove(indices)

    def remove_nodes(self, node_ids):
        return self._remove_nodes(node_ids)

    def get_removed(self):
        return self._get_removed()

    def clear_buffer(self):
        # A manager without a buffer of its own has nothing to clear.
        try:
            return self._clear_buffer()
        except NotImplementedError:
            return None

    def clear_removed_cache(self):
        return self._clear_removed_cache()

    def commit(self):
        return self._commit()

    def close(self):
        return self._close()

    # The background writer of a store that has one (the SQLite manager's):
    # the means to write, not what a build learnt. Closing the store leaves
    # a running one, which an undone build keeps; the one it had before was
    # stopped by the build's commits.
    _kept_when_undone = ("_async_executor",)

    def build_checkpoint(self):
        """What `undo_build` takes the manager back to: its attributes and
        schema as they are now, and which of its data files exist."""
        records = {f.name: getattr(self.schema, f.name) for f in dataclasses.fields(self.schema)}
        return {"attrs": attrs_checkpoint(self), "records": records,
                "schema": copy.deepcopy(self.schema),
                "files": {path: os.path.lexists(path) for path in self._data_files()}}

    def undo_build(self, checkpoint):
        """Forget a build that failed: the store is closed, the data files
        the build made are removed (a file that was there before is left,
        whoever made it), and what the manager learnt from the rows (columns,
        encoding, counters, caches) goes back to `checkpoint`. A build the
        manager never took data from finds it as if new."""
        try:
            # Queued writes are finished or dropped before their file goes.
            self.close()
        finally:
            for path, existed in checkpoint["files"].items():
                if not existed and os.path.lexists(path):
                    os.remove(path)
            kept = {name: vars(self)[name] for name in self._kept_when_undone
                    if name in vars(self)}
            restore_attrs(self, checkpoint["attrs"])
            vars(self).update(kept)
            # The records the schema held are held again, each with its
            # fields as they were (the service may hold the same objects).
            saved = checkpoint["schema"]
            for name, record in checkpoint["records"].items():
                before = getattr(saved, name)
                if dataclasses.is_dataclass(record) and type(record) is type(before):
                    vars(record).clear()
                    vars(record).update(vars(before))
                    before = record
                setattr(self.schema, name, before)

    def _data_files(self):
        """The files the store keeps its rows in: its data file, and the
        journal files SQLite writes beside one."""
        db_file = None if self.schema.in_memory else self.schema.db_file
        if not db_file:
            return []
        return [db_file] + [db_file + suffix for suffix in ("-journal", "-wal", "-shm")]

    def save(self, save_dir):
        """Write the manager's files into `save_dir`; return its schema as a dict.

        A storage that copies its data file returns the copy's SHA-256 from
        `_save`; the schema records it for `load` to check.
        """
        digest = self._save(save_dir)
        results = self.schema.to_dict()
        self._get_params(results)
        results["db_file_sha256"] = digest
        return results

    @classmethod
    def load(cls, schema, working_directory=None, load_dir=None):
        # A saved granularity is resolved (or refused) before anything of the
        # save is copied or read.
        if isinstance(schema, dict):
            schema = cls.schema_cls(**schema)
        seq_column = getattr(schema.data_params, "seq_column", None) if schema is not None else None
        if isinstance(seq_column, dict) and isinstance(seq_column.get("granularity"), dict):
            deserialize_function(seq_column["granularity"])
        cls._refuse_saved_reading(schema)
        # Bytes name the directory as Python's file calls take them.
        return cls._load(schema, decoded_path(working_directory), load_dir)

    @staticmethod
    def _refuse_saved_reading(schema):
        """Refuse a save whose reading state (`_reading_problem`: which
        features are categories, booleans, times or arrays, the categories
        codes stand for, the formats of text times, the codes the global
        preprocessing uses) is not as a build writes it: every later row
        would be read with it."""
        dpi = getattr(schema, "data_params_internal", None)
        if dpi is None:
            return
        features = [getattr(f, "name", None) for f in (getattr(schema.data_params, "features", None)
                                                        or [])]
        problem = _reading_problem(features, dpi)
        if problem is not None:
            raise ValueError(f"The saved data manager cannot be read: "
                             f"data_params_internal.{problem}")

    # -- hooks ---------------------------------------------------------------

    def _prepare_schema(self):
        return None

    def _commit(self):
        return None

    def _close(self):
        return None

    def _get_params(self, results):
        if self._db_file_bk:
            results["db_file"] = self._db_file_bk
        # A granularity function is saved as a reference to it, never as code.
        seq_column = self.data_params.seq_column
        granularity = (seq_column or {}).get("granularity")
        if callable(granularity):
            dpi = self.data_params_internal
            # Refused here when a load would refuse it: a save is only reported
            # once it can be loaded back.
            serialized = dpi.seq_granularity_serialized_ or check_restorable(granularity)
            results["data_params"]["seq_column"]["granularity"] = serialized
            results["data_params_internal"]["seq_granularity_"] = serialized
            results["data_params_internal"]["seq_granularity_serialized_"] = serialized

    def _clear_removed_cache(self):
        return None

    @staticmethod
    def _file_digest(path):
        """The SHA-256 that a save records for the local file `path`."""
        with open(path, "rb") as f:
            return sha256_digest(f)

    @classmethod
    def _verify_saved_file(cls, path, expected, source, discard=False):
        """Refuse the local file `path`, the copy of the saved data file
        `source`, unless its SHA-256 is the `expected` one the save recorded.

        A storage library reading a damaged or replaced file may crash the
        process, so this runs before anything opens it; a refused copy is
        deleted with `discard`. Saves made before digests were recorded carry
        none and are read as they are.
        """
        if expected is None:
            return
        if cls._file_digest(path) != expected:
            if discard:
                Path(path).unlink(missing_ok=True)
            raise ValueError(f"The saved data file {source} is not the file that was saved "
                             "(its SHA-256 differs from the one the save recorded): it is "
                             "damaged or was replaced")

    @classmethod
    def _check_saved_data_file(cls, source, load_dir):
        """Refuse the saved data file `source` when it is a symbolic link or
        lies outside the save `load_dir` (local saves; a cloud store has no
        links). A load copies and opens that file: an edited save must not
        make it read some other file of the machine."""
        source, load_dir = os.fspath(source), os.fspath(load_dir)
        if _storage_kind(source) != "local":
            return
        if os.path.islink(source):
            raise ValueError(f"The saved data file (db_file) {source} is a symbolic link; "
                             "a save holds its data file itself")
        root = os.path.realpath(load_dir)
        if os.path.commonpath([os.path.realpath(source), root]) != root:
            raise ValueError(f"The saved data file (db_file) {source} lies outside the save "
                             f"{load_dir}")

    def _missing(self, *args, **kwargs):
        raise NotImplementedError(f"{type(self).__name__} does not implement this operation")

    _save_selected_samples = _get_by_index = _get_by_nodes = _get_orig_by_index = _missing
    _read_data = _replace = _remove = _remove_nodes = _get_removed = _clear_buffer = _missing
    _save = _missing

    @classmethod
    def _load(cls, schema, working_directory, load_dir):
        raise NotImplementedError(f"{cls.__name__} does not implement loading")


class DataManagerMemory(DataManagerBase):
    """Keeps every node's rows in memory; saves them as .npy arrays (object
    columns as JSON), never as pickles."""

    def __init__(self, schema=None, **kw):
        super().__init__(schema, **kw)
        self._nodes = {}
        self._removed = np.array([])

    def _node_name(self, node_id, is_buffer=False):
        return "buffer" if is_buffer else str(node_id)

    def _save_selected_samples(self, dataset, indices, async_mode=False, node_id=None,
                               is_buffer=False):
        dataset = Dataset(*dataset)
        if indices is not None:
            mask = np.isin(dataset.ind, indices)
            dataset = Dataset(*(None if f is None else np.asarray(f)[mask] for f in dataset))
        if self.data_params_internal.y_mixed_types and dataset.y is not None:
            dataset = dataset._replace(y=self._encode_categorical_y(dataset.y))
        self._nodes[self._node_name(node_id, is_buffer)] = dataset

    def _save_batch(self, items):
        # All or nothing: the nodes (and the target's codes) as they were
        # come back when a node of the batch fails.
        nodes = dict(self._nodes)
        dpi = self.data_params_internal
        categories = None if dpi.y_categories_ is None else [list(c) for c in dpi.y_categories_]
        mixed = dpi.y_mixed_types
        try:
            super()._save_batch(items)
        except BaseException:
            self._nodes = nodes
            dpi.y_categories_, dpi.y_mixed_types = categories, mixed
            raise

    def _all_rows(self, with_removed):
        names = [n for n in self._nodes if n != "buffer"] + (["buffer"] if "buffer" in self._nodes else [])
        parts = [self._nodes[n] for n in names]
        if not parts:
            return None
        data = concat_arrays(parts) if len(parts) > 1 else parts[0]
        _, first = np.unique(np.asarray(data.ind), return_index=True)
        keep = np.sort(first)
        if not with_removed and len(self._removed):
            keep = keep[~np.isin(np.asarray(data.ind)[keep], self._removed)]
        return data, keep

    def _empty(self):
        return Dataset(ind=np.array([], dtype=np.int32), X=np.ones((0, self.n_features)),
                       y=np.array([]), props=np.array([]))

    def _finish(self, data, as_df):
        if self.data_params_internal.y_mixed_types and data.y is not None and len(data.y):
            data = data._replace(y=self.decode_categorical_y(data.y))
        if as_df:
            return self._dataset_to_df(data).set_index(self.index_col)
        return data

    def _get_by_index(self, indices, as_df=False, with_props=False, with_removed=False):
        found = self._all_rows(with_removed)
        if found is None:
            return self._finish(self._empty(), as_df)
        data, keep = found
        keep = keep[np.isin(np.asarray(data.ind)[keep], np.asarray(indices))]
        fields = {"ind": data.ind, "X": data.X, "y": data.y, "props": data.props if with_props else None}
        return self._finish(Dataset(**{k: None if v is None else np.asarray(v)[keep]
                                       for k, v in fields.items()}), as_df)

    def _get_by_nodes(self, nodes, as_df=False, with_props=False, with_removed=False):
        parts = [self._nodes[self._node_name(n)] for n in nodes]
        if not parts:
            return self._finish(self._empty(), as_df)
        data = concat_arrays(parts) if len(parts) > 1 else parts[0]
        data = Dataset(ind=data.ind, X=data.X, y=data.y, props=data.props if with_props else None)
        if not with_removed and len(self._removed):
            mask = ~np.isin(data.ind, self._removed)
            data = Dataset(*(None if f is None else np.asarray(f)[mask] for f in data))
        return self._finish(data, as_df)

    def _get_orig_by_index(self, indices, with_index=False):
        found = self._all_rows(False)
        if found is None:
            return None
        data, keep = found
        keep = keep[np.isin(np.asarray(data.ind)[keep], np.asarray(indices))]
        frame = self.orig_to_df(self._np_column_stack(np.asarray(data.orig)[keep],
                                                      None if data.orig_target is None
                                                      else np.asarray(data.orig_target)[keep]))
        if with_index:
            frame[self.schema.data_schema.index_col] = np.asarray(data.ind)[keep]
        return frame

    def _read_data(self, chunk_size, condition=None):
        if type(chunk_size) is not int or chunk_size <= 0:
            raise ValueError(f"chunk_size must be a positive int, got {chunk_size!r}")
        found = self._all_rows(True)
        ind = [] if found is None else np.asarray(found[0].ind)[found[1]]
        for start in range(0, len(ind), chunk_size):
            yield self._get_by_index(ind[start:start + chunk_size])

    def _replace(self, indices, X, y=None):
        indices = np.asarray(indices)
        if y is not None and self.data_params_internal.y_mixed_types:
            y = self._encode_categorical_y(y)
        pos_in = {v: i for i, v in enumerate(indices.tolist())}
        for name, data in list(self._nodes.items()):
            rows = [(r, pos_in[v]) for r, v in enumerate(np.asarray(data.ind).tolist()) if v in pos_in]
            if not rows:
                continue
            at, src = np.array([r for r, _ in rows]), np.array([s for _, s in rows])
            # Into copies: a node's arrays may be views of the frame a caller
            # built from (read-only ones under pandas' copy-on-write).
            changed = {}
            for field, values in (("X", X), ("y", y)):
                if values is not None:
                    held, values = np.asarray(getattr(data, field)), np.asarray(values)
                    # Numbers the node's type cannot hold (a fraction
                    # replacing a whole number) widen it, as a store's type
                    # widens: assigned as they are, they would be cut.
                    dtype = held.dtype
                    if dtype.kind in "iu" and values.dtype.kind in "iuf" and \
                            not np.can_cast(values.dtype, dtype, casting="safe"):
                        dtype = np.promote_types(dtype, values.dtype)
                    changed[field] = np.array(held, dtype=dtype, copy=True)
                    changed[field][at] = values[src]
            self._nodes[name] = data._replace(**changed)

    def _remove(self, indices):
        self._removed = np.concatenate([self._removed, np.asarray(indices)]) if len(self._removed) \
            else np.asarray(indices)

    def _remove_nodes(self, node_ids):
        for n in node_ids:
            self._nodes.pop(self._node_name(n), None)

    def _get_removed(self):
        return self._removed

    def _clear_buffer(self):
        self._nodes.pop("buffer", None)

    # -- persistence: plain arrays and JSON, no pickles -------------------------

    def _save(self, save_dir):
        """Write every node's fields below `save_dir` (local or in a cloud
        store, through the storage manager): numeric arrays as .npy files,
        object arrays as JSON in the manifest."""
        storage = self.storage_manager
        save_dir = os.fspath(save_dir)
        name = Path(self.schema.db_file or f"nimbrel_{uuid.uuid4().hex}").stem + "_memory"
        root = storage.joinpath(save_dir, name)
        if _storage_kind(root) == "local":
            storage.mkdir(root, True, True)
        manifest = {"nodes": {}, "removed": _to_json_array(self._removed)}
        for i, (node, data) in enumerate(self._nodes.items()):
            entry = {}
            for field, value in data._asdict().items():
                if value is None:
                    continue
                value = np.asarray(value)
                if value.dtype == object or value.dtype.kind == "U":
                    entry[field] = {"json": _to_json_array(value)}
                else:
                    fname = f"{i}_{field}.npy"
                    buffer = io.BytesIO()
                    np.save(buffer, value, allow_pickle=False)
                    storage.dump_bytes(buffer.getvalue(), storage.joinpath(root, fname))
                    entry[field] = {"npy": fname}
            manifest["nodes"][node] = entry
        storage.dump_bytes(json.dumps(manifest).encode(), storage.joinpath(root, "manifest.json"))
        self._db_file_bk = name

    @classmethod
    def _load(cls, schema, working_directory, load_dir):
        manager = cls(schema, working_directory=working_directory)
        storage = manager.storage_manager
        # Only names inside the load directory are read, whatever the saved
        # file says: a saved path must not make a load read some other file.
        root = storage.joinpath(os.fspath(load_dir), storage.name(str(schema.db_file)))

        def read(fname):
            return storage.read_bytes(storage.joinpath(root, storage.name(fname)))

        manifest = json.loads(read("manifest.json").getvalue())
        for node, entry in manifest["nodes"].items():
            fields = {}
            for field, stored in entry.items():
                if "npy" in stored:
                    fields[field] = np.load(read(stored["npy"]), allow_pickle=False)
                else:
                    fields[field] = _from_json_array(stored["json"])
            manager._nodes[node] = Dataset(**fields)
        manager._removed = _from_json_array(manifest["removed"])
        return manager


def _to_json_array(a):
    a = np.asarray(a)

    def plain(v):
        if isinstance(v, np.ndarray):
            return {"array": v.tolist(), "dtype": v.dtype.str}
        return v.item() if isinstance(v, np.generic) else v

    if a.dtype == object:
        return {"shape": list(a.shape), "object": [plain(v) for v in a.ravel()]}
    return {"shape": list(a.shape), "dtype": a.dtype.str, "values": a.ravel().tolist()}


def _from_json_array(d):
    if "object" in d:
        out = np.empty(len(d["object"]), dtype=object)
        for i, v in enumerate(d["object"]):
            out[i] = np.asarray(v["array"], dtype=v["dtype"]) if isinstance(v, dict) else v
        return out.reshape(d["shape"])
    return np.asarray(d["values"], dtype=d["dtype"]).reshape(d["shape"])


_default_manager = None


def __getattr__(name):
    # The default manager derives from the compiled HDF5 manager, which imports
    # this module while it loads: it is made on first use instead of here.
    global _default_manager
    if name != "DefaultDataManager":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    if _default_manager is None:
        from nimbrel.data.hdf5 import DataManagerHDF5  # noqa: PLC0415 - compiled, imports this module

        class DefaultDataManager(DataManagerHDF5):
            """The data manager users get without choosing one: the sampled rows
            are kept in a local HDF5 file in the working directory."""

        DefaultDataManager.__module__ = __name__
        # Pickle finds the class by module and name, as for a top-level class.
        DefaultDataManager.__qualname__ = "DefaultDataManager"
        _default_manager = DefaultDataManager
    return _default_manager
