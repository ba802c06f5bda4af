"""Single-coreset services: one coreset built over all the data."""

import importlib

from nimbrel.services.coreset._base import CoresetService

# The per-algorithm services live in the compiled module `algs`, which loads
# scikit-learn's estimators: it is imported on first use of one of them.
_ALGS = (
    "CoresetServiceSVD",
    "CoresetServiceClassification",
    "CoresetServiceLG",
    "CoresetServiceDTC",
    "CoresetServicePCA",
    "CoresetServiceKMeans",
    "CoresetServiceLR",
)

__all__ = ["CoresetService", *_ALGS]


def __getattr__(name):
    if name in _ALGS:
        return getattr(importlib.import_module("nimbrel.services.coreset.algs"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_ALGS))
