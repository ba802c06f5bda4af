"""The coreset families the side-by-side benchmark measures, one entry each.

An entry names the model family and its dataset, the coreset classes with the
keywords they are built with, the scikit-learn estimator fitted on all rows
(its defaults), the weighted fit on a coreset, the loss both are judged by on
all rows, and the sensitivity functions with the numpy expression of the same
formula. A new coreset class is one more `Coreset` in its family's entry; a
new family is one more `Family`.
"""

from dataclasses import dataclass, field
from typing import Callable, NamedTuple

import numpy as np
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import log_loss

from nimbrel.core.coreset import CoresetKMeans, CoresetLG, CoresetPCA, CoresetReg
from nimbrel.core.coreset.cluster_coreset import sensitivity_lightweight, sensitivity_practical
from nimbrel.core.coreset.coreset_svd import sensitivity_svd
from nimbrel.core.coreset.regression_coreset import sensitivity_dm, sensitivity_lrsvd
from nimbrel.core.sklearn_extra import WPCA
from suite import datasets
from suite.references import dm_numpy, lightweight_numpy, practical_numpy, svd_numpy


class Data(NamedTuple):
    X: np.ndarray
    y: np.ndarray = None
    planted: np.ndarray = None  # mask of the rows a cleaning pass should find


@dataclass(frozen=True)
class Coreset:
    """A coreset class and the keywords it is built with."""

    label: str
    cls: type
    kwargs: dict = field(default_factory=dict)

    def make(self, seed):
        # The practical and offline centres are seeded from numpy's global
        # generator, the sample from the coreset's own.
        np.random.seed(seed)
        return self.cls(random_state=seed, **self.kwargs)


@dataclass(frozen=True)
class Sensitivity:
    """A sensitivity function and the numpy expression of its formula, both
    called on (X, y)."""

    label: str
    ours: Callable
    numpy: Callable
    seeded: bool = False  # both draw from numpy's global generator: seed alike


@dataclass(frozen=True)
class Family:
    name: str            # the model family; one plot per name
    dataset: str
    data: Callable       # n -> Data
    n: int               # rows of a full run
    quick_n: int         # rows with --quick
    coresets: tuple
    fit_full: Callable   # (X, y, **options) -> model, scikit-learn defaults
    fit_coreset: Callable  # (X, y, w, seed, **options) -> model
    loss: Callable       # (model, X, y) -> loss on the given rows
    loss_name: str
    sensitivities: tuple = ()
    # Estimator options for the quality runs only, where a local optimum of
    # either fit would hide the coreset's own error; timings keep the defaults.
    quality_options: dict = field(default_factory=dict)

    def rows(self, quick, scale):
        return max(int((self.quick_n if quick else self.n) * scale), 200)


# -- k-means ------------------------------------------------------------------

def kmeans_family(dataset, data, n, quick_n, k):
    def fit_coreset(X, y, w, seed, **options):
        return KMeans(n_clusters=k, random_state=seed, **options).fit(X, sample_weight=w)

    return Family(
        name="k-means", dataset=dataset, data=data, n=n, quick_n=quick_n,
        coresets=tuple(Coreset(a, CoresetKMeans, {"algorithm": a, "k": k}) for a in
                       ("lightweight", "lightweight_per_feature", "practical", "offline")),
        fit_full=lambda X, y, **options: KMeans(n_clusters=k, random_state=0, **options).fit(X),
        fit_coreset=fit_coreset,
        loss=lambda model, X, y: -model.score(X),
        loss_name="k-means cost",
        # One k-means++ start (the default) ends in a poor local optimum often
        # enough to swamp the difference between samples.
        quality_options={"n_init": 10},
        sensitivities=(
            Sensitivity("sensitivity_lightweight",
                        lambda X, y: sensitivity_lightweight(X, np.ones(len(X))),
                        lambda X, y: lightweight_numpy(X, np.ones(len(X)))),
            Sensitivity(f"sensitivity_practical k={k}",
                        lambda X, y: sensitivity_practical(X, np.ones(len(X)), k=k)[0],
                        lambda X, y: practical_numpy(X, np.ones(len(X)), k), seeded=True),
        ),
    )


# -- linear regression --------------------------------------------------------

def squared_error(model, X, y):
    return float(np.sum((model.predict(X) - y) ** 2))


def lrsvd_numpy(X, y):
    n, d = X.shape
    M = np.concatenate([X, np.ones((n, 1)), y[:, None]], axis=1).astype(np.float32)
    return svd_numpy(M, d + 2)


