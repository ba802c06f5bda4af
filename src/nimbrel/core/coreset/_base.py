"""Base class of every coreset class: sensitivities in, weighted sample out.

A subclass scores each row (`sensitivity`); this class keeps those scores
together with the row weights and class labels of the data they were computed
on, and draws weighted samples from them (see `_sampling` for how draws are
made and weighted, `_state` for the saved form).
"""

from numbers import Real

import numpy as np
import pandas as pd

from nimbrel._checks import check_random_state, check_sample_weight
from nimbrel._data_checks import (
    check_finite_features,
    check_numeric_features,
    check_two_dimensional,
)
from nimbrel._params_repr import ParamsReprMixin
from nimbrel.core.coreset import _sampling, _state
from nimbrel.core.coreset._tall import small_work_threads

__all__ = ["CoresetBase"]


def _n_rows(X):
    if hasattr(X, "shape") and len(X.shape) == 0:
        raise ValueError("X must hold rows: a single value (0-d array) has none")
    # A vector or a stack of matrices would only fail deep in a sensitivity,
    # with a text that names neither X nor its shape.
    return check_two_dimensional(X)[0]


def _check_weights(w, X, n):
    """One float64 weight for each of the `n` rows of X; a number stands for every row."""
    if w is not None and (not isinstance(w, Real) or isinstance(w, (bool, np.bool_))):
        w = np.asarray(w)
        if w.shape != (n,):
            raise ValueError(f"w must be one-dimensional with one weight per row ({n}), "
                             f"found shape {w.shape}")
    return check_sample_weight(w, X, dtype=np.float64, non_negative=True)


def _encode_labels(y, n):
    """Encode labels as 0..k-1; return (codes, classes) with classes[codes] == y."""
    y = np.asarray(y)
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    if y.shape != (n,):
        raise ValueError(f"y must be one-dimensional with one label per row ({n}), "
                         f"found shape {y.shape}")
    if y.dtype.kind in "biu":
        # Integer labels: the distinct values by hashing, each row's code by a
        # binary search among them; the same arrays as np.unique's inverse
        # without sorting every row.
        classes = np.unique(y)
        return np.searchsorted(classes, y).astype(np.intp, copy=False), classes
    try:
        classes, codes = np.unique(y, return_inverse=True)
    except TypeError:
        # Labels of mixed types cannot be sorted; keep them in order of appearance.
        codes, classes = pd.factorize(y, sort=False, use_na_sentinel=False)
        classes = np.asarray(classes, dtype=object)
    return codes.astype(np.intp, copy=False), classes


