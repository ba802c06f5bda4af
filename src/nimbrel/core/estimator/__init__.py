"""Sensitivity estimators: score and sample new rows from a coreset's state."""

from nimbrel.core.estimator._base import SensitivityEstimatorBase

# The estimators import the base above while they load, so they come last.
from nimbrel.core.estimator.lightweight import SensitivityEstimatorLightweight
from nimbrel.core.estimator.unified import SensitivityEstimatorUnified

__all__ = ["SensitivityEstimatorBase", "SensitivityEstimatorLightweight",
           "SensitivityEstimatorUnified"]