REGRESSION = Family(
    name="linear regression", dataset="heavy-tailed noise, 50 high-leverage rows",
    data=lambda n: Data(*datasets.heavy_tailed_regression(0, n, 10), np.arange(n) < 50),
    n=2_000_000, quick_n=500_000,
    coresets=(Coreset("svd", CoresetReg, {"algorithm": "svd"}),
              Coreset("svd super", CoresetReg, {"algorithm": "svd", "svd_function": "super"}),
              Coreset("svd group", CoresetReg, {"algorithm": "svd", "svd_function": "group"}),
              Coreset("svd woodruff", CoresetReg,
                      {"algorithm": "svd", "svd_function": "woodruff"}),
              Coreset("dm", CoresetReg, {"algorithm": "dm"})),
    fit_full=lambda X, y: LinearRegression().fit(X, y),
    fit_coreset=lambda X, y, w, seed: LinearRegression().fit(X, y, sample_weight=w),
    loss=squared_error,
    loss_name="squared error",
    sensitivities=(
        Sensitivity("sensitivity_dm", sensitivity_dm, dm_numpy),
        *(Sensitivity(f"sensitivity_lrsvd {f}",
                      lambda X, y, f=f: sensitivity_lrsvd(X, y, svd_function=f), lrsvd_numpy)
          for f in ("svd", "super", "group", "woodruff")),
    ),
)


# -- PCA ----------------------------------------------------------------------

PCA_COMPONENTS = 5


def projection_error(model, X, y):
    return float(np.sum((X - model.inverse_transform(model.transform(X))) ** 2))


def low_rank_data(n):
    X, shifted = datasets.low_rank(n, 100, np.random.default_rng(0), return_shifted=True)
    return Data(X, planted=shifted)


PCA_FAMILY = Family(
    name="PCA", dataset="low rank (5 strong directions) + a small shifted group",
    data=low_rank_data,
    n=200_000, quick_n=100_000,
    coresets=(Coreset("pca", CoresetPCA, {"n_components": PCA_COMPONENTS}),
              Coreset("k-means lightweight", CoresetKMeans, {"algorithm": "lightweight"})),
    fit_full=lambda X, y: PCA(n_components=PCA_COMPONENTS).fit(X),
    fit_coreset=lambda X, y, w, seed: WPCA(n_components=PCA_COMPONENTS).fit(
        X, sample_weight=w),
    loss=projection_error,
    loss_name="projection error",
    sensitivities=(
        Sensitivity(f"sensitivity_svd k={PCA_COMPONENTS}",
                    lambda X, y: sensitivity_svd(X, n_components=PCA_COMPONENTS),
                    lambda X, y: svd_numpy(X, PCA_COMPONENTS)),
    ),
)


# -- logistic regression ------------------------------------------------------

def classification_data(n):
    return Data(*datasets.classification_with_outliers(n, 30, return_outliers=True))


def full_log_loss(model, X, y):
    return float(log_loss(y, model.predict_proba(X), labels=[0, 1]) * len(y))


LOGISTIC = Family(
    name="logistic regression", dataset="two classes, 0.2% rows shifted far out",
    data=classification_data,
    n=500_000, quick_n=200_000,
    coresets=(Coreset("unified", CoresetLG, {"algorithm": "unified"}),
              Coreset("lightweight", CoresetLG, {"algorithm": "lightweight"})),
    fit_full=lambda X, y: LogisticRegression(max_iter=1000).fit(X, y),
    fit_coreset=lambda X, y, w, seed: LogisticRegression(max_iter=1000).fit(
        X, y, sample_weight=w),
    loss=full_log_loss,
    loss_name="log-loss",
)


def blobs_data(n):
    X, far = datasets.blobs_with_far_rows(n, 20, 20, return_far=True)
    return Data(X, planted=far)


def mixture_data(n):
    X, stray = datasets.imbalanced_mixture(n, 10, 10)
    return Data(X, planted=stray)


FAMILIES = (
    kmeans_family("blobs + 1% far rows, k=20",
                  blobs_data,
                  n=1_000_000, quick_n=300_000, k=20),
    kmeans_family("class-imbalanced mixture + 0.1% stray rows, k=10",
                  mixture_data,
                  n=500_000, quick_n=200_000, k=10),
    REGRESSION,
    LOGISTIC,
    PCA_FAMILY,
)
