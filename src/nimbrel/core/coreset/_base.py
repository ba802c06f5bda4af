"""Base class of every coreset class: sensitivities in, weighted sample out.

A subclass scores each row (`sensitivity`); this class keeps those scores
together with the row weights and class labels of the data they were computed
on, and draws weighted samples from them:

* rows are drawn with replacement, row i with probability p_i proportional to
  its sensitivity, and every draw carries the weight w_i / (m * p_i), m being
  the number of draws; weighted sums over the sample are then unbiased
  estimates of the same sums over the data;
* an optional deterministic part takes the rows of highest sensitivity with
  their own weights, and the draws come from the remaining rows;
* classification coresets sample every class on its own, so each class keeps
  an unbiased representation, with per-class sizes, minimums and classes that
  are taken whole.
"""

from numbers import Integral, Real

import numpy as np
import pandas as pd

from nimbrel.core.coreset.common import is_int

__all__ = ["CoresetBase"]

_DET_WEIGHTS_BEHAVIOURS = ("keep",)
_ORDERS = ("sort", None)
_BIT_GENERATORS = ("PCG64", "PCG64DXSM", "Philox", "SFC64", "MT19937")


def _check_random_state(random_state):
    """None stays None, an int seeds a new Generator, a Generator is kept."""
    if random_state is None or isinstance(random_state, np.random.Generator):
        return random_state
    if isinstance(random_state, Integral) and not isinstance(random_state, (bool, np.bool_)):
        return np.random.default_rng(int(random_state))
    raise TypeError(
        "random_state must be None, an int seed or a numpy Generator, "
        f"found {type(random_state).__name__}"
    )


def _n_rows(X):
    return X.shape[0] if hasattr(X, "shape") else len(X)


def _check_weights(w, n):
    if w is None:
        return np.ones(n)
    if isinstance(w, Real) and not isinstance(w, (bool, np.bool_)):
        w = np.full(n, float(w))
    else:
        w = np.asarray(w, dtype=np.float64)
        if w.shape != (n,):
            raise ValueError(
                f"w must be one-dimensional with one weight per row ({n}), found shape {w.shape}"
            )
    if not np.isfinite(w).all():
        raise ValueError("w must not contain NaN or infinite values")
    if (w < 0).any():
        raise ValueError("w must not contain negative values")
    return w


def _encode_labels(y, n):
    """Encode labels as 0..k-1; return (codes, classes) with classes[codes] == y."""
    y = np.asarray(y)
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    if y.shape != (n,):
        raise ValueError(f"y must be one-dimensional with one label per row ({n}), "
                         f"found shape {y.shape}")
    try:
        classes, codes = np.unique(y, return_inverse=True)
    except TypeError:
        # Labels of mixed types cannot be sorted; keep them in order of appearance.
        codes, classes = pd.factorize(y, sort=False, use_na_sentinel=False)
        classes = np.asarray(classes, dtype=object)
    return codes.astype(np.intp, copy=False), classes


def _check_sensitivities(s, n):
    s = np.asarray(s, dtype=np.float64)
    if s.shape != (n,):
        raise ValueError(f"sensitivities must be one-dimensional with one value per row ({n}), "
                         f"found shape {s.shape}")
    if not np.isfinite(s).all():
        raise ValueError("sensitivities must not contain NaN or infinite values")
    if (s < 0).any():
        raise ValueError("sensitivities must not be negative")
    return s


def _size_to_count(size, n):
    """A draw count from an int, or from a fraction in (0, 1] of the n rows."""
    if isinstance(size, (bool, np.bool_)):
        raise TypeError("coreset_size must be an int, a fraction in (0, 1] or a pair "
                        "(rounds, size), found bool")
    if isinstance(size, Integral):
        if size < 0:
            raise ValueError(f"coreset_size must not be negative, found {size}")
        return int(size)
    if isinstance(size, Real):
        if not 0 < size <= 1:
            raise ValueError(
                f"a float coreset_size is a fraction of the rows and must lie in (0, 1], found {size}"
            )
        return max(1, int(round(size * n))) if n else 0
    raise TypeError("coreset_size must be an int, a fraction in (0, 1] or a pair "
                    f"(rounds, size), found {type(size).__name__}")


def _check_count(name, value):
    if not is_int(value) or value < 0:
        raise ValueError(f"{name} must be a non-negative int, found {value!r}")
    return int(value)


