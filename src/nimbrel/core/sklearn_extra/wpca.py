"""Principal component analysis of sample-weighted rows."""

import numbers

import numpy as np
from sklearn.decomposition import PCA
from sklearn.utils.extmath import svd_flip

from nimbrel._checks import check_sample_weight
from nimbrel.core.sklearn_extra.validation import (
    _check_feature_names,
    _check_n_features,
    check_array,
)

__all__ = ["WPCA"]


class WPCA(PCA):
    """PCA whose `fit` takes one weight per row.

    A row of weight w counts as w copies of itself: the mean is the weighted
    mean, the covariance sums w_i (x_i - mean)(x_i - mean)^T over (sum(w) - 1),
    so fitting with integer weights gives the model of the data with every row
    repeated that many times. This is what a coreset needs: its few rows carry
    the weight of the rows they stand for.

    The parameters are scikit-learn's `PCA`'s, and the fitted model is read the
    same way (`transform`, `inverse_transform`, `score`, `get_covariance`...).
    The decomposition is always a full LAPACK SVD of the weighted, centred
    rows, so `svd_solver`, `tol`, `iterated_power`, `n_oversamples`,
    `power_iteration_normalizer` and `random_state` do not change the result;
    `n_components` may be None, a count, or a fraction of the variance to
    explain ("mle" needs the unweighted sample count and is refused).
    """

    def fit(self, X, y=None, sample_weight=None):
        """Fit the model to `X` with one non-negative weight per row (None: all 1)."""
        self._fit_weighted(X, sample_weight)
        return self

    def fit_transform(self, X, y=None, sample_weight=None):
        """Fit with `sample_weight`, then return `X` in the components' coordinates."""
        return self.fit(X, sample_weight=sample_weight).transform(X)

    def _fit_weighted(self, X, sample_weight):
        self._validate_params()
        _check_feature_names(self, X, reset=True)
        X = check_array(X, dtype=[np.float64, np.float32], estimator=self, input_name="X")
        _check_n_features(self, X, reset=True)
        w = check_sample_weight(sample_weight, X, dtype=X.dtype, ensure_non_negative=True)
        n_samples, n_features = X.shape
        total = w.sum()
        if not total > 0:
            raise ValueError("The sample weights must not all be zero.")

        mean = np.average(X, axis=0, weights=w)
        centred = (X - mean) * np.sqrt(w)[:, np.newaxis]
        # The weights stand for floor(sum(w)) rows (a zero weight removes a
        # row, an integer weight repeats it): that many components exist, as
        # for the repeated rows, the ones past the rank of few weighted rows
        # spanning their null space with zero variance.
        limit = int(min(n_features, max(np.floor(total), 1)))
        _, S, Vt = np.linalg.svd(centred, full_matrices=limit > min(n_samples, n_features))
        # Signs fixed by the components alone, so that they do not depend on
        # how many rows carried the weight.
        _, Vt = svd_flip(None, Vt, u_based_decision=False)
        S = np.concatenate([S, np.zeros(max(limit - S.shape[0], 0), dtype=S.dtype)])[:limit]
        Vt = Vt[:limit]

        # The sample variance of the repeated rows: sum(w) - 1 degrees of freedom.
        explained_variance = S**2 / max(total - 1, np.finfo(X.dtype).eps)
        total_var = explained_variance.sum()
        ratio = explained_variance / total_var if total_var > 0 else np.zeros_like(S)
        n_components = self._choose_n_components(ratio, limit)

        self.n_samples_ = n_samples
        self.mean_ = mean
        self.components_ = Vt[:n_components]
        self.n_components_ = n_components
        self.explained_variance_ = explained_variance[:n_components]
        self.explained_variance_ratio_ = ratio[:n_components]
        self.singular_values_ = S[:n_components]
        if n_components < limit:
            self.noise_variance_ = float(explained_variance[n_components:limit].mean())
        else:
            self.noise_variance_ = 0.0

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False  # the weighted centring needs dense rows
        return tags

    def _choose_n_components(self, ratio, limit):
        wanted = self.n_components
        if wanted is None:
            return limit
        if isinstance(wanted, str):
            raise ValueError(f"n_components={wanted!r} is not available with sample weights; "
                             "give a count or a fraction of the variance")
        if isinstance(wanted, numbers.Integral):
            if not 0 <= wanted <= limit:
                raise ValueError(f"n_components={wanted!r} must be between 0 and "
                                 f"min(n_samples, n_features, sum of weights)={limit}")
            return int(wanted)
        # A fraction: the fewest components explaining more than that share
        # (summed in float64, so float32 ratios do not drift on the way).
        cumulative = np.cumsum(ratio, dtype=np.float64)
        return int(np.searchsorted(cumulative, wanted, side="right") + 1)
