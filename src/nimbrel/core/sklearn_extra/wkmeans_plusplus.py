"""Weighted k-means++ seeding."""

import numpy as np
import scipy.sparse as sp
from sklearn.metrics.pairwise import euclidean_distances
from sklearn.utils import check_array
from sklearn.utils.extmath import row_norms

from nimbrel._checks import check_random_state, check_sample_weight

__all__ = ["kmeans_plusplus_w"]


def _as_rng(random_state):
    # A Generator is used as it is; anything else (None, seed, RandomState)
    # follows scikit-learn's rule. Both offer the `uniform` drawn from here.
    return check_random_state(
        random_state, none="legacy", seeds="legacy", legacy=True,
        message=f"{random_state!r} cannot be used to seed a numpy.random.RandomState instance")


def _sq_distances(X, rows, x_sq):
    """Squared distances from X[rows] to every row of X, shape (len(rows), n)."""
    if not sp.issparse(X):
        # A plain sum of (x - c)^2, so a row equal to a centre is at exactly
        # zero distance: the repeat rule below depends on that. The compiled
        # pass reads X once for all candidates; it is imported here because
        # the coreset modules import this one while they load.
        from nimbrel.core.coreset.cluster_coreset import _sq_distances

        return _sq_distances(X, X[rows])
    d2 = euclidean_distances(X[rows], X, Y_norm_squared=x_sq[np.newaxis, :], squared=True)
    # The norm expansion |x|^2 + |c|^2 - 2 x.c leaves rounding residue where
    # x equals c; clear what lies within that rounding.
    noise = 8 * np.finfo(np.float64).eps * (x_sq[np.newaxis, :] + x_sq[rows][:, np.newaxis])
    d2[d2 <= noise] = 0.0
    return d2


def kmeans_plusplus_w(X, n_clusters, w=None, random_state=None):
    """Choose `n_clusters` rows of `X` as initial centres by weighted k-means++.

    The first centre is drawn with probability proportional to the row
    weights; each further centre is the best (lowest weighted potential) of
    2 + ln(k) candidates drawn with probability proportional to
    w_i * d_i^2, d_i the distance of row i to the nearest centre so far.
    Rows of zero weight are therefore never drawn while some weight lies off
    the centres. Once every row of positive weight sits on a chosen centre
    (fewer distinct weighted rows than `n_clusters`), the remaining centres
    repeat the first one, so repeats only ever follow all distinct centres.

    Parameters
    ----------
    X : array-like or sparse matrix of shape (n_samples, n_features)
    n_clusters : int, at least 1 and at most n_samples
    w : None, a number or array of n_samples non-negative weights
    random_state : None, int, numpy RandomState or numpy Generator

    Returns
    -------
    centers : ndarray of shape (n_clusters, n_features), the rows X[indices]
        (dense, in the dtype of `X`).
    indices : ndarray of shape (n_clusters,), the chosen row numbers.
    """
    X = check_array(X, accept_sparse="csr", dtype=[np.float64, np.float32])
    n_samples = X.shape[0]
    # Imported here: the coreset package imports this module while it loads.
    from nimbrel.core.coreset.common import is_int

    if not is_int(n_clusters, positive=True):
        raise ValueError(f"n_clusters must be a positive int, found {n_clusters!r}")
    if n_samples < n_clusters:
        raise ValueError(f"n_samples={n_samples} should be >= n_clusters={n_clusters}.")
    w = check_sample_weight(w, X, dtype=np.float64, ensure_non_negative=True)
    total_weight = w.sum()
    if not total_weight > 0:
        raise ValueError("The weights must sum to a positive value.")
    rng = _as_rng(random_state)

    X64 = X.astype(np.float64, copy=False)
    x_sq = row_norms(X64, squared=True) if sp.issparse(X64) else None
    n_trials = 2 + int(np.log(n_clusters))

    indices = np.empty(n_clusters, dtype=np.intp)
    cum_w = np.cumsum(w)
    indices[0] = np.searchsorted(cum_w, rng.uniform() * cum_w[-1], side="right")
    closest = _sq_distances(X64, indices[:1], x_sq)[0]

    for c in range(1, n_clusters):
        cum_mass = np.cumsum(w * closest)
        if not cum_mass[-1] > 0:
            indices[c:] = indices[0]
            break
        # side="right" with draws below the total never lands on a row of
        # zero mass (zero weight, or already on a centre).
        candidates = np.searchsorted(
            cum_mass, rng.uniform(size=n_trials) * cum_mass[-1], side="right"
        )
        cand_sq = np.minimum(closest, _sq_distances(X64, candidates, x_sq))
        best = int(np.argmin(cand_sq @ w))
        indices[c] = candidates[best]
        closest = cand_sq[best]

    centers = X[indices]
    if sp.issparse(centers):
        centers = centers.toarray()
    return centers, indices
