"""Checks of the data a user hands in: its shape, that features are numbers,
that numbers are finite, that column names are distinct, that a named column
exists.

Each rule and its message is written once here, for the coreset classes, the
data managers and the compiled service base alike, so that the same mistake
reads the same wherever the data enters. Only Python dependencies are
imported: compiled modules import this one while they load.
"""

import numpy as np
import pandas as pd

__all__ = [
    "two_dimensional_message",
    "check_two_dimensional",
    "check_numeric_features",
    "check_finite_features",
    "check_unique_columns",
    "missing_column_message",
    "check_labels_present",
    "label_kinds",
    "check_label_kinds",
    "SOURCE_ATTR",
    "frame_source",
    "DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE",
    "differing_rows_message",
    "missing_target_message",
]

# Features and target are paired row by row: the data managers and the
# services refuse a target of another length with this text.
DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE = (
    "The target data has a different number of data instances compared to the feature data")



def differing_rows_message(message, n_features, n_other, other="y", features="X"):
    """`message` (the fixed text of rows that do not pair up) with the two
    row counts, so that the user sees which side is short."""
    return f"{message}: {features} has {int(n_features):,} rows, {other} has {int(n_other):,}"


def missing_target_message(operation):
    """The refusal of a supervised service's build `operation` given the rows
    X without their targets: what it lacks, and the call that gives them."""
    return ("The target y is missing: this service learns from one target value per row of "
            f"X; give them as {operation}(X, y)")


# The key under which a frame read from a file keeps that file's path (in
# `DataFrame.attrs`), so that an error about its contents can name it.
SOURCE_ATTR = "nimbrel_source"


def frame_source(frame):
    """The file `frame` was read from, or None."""
    attrs = getattr(frame, "attrs", None)
    return attrs.get(SOURCE_ATTR) if isinstance(attrs, dict) else None


def two_dimensional_message(shape, name="X"):
    """The text of a feature matrix of the wrong shape."""
    shape = tuple(shape)
    return (f"{name} must be two-dimensional (one row per sample, one column per feature), "
            f"found an array of shape {shape}"
            + (": reshape a single feature with X.reshape(-1, 1)" if len(shape) == 1 else ""))


def check_two_dimensional(X, name="X"):
    """X's shape, when it is two-dimensional; else a ValueError saying so.

    A value without a shape (a list of rows, say) is measured as numpy
    would read it."""
    shape = getattr(X, "shape", None)
    if shape is None:
        try:
            shape = np.shape(X)
        except ValueError:  # ragged rows: numpy cannot tell a shape
            raise ValueError(f"{name} must be two-dimensional: its rows differ in length") from None
    if len(shape) != 2:
        raise ValueError(two_dimensional_message(shape, name))
    return tuple(shape)


def _which_columns(labels):
    """"column 'a'" or "columns ['a', 'b']", as a message names them."""
    return f"column {labels[0]!r}" if len(labels) == 1 else f"columns {labels!r}"


def _labels(X, positions):
    if isinstance(X, pd.DataFrame):
        return [X.columns[p] for p in positions]
    return [int(p) for p in positions]


def _column_of(X, position):
    if isinstance(X, pd.DataFrame):
        return X.iloc[:, position].to_numpy(dtype=object)
    return np.asarray(X)[:, position]


def _first_non_number(values):
    """The first value of `values` that is not a number, or None. Text that
    reads as a number counts as one: some sensitivities convert it."""
    for v in values:
        if isinstance(v, (bool, np.bool_)):
            continue
        try:
            float(v)
        except (TypeError, ValueError):
            return v
    return None


def _is_numeric_dtype(dtype):
    try:
        return np.dtype(dtype).kind in "biufc"
    except TypeError:  # a pandas extension type: nullable numbers count
        return pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype)


def check_numeric_features(X, name="X"):
    """Refuse a feature matrix with columns of text, dates or other values
    that are not numbers, naming the columns and a value found.

    Arrays of a numeric dtype and sparse matrices pass at once; an object
    array passes when every value converts to a number."""
    if hasattr(X, "tocsr"):  # a sparse matrix holds numbers
        return
    if isinstance(X, pd.DataFrame):
        candidates = [i for i, t in enumerate(X.dtypes) if not _is_numeric_dtype(t)]
    else:
        X = np.asarray(X)
        if X.ndim != 2 or X.dtype.kind in "biufc":
            return
        candidates = range(X.shape[1])
    bad, example = [], None
    for pos in candidates:
        values = _column_of(X, pos)
        if values.dtype.kind in "mM":
            found = values[0] if len(values) else None
        else:
            found = _first_non_number(values)
            if found is None:
                continue
        bad.append(pos)
        if example is None:
            example = found
    if bad:
        labels = _labels(X, bad)
        raise ValueError(f"Features must be numeric: {_which_columns(labels)} of {name} "
                         f"{'holds' if len(labels) == 1 else 'hold'} values that are not numbers "
                         f"(such as {example!r}); encode text and categories as numbers first")


def _has_inf(values):
    """Whether a column's values hold an infinite number (array cells, text
    and gaps of an object column are not numbers)."""
    if values.dtype.kind in "fc":
        return bool(np.isinf(values).any())
    if values.dtype.kind == "O":
        return any(isinstance(v, (float, np.floating)) and np.isinf(v) for v in values)
    return False


