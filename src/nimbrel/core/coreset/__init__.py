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

__all__ = ["CoresetBase", "is_int", "orth", "safe_average", "safe_mv", "safe_norm", "w_dot_X"]
