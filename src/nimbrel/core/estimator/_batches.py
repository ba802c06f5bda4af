"""Rows an estimator scores, cut into batches.

An estimator scores the rows a user gives in batches of the rows their
encoding lets one batch hold in the memory the service may use
(`encoded_rows_per_batch`, the rule predict batches by): dense, or with the
one-hot block its states read by their structure kept sparse. The rows are a
frame, an array, a sparse matrix (cut as it is, never made dense whole) or a
list of rows; labels and weights, one value a row, are cut alike.
"""

import numpy as np
import pandas as pd
import scipy.sparse as sp

__all__ = ["row_count", "row_width", "is_per_row", "batches"]


def row_count(X):
    """The number of rows of `X` (a frame, a matrix, a list of rows); None
    for one row, or a form of no rows to cut."""
    if isinstance(X, pd.DataFrame) or sp.issparse(X):
        return X.shape[0]
    if isinstance(X, np.ndarray):
        return X.shape[0] if X.ndim == 2 else None
    if isinstance(X, (list, tuple)) and X and isinstance(X[0], (list, tuple, np.ndarray)):
        return len(X)
    return None


def row_width(X):
    """The values a row of `X` (rows `row_count` counts) holds."""
    if isinstance(X, (list, tuple)):
        return len(X[0])
    return X.shape[1]


def is_per_row(values):
    """Whether `values` (labels, weights) holds a value a row, not one for
    all rows (None, a number)."""
    return values is not None and (isinstance(values, (list, tuple)) or np.ndim(values) > 0)


def _rows_at(values, at, rows):
    if not is_per_row(values):
        return values
    if isinstance(values, (pd.DataFrame, pd.Series)):
        return values.iloc[at:at + rows]
    return values[at:at + rows]


def batches(X, per_row, rows):
    """(rows of `X`, the values of each of `per_row` for them) of the `n`
    rows of `X` in batches of at most `rows`: as few batches as that allows,
    of rows shared out evenly, so that no batch of a row or two is left
    over (products of matrices may round such a batch otherwise than one of
    many)."""
    n = row_count(X)
    if sp.issparse(X) and X.format not in ("csr", "csc"):
        X = sp.csr_matrix(X)
    size = -(-n // -(-n // rows))
    for at in range(0, n, size):
        yield _rows_at(X, at, size), [_rows_at(v, at, size) for v in per_row]
