"""Importance scores of classification rows for quadratic discriminant analysis.

QDA fits one Gaussian per class. How much a row can change its class's fit is
measured by its leverage among the class's rows extended by a bias entry: for
the weighted rows sqrt(w_i) [x_i, 1] the leverage equals
w_i (1 / W + (x_i - mu)^T S^+ (x_i - mu)), with mu the class's weighted mean, S
its weighted scatter and W its total weight, i.e. the row's weight times its
Mahalanobis distance to its class. A uniform term w_i / W guards the rows that
the decomposition sees as typical. Each class matrix is decomposed once.
"""

import numpy as np
import scipy.sparse as sp

from nimbrel._checks import check_sample_weight, one_of_message
from nimbrel.core.coreset._tall import Rows
from nimbrel.core.coreset.common import orth_sq_norms

__all__ = ["sensitivity_qda"]

# How the decomposition of a class matrix is made (see `orth`).
_SOLVERS = {"svd": "full", "full": "full", "randomized": "randomized", "auto": "auto"}


def sensitivity_qda(X, y, w=None, n_components=None, priors=None, svd_function="svd",
                    class_weight=None, dtype="float32"):
    """One score per row of `X` for a QDA coreset.

    For a row i of class c, with weights w (sample weights times the class's
    factor from `class_weight`) and W_c the class's total weight:

        s_i = p_c * (||u_i||^2 + w_i / W_c)

    where u_i is the row's coordinates in an orthonormal basis of the class's
    rows sqrt(w) [x, 1] (their leverage; `n_components` keeps that many leading
    directions) and p_c the class's factor from `priors` (one value per class,
    in sorted label order; default 1 for every class, so each class's scores
    sum to its rank plus one whatever its size). `svd_function`: "svd"
    (LAPACK, exact), "randomized" or "auto". `dtype` is the working precision;
    the result is float64.
    """
    if svd_function not in _SOLVERS:
        raise ValueError(one_of_message("svd_function", list(_SOLVERS), svd_function))
    if not sp.issparse(X):
        X = np.asarray(X)
        if X.ndim != 2:
            raise ValueError(f"X must be two-dimensional, found {X.ndim} dimension(s)")
    y = np.asarray(y)
    n = X.shape[0]
    if y.shape != (n,):
        raise ValueError(f"y must hold one label per row of X ({n}), found shape {y.shape}")
    if dtype is not None:
        X = X.astype(dtype, copy=X.dtype.name != dtype)
    w = check_sample_weight(w, X, dtype=np.float64, non_negative=True)
    classes, codes = np.unique(y, return_inverse=True)
    if class_weight:
        factors = np.array([class_weight.get(c, 1.0) for c in classes.tolist()], dtype=np.float64)
        w = w * factors[codes]
    if priors is None:
        prior = np.ones(classes.shape[0])
    else:
        prior = np.asarray(priors, dtype=np.float64).reshape(-1)
        if prior.shape[0] != classes.shape[0]:
            raise ValueError(f"priors must hold one value per class ({classes.shape[0]}), "
                             f"found {prior.shape[0]}")
        if not np.all(np.isfinite(prior)) or np.any(prior < 0):
            raise ValueError("priors must be finite and not negative")

    sparse = sp.issparse(X)
    if sparse:
        work = sp.hstack([X, np.ones((n, 1), dtype=X.dtype)], format="csr")
    # The rows' dtype, in which the roots of the weights are taken too (integer
    # rows are decomposed in float64: their weights are not rounded to integers).
    row_dtype = X.dtype if X.dtype.kind in "fc" else np.dtype(np.float64)
    sens = np.zeros(n, dtype=np.float64)
    for c in range(classes.shape[0]):
        idxs = np.flatnonzero(codes == c)
        w_c = w[idxs]
        total = w_c.sum()
        if total <= 0:
            continue  # rows without weight carry no information
        # The rows are scaled by sqrt(w) inside the decomposition; of its
        # basis only the squared row norms are needed.
        # Dense rows of the class with the bias column are read a block at a
        # time by the decomposition: no copy of X with the column is made.
        rows = work[idxs] if sparse else Rows(X, idxs, intercept=True, dtype=row_dtype)
        root = np.sqrt(w_c).astype(rows.dtype, copy=False)
        leverage = orth_sq_norms(rows, root=root, n_components=n_components,
                                 solver=_SOLVERS[svd_function])
        sens[idxs] = prior[c] * (leverage + w_c / total)
    return sens