def _infinite_columns(X):
    """Positions of the columns of X that hold an infinite value."""
    if hasattr(X, "tocoo"):
        data = getattr(X, "data", None)
        if getattr(X, "format", None) in ("csr", "csc", "coo") and isinstance(data, np.ndarray) \
                and (data.dtype.kind not in "fc" or not np.isinf(data).any()):
            # The stored values hold none: no coordinates made for them.
            return []
        coo = X.tocoo()
        if coo.data.dtype.kind not in "fc":
            return []
        return np.unique(coo.col[np.isinf(coo.data)]).tolist()
    if isinstance(X, pd.DataFrame):
        return [i for i in range(X.shape[1]) if _has_inf(X.iloc[:, i].to_numpy())]
    values = np.asarray(X)
    if values.ndim != 2:
        return []
    if values.dtype.kind in "fc":
        # A column sum is finite unless the column holds NaN or an infinite
        # value (or overflows): only those columns are looked at cell by
        # cell, so a large matrix gets no mask of its own size.
        with np.errstate(over="ignore", invalid="ignore"):
            suspects = np.flatnonzero(~np.isfinite(values.sum(axis=0)))
        return [int(i) for i in suspects if _has_inf(values[:, i])]
    if values.dtype.kind != "O":
        return []
    return [i for i in range(values.shape[1]) if _has_inf(values[:, i])]


def check_finite_features(X, name="X", columns=None):
    """Refuse a feature matrix that holds infinite values, naming its columns.

    `columns` gives the names of X's columns (a frame's own names and an
    array's positions are used otherwise). NaN is left to the caller: some
    take it as a missing value."""
    bad = _infinite_columns(X)
    if not bad:
        return
    if columns is not None:
        labels = [columns[p] for p in bad]
    else:
        labels = _labels(X, bad)
    raise ValueError(f"{name} holds infinite values (in {_which_columns(labels)}); replace them "
                     "with finite numbers or NaN, or drop those rows")


def check_unique_columns(frame, name="The data"):
    """Refuse a frame whose column names repeat, naming the repeated ones."""
    columns = frame.columns
    if columns.is_unique:
        return
    repeated = list(dict.fromkeys(columns[columns.duplicated()]))
    raise ValueError(f"{name} has duplicate column names: {repeated!r}; every column needs "
                     "a name of its own")


def missing_column_message(role, name, columns, source=None):
    """The text of a named column (the target, say) that the data lacks;
    `source` is the file the data was read from, if any."""
    where = f" read from {source}" if source else ""
    return (f"The {role} column {name!r} is not in the data{where}; its columns are "
            f"{list(columns)!r}")


# How many index values of unlabelled rows a message lists.
_SHOWN_ROWS = 5


def check_labels_present(y, name=None, ind=None):
    """Refuse a target with missing labels (NaN or None), naming the target
    column (`name`, None for a target given as y) and counting the rows; with
    `ind`, the index values of the first of them too.

    A row without a label belongs to no class: sampled per class it would be
    dropped or made a class of its own, and a model could not be fitted on it.
    The rows are the user's to drop or fill, so none is dropped here."""
    if y is None:
        return
    missing = pd.isna(np.asarray(y))
    if missing.ndim != 1 or not missing.any():
        return
    count = int(missing.sum())
    target = "The target (y)" if name is None else f"The target column {name!r}"
    where = ""
    if ind is not None and len(ind) == len(missing):
        shown = np.asarray(ind)[missing][:_SHOWN_ROWS].tolist()
        where = f" (index {', '.join(map(str, shown))}{', ...' if count > _SHOWN_ROWS else ''})"
    rows = "row" if count == 1 else "rows"
    raise ValueError(f"{target} has no label on {count} {rows}{where}: missing labels (NaN, "
                     "None or empty text \"\") are not accepted in a classification target; "
                     "drop those rows or fill in their labels (an empty text meant as a label: "
                     "give it a name) before building")


_ONE_KIND = {"string": ("text",), "bytes": ("text",), "integer": ("number",),
             "floating": ("number",), "mixed-integer-float": ("number",),
             "boolean": ("number",), "empty": ()}


def label_kinds(y):
    """The kinds ("number", "text", or a type name) of the labels present in
    `y` (missing ones, NaN or None, have no kind)."""
    y = np.asarray(y)
    if y.dtype != object:
        return {"text" if y.dtype.kind in "US" else "number"} if y.size else set()
    # Labels of one plain kind are told apart without a Python step per row.
    inferred = pd.api.types.infer_dtype(y.reshape(-1), skipna=True)
    if inferred in _ONE_KIND:
        return set(_ONE_KIND[inferred])
    kinds = set()
    for v in y.reshape(-1).tolist():
        if isinstance(v, (bool, int, float, np.number)):
            if not pd.isna(v):
                kinds.add("number")
        elif isinstance(v, (str, bytes)):
            kinds.add("text")
        elif v is not None and not (pd.api.types.is_scalar(v) and pd.isna(v)):
            kinds.add(type(v).__name__)
    return kinds


def check_label_kinds(kinds, name="y"):
    """Refuse labels of more than one kind (`kinds` as `label_kinds` gives
    them, over all the labels of the data) of the target column `name`: they
    have no order, so neither the sampling per class nor a merge of nodes
    could sort them."""
    if len(kinds) > 1:
        raise ValueError(f"The target ({name}) holds values of different types ({', '.join(sorted(kinds))}), "
                         "here or across chunks: give every label the same type (say, all text)")
