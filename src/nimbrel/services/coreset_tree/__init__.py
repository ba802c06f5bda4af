"""Services that build coreset trees: the base, the mixins listed ahead of it,
and the tree service of each algorithm."""

import importlib

# Each named service lives in a compiled module of its own, which loads the
# mixins (and, for the decision-tree service, its coreset classes) and
# scikit-learn's estimators: it is imported on first use of its class, so that
# importing the package, or `nimbrel.services`, loads none of them.
_NAMED = {
    "CoresetTreeServiceLG": "lg",
    "CoresetTreeServiceDTC": "dtc",
    "CoresetTreeServiceKMeans": "kmeans",
    "CoresetTreeServiceLR": "lr",
    "CoresetTreeServicePCA": "pca",
    "CoresetTreeServiceSVD": "svd",
}

__all__ = list(_NAMED)


def __getattr__(name):
    module = _NAMED.get(name)
    if module is not None:
        return getattr(importlib.import_module(f"{__name__}.{module}"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_NAMED))