def _water_fill(total, mass, room):
    """Split `total` draws in proportion to `mass`, no group above its `room`.

    Rounding uses largest remainders; a group that reaches its room hands its
    surplus on to the others. Groups without mass share what the others
    cannot hold equally.
    """
    alloc = np.zeros(len(room), dtype=np.int64)
    remaining = int(total)
    while remaining > 0:
        open_ = alloc < room
        if not open_.any():
            break
        m = np.where(open_, mass, 0.0)
        if not m.sum() > 0:
            m = open_.astype(np.float64)
        share = remaining * m / m.sum()
        give = np.floor(share).astype(np.int64)
        left = remaining - int(give.sum())
        if left > 0:
            give[np.argsort(give - share, kind="stable")[:left]] += 1
        give = np.minimum(give, room - alloc)
        if not give.any():
            break
        alloc += give
        remaining -= int(give.sum())
    return alloc


def _split_with_minimums(total, mass, room, minimum):
    """Proportional split in which no group falls below its minimum.

    A group whose share is under its minimum is held at the minimum and the
    others share the rest, until every share clears its minimum.
    """
    pinned = np.zeros(len(room), dtype=bool)
    while True:
        alloc = np.where(pinned, minimum, 0)
        free = ~pinned
        alloc[free] = _water_fill(total - int(minimum[pinned].sum()), mass[free], room[free])
        short = free & (alloc < minimum)
        if not short.any():
            return alloc
        pinned |= short


def _to_plain(value, to_list):
    if isinstance(value, dict):
        return {k: _to_plain(v, to_list) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_to_plain(v, to_list) for v in value)
    if to_list and isinstance(value, (np.ndarray, np.generic)):
        return value.tolist()
    return value


def _to_arrays(value):
    """Undo the list conversion of nested estimation state."""
    if isinstance(value, dict):
        return {k: _to_arrays(v) for k, v in value.items()}
    if isinstance(value, list):
        return np.asarray(value)
    return value


def _rng_state(rng):
    return None if rng is None else rng.bit_generator.state


def _rng_from_state(state):
    if state is None or isinstance(state, np.random.Generator):
        return state
    if isinstance(state, Integral):
        return _check_random_state(state)
    name = state.get("bit_generator") if isinstance(state, dict) else None
    if name not in _BIT_GENERATORS:
        raise ValueError(f"random_state must be a saved generator state, found {state!r}")
    bit_generator = getattr(np.random, name)()
    bit_generator.state = state
    return np.random.Generator(bit_generator)


