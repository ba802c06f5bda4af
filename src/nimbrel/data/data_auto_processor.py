"""Encoding of feature tables for training: fill missing values, drop removed
columns and one-hot encode categorical columns into a fixed set of columns."""

import numpy as np
import pandas as pd

__all__ = ["preprocess_data_ohe"]


def _as_frame(X):
    if isinstance(X, pd.DataFrame):
        return X
    X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"X must be two-dimensional, found {X.ndim} dimension(s)")
    # Only read: every result is made in arrays of its own, so the frame
    # need not copy X first (pandas 3 copies an array by default).
    return pd.DataFrame(X, copy=False)


def _one_hot(values, categories, categories_as_str, out=None):
    """One 0/1 column per category; a value in no category gives a row of
    zeros. Written into `out` (rows x categories, of zeros) when given."""
    if categories_as_str:
        values = values.map(lambda v: v if pd.isna(v) else str(v))
        categories = [str(c) for c in categories]
    values = pd.Index(values, dtype=object)
    codes = pd.Index(categories, dtype=object).get_indexer(values)
    codes[np.asarray(values.isna())] = -1
    if out is None:
        out = np.zeros((len(values), len(categories)), dtype=np.float64)
    known = codes >= 0
    out[np.flatnonzero(known), codes[known]] = 1.0
    return out


# Matrices whose columns become float64 exactly as each column alone would:
# float64 keeps its values (and its fill values land in float64), and integer
# and boolean values hold no gaps to fill.
_WHOLE_MATRIX_DTYPES = tuple(np.dtype(t) for t in (np.float64, np.int64, np.int32, np.uint8, np.bool_))


def _plain_numeric(X, frame, removed, fills, share=False):
    """`preprocess_data_ohe` of a numeric matrix without categorical columns:
    the kept columns converted at once and the gaps filled in one assignment,
    where a column at a time costs more than the work on the rows of a chunk.
    With `share`, a float64 matrix that the encoding leaves as it is (no
    column removed, no gap to fill) is given back as a read-only view."""
    kept = [pos for pos in range(X.shape[1]) if pos not in removed]
    if share and not removed and X.dtype == np.float64 and not (fills and np.isnan(X).any()):
        data = X.view()
        data.flags.writeable = False
        return pd.DataFrame(data, columns=list(frame.columns), index=frame.index, copy=False)
    # A copy either way, X is never changed; column-major as a take of
    # columns by a list gives it, and a plain copy is the cheaper of the two.
    if len(kept) == X.shape[1]:
        data = np.array(X, dtype=np.float64, order="F")
    else:
        data = np.asarray(X[:, kept], dtype=np.float64)
    fill = np.array([fills.get(pos, np.nan) for pos in kept], dtype=np.float64)
    gaps = np.isnan(data)
    # Most chunks have no gap: listing the positions of none costs more
    # than finding that there is none.
    if gaps.any():
        np.copyto(data, fill, where=gaps)
    # The frame takes `data` as it is: it is a copy of our own already.
    return pd.DataFrame(data, columns=[frame.columns[pos] for pos in kept], index=frame.index,
                        copy=False)


def preprocess_data_ohe(X, *, ohe_used_categories, te_used_categories, missing_values,
                        removed_columns, categories_as_str=False, copy=False):
    """The encoded features of `X` as a data frame of floats.

    Columns are named by position in `X`: `ohe_used_categories` maps the
    position of each categorical column to its categories, `missing_values` a
    position to the value its missing entries take, and `removed_columns` lists
    positions to leave out. The other columns come first, in order, as
    numbers; then each categorical column, in position order, gives one 0/1
    column per category, named "<column>_<category>". A category not listed
    gives zeros, so the width depends on the categories alone.

    With `categories_as_str`, values and categories are matched by their text,
    so 1 and "1" are the same category. `X` is never changed, and the result
    never shares memory with it, so `copy` asks for nothing more. Target encoding is not offered: a
    non-empty `te_used_categories` raises NotImplementedError.
    """
    return encoded_frame(X, ohe_used_categories=ohe_used_categories,
                         te_used_categories=te_used_categories, missing_values=missing_values,
                         removed_columns=removed_columns, categories_as_str=categories_as_str)


def encoded_frame(X, *, ohe_used_categories, te_used_categories, missing_values,
                  removed_columns, categories_as_str=False, share=False, feature_names=None):
    """`preprocess_data_ohe` of `X`. With `share`, a float64 matrix that the
    encoding leaves as it is comes back as a read-only view of `X` instead of
    a copy: for rows the caller made for itself and keeps unchanged.
    `feature_names`, the features the columns of an array `X` are, name a
    column that cannot be encoded."""
    if te_used_categories:
        raise NotImplementedError("Target encoding of categorical features is not supported; "
                                  "use one-hot encoding")
    frame = _as_frame(X)
    n_cols = frame.shape[1]
    removed = {int(c) for c in removed_columns or ()}
    categorical = {int(c): list(cats) for c, cats in (ohe_used_categories or {}).items()}
    fills = {int(c): v for c, v in (missing_values or {}).items()}
    for pos in [*removed, *categorical, *fills]:
        if not 0 <= pos < n_cols:
            raise ValueError(f"column position {pos} is outside X, which has {n_cols} columns")

    if not categorical and isinstance(X, np.ndarray) and X.dtype in _WHOLE_MATRIX_DTYPES:
        return _plain_numeric(X, frame, removed, fills, share)

    def column(pos):
        col = frame.iloc[:, pos]
        if pos in fills:
            missing = col.isna().to_numpy()
            if missing.any():
                # Filled in a copy through numpy: pandas' fillna would also
                # change the type of object columns.
                values = col.to_numpy(copy=True)
                values[missing] = fills[pos]
                col = pd.Series(values, index=col.index, name=col.name)
        return col

    numeric = [pos for pos in range(n_cols) if pos not in removed and pos not in categorical]
    encoded = [pos for pos in sorted(categorical) if pos not in removed]
    width = len(numeric) + sum(len(categorical[pos]) for pos in encoded)
    # One matrix of zeros written in place: a wide one-hot block is most of
    # it, and stacking blocks made apart would copy all of it once more.
    data = np.zeros((len(frame), width), dtype=np.float64)
    names = []
    for at, pos in enumerate(numeric):
        try:
            data[:, at] = column(pos).to_numpy(dtype=np.float64)
        except (TypeError, ValueError) as e:
            what = f"column {frame.columns[pos]!r}" if feature_names is None else \
                f"Feature {feature_names[pos]!r}"
            raise ValueError(f"{what} is not numeric and has no categories to encode it "
                             f"with: {e}") from None
        names.append(frame.columns[pos])
    at = len(numeric)
    for pos in encoded:
        cats = categorical[pos]
        _one_hot(column(pos), cats, categories_as_str, out=data[:, at:at + len(cats)])
        names.extend(f"{frame.columns[pos]}_{c}" for c in cats)
        at += len(cats)
    return pd.DataFrame(data, columns=names, index=frame.index, copy=False)
