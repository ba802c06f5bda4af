"""Sensitivity estimator over the unified state of a classification coreset.

The state keeps, per class, the basis of the class's weighted rows scaled by
its singular values (``D``), its pseudo-inverse (``D_inv``), the number of
components kept and the class's total weight; for rows that hold a one-hot
column, what the column's categories hold instead (``_indicator_state``). A
new row is projected onto the basis of its class, so its sensitivity is
estimated without decomposing the data again; the rows' labels therefore take
part in every estimate, and the sampling tables are kept per class.
"""

import copy
from typing import Any, Dict, Optional, Union

import numpy as np
from numpy.random import Generator

from nimbrel.core.array_ops import _to_python_obj
from nimbrel.core.coreset._base import CoresetBase
from nimbrel.core.coreset._indicator_state import check_indicator_state, is_indicator_state
from nimbrel.core.coreset._state_checks import check_basis_state
from nimbrel.core.coreset.logit_coreset import estimate_unified, estimate_unified_one
from nimbrel.core.estimator._base import SensitivityEstimatorBase, _as_class_key

__all__ = ["SensitivityEstimatorUnified"]


class SensitivityEstimatorUnified(SensitivityEstimatorBase):
    """Estimates sensitivities of new labelled rows from a unified state.

    d_dict : {class: {"D", "D_inv", "n_components", "w_sum"}}, the estimation
        state of a coreset built with the "unified" algorithm (of rows with a
        one-hot column, {"categories", "category_weights", "category_means",
        "residual", "n_components", "n_features", "w_sum"}).
    reg_lambda : the regularisation the coreset's sensitivities were computed
        with; estimates bound the same quantity, so they use it too.
    The other parameters are the base's.
    """

    _expected_sensitivities = ["unified"]
    _requires_classes = True

    def __init__(self, d_dict: Dict[Any, dict], sampling_ratios: dict, reg_lambda: float = 1.0,
                 history: Optional[dict] = None, sliding_window_size: Optional[int] = None,
                 adjust_threshold: int = 1000000, auto_adjust: bool = True,
                 adjustment_strength: float = 0.1, adjust_history: Optional[dict] = None,
                 random_state: Optional[Union[int, Generator]] = None):
        self.d_dict = d_dict
        self.reg_lambda = float(reg_lambda)
        super().__init__(sampling_ratios=sampling_ratios, history=history,
                         sliding_window_size=sliding_window_size,
                         adjust_threshold=adjust_threshold, auto_adjust=auto_adjust,
                         adjustment_strength=adjustment_strength,
                         adjust_history=adjust_history, random_state=random_state)

    @classmethod
    def from_sensitivities(cls, d_dict: Dict[Any, dict], sensitivities: np.ndarray,
                           y: np.ndarray, reg_lambda: float = 1.0,
                           percent: Union[float, dict] = 1, percent_step: float = 0.1,
                           percent_n_steps: int = 5, sliding_window_size: Optional[int] = None,
                           adjust_threshold: int = 1000000, auto_adjust: bool = True,
                           adjustment_strength: float = 0.1,
                           random_state: Optional[Union[int, Generator]] = None
                           ) -> "SensitivityEstimatorUnified":
        """An estimator over `d_dict` whose tables are built, per label of `y`,
        from the sensitivities of the rows of that label."""
        if y is None:
            raise ValueError("y is required: the unified estimator keeps a table per class")
        sensitivities = np.ravel(np.asarray(sensitivities, dtype=np.float64))
        y = np.ravel(np.asarray(y))
        if len(y) != len(sensitivities):
            raise ValueError(f"y must hold one label per sensitivity ({len(sensitivities)}), "
                             f"found {len(y)}")
        per_class = {_to_python_obj(label): sensitivities[y == label] for label in np.unique(y)}
        ratios = cls._tables_from_sensitivities(
            sensitivities_dict=per_class, percent=percent, percent_step=float(percent_step),
            percent_n_steps=percent_n_steps, random_state=random_state,
            requires_classes=cls._requires_classes)
        return cls(d_dict=d_dict, sampling_ratios=ratios, reg_lambda=reg_lambda,
                   sliding_window_size=sliding_window_size, adjust_threshold=adjust_threshold,
                   auto_adjust=auto_adjust, adjustment_strength=float(adjustment_strength),
                   random_state=random_state)

    @classmethod
    def from_coreset(cls, coreset: CoresetBase, sensitivities: Optional[np.ndarray] = None,
                     y: Optional[np.ndarray] = None, percent: Union[float, dict] = 1,
                     percent_step: float = 0.1, percent_n_steps: int = 5,
                     sliding_window_size: Optional[int] = None, adjust_threshold: int = 1000000,
                     auto_adjust: bool = True, adjustment_strength: float = 0.1,
                     random_state: Optional[Union[int, Generator]] = None
                     ) -> "SensitivityEstimatorUnified":
        """An estimator over a copy of the coreset's unified state; `y` labels
        the sensitivities (the coreset's own when none are given)."""
        coreset, sensitivities, y = cls._check_before_tables(
            coreset=coreset, sensitivities=sensitivities, y=y)
        reg_lambda = (getattr(coreset, "sensitivity_kwargs", None) or {}).get("reg_lambda", 1.0)
        # The estimator shares no array with the coreset it came from.
        return cls.from_sensitivities(
            d_dict=copy.deepcopy(coreset.estimation_params_), sensitivities=sensitivities, y=y,
            reg_lambda=reg_lambda, percent=percent, percent_step=percent_step,
            percent_n_steps=percent_n_steps, sliding_window_size=sliding_window_size,
            adjust_threshold=adjust_threshold, auto_adjust=auto_adjust,
            adjustment_strength=adjustment_strength, random_state=random_state)

    # ------------------------------------------------------------------
    # Estimation
    # ------------------------------------------------------------------

    def estimate(self, X: np.ndarray, y: np.ndarray, w: Optional[np.ndarray] = None) -> np.ndarray:
        """One sensitivity per row of `X`, each from the state of its label in `y`;
        in batches of rows by the memory the service may use (`_in_batches`)."""
        # Sparse rows are cut into batches as they are, and stay sparse for
        # the classes whose state is held by its categories; the estimate
        # makes the rows of a class of a basis dense, which the batch rule
        # bounds.
        return self._in_batches(
            lambda rows, y, w: estimate_unified(rows, y, d_dict=self.d_dict, w=w,
                                                reg_lambda=self.reg_lambda), X, y, w)

    def estimate_one(self, X: np.ndarray, y: Any, w: Optional[float] = None) -> float:
        """The sensitivity of one row `X` of label `y` and weight `w` (None: 1)."""
        return estimate_unified_one(self._numeric_rows(X), y, self.d_dict, w=w,
                                    reg_lambda=self.reg_lambda)

    def _scores_sparse(self):
        return any(is_indicator_state(e) for e in self.d_dict.values())

    def _columns_read_sparse(self):
        # The one-hot group each class's state holds by its categories is
        # read by its structure; the other columns are made dense. The rows
        # of a class of a basis are made dense whole.
        states = list(self.d_dict.values())
        if not states or not all(is_indicator_state(e) for e in states):
            return 0
        return min(np.size(e["categories"]) for e in states)

    def _estimation_states(self):
        return [(f"d_dict[{label!r}].", entry) for label, entry in self.d_dict.items()]

    # ------------------------------------------------------------------
    # Dictionary form
    # ------------------------------------------------------------------

    def to_dict(self, as_lists: bool = True, include_adjust_history: bool = False) -> dict:
        data = super().to_dict(as_lists=as_lists, include_adjust_history=include_adjust_history)
        if as_lists:
            data["d_dict"] = _to_python_obj(copy.deepcopy(self.d_dict))
        return data

    @classmethod
    def _to_arrays_dict(cls, data: dict) -> dict:
        data = super()._to_arrays_dict(data=data)
        d_dict = data.get("d_dict")
        if not isinstance(d_dict, dict):
            raise ValueError(f"d_dict must be a mapping, found {type(d_dict).__name__}")
        data["d_dict"] = {label: cls._entry_arrays(label, entry) for label, entry in d_dict.items()}
        return data

    @staticmethod
    def _entry_arrays(label, entry):
        """One class's state with its basis and pseudo-inverse as float matrices."""
        if not isinstance(entry, dict):
            raise ValueError(f"d_dict[{label!r}] must be a mapping, found {type(entry).__name__}")
        if is_indicator_state(entry):
            try:
                return check_indicator_state(entry)
            except (KeyError, TypeError, ValueError) as e:
                raise ValueError(f"d_dict[{label!r}] is no estimation state of categories "
                                 f"({e})") from None
        return check_basis_state(entry, lambda key: f"d_dict[{label!r}][{key!r}]")

    @classmethod
    def _key_to_class(cls, data: dict) -> dict:
        data = super()._key_to_class(data=data)
        d_dict = data.get("d_dict")
        if isinstance(d_dict, dict):
            data["d_dict"] = {_as_class_key(k): v for k, v in d_dict.items()}
        return data
