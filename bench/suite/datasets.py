"""Generated datasets: nothing is downloaded, every set comes from a seed.

Each generator returns float64 rows (and a target where the model needs one)
shaped so that the rows a plain uniform sample tends to miss matter to the
model: far rows, small clusters, outlying labelled rows, heavy-tailed noise,
a weak direction carried by a few rows.
"""

import numpy as np


def blobs_with_far_rows(n, d, k, far=0.01, seed=0, return_far=False):
    """k Gaussian blobs (unit spread, centres uniform in [-10, 10]^d) holding
    1 - far of the rows; the rest each alone in a random direction at a
    distance between 50 and 100 from the origin. With `return_far`, also a
    mask of those far rows."""
    rng = np.random.default_rng(seed)
    n_far = int(n * far)
    centres = rng.uniform(-10, 10, size=(k, d))
    X = np.empty((n, d))
    X[:n - n_far] = centres[rng.integers(0, k, n - n_far)] + rng.normal(size=(n - n_far, d))
    direction = rng.normal(size=(n_far, d))
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    X[n - n_far:] = direction * rng.uniform(50, 100, size=(n_far, 1))
    order = rng.permutation(n)
    return (X[order], order >= n - n_far) if return_far else X[order]


def blobs_with_outliers(n, d, n_blobs, seed, n_far=200, n_outliers=100):
    """Blobs of uneven sizes, one a small group far from the rest, and scattered outliers."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, size=(n_blobs, d))
    centres[-1] = 60.0
    counts = rng.multinomial(n - n_far - n_outliers, rng.dirichlet(np.full(n_blobs - 1, 3.0)))
    X = np.empty((n, d))
    start = 0
    for c, m in zip(centres, np.append(counts, n_far)):
        X[start:start + m] = c + rng.normal(scale=rng.uniform(0.5, 1.5), size=(m, d))
        start += m
    X[start:] = rng.uniform(-30, 30, size=(n_outliers, d))
    return X[rng.permutation(n)]


def imbalanced_mixture(n, d, k, stray=0.001, seed=0):
    """k Gaussian components whose shares halve from one to the next (the
    smallest holds about n / 2^k rows), centres uniform in [-20, 20]^d,
    spreads between 0.5 and 2; and a share `stray` of rows uniform in
    [-25, 25]^d, mostly between the components rather than far from all.
    Returns the rows and a mask of the stray ones."""
    rng = np.random.default_rng(seed)
    n_stray = int(n * stray)
    shares = 0.5 ** np.arange(1, k + 1)
    counts = rng.multinomial(n - n_stray, shares / shares.sum())
    centres = rng.uniform(-20, 20, size=(k, d))
    spread = rng.uniform(0.5, 2.0, size=k)
    labels = np.repeat(np.arange(k), counts)
    X = np.empty((n, d))
    X[:n - n_stray] = centres[labels] + rng.normal(size=(n - n_stray, d)) * spread[labels, None]
    X[n - n_stray:] = rng.uniform(-25, 25, size=(n_stray, d))
    order = rng.permutation(n)
    return X[order], order >= n - n_stray


def classification_with_outliers(n, d, outliers=0.002, seed=0, return_outliers=False):
    """Two classes from a logistic model on correlated Gaussian features (rows
    of norm about sqrt(d)), and a share `outliers` of rows shifted by 5 sqrt(d)
    along one random direction, labelled by the same model. Returns X and y
    (0 or 1), and with `return_outliers` also the mask of the shifted rows."""
    rng = np.random.default_rng(seed)
    mixing = rng.normal(size=(d, d)) / np.sqrt(d)
    X = rng.normal(size=(n, d)) @ mixing
    beta = rng.normal(size=d)
    n_out = int(n * outliers)
    direction = rng.normal(size=d)
    X[:n_out] += 5.0 * np.sqrt(d) * direction / np.linalg.norm(direction)
    logits = X @ beta - 1.0
    y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-logits))).astype(np.int64)
    order = rng.permutation(n)
    if return_outliers:
        return X[order], y[order], order < n_out
    return X[order], y[order]


def heavy_tailed_regression(seed, n, d):
    """A linear target with Student-t noise (3 degrees of freedom) whose scale
    grows with the first feature, columns of unequal scale, and 50 rows of
    high leverage: the first 50."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)) * rng.uniform(0.5, 3.0, size=d)
    X[:50] *= 30.0
    noise = rng.standard_t(3, size=n) * (1.0 + np.abs(X[:, 0]))
    y = X @ rng.normal(size=d) + 3.0 + noise
    return X, y


def piecewise_regression(n, d=5, noise=0.3, seed=0):
    """A piecewise-constant target on uniform features: four steps along the
    first feature, a jump on the second, a dip on the third (16 regions a tree
    of depth 4 can separate), plus Gaussian noise."""
    rng = np.random.default_rng(seed)
    X = rng.random((n, d))
    y = (np.floor(X[:, 0] * 4) * 2.0 + np.where(X[:, 1] > 0.7, 5.0, 0.0)
         - 3.0 * (X[:, 2] < 0.2) + rng.normal(0, noise, n))
    return X, y


def low_rank(n, d, rng, strong=(12.0, 9.0, 7.0, 5.0, 4.0), far=0.005, return_shifted=False):
    """Rows from a Gaussian with a few strong directions over unit noise, and
    a small group (a share `far` of the rows) shifted along a weak direction.
    With `return_shifted`, also a mask of that group."""
    scales = np.r_[strong, np.full(d - len(strong), 1.0)]
    basis = np.linalg.qr(rng.normal(size=(d, d)))[0]
    X = rng.normal(size=(n, d)) * scales @ basis.T
    shifted = rng.choice(n, int(n * far), replace=False)
    X[shifted] += 40.0 * basis[:, len(strong) + 2]
    if return_shifted:
        mask = np.zeros(n, dtype=bool)
        mask[shifted] = True
        return X, mask
    return X
