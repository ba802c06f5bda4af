"""Argument checks shared by the Python frame and the compiled modules.

Each check is written once here so that a rule and its message read the same
wherever an argument is taken. Callers whose accepted inputs or texts differ
pick them through keywords rather than keeping a copy of their own. Only
Python dependencies are imported: compiled modules import this one while
they load.
"""

import difflib
import functools
import inspect
from numbers import Integral, Number

import numpy as np
import scipy.sparse as sp
from sklearn.utils import check_random_state as _sklearn_check_random_state
from sklearn.utils.validation import _check_sample_weight, _num_samples

# Weights that are all zero (or no weights, for no rows) are ours to refuse or
# accept (`nonzero`); scikit-learn refuses them itself from 1.8 on unless told.
_ZERO_WEIGHTS_ALLOWED = (
    {"allow_all_zero_weights": True}
    if "allow_all_zero_weights" in inspect.signature(_check_sample_weight).parameters else {})

__all__ = ["one_of_message", "unexpected_keyword_message", "KeywordChecked",
           "check_random_state", "check_finite", "check_sample_weight",
           "check_sampling_options", "is_int"]

_NONE_RULES = ("keep", "new", "legacy")
_SEED_RULES = ("integral", "int", "legacy")


def is_int(value, positive=False):
    """True for a Python or numpy integer (never a bool); with `positive`, only above zero."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, Integral):
        return False
    return not positive or bool(value > 0)


def one_of_message(name, options, found, *, show=repr):
    """The text of a refused choice: "<name> must be one of [...], found <found>"."""
    return f"{name} must be one of {list(options)!r}, found {show(found)}"


def unexpected_keyword_message(function, keyword, valid):
    """The interpreter's text for a keyword `function` (its qualified name) does
    not take, followed, when one of the `valid` names is close enough to be the
    one meant, by "Did you mean '<name>'?" as newer interpreters add it."""
    message = f"{function}() got an unexpected keyword argument '{keyword}'"
    if isinstance(keyword, str):
        # Closer than difflib's default asks: a slip of a letter or two passes
        # ("chunksize", "traget"), while a parameter a class leaves out on
        # purpose is not taken for a neighbour that merely shares words with
        # it ("data_tuning_params" is no misspelt "data_params").
        close = difflib.get_close_matches(keyword, [str(v) for v in valid], n=1, cutoff=0.8)
        if close:
            message += f". Did you mean '{close[0]}'?"
    return message


class KeywordChecked:
    """Base of classes whose constructor is Python code (the records, the flat
    services): a keyword the constructor does not take, often a misspelt key
    of a dict given for a record, is refused with the interpreter's text, the
    class named, followed by the closest parameter it does take, as the
    compiled constructors word it."""

    def __new__(cls, *args, **kwargs):
        if kwargs:
            names = _keyword_names(cls.__init__)
            if names is not None:
                for key in kwargs:
                    if key not in names:
                        raise TypeError(unexpected_keyword_message(
                            f"{cls.__qualname__}.__init__", key, names))
        return super().__new__(cls)


@functools.lru_cache(maxsize=256)
def _keyword_names(init):
    """The names `init` (an __init__, its `self` first) takes by keyword; None
    when it takes any (`**kwargs`) or does not say."""
    try:
        params = list(inspect.signature(init).parameters.values())[1:]
    except (TypeError, ValueError):
        return None
    if any(p.kind is p.VAR_KEYWORD for p in params):
        return None
    return tuple(p.name for p in params if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY))


def _seeded(make, seed):
    """`make(seed)`; a seed numpy refuses (a negative one; one of 2**32 or more
    for a legacy RandomState) is refused naming random_state."""
    try:
        return make(seed)
    except ValueError as exc:
        raise ValueError(f"random_state {seed} is not a seed numpy takes: {exc}") from None


def check_random_state(random_state, *, none="keep", seeds="integral", legacy=False,
                       message=None):
    """Turn a random-state argument into the generator draws go through.

    A numpy Generator is returned as it is (the same object), so the caller's
    stream advances.

    none : what None stands for.
        "keep" returns None (the caller decides later); "new" returns a new
        Generator on fresh entropy; "legacy" returns numpy's global
        RandomState, the one ``np.random.*`` draws from.
    seeds : which numbers seed a new generator.
        "integral": any integral number but a bool -> ``default_rng(int(x))``;
        "int": Python ints only, bool included, numpy integers not ->
        ``default_rng(x)``; "legacy": any integral number, bool included ->
        a new RandomState, as scikit-learn seeds one.
    legacy : accept a numpy RandomState and return it as it is.
    message : the exact text of the ValueError raised for anything else;
        without it a TypeError names the type found.
    """
    if none not in _NONE_RULES:
        raise ValueError(one_of_message("none", _NONE_RULES, none))
    if seeds not in _SEED_RULES:
        raise ValueError(one_of_message("seeds", _SEED_RULES, seeds))

    if random_state is None or (none == "legacy" and random_state is np.random):
        # scikit-learn also takes the np.random module itself for the global state.
        if none == "keep":
            return None
        if none == "new":
            return np.random.default_rng()
        return _sklearn_check_random_state(None)
    if isinstance(random_state, np.random.Generator):
        return random_state
    if legacy and isinstance(random_state, np.random.RandomState):
        return random_state

    if seeds == "int":
        if isinstance(random_state, int):
            return _seeded(np.random.default_rng, random_state)
    elif seeds == "legacy":
        if isinstance(random_state, Integral):
            return _seeded(_sklearn_check_random_state, random_state)
    elif isinstance(random_state, Integral) and not isinstance(random_state, (bool, np.bool_)):
        return _seeded(np.random.default_rng, int(random_state))

    if message is not None:
        raise ValueError(message)
    raise TypeError("random_state must be None, an int seed or a numpy Generator, "
                    f"found {type(random_state).__name__}")


# The sampling options a coreset's draw and a service's sampling record accept.
_DET_WEIGHTS_BEHAVIOURS = ("keep",)
_ORDERS = ("sort", None)


def check_sampling_options(det_weights_behaviour="keep", order="sort", fair="training"):
    """Refuse sampling options outside their choices."""
    if det_weights_behaviour not in _DET_WEIGHTS_BEHAVIOURS:
        raise ValueError(one_of_message("det_weights_behaviour", _DET_WEIGHTS_BEHAVIOURS,
                                        det_weights_behaviour))
    if order not in _ORDERS:
        raise ValueError(one_of_message("order", _ORDERS, order))
    if not (isinstance(fair, (bool, np.bool_)) or fair == "training"):
        raise ValueError(f"fair must be True, False or 'training', found {fair!r}")


def _default_weight_dtype(X):
    """X's floating dtype (a frame's when all its columns share one), else float64."""
    dtype = getattr(X, "dtype", None)
    if dtype is None:
        dtypes = set(getattr(X, "dtypes", ()))
        dtype = dtypes.pop() if len(dtypes) == 1 else None
    try:
        dtype = np.dtype(dtype) if dtype is not None else None
    except TypeError:  # pandas extension dtypes
        dtype = None
    return dtype if dtype is not None and dtype.kind == "f" else np.float64


def check_finite(values, name):
    """Refuse NaN and infinite entries of `values` (an array, a number or a sparse
    matrix) with "<name> must not contain NaN or infinite values"."""
    values = values.data if sp.issparse(values) else np.asarray(values)
    if values.dtype.kind in "fc" and not np.isfinite(values).all():
        raise ValueError(f"{name} must not contain NaN or infinite values")


def _check_weight_dims(w, X):
    """Refuse weights of more than one dimension with one text on every scikit-learn
    release (the text later releases give; earlier ones stop after "or scalar")."""
    if isinstance(w, Number) or sp.issparse(w):
        return
    try:
        ndim = np.asarray(w).ndim  # array-likes that only convert, as scikit-learn takes them
    except ValueError:  # ragged nested lists: scikit-learn's own error follows
        return
    if ndim > 1:
        raise ValueError(f"Sample weights must be 1D array or scalar, got {ndim}D array. "
                         f"Expected either a scalar value or a 1D array of length {_num_samples(X)}.")


def check_sample_weight(w, X, *, dtype=None, non_negative=False, name="w",
                        ensure_non_negative=False, nonzero=False, relative=False):
    """One weight per row of `X` as a 1-D array, through scikit-learn's own check.

    None gives ones and a number gives that value for every row; anything
    else must hold one weight per row, with scikit-learn's texts for what it
    refuses. `X` may be an array, a sparse matrix or a DataFrame.

    NaN and infinite weights are always refused, with "<name> must not contain
    NaN or infinite values": no weighted computation means anything with them
    (an infinite weight stalls a decomposition, a NaN spreads to every result).
    This is checked before scikit-learn sees the weights, which checks arrays
    but not a single number.

    dtype : the weights' dtype; None means X's dtype when it is floating,
        else float64.
    non_negative : refuse negative weights with "<name> must not contain
        negative values".
    ensure_non_negative : refuse negative weights with scikit-learn's text.
    nonzero : refuse weights that are all zero with "<name> must not all be
        zero" (a share of the total weight is then undefined).
    relative : for computations that depend on the weights only through their
        ratios: return them divided by the largest weight, so that weights
        far from 1 (near the smallest doubles, or below what float32 holds)
        neither underflow nor overflow on the way.
    """
    if w is not None:
        _check_weight_dims(w, X)
        check_finite(w, name)
    if dtype is None:
        dtype = _default_weight_dtype(X)
    # Relative weights are scaled in float64 first: float32 would lose weights
    # below about 1e-45 before they could be scaled.
    w = _check_sample_weight(w, X, dtype=np.float64 if relative else dtype,
                             ensure_non_negative=ensure_non_negative, **_ZERO_WEIGHTS_ALLOWED)
    if non_negative and (w < 0).any():
        raise ValueError(f"{name} must not contain negative values")
    if nonzero and not w.any():
        raise ValueError(f"{name} must not all be zero")
    if relative:
        largest = np.abs(w).max() if w.size else 0.0
        if largest > 0:
            w = w / largest
        if np.dtype(dtype) == np.float32:
            w = w.astype(np.float32)
    return w