class CoresetBase:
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
        self.random_state = _check_random_state(random_state)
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

    def _prepare_data(self, X, y, w):
        n = _n_rows(X)
        weights = _check_weights(w, n)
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
        sens = (self.sensitivity(X, y, w, **sensitivity_options) if n > 0
                else np.empty(0, dtype=np.float64))
        sens = _check_sensitivities(sens, n)
        self._store_data(data)
        self.sensitivities = sens
        return self

    def _sampling_inputs(self, as_classification):
        if self.sensitivities is None:
            raise ValueError("No sensitivities: call build() or compute_sensitivities() first")
        sens = np.asarray(self.sensitivities, dtype=np.float64)
        if sens.ndim != 1:
            raise ValueError(f"sensitivities must be one-dimensional, found shape {sens.shape}")
        n = sens.shape[0]
        sens = _check_sensitivities(sens, n)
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

    # ------------------------------------------------------------------
    # Sampling
    # ------------------------------------------------------------------

    def _resolve_size(self, coreset_size, n):
        if coreset_size is None:
            coreset_size = self.sample_kwargs.get("coreset_size")
            if coreset_size is None:
                raise ValueError("coreset_size must be given (build() stored none)")
        if isinstance(coreset_size, (tuple, list)):
            if len(coreset_size) != 2:
                raise ValueError("a sequence coreset_size must be a pair (rounds, size), "
                                 f"found {len(coreset_size)} items")
            rounds, size = coreset_size
            if not is_int(rounds, positive=True):
                raise ValueError(f"the number of rounds must be a positive int, found {rounds!r}")
            return int(rounds), _size_to_count(size, n)
        return None, _size_to_count(coreset_size, n)

    def _rng(self, random_state):
        if random_state is not None:
            return _check_random_state(random_state)
        if self.random_state is not None:
            return self.random_state
        return np.random.default_rng()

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
        if det_weights_behaviour not in _DET_WEIGHTS_BEHAVIOURS:
            raise ValueError(f"det_weights_behaviour must be one of {list(_DET_WEIGHTS_BEHAVIOURS)}, "
                             f"found {det_weights_behaviour!r}")
        if order not in _ORDERS:
            raise ValueError(f"order must be one of {list(_ORDERS)}, found {order!r}")
        if not (isinstance(fair, (bool, np.bool_)) or fair == "training"):
            raise ValueError(f"fair must be True, False or 'training', found {fair!r}")

        n, sens, w, codes, labels = self._sampling_inputs(as_classification)
        rounds, total = self._resolve_size(coreset_size, n)
        if sample_all is not None:
            sample_all = list(sample_all)
        per_class = {"sample_all": sample_all, "class_size": class_size,
                     "minimum_size": minimum_size}
        given = [k for k, v in per_class.items() if v is not None and not (
            isinstance(v, (list, tuple, dict)) and len(v) == 0)]
        if isinstance(deterministic_size, dict):
            given.append("deterministic_size (per class)")
        if codes is None:
            if given:
                raise ValueError(f"{', '.join(given)} need class labels: sample a "
                                 "classification coreset built with y")
            codes = np.zeros(n, dtype=np.intp)
            labels = None
        rng = self._rng(random_state)
        n_rounds = 1 if rounds is None else rounds

        if n == 0:
            groups, sizes, det = [], [], []
        else:
            groups, sizes, det = self._plan(
                codes, labels, sens, total, deterministic_size, sample_all, class_size,
                minimum_size, fair,
            )

        fixed_idx, fixed_w, draw_idx, draw_w = [], [], [], []
        n_det = n_whole = 0
        for rows, size, k in zip(groups, sizes, det):
            size = int(size)
            if rows.size == 0 or size == 0:
                continue
            if size >= rows.size:
                # A group no larger than its share is represented exactly.
                fixed_idx.append(rows)
                fixed_w.append(w[rows])
                n_whole += rows.size
                continue
            top, draws, weights = self._draw_group(
                rows, size, min(int(k), size), sens, w, rng, n_rounds, sum_to_previous)
            fixed_idx.append(top)
            fixed_w.append(w[top])
            n_det += top.size
            if draws is not None:
                draw_idx.append(draws)
                draw_w.append(weights)

        idx_rounds, w_rounds, n_drawn = self._assemble(
            n, n_rounds, fixed_idx, fixed_w, draw_idx, draw_w, keep_duplicates, order)

        class_sizes = None
        if labels is not None:
            class_sizes = {lab: int(m) for lab, m in zip(labels.tolist(), sizes)}
        taken_all = None
        if sample_all:
            present = set(labels.tolist()) if labels is not None else set()
            taken_all = [lab for lab in sample_all if lab in present]
        self.sample_info_ = {
            "size": total,
            "rounds": rounds,
            "n_deterministic": n_det,
            "n_whole": n_whole,
            "n_draws": n_drawn,
            "class_sizes": class_sizes,
            "sample_all": taken_all,
        }
        if rounds is None:
            return idx_rounds[0], w_rounds[0]
        return idx_rounds, w_rounds

    @staticmethod
    def _draw_group(rows, size, k, sens, w, rng, n_rounds, sum_to_previous):
        """Sample `size` rows of one group: its `k` top rows, then draws from the rest.

        Returns (top rows, drawn rows, drawn weights); the drawn arrays have
        one line per round, or are None when nothing is drawn.
        """
        by_sens = np.argsort(-sens[rows], kind="stable")[:k]
        top = rows[by_sens]
        keep = np.ones(rows.size, dtype=bool)
        keep[by_sens] = False
        rest = rows[keep]
        n_draws = size - k
        # Rows without sensitivity are never drawn; a group whose
        # sensitivities are all zero is drawn by weight instead.
        source = sens[rest] if sens[rest].sum() > 0 else w[rest]
        positive = source > 0
        cand = rest[positive]
        if n_draws == 0 or cand.size == 0:
            return top, None, None
        p = source[positive] / source[positive].sum()
        cdf = np.cumsum(p)
        cdf /= cdf[-1]
        pos = np.searchsorted(cdf, rng.random((n_rounds, n_draws)), side="right")
        np.minimum(pos, cand.size - 1, out=pos)
        # Inverse-probability weights make every weighted sum unbiased.
        weights = w[cand][pos] / (n_draws * p[pos])
        if sum_to_previous:
            drawn = weights.sum(axis=1, keepdims=True)
            target = w[rest].sum()
            np.divide(weights * target, drawn, out=weights, where=drawn > 0)
        return top, cand[pos], weights

    def _plan(self, codes, labels, sens, total, deterministic_size, sample_all, class_size,
              minimum_size, fair):
        """Rows of every group, draws per group and deterministic rows per group."""
        n_groups = 1 if labels is None else len(labels)
        counts = np.bincount(codes, minlength=n_groups)
        order = np.argsort(codes, kind="stable")
        groups = np.split(order, np.cumsum(counts)[:-1])
        mass = np.bincount(codes, weights=sens, minlength=n_groups)

        lookup = {} if labels is None else {lab: i for i, lab in enumerate(labels.tolist())}

        def code_of(label, what):
            key = label.item() if isinstance(label, np.generic) else label
            if key not in lookup:
                raise ValueError(f"{what}: unknown class label {label!r}")
            return lookup[key]

        whole = np.zeros(n_groups, dtype=bool)
        for label in sample_all or ():
            key = label.item() if isinstance(label, np.generic) else label
            if key in lookup:
                whole[lookup[key]] = True

        fixed = np.full(n_groups, -1, dtype=np.int64)
        for label, size in (class_size or {}).items():
            c = code_of(label, "class_size")
            if whole[c]:
                raise ValueError(f"class {label!r} is both in sample_all and class_size")
            fixed[c] = min(_check_count(f"class_size[{label!r}]", size), counts[c])

        sampled = ~whole & (fixed < 0)
        budget = max(total - int(fixed[fixed >= 0].sum()), 0)
        if minimum_size is None and fair and labels is not None:
            minimum_size = "auto"
        minimum = np.zeros(n_groups, dtype=np.int64)
        if isinstance(minimum_size, dict):
            for label, size in minimum_size.items():
                minimum[code_of(label, "minimum_size")] = _check_count(
                    f"minimum_size[{label!r}]", size)
        elif isinstance(minimum_size, str):
            if minimum_size != "auto":
                raise ValueError(f"minimum_size must be an int, 'auto', a dict or None, "
                                 f"found {minimum_size!r}")
            minimum[:] = budget // (2 * max(int(sampled.sum()), 1))
        elif minimum_size is not None:
            minimum[:] = _check_count("minimum_size", minimum_size)
        minimum = np.where(sampled, np.minimum(minimum, counts), 0)

        # Explicit minimums win over the size: the sample grows to hold them.
        budget = max(budget, int(minimum.sum()))
        sizes = np.where(fixed >= 0, fixed, 0)
        sizes[whole] = counts[whole]
        sizes[sampled] = _split_with_minimums(
            budget, mass[sampled], counts[sampled], minimum[sampled])

        det = np.zeros(n_groups, dtype=np.int64)
        if isinstance(deterministic_size, dict):
            for label, part in deterministic_size.items():
                c = code_of(label, "deterministic_size")
                det[c] = self._det_count(part, sizes[c], sizes[c])
        elif deterministic_size is not None:
            if is_int(deterministic_size) and deterministic_size > total:
                raise ValueError(f"deterministic_size ({deterministic_size}) exceeds "
                                 f"coreset_size ({total})")
            for c in range(n_groups):
                det[c] = self._det_count(deterministic_size, sizes[c], total)
        return groups, sizes, det

    @staticmethod
    def _det_count(part, size, total):
        """Deterministic rows of a group of `size` draws out of `total`."""
        if isinstance(part, (bool, np.bool_)):
            raise TypeError("deterministic_size must be a fraction, a count or a dict, found bool")
        if isinstance(part, Integral):
            if part < 0:
                raise ValueError(f"deterministic_size must not be negative, found {part}")
            if total <= 0:
                return 0
            # A count is shared among groups in proportion to their sizes.
            return min(int(part), size) if total == size else int(round(part * size / total))
        if isinstance(part, Real):
            if not 0 <= part <= 1:
                raise ValueError(f"a float deterministic_size must lie in [0, 1], found {part}")
            return int(round(part * size))
        raise TypeError("deterministic_size must be a fraction, a count or a dict, "
                        f"found {type(part).__name__}")

    @staticmethod
    def _assemble(n, n_rounds, fixed_idx, fixed_w, draw_idx, draw_w, keep_duplicates, order):
        """Merge fixed rows and draws into one (indices, weights) pair per round."""
        f_idx = np.concatenate(fixed_idx) if fixed_idx else np.empty(0, dtype=np.intp)
        f_w = np.concatenate(fixed_w) if fixed_w else np.empty(0)
        if draw_idx:
            d_idx = np.concatenate(draw_idx, axis=1)
            d_w = np.concatenate(draw_w, axis=1)
        else:
            d_idx = np.empty((n_rounds, 0), dtype=np.intp)
            d_w = np.empty((n_rounds, 0))
        n_drawn = d_idx.shape[1]
        d_round = np.repeat(np.arange(n_rounds), n_drawn)
        d_idx, d_w = d_idx.ravel(), d_w.ravel()
        if not keep_duplicates and d_idx.size:
            keys = d_round * max(n, 1) + d_idx
            uniq, first, inverse = np.unique(keys, return_index=True, return_inverse=True)
            d_w = np.bincount(inverse, weights=d_w, minlength=uniq.size)
            if order is None:
                by_first = np.argsort(first, kind="stable")
                uniq, d_w = uniq[by_first], d_w[by_first]
            d_round, d_idx = np.divmod(uniq, max(n, 1))

        all_round = np.concatenate([np.repeat(np.arange(n_rounds), f_idx.size), d_round])
        all_idx = np.concatenate([np.tile(f_idx, n_rounds), d_idx]).astype(np.intp, copy=False)
        all_w = np.concatenate([np.tile(f_w, n_rounds), d_w]).astype(np.float64, copy=False)
        if order == "sort":
            perm = np.lexsort((all_idx, all_round))
        else:
            perm = np.argsort(all_round, kind="stable")
        bounds = np.cumsum(np.bincount(all_round, minlength=n_rounds))[:-1]
        return (np.split(all_idx[perm], bounds), np.split(all_w[perm], bounds), n_drawn)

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
        self.compute_sensitivities(X, y, w)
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
        if sensi_only:
            return {"n_samples": self.n_samples,
                    "sensitivities": _to_plain(self.sensitivities, to_list)}
        classes = self.classes_
        state = {
            "algorithm": self._algorithm,
            "random_state": _rng_state(self.random_state),
            "n_samples": self.n_samples,
            "sample_kwargs": dict(self.sample_kwargs),
            "sample_info_": dict(self.sample_info_),
            "classes_": classes,
            "classes_dtype": None if classes is None else np.asarray(classes).dtype.str,
            "enable_estimation": getattr(self, "enable_estimation", False),
            "estimation_params_": getattr(self, "estimation_params_", None),
        }
        if hasattr(self, "_estimation_algorithm_used"):
            state["_estimation_algorithm_used"] = self._estimation_algorithm_used
        if with_important:
            state["sensitivities"] = self.sensitivities
            state["sample_weight_"] = self.sample_weight_
            state["y_encoded"] = self.y_encoded
        return _to_plain(state, to_list)

    def set_state(self, state_dict):
        """Restore the attributes held by a `to_dict` dictionary; absent keys are left as they are."""
        if not isinstance(state_dict, dict):
            raise TypeError(f"state_dict must be a dict, found {type(state_dict).__name__}")
        new = {}
        for key in ("sensitivities", "sample_weight_"):
            if key in state_dict:
                value = state_dict[key]
                new[key] = None if value is None else np.asarray(value, dtype=np.float64)
        if "y_encoded" in state_dict:
            value = state_dict["y_encoded"]
            new["y_encoded"] = None if value is None else np.asarray(value)
        if "classes_" in state_dict:
            value, dtype = state_dict["classes_"], state_dict.get("classes_dtype")
            new["classes_"] = None if value is None else np.asarray(
                value, dtype=None if dtype is None else np.dtype(dtype))
        if "random_state" in state_dict:
            new["random_state"] = _rng_from_state(state_dict["random_state"])
        if "estimation_params_" in state_dict:
            new["estimation_params_"] = _to_arrays(state_dict["estimation_params_"])
        for key in ("n_samples", "enable_estimation", "_estimation_algorithm_used"):
            if key in state_dict:
                new[key] = state_dict[key]
        for key in ("sample_kwargs", "sample_info_"):
            if key in state_dict:
                new[key] = dict(state_dict[key] or {})
        if "algorithm" in state_dict:
            new["_algorithm"] = state_dict["algorithm"]

        # Check the per-row arrays against each other before touching self.
        lengths = {k: np.shape(new.get(k, getattr(self, k)))[0]
                   for k in ("sensitivities", "sample_weight_", "y_encoded")
                   if new.get(k, getattr(self, k)) is not None}
        if len(set(lengths.values())) > 1:
            raise ValueError(f"the state's per-row arrays differ in length: {lengths}")
        for key, value in new.items():
            setattr(self, key, value)
