"""Checks of a saved estimation state against what a build writes.

A class's estimation state is read back from a tree's save or an estimator's
file; a state no build writes would otherwise score silently wrong (a total
weight of 0 or NaN gives inf or NaN estimates, a negative one negated
estimates) or ask for memory out of all proportion to the state.

Totals and weights: a build's total weight of a class (``w_sum``) is the sum
of the positive weights of the class's rows, and a weight of a category the
sum of those of its rows; an estimate divides by them. Each is a finite
number, and a positive one is at least the least normal float64 (about
2.2e-308): below it a number has lost its precision, and its inverse lies
beyond float64's range (1 / 5e-324 is inf) or at its edge, where the bound of
any row overflows.

Bases: ``D`` (one row per direction, D^T D the class's Gram matrix) comes of
a decomposition, so it has at most as many rows as columns, and ``D_inv``,
its pseudo-inverse, the transposed shape; both hold finite numbers.

Widths: a state scores rows encoded as its service encodes them, so the
features it is for (the entries of ``mu``; the columns of ``D`` less the
intercept's; ``n_features`` of a state held by its categories) are the
columns of that encoding; a state of another width reads every row against
other columns, or fails on the first one (`check_state_width`).

Means: the lightweight sensitivities keep the weighted mean of the rows
(``mu``, one finite number per feature), their total weight (``w_sum``, as
above) and the total of their weighted squared distances to the mean
(``di_sum``: a finite number, or one per feature in the per-feature variant,
never negative, 0 where every row is the mean). An estimate divides by
``di_sum`` (plus a guard of 1e-20) and reads ``mu`` against each new row's
columns.
"""

import numbers

import numpy as np

__all__ = ["check_total", "check_basis_state", "check_mean_state", "check_state_width",
           "MEAN_STATES", "LEAST_WEIGHT"]

# The least positive total or weight a state may hold (see the module's text).
LEAST_WEIGHT = float(np.finfo(np.float64).tiny)
# The sensitivities whose state is held by the rows' mean, and whether each
# keeps one total distance per feature (`check_mean_state`).
MEAN_STATES = {"lightweight": False, "lightweight_per_feature": True}
_MEAN_FIELDS = ("mu", "w_sum", "di_sum")


def check_total(entry, name=str):
    """Refuse the total weight ``w_sum`` of the state `entry` unless it is a
    number of at least `LEAST_WEIGHT`, finite (a ValueError naming it as
    `name("w_sum")` does); a state without one is left to its reader."""
    if "w_sum" not in entry:
        return
    total = entry["w_sum"]
    if isinstance(total, bool) or not isinstance(total, numbers.Real):
        raise ValueError(f"{name('w_sum')} must be a number, found {type(total).__name__}")
    if not (np.isfinite(total) and total >= LEAST_WEIGHT):
        raise ValueError(f"{name('w_sum')} must be a positive total weight (at least {LEAST_WEIGHT:.4g}), "
                         f"found {total!r}")


def check_basis_state(entry, name=str):
    """`entry` (a state held by a basis: "D", "D_inv", "w_sum") with "D" and
    "D_inv" as float64 matrices; a ValueError naming (as `name(key)` does)
    the entry a build would not write. An empty basis (JSON keeps a matrix of no rows as an empty
    list) stays as it is."""
    out = dict(entry)
    for key in ("D", "D_inv"):
        if key not in entry:
            continue
        value = entry[key]
        try:
            array = np.asarray(value, dtype=np.float64) \
                if isinstance(value, (list, np.ndarray)) else None
        except (TypeError, ValueError):
            array = None
        if array is None or array.ndim != 2:
            raise ValueError(f"{name(key)} must be a matrix of numbers, found {type(value).__name__}")
        if not np.isfinite(array).all():
            raise ValueError(f"{name(key)} holds values that are no numbers")
        out[key] = array
    D, D_inv = out.get("D"), out.get("D_inv")
    if D is not None and D.shape[0] > D.shape[1]:
        raise ValueError(f"{name('D')} has {D.shape[0]} rows for {D.shape[1]} columns: a basis has at "
                         "most as many rows as columns")
    if D is not None and D_inv is not None and D_inv.shape != D.shape[::-1]:
        raise ValueError(f"{name('D_inv')} has shape {D_inv.shape}, not the transposed shape of D "
                         f"{D.shape}")
    check_total(entry, name)
    return out


def _numbers(value, what, name, key):
    """`value` as a float64 array when it is a number or a list or array of
    them, all finite; a ValueError naming `name(key)` else."""
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, list, np.ndarray)):
        raise ValueError(f"{name(key)} must be {what}, found {type(value).__name__}")
    try:
        array = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name(key)} must be {what}, found {type(value).__name__}") from None
    if array.dtype != np.float64 or not np.isfinite(array).all():
        raise ValueError(f"{name(key)} holds values that are no numbers")
    return array


def check_mean_state(entry, name=str, per_feature=None):
    """`entry` (the state of the lightweight sensitivities: "mu", "w_sum",
    "di_sum") with "mu" as a float64 vector and a "di_sum" of one value per
    feature as another; a ValueError naming (as `name(key)` does) the entry
    a build would not write. `per_feature`: whether "di_sum" must hold one
    value per feature (True), one number (False), or either (None)."""
    for key in _MEAN_FIELDS:
        if key not in entry:
            raise ValueError(f"{name(key)} is missing")
    mu = _numbers(entry["mu"], "a list of numbers", name, "mu")
    if mu.ndim != 1 or mu.size == 0:
        raise ValueError(f"{name('mu')} must hold one number per feature, found shape {mu.shape}")
    check_total(entry, name)
    di_sum = _numbers(entry["di_sum"], "a number or a list of numbers", name, "di_sum")
    vector = di_sum.ndim == 1 and isinstance(entry["di_sum"], (list, np.ndarray))
    if di_sum.ndim > 1 or per_feature is not None and vector != per_feature:
        wanted = f"one number per feature ({mu.size})" if per_feature else "one number"
        raise ValueError(f"{name('di_sum')} must hold {wanted}, found shape {di_sum.shape}")
    if vector and di_sum.size != mu.size:
        raise ValueError(f"{name('di_sum')} holds {di_sum.size} numbers for {mu.size} features")
    if (di_sum < 0).any():
        raise ValueError(f"{name('di_sum')} must be a sum of squared distances, never negative, "
                         f"found {di_sum.min()!r}")
    out = dict(entry, mu=mu)
    if vector:
        out["di_sum"] = di_sum
    return out


def _state_width(entry):
    """(field, the features the state `entry` is for) of a state as the
    checks above leave it; None for a state of no rows (an empty basis)."""
    if "mu" in entry:
        return "mu", int(np.size(entry["mu"]))
    if "n_features" in entry:
        return "n_features", int(entry["n_features"])
    D = np.asarray(entry.get("D", []))
    if D.ndim == 2 and D.shape[0]:
        return "D", D.shape[1] - 1
    return None


def check_state_width(entry, width, name=str):
    """Refuse the state `entry` unless it is for rows encoded to `width`
    columns (a ValueError naming the field as `name(field)` does)."""
    found = _state_width(entry)
    if found is None or found[1] == width:
        return
    field, features = found
    held = {"mu": f"holds {features} numbers", "n_features": f"is {features}",
            "D": f"has {features + 1} columns ({features} features and the intercept)"}[field]
    raise ValueError(f"{name(field)} {held}, and the preprocessing encodes rows to {width} "
                     "columns")
