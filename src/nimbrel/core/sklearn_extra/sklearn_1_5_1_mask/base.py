"""Estimator base classes of the package's own estimators.

The estimators name their bases through this module rather than through
scikit-learn directly, so that a change of scikit-learn's base classes is met in
one place. Today scikit-learn's own classes serve as they are: parameters are
read from the constructor's signature (`get_params`, `set_params`, `clone`,
`repr`), and `TransformerMixin` supplies `fit_transform` and the output
configuration.
"""

from sklearn.base import BaseEstimator, TransformerMixin

__all__ = ["BaseEstimator", "TransformerMixin"]
