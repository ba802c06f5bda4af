"""Helpers of the core shared by coreset classes that take no random sample."""

import numpy as np

from nimbrel._checks import check_sample_weight
from nimbrel.core.array_ops import unique_2d_hash

__all__ = ["aggregate_children"]


def aggregate_children(X, w=None):
    """Each distinct row of `X` once, with the weight of all its copies, heaviest first.

    Parameters
    ----------
    X : 2-D array of rows; rows are equal when their bytes are.
    w : None or one non-negative weight per row. None counts every row once.

    Returns
    -------
    (indices, weights) : for every distinct row, the position in `X` of its
    first copy and the number of its copies (int64), or with `w` the sum of
    their weights (float64); ordered by weight, heaviest first, equal weights
    in order of first appearance, so the order is the same in every process.
    Rows of zero weight stand for nothing: they are left out, and a distinct
    row is represented by its first copy of positive weight.
    """
    X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"X must be two-dimensional, found {X.ndim} dimension(s)")
    n = X.shape[0]
    if w is None:
        weights = np.ones(n, dtype=np.int64)
        rows = np.arange(n)
    else:
        weights = check_sample_weight(w, X, dtype=np.float64, ensure_non_negative=True)
        rows = np.flatnonzero(weights > 0)
    if rows.size == 0:
        return np.empty(0, dtype=np.int64), np.empty(0, dtype=weights.dtype)
    _, first, inverse = unique_2d_hash(X[rows], return_index=True, return_inverse=True)
    first = np.asarray(first, dtype=np.int64)
    inverse = np.asarray(inverse, dtype=np.intp).reshape(-1)
    totals = np.bincount(inverse, weights=weights[rows], minlength=first.size)
    if w is None:
        totals = totals.astype(np.int64)
    order = np.lexsort((first, -totals))
    return rows[first[order]].astype(np.int64), totals[order]
