"""A coreset's state as a plain dictionary, and back.

The dictionary survives JSON when arrays are turned into lists: label dtypes
are saved next to the labels, and the random generator is saved as its bit
generator's state, so a restored coreset continues the same stream.
"""

from numbers import Integral

import numpy as np

from nimbrel._checks import check_random_state

__all__ = ["state_of", "restore_state"]

_BIT_GENERATORS = ("PCG64", "PCG64DXSM", "Philox", "SFC64", "MT19937")
# Per-row arrays: restoring them together keeps them the same length.
_ROW_ARRAYS = ("sensitivities", "sample_weight_", "y_encoded")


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


def _leaves(value):
    """The values of the nested estimation state `value` that are no
    mappings, in order (JSON keeps the order of a mapping's entries)."""
    if isinstance(value, dict):
        for v in value.values():
            yield from _leaves(v)
    else:
        yield value


def _float_dtypes(state):
    """The dtype (as text) of each value of the estimation state `state`
    (`_leaves`) that holds floats, None for the others: a state computed from
    rows of float32 holds float32, which JSON's numbers would make float64,
    and a union computed in the one gives another estimator than in the
    other."""
    return [value.dtype.str if isinstance(value, (np.ndarray, np.floating))
            and value.dtype.kind == "f" else None for value in _leaves(state)]


def _with_dtypes(state, dtypes):
    """The estimation state `state` read from JSON with its values in the
    dtypes `_float_dtypes` recorded; as it is where none were recorded, or
    where the record fits no state of this shape."""
    if not isinstance(dtypes, list) or not isinstance(state, dict):
        return state
    leaves = list(_leaves(state))
    if len(dtypes) != len(leaves):
        raise ValueError(f"the state's estimation dtypes list {len(dtypes)} values for "
                         f"{len(leaves)} in its estimation state")
    for dtype in dtypes:
        if dtype is not None and (not isinstance(dtype, str) or dtype not in _FLOAT_DTYPES):
            raise ValueError(f"the state's estimation dtypes hold {dtype!r:.60}, which is no "
                             f"float dtype ({', '.join(_FLOAT_DTYPES)})")
    at = iter(dtypes)

    def cast(value):
        if isinstance(value, dict):
            return {k: cast(v) for k, v in value.items()}
        dtype = next(at)
        if dtype is None:
            return value
        if isinstance(value, np.ndarray):
            return value.astype(dtype)
        return np.dtype(dtype).type(value)

    return cast(state)


# The dtypes of floats an estimation state is computed in.
_FLOAT_DTYPES = ("<f4", "<f8")


def rng_state(rng):
    """The saved form of a generator: its bit generator's state, or None."""
    return None if rng is None else rng.bit_generator.state


def rng_from_state(state):
    """A generator from `rng_state`'s output (an int seed or a Generator also do)."""
    if state is None or isinstance(state, np.random.Generator):
        return state
    if isinstance(state, Integral):
        return check_random_state(state)
    name = state.get("bit_generator") if isinstance(state, dict) else None
    if name not in _BIT_GENERATORS:
        raise ValueError(f"random_state must be a saved generator state, found {state!r}")
    bit_generator = getattr(np.random, name)()
    bit_generator.state = state
    return np.random.Generator(bit_generator)


def state_of(coreset, with_important=True, to_list=True, sensi_only=False):
    """The dictionary `CoresetBase.to_dict` returns."""
    if sensi_only:
        return {"n_samples": coreset.n_samples,
                "sensitivities": _to_plain(coreset.sensitivities, to_list)}
    classes = coreset.classes_
    state = {
        "algorithm": coreset._algorithm,
        "random_state": rng_state(coreset.random_state),
        "n_samples": coreset.n_samples,
        "sample_kwargs": dict(coreset.sample_kwargs),
        "sample_info_": dict(coreset.sample_info_),
        "classes_": classes,
        "classes_dtype": None if classes is None else np.asarray(classes).dtype.str,
        "enable_estimation": getattr(coreset, "enable_estimation", False),
        "estimation_params_": getattr(coreset, "estimation_params_", None),
    }
    if isinstance(state["estimation_params_"], dict):
        state["estimation_dtypes_"] = _float_dtypes(state["estimation_params_"])
    if hasattr(coreset, "_estimation_algorithm_used"):
        state["_estimation_algorithm_used"] = coreset._estimation_algorithm_used
    if with_important:
        for key in _ROW_ARRAYS:
            state[key] = getattr(coreset, key)
    return _to_plain(state, to_list)


def restore_state(coreset, state_dict):
    """Set the attributes held by a `state_of` dictionary; absent keys are left as they are.

    Nothing is set when the dictionary is refused.
    """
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
        new["random_state"] = rng_from_state(state_dict["random_state"])
    if "estimation_params_" in state_dict:
        new["estimation_params_"] = _with_dtypes(_to_arrays(state_dict["estimation_params_"]),
                                                 state_dict.get("estimation_dtypes_"))
    for key in ("n_samples", "enable_estimation", "_estimation_algorithm_used"):
        if key in state_dict:
            new[key] = state_dict[key]
    for key in ("sample_kwargs", "sample_info_"):
        if key in state_dict:
            new[key] = dict(state_dict[key] or {})
    if "algorithm" in state_dict:
        new["_algorithm"] = state_dict["algorithm"]

    # Check the per-row arrays against each other before touching the coreset.
    lengths = {k: np.shape(new.get(k, getattr(coreset, k)))[0]
               for k in _ROW_ARRAYS
               if new.get(k, getattr(coreset, k)) is not None}
    if len(set(lengths.values())) > 1:
        raise ValueError(f"the state's per-row arrays differ in length: {lengths}")
    for key, value in new.items():
        setattr(coreset, key, value)
