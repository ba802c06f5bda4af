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
    return pd.DataFrame(X)


def _one_hot(values, categories, categories_as_str):
    """One 0/1 column per category; a value in no category gives a row of zeros."""
    if categories_as_str:
        values = values.map(lambda v: v if pd.isna(v) else str(v))
        categories = [str(c) for c in categories]
    codes = pd.Categorical(values, categories=pd.Index(categories, dtype=object)).codes
    out = np.zeros((len(values), len(categories)), dtype=np.float64)
    known = codes >= 0
    out[np.flatnonzero(known), codes[known]] = 1.0
    return out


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

    parts, names = [], []
    for pos in range(n_cols):
        if pos in removed or pos in categorical:
            continue
        try:
            values = column(pos).to_numpy(dtype=np.float64)
        except (TypeError, ValueError) as e:
            raise ValueError(f"column {frame.columns[pos]!r} is not numeric and has no "
                             f"categories to encode it with: {e}") from None
        parts.append(values.reshape(-1, 1))
        names.append(frame.columns[pos])
    for pos in sorted(categorical):
        if pos in removed:
            continue
        cats = categorical[pos]
        parts.append(_one_hot(column(pos), cats, categories_as_str))
        names.extend(f"{frame.columns[pos]}_{c}" for c in cats)
    data = np.hstack(parts) if parts else np.empty((len(frame), 0))
    return pd.DataFrame(data, columns=names, index=frame.index)
