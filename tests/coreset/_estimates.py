"""Estimates of new rows computed in plain numpy, from the rows themselves."""

import numpy as np
import scipy.sparse as sp


def numpy_estimates(X, y, w, new, y_new, w_new, reg_lambda=1.0):
    """The logistic bound of each new row by its class's rows, in plain
    numpy: 32 / reg_lambda * (2 w / W + leverage) * W, the leverage the row's
    w [x, 1] G^+ [x, 1]^T, G the Gram matrix of the class's rows [x, 1]
    scaled by sqrt(w), W the class's weight."""
    X = np.asarray(X.toarray() if sp.issparse(X) else X, dtype=float)
    w = np.ones(len(y)) if w is None else w
    w_new = np.ones(len(y_new)) if w_new is None else w_new
    out = np.full(len(y_new), np.nan)
    for c in np.unique(y_new):
        mine, theirs = y == c, y_new == c
        A = np.sqrt(w[mine])[:, None] * np.hstack([X[mine], np.ones((mine.sum(), 1))])
        G = A.T @ A
        R = np.hstack([new[theirs], np.ones((theirs.sum(), 1))])
        leverage = w_new[theirs] * np.einsum(
            "ij,ij->i", R @ np.linalg.pinv(G, rcond=1e-10, hermitian=True), R)
        total = w[mine].sum()
        out[theirs] = 32 / reg_lambda * (2 * w_new[theirs] / total + leverage) * total
    return out
