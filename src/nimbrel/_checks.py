"""Checks shared by the frame and the compiled modules (provisional)."""
from numbers import Integral

import numpy as np


def one_of_message(name, options, found, *, show=repr):
    return f"{name} must be one of {list(options)!r}, found {show(found)}"


def check_random_state(random_state, *, none="keep", seeds="integral", legacy=False, message=None):
    if random_state is None:
        return np.random.default_rng() if none == "new" else None
    if isinstance(random_state, np.random.Generator):
        return random_state
    if seeds == "int":
        if isinstance(random_state, int):
            return np.random.default_rng(random_state)
    elif isinstance(random_state, Integral) and not isinstance(random_state, (bool, np.bool_)):
        return np.random.default_rng(int(random_state))
    if message is not None:
        raise ValueError(message)
    raise TypeError("random_state must be None, an int seed or a numpy Generator, "
                    f"found {type(random_state).__name__}")


def check_sample_weight(w, X, *, dtype=None, non_negative=False, finite=False, name="w"):
    from sklearn.utils.validation import _check_sample_weight
    return _check_sample_weight(w, X, dtype=dtype)
