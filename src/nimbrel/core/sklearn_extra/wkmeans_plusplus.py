"""Weighted k-means++ seeding."""

import numpy as np
import scipy.sparse as sp
from sklearn.metrics.pairwise import euclidean_distances
from sklearn.utils import check_array
from sklearn.utils.extmath import row_norms

from nimbrel._checks import check_random_state, check_sample_weight, is_int
from nimbrel.core.sklearn_extra.whist import _seeding_step

__all__ = ["kmeans_plusplus_w"]

_TOO_LARGE = ("The squared distances between rows are not finite: the data are too large in "
              "magnitude.")


def _as_rng(random_state):
    # A Generator is used as it is; anything else (None, seed, RandomState)
    # follows scikit-learn's rule. Both offer the `uniform` drawn from here.
    return check_random_state(
        random_state, none="legacy", seeds="legacy", legacy=True,
        message=f"{random_state!r} cannot be used to seed a numpy.random.RandomState instance")


def _dense_step(X, w, n_trials):
    """The per-centre step on dense X: one compiled pass over X per centre.

    Distances are plain sums of (x - c)^2, so a row equal to a centre is at
    exactly zero distance: the repeat rule depends on that.
    """
    closest = np.full(X.shape[0], np.inf)
    cum_mass = np.empty(X.shape[0])
    scratch = np.empty(n_trials * X.shape[0])  # one work buffer for every centre

    def step(candidates, cumulative):
        out = cum_mass if cumulative else None
        best, _ = _seeding_step(X, w, closest, candidates, out, scratch)
        return best, out

    return step


def _sparse_step(X, w):
    """The per-centre step on sparse X, through the norm expansion."""
    x_sq = row_norms(X, squared=True)
    closest = None

    def step(candidates, cumulative):
        nonlocal closest
        if closest is None and not np.isfinite(x_sq).all():
            # Norms that overflow: say so, rather than let the distance call
            # complain of infinite input.
            raise ValueError(_TOO_LARGE)
        d2 = euclidean_distances(X[candidates], X, Y_norm_squared=x_sq[np.newaxis, :],
                                 squared=True)
        # |x|^2 + |c|^2 - 2 x.c leaves rounding residue where x equals c;
        # clear what lies within that rounding.
        noise = 8 * np.finfo(np.float64).eps * (x_sq[np.newaxis, :]
                                                + x_sq[candidates][:, np.newaxis])
        d2[d2 <= noise] = 0.0
        cand_sq = d2 if closest is None else np.minimum(closest, d2)
        best = int(np.argmin(cand_sq @ w))
        closest = cand_sq[best]
        return best, np.cumsum(w * closest) if cumulative else None

    return step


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

    Raises ValueError where the squared distances between rows overflow (data
    too large in magnitude for them).
    """
    X = check_array(X, accept_sparse="csr", dtype=[np.float64, np.float32])
    n_samples = X.shape[0]
    if not is_int(n_clusters, positive=True):
        raise ValueError(f"n_clusters must be a positive int, found {n_clusters!r}")
    if n_samples < n_clusters:
        raise ValueError(f"n_samples={n_samples} should be >= n_clusters={n_clusters}.")
    w = check_sample_weight(w, X, dtype=np.float64, ensure_non_negative=True)
    total_weight = w.sum()
    if not total_weight > 0:
        raise ValueError("The weights must sum to a positive value.")
    rng = _as_rng(random_state)

    # step(candidates, cumulative) picks the best candidate (lowest weighted
    # potential, the first on ties), moves the closest distances to it and,
    # when asked, returns the cumulative mass cumsum(w * closest).
    n_trials = 2 + int(np.log(n_clusters))
    if sp.issparse(X):
        step = _sparse_step(X.astype(np.float64, copy=False), w)
    else:
        step = _dense_step(X, w, n_trials)

    indices = np.empty(n_clusters, dtype=np.intp)
    cum_w = np.cumsum(w)
    indices[0] = np.searchsorted(cum_w, rng.uniform() * cum_w[-1], side="right")
    if n_clusters > 1:
        _, cum_mass = step(indices[:1], True)

    for c in range(1, n_clusters):
        if not np.isfinite(cum_mass[-1]):
            raise ValueError(_TOO_LARGE)
        if not cum_mass[-1] > 0:
            indices[c:] = indices[0]
            break
        # side="right" with draws below the total never lands on a row of
        # zero mass (zero weight, or already on a centre).
        candidates = np.searchsorted(
            cum_mass, rng.uniform(size=n_trials) * cum_mass[-1], side="right"
        )
        best, cum_mass = step(candidates, c + 1 < n_clusters)
        indices[c] = candidates[best]

    centers = X[indices]
    if sp.issparse(centers):
        centers = centers.toarray()
    return centers, indices
