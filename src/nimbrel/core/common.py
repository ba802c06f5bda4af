"""Defaults shared by the coreset classes and the services that build them."""

import math
import operator


def _count(name, value):
    if isinstance(value, bool):
        raise TypeError(f"`{name}` must be an int, found {value!r}")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"`{name}` must be an int, found {value!r}") from None
    if value < 1:
        raise ValueError(f"`{name}` must be at least 1, found {value}")
    return value


def default_coreset_size(*, n_classes, n_features, n_instances):
    """Default number of rows to sample from `n_instances` rows.

    A classification coreset has to keep enough rows of every class to pin
    down a model with one parameter per feature (plus an intercept), so the
    size grows with n_classes * (n_features + 1); it grows with the logarithm
    of the data size so that larger data get a finer sample, and it never
    exceeds the data.

    Returns a dict whose entry "coreset_size" is a Python int in
    [1, n_instances].
    """
    n_classes = _count("n_classes", n_classes)
    n_features = _count("n_features", n_features)
    n_instances = _count("n_instances", n_instances)
    size = 10 * n_classes * (n_features + 1) * max(1, math.ceil(math.log2(n_instances)))
    return {"coreset_size": int(min(size, n_instances))}
