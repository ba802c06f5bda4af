"""Plain numpy expressions of the sensitivity formulas, the yardstick for
the compiled functions' speed (and a check that both compute the same)."""

import numpy as np
from scipy.spatial.distance import cdist

from nimbrel.core.sklearn_extra import kmeans_plusplus_w


def lightweight_numpy(X, w):
    W = w.sum()
    mu = np.average(X, weights=w, axis=0)
    D = X - mu
    di = w * np.einsum("ij,ij->i", D, D)
    return 0.5 * w / W + 0.5 * di / (di.sum() + 1e-20)


def practical_numpy(X, w, k):
    """The practical score; its k-means++ seeding draws from numpy's global
    generator, as the compiled function's does."""
    n = X.shape[0]
    _, centres = kmeans_plusplus_w(X, k, w=w)
    D = cdist(X, X[centres])
    pred = D.argmin(axis=1)
    d = D[np.arange(n), pred]
    size = np.bincount(pred, weights=w, minlength=k)
    inertia = np.bincount(pred, weights=w * d * d, minlength=k)
    c = inertia.sum() / w.sum() + np.finfo(np.float64).eps  # the mean cost
    alpha = 16 * (np.log(k) + 2)
    return alpha * w * d ** 2 / c + 2 * alpha * inertia[pred] / (size[pred] * c) + 4 * n / size[pred]


def dm_numpy(X, y):
    Z = np.concatenate([X.astype("float32"), np.ones((len(X), 1), "float32")], axis=1)
    U = np.linalg.svd(Z, full_matrices=False)[0]
    u = np.linalg.norm(U, axis=1)
    yhat = Z @ np.linalg.lstsq(Z, y, rcond=None)[0]
    return u ** 2 / np.sum(u ** 2) / 2 + yhat ** 2 / np.sum(yhat ** 2) / 2


def svd_numpy(M, k):
    U, s, _ = np.linalg.svd(M, full_matrices=False)
    lev = np.sum(U[:, :k] ** 2, axis=1)
    tail = np.sum((U[:, k:] * s[k:]) ** 2, axis=1)
    share = tail / tail.sum() if tail.sum() > 0 else 0.0
    return lev + share + 1.0 / len(M)
