"""Coreset for a truncated singular value decomposition of the rows."""

import numpy as np
import scipy.sparse as sp

from nimbrel.core.coreset._base import CoresetBase
from nimbrel.core.coreset.common import Scratch
from nimbrel.core.coreset.coreset_svd import sensitivity_svd

__all__ = ["CoresetSVD"]


def _working_matrix(X, dtype):
    """X in `dtype`: sparse stays sparse; a dense copy made here is marked as
    scratch, so the decomposition works in it instead of copying it again."""
    if sp.issparse(X):
        return X.astype(dtype, copy=False)
    A = np.asarray(X, dtype=dtype, order="F")
    if A.ndim == 2 and A is not X and not np.shares_memory(A, X):
        A = A.view(Scratch)
    return A


class CoresetSVD(CoresetBase):
    """Coreset for a (weighted) truncated SVD: the cost of every rank-k fit of
    the rows is a squared norm of a linear map of them, so each row is scored
    by `sensitivity_svd` (its leverage in the top directions of the weighted
    matrix, its share of the energy outside them and of the total weight).

    Parameters (keyword-only)
    -------------------------
    algorithm : "svd" (the only one).
    random_state : None, int or numpy Generator; every draw goes through it.
    n_components : None or a positive int, the rank the leverage is taken in
        (None: the matrix's rank).
    dtype : the working precision of the decomposition (default "float32").
    """

    _coreset_type = "unsupervised"
    _possible_sensitivities = ["svd"]

    def __init__(self, *, algorithm="svd", random_state=None, n_components=None,
                 dtype="float32"):
        super().__init__(random_state=random_state)
        if algorithm not in self._possible_sensitivities:
            raise ValueError(f"Sensitivity must be in {self._possible_sensitivities!r}")
        self._algorithm = algorithm
        self.n_components = n_components
        self.dtype = dtype

    def sensitivity(self, X, y=None, w=None):
        """One score per row of `X` (`y` is not used)."""
        return sensitivity_svd(_working_matrix(X, self.dtype), w=w,
                               n_components=self.n_components)
