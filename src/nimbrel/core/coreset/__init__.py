"""Coreset classes and the numeric helpers their sensitivity functions share."""

from nimbrel.core.coreset._base import CoresetBase
from nimbrel.core.coreset.common import (
    is_int,
    orth,
    safe_average,
    safe_mv,
    safe_norm,
    w_dot_X,
)

# Compiled coreset modules import the frame above while they load, so they
# come last.
# isort: split
from nimbrel.core.coreset.analytics_coreset import CoresetAnalytics
from nimbrel.core.coreset.cluster_coreset import CoresetKMeans
from nimbrel.core.coreset.coreset_dtc import CoresetDTC
from nimbrel.core.coreset.logit_coreset import CoresetLG, CoresetLGBinary
from nimbrel.core.coreset.mixture_coreset import CoresetGMM
from nimbrel.core.coreset.pca_coreset import CoresetPCA
from nimbrel.core.coreset.regression_coreset import CoresetReg
from nimbrel.core.coreset.svd_coreset import CoresetSVD
from nimbrel.core.coreset.uniform_coreset import (
    CoresetUniform,
    CoresetUniformClassification,
    CoresetUniformRegression,
)

__all__ = [
    "CoresetAnalytics",
    "CoresetBase",
    "CoresetDTC",
    "CoresetGMM",
    "CoresetKMeans",
    "CoresetPCA",
    "CoresetReg",
    "CoresetSVD",
    "CoresetLG",
    "CoresetLGBinary",
    "CoresetUniform",
    "CoresetUniformClassification",
    "CoresetUniformRegression",
    "is_int",
    "orth",
    "safe_average",
    "safe_mv",
    "safe_norm",
    "w_dot_X",
]
