"""Weighted histograms over a clustering coreset, and projection onto k-means centres."""

import numpy as np
import pytest
from sklearn.cluster import KMeans

from nimbrel.core.sklearn_extra.whist import per_feature_weighted_histograms, proj, weighted_histogram


class Scripted:
    """A clustering coreset whose sample, weights and predictions are given in advance."""

    made = []

    def __init__(self, idxs, weights, preds):
        self.idxs, self.weights, self.preds = idxs, weights, preds
        self.fitted_on = self.predicted_on = None
        Scripted.made.append(self)

    def fit(self, X):
        self.fitted_on = X
        return "ignored"

    def predict(self, rows):
        self.predicted_on = rows
        return np.asarray(self.preds)


@pytest.fixture(autouse=True)
def fresh():
    Scripted.made = []


X = np.arange(12.0).reshape(4, 3)


@pytest.mark.parametrize("weights, preds, expected", [
    ([1.5, 2.0, 0.5], [0, 2, 2], [1.5, 0.0, 2.5]),   # cluster 1 has no sampled row
    (None, [0, 2, 2], [1, 0, 2]),                    # no weights: plain counts
    ([1.0, 1.0, 1.0], [1, 1, 0], [1.0, 2.0]),        # clusters above the largest one are absent
])
def test_weighted_histogram(weights, preds, expected):
    h = weighted_histogram(X.tolist(), Scripted, idxs=[3, 0, 2], weights=weights, preds=preds)
    np.testing.assert_array_equal(h, expected)
    model, = Scripted.made
    np.testing.assert_array_equal(model.fitted_on, X)
    np.testing.assert_array_equal(model.predicted_on, X[[3, 0, 2]])


def test_per_feature_histograms_fit_one_clustering_per_column():
    hs = per_feature_weighted_histograms(X, algorithm=Scripted, idxs=[0, 1],
                                         weights=[1.0, 2.0], preds=[3, 0])
    np.testing.assert_array_equal(hs, np.tile([2.0, 0.0, 0.0, 1.0], (3, 1)))
    assert len(Scripted.made) == 3
    for j, model in enumerate(Scripted.made):
        np.testing.assert_array_equal(model.fitted_on, X[:, [j]])


def test_errors_of_the_clustering_reach_the_caller():
    with pytest.raises(ValueError, match="negative"):
        weighted_histogram(X, Scripted, idxs=[0], weights=[1.0], preds=[-1])
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        proj(X, kmeans=None, extra=1)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64])
def test_proj_replaces_rows_by_their_centres(dtype):
    rng = np.random.default_rng(0)
    P = np.vstack([rng.normal(0, 1, (20, 2)), rng.normal(50, 1, (20, 2))]).astype(dtype)
    kmeans = KMeans(n_clusters=2, n_init=1, random_state=0).fit(P)
    out = proj(P, kmeans)
    assert out.dtype == P.dtype and out.shape == P.shape
    np.testing.assert_array_equal(
        out, kmeans.cluster_centers_[kmeans.predict(P)].astype(dtype))