class CoresetBase(ParamsReprMixin):
    """Base of the coreset classes.

    A subclass calls ``super().__init__(random_state=...)`` first, declares
    `_coreset_type` ("unsupervised", "classification", "regression" or
    "analytics") and implements ``sensitivity(X, y=None, w=None)`` returning
    one non-negative score per row. Sampling treats `y` as class labels when
    `_coreset_type` is "classification", when the instance sets
    `is_classification`, or when `sample` is called with `as_classification`
    (then the labels are whatever the subclass left in `y_encoded`).

    Attributes
    ----------
    random_state : numpy Generator or None
        Every draw goes through it; None draws from a fresh generator.
    sensitivities : ndarray or None
        One score per row of the data last computed on.
    n_samples : int or None
        Number of rows the sensitivities belong to.
    sample_weight_ : ndarray or None
        The row weights of that data (ones when none were given).
    y_encoded : ndarray or None
        Class labels of that data encoded as 0..k-1 (classification only).
    classes_ : ndarray or None
        The labels themselves: ``classes_[y_encoded]`` is the original `y`.
    sample_kwargs : dict
        The sampling keywords of the last `build`; `sample` falls back on its
        "coreset_size".
    sample_info_ : dict
        What the last `sample` did.
    """

    _coreset_type = "unsupervised"
    _possible_sensitivities = []

    def __init__(self, random_state=None):
        self.random_state = check_random_state(random_state)
        self._algorithm = None
        self.enable_estimation = False
        self.estimation_params_ = None
        self.sensitivities = None
        self.n_samples = None
        self.sample_weight_ = None
        self.y_encoded = None
        self.classes_ = None
        self.sample_kwargs = {"coreset_size": None}
        self.sample_info_ = {}

    # ------------------------------------------------------------------
    # Contract for subclasses
    # ------------------------------------------------------------------

    @property
    def algorithm(self):
        return self._algorithm

    def sensitivity(self, X, y=None, w=None):
        raise NotImplementedError(f"{type(self).__name__} does not implement sensitivity()")

    def union(self, coresets):
        raise NotImplementedError(f"{type(self).__name__} does not support union()")

    def _check_estimation_requirements(self):
        if not getattr(self, "enable_estimation", False):
            raise ValueError(
                "Sensitivity estimation is not enabled for this coreset; "
                "create it with enable_estimation=True"
            )
        if getattr(self, "estimation_params_", None) is None:
            raise ValueError(
                "The coreset holds no estimation state; compute its sensitivities "
                "(or unite coresets) with estimation enabled first"
            )

    def _is_classification(self, as_classification=False):
        return (bool(as_classification) or self._coreset_type == "classification"
                or bool(getattr(self, "is_classification", False)))

    # ------------------------------------------------------------------
    # Sensitivities
    # ------------------------------------------------------------------

    # Data `build` has already checked, handed on to `_compute_sensitivities`
    # so that the weights and labels are checked once: (X, y, w, prepared).
    _prepared = None

    # Algorithms whose sensitivities read every value of a float array and
    # refuse infinite ones themselves (ValueError).
    _scores_refuse_infinite = ()

    def _refuses_infinite(self, X):
        """Whether this coreset's sensitivity of X refuses infinite values
        itself: the pass over X that names infinite columns is then made only
        once it has (a pass over all of X costs as much as the sensitivities'
        cheaper steps)."""
        return isinstance(X, np.ndarray) and X.dtype.kind == "f" and \
            getattr(self, "algorithm", None) in self._scores_refuse_infinite

    def _prepare_data(self, X, y, w):
        prepared = self._prepared
        if prepared is not None and all(a is b for a, b in zip(prepared[:3], (X, y, w))):
            return prepared[3]
        n = _n_rows(X)
        # Every sensitivity computes on numbers; text or infinite values would
        # surface as a numpy error (or as non-finite scores) far from X.
        check_numeric_features(X)
        if not self._refuses_infinite(X):
            check_finite_features(X)
        weights = _check_weights(w, X, n)
        codes = classes = None
        if self._is_classification() and y is not None:
            codes, classes = _encode_labels(y, n)
        return n, weights, codes, classes

    def _store_data(self, data):
        n, weights, codes, classes = data
        self.n_samples = n
        self.sample_weight_ = weights
        # Outside classification the labels, if any, are the subclass's own
        # (set by its sensitivity), so they are left alone.
        if self._is_classification():
            self.y_encoded = codes
            self.classes_ = classes
        else:
            self.classes_ = None

    def compute_sensitivities(self, X, y=None, w=None):
        """Score every row through `sensitivity` and keep the scores; return self."""
        return self._compute_sensitivities(X, y, w)

    def _compute_sensitivities(self, X, y, w, **sensitivity_options):
        """Score every row through `sensitivity` (given `sensitivity_options` as
        keywords) and keep the scores with the rows' weights and labels; return self.

        Data without rows gets an empty score array and `sensitivity` is not called.
        """
        data = self._prepare_data(X, y, w)
        n = data[0]
        if n > 0:
            shape = getattr(X, "shape", ())
            try:
                with small_work_threads(n, shape[1] if len(shape) > 1 else 1):
                    sens = self.sensitivity(X, y, w, **sensitivity_options)
            except ValueError:
                if self._refuses_infinite(X):
                    # Infinite values named by column, as checked up front otherwise.
                    check_finite_features(X)
                raise
        else:
            sens = np.empty(0, dtype=np.float64)
        sens = _sampling.check_sensitivities(sens, n)
        self._store_data(data)
        self.sensitivities = sens
        return self

    # ------------------------------------------------------------------
    # Sampling
    # ------------------------------------------------------------------

    def _sampling_inputs(self, as_classification):
        """The stored (n, sensitivities, weights, class codes, labels), checked."""
        if self.sensitivities is None:
            raise ValueError("No sensitivities: call build() or compute_sensitivities() first")
        sens = np.asarray(self.sensitivities, dtype=np.float64)
        if sens.ndim != 1:
            raise ValueError(f"sensitivities must be one-dimensional, found shape {sens.shape}")
        n = sens.shape[0]
        sens = _sampling.check_sensitivities(sens, n)
        w = self.sample_weight_
        w = np.ones(n) if w is None else np.asarray(w, dtype=np.float64)
        if w.shape != (n,):
            raise ValueError(f"the stored weights ({w.shape[0]}) do not match the "
                             f"sensitivities ({n})")
        codes = labels = None
        if self._is_classification(as_classification) and self.y_encoded is not None:
            y_enc = np.asarray(self.y_encoded)
            if y_enc.shape != (n,):
                raise ValueError(f"the stored labels ({y_enc.shape}) do not match the "
                                 f"sensitivities ({n})")
            if self.classes_ is not None:
                codes, labels = y_enc.astype(np.intp, copy=False), np.asarray(self.classes_)
            else:
                labels, codes = np.unique(y_enc, return_inverse=True)
        return n, sens, w, codes, labels

    def _resolve_size(self, coreset_size, n):
        if coreset_size is None:
            coreset_size = self.sample_kwargs.get("coreset_size")
            if coreset_size is None:
                raise ValueError("coreset_size must be given (build() stored none)")
        return _sampling.resolve_size(coreset_size, n)

    def sample(self, *, coreset_size=None, deterministic_size=None, keep_duplicates=False,
               sum_to_previous=False, order="sort", det_weights_behaviour="keep",
               sample_all=None, class_size=None, minimum_size=None, fair="training",
               as_classification=False, random_state=None):
        """Draw a weighted sample of the rows from the stored sensitivities.

        Parameters
        ----------
        coreset_size : int, float, pair or None
            Number of rows to draw (int), a fraction in (0, 1] of the rows, or
            a pair (rounds, size) for `rounds` independent samples of `size`.
            None takes the size stored by `build`. Sizes count draws: with
            duplicates merged a sample may hold fewer distinct rows. A size
            that reaches the number of rows (of a class) takes them all with
            their own weights.
        deterministic_size : float, int, dict or None
            The part of the size taken as the highest-sensitivity rows, with
            their own weights: a fraction in [0, 1], a count, or for
            classification a dict of fraction or count per class label.
        keep_duplicates : bool
            False (default) merges repeated draws of a row, summing weights;
            True returns every draw.
        sum_to_previous : bool
            True rescales the drawn weights so that the sample's total weight
            (per class for classification) equals the data's exactly.
        order : "sort" or None
            "sort" (default): positions ascending. None: rows taken whole or
            deterministically first, then drawn rows in order of first draw.
        det_weights_behaviour : "keep"
            Deterministic rows keep their own weights.
        sample_all : list of labels or None
            Classes whose rows are all taken with their own weights, on top
            of `coreset_size`; labels absent from the data are ignored.
        class_size : dict or None
            Number of draws for the named classes; the rest of the size is
            shared among the other classes.
        minimum_size : int, "auto", dict or None
            Least number of draws of every other class (capped at its rows).
            "auto" reserves up to half of the remaining size in equal parts.
        fair : bool or "training"
            True or "training" (default): a `minimum_size` of None means
            "auto", so no class vanishes from the sample; False leaves the
            split to the classes' shares of the total sensitivity.
        as_classification : bool
            Sample per class of `y_encoded` whatever the coreset type.
        random_state : None, int or Generator
            Overrides the coreset's generator for this call.

        Returns
        -------
        (indices, weights) : positions 0..n-1 of the rows built on and their
        weights; for a pair size, (list of index arrays, list of weight
        arrays), one entry per round.
        """
        _sampling.check_options(det_weights_behaviour, order, fair)
        n, sens, w, codes, labels = self._sampling_inputs(as_classification)
        rounds, total = self._resolve_size(coreset_size, n)
        indices, weights, self.sample_info_ = _sampling.draw(
            sens, w, codes, labels, rounds, total, deterministic_size=deterministic_size,
            keep_duplicates=keep_duplicates, sum_to_previous=sum_to_previous, order=order,
            sample_all=sample_all, class_size=class_size, minimum_size=minimum_size, fair=fair,
            random_state=self.random_state if random_state is None else random_state,
        )
        return indices, weights

    # ------------------------------------------------------------------
    # Build
    # ------------------------------------------------------------------

    def build(self, X, y=None, w=None, new_state=None, *, coreset_size,
              deterministic_size=None, sample_all=None, class_size=None, minimum_size=None,
              fair="training", order="sort", keep_duplicates=False, sum_to_previous=False,
              det_weights_behaviour="keep", random_state=None):
        """Compute the sensitivities of (X, y, w) and draw a sample; return (indices, weights).

        `new_state`, a dictionary from `to_dict`, is restored first (for
        example to continue its random generator). The sampling keywords are
        those of `sample` and are kept in `sample_kwargs` for `rebuild`.
        """
        if new_state is not None:
            self.set_state(new_state)
        # Refuse a bad size before the sensitivities are paid for.
        self._resolve_size(coreset_size, _n_rows(X))
        sample_kwargs = {
            "coreset_size": coreset_size, "deterministic_size": deterministic_size,
            "sample_all": sample_all, "class_size": class_size, "minimum_size": minimum_size,
            "fair": fair, "order": order, "keep_duplicates": keep_duplicates,
            "sum_to_previous": sum_to_previous, "det_weights_behaviour": det_weights_behaviour,
        }
        data = self._prepare_data(X, y, w)
        self._prepared = (X, y, w, data)
        try:
            self.compute_sensitivities(X, y, w)
        finally:
            del self._prepared
        # A subclass may compute without the base; the sample needs the
        # weights and labels of these rows all the same.
        self._store_data(data)
        self.sample_kwargs = sample_kwargs
        return self.sample(**sample_kwargs, random_state=random_state)

    def rebuild(self, X, y=None, w=None, new_state=None, *, coreset_size=None, **sample_kwargs):
        """Build again on new data, reusing the sampling keywords of the last build.

        Keywords given here replace the stored ones.
        """
        if new_state is not None:
            self.set_state(new_state)
        kwargs = {k: v for k, v in self.sample_kwargs.items()}
        kwargs.update(sample_kwargs)
        if coreset_size is not None:
            kwargs["coreset_size"] = coreset_size
        if kwargs.get("coreset_size") is None:
            raise ValueError("coreset_size must be given (no earlier build stored one)")
        return self.build(X, y, w, **kwargs)

    # ------------------------------------------------------------------
    # Labels
    # ------------------------------------------------------------------

    def _decode_classes(self, encoded):
        """Turn encoded labels (as in `y_encoded`) back into the labels of the data."""
        encoded = np.asarray(encoded)
        if self.classes_ is None:
            return encoded
        if encoded.size == 0:
            return self.classes_[encoded.astype(np.intp)]
        if not np.issubdtype(encoded.dtype, np.integer):
            raise ValueError(f"encoded labels must be integers, found dtype {encoded.dtype}")
        if encoded.min() < 0 or encoded.max() >= len(self.classes_):
            raise ValueError(f"encoded labels must lie in [0, {len(self.classes_)}), "
                             f"found [{encoded.min()}, {encoded.max()}]")
        return self.classes_[encoded]

    # ------------------------------------------------------------------
    # State
    # ------------------------------------------------------------------

    def to_dict(self, with_important=True, to_list=True, sensi_only=False,
                use_keep_selected_only=True):
        """The coreset's state as a dictionary that `set_state` restores.

        with_important : include the per-row arrays (sensitivities, weights,
            encoded labels); without them the state keeps configuration,
            classes and the generator, but cannot sample.
        to_list : numpy arrays and scalars become lists and plain numbers.
        sensi_only : only "n_samples" and "sensitivities".
        use_keep_selected_only : for subclasses whose state can be cut down
            to the rows a sample selected; the base state holds no such rows,
            so it does not change this dictionary.
        """
        return _state.state_of(self, with_important, to_list, sensi_only)

    def set_state(self, state_dict):
        """Restore the attributes held by a `to_dict` dictionary; absent keys are left as they are."""
        _state.restore_state(self, state_dict)
