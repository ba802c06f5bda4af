"""The saved form of tree nodes: JSON-safe data, arrays as base64 of .npy
bytes written without pickle, labels as [label, value] pairs so that their
types survive JSON (an int label stays an int, not the text of one).

A save is read as data that may have been edited: every value is checked for
the type and range a tree can hold before anything is built from it, and an
array's header is compared with the bytes that follow it before the array is
read, so a header claiming more rows than the save holds costs nothing. Each
refusal is one ValueError naming the field.
"""

import base64
import binascii
import datetime
import io
import math

import numpy as np
import pandas as pd

from nimbrel.core.coreset._indicator_state import check_indicator_state, is_indicator_state
from nimbrel.core.coreset._state_checks import (
    MEAN_STATES,
    check_basis_state,
    check_mean_state,
    check_state_width,
)
from nimbrel.core.tree._node import Node

__all__ = ["array_to_text", "array_from_text", "node_to_state", "node_from_state",
           "labelled_to_json", "labelled_from_json", "value_to_json", "value_from_json",
           "refuse", "check_int", "check_type", "check_state_widths"]

_ARRAYS = ("build_indexes", "preprocessed_indexes", "random_sample_indexes", "coreset_idxs",
           "coreset_weights", "importance", "build_weights")


def array_to_text(a):
    if a is None:
        return None
    buffer = io.BytesIO()
    np.save(buffer, np.asarray(a), allow_pickle=False)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


def refuse(field, problem):
    """The error of a saved value the tree cannot hold."""
    raise ValueError(f"The saved tree data cannot be read: {field} {problem}")


def _shown(value):
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def check_int(value, field, low=0, none=False):
    """`value` when it is an int (not a bool) of at least `low` (or None, with `none`)."""
    if value is None and none:
        return value
    if isinstance(value, bool) or not isinstance(value, int) or value < low:
        refuse(field, f"must be an integer >= {low}, found {_shown(value)}")
    return value


def check_type(value, types, field, what):
    if not isinstance(value, types):
        refuse(field, f"must be {what}, found {type(value).__name__}")
    return value


def array_from_text(text, field="array"):
    if text is None:
        return None
    check_type(text, str, field, "base64 text of an array")
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        refuse(field, "is not base64 text")
    stream = io.BytesIO(raw)
    try:
        version = np.lib.format.read_magic(stream)
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(stream)
        elif version == (2, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(stream)
        else:
            raise ValueError(f"format version {version}")
    except (ValueError, TypeError, SyntaxError) as e:
        refuse(field, f"holds no array header ({e})")
    if dtype.hasobject:
        refuse(field, "holds Python objects")
    held = len(raw) - stream.tell()
    # Compared before numpy allocates what the header claims.
    if math.prod(shape) * dtype.itemsize != held:
        refuse(field, f"claims {shape} of {dtype} in {held} bytes")
    return np.load(io.BytesIO(raw), allow_pickle=False)


def value_to_json(v):
    """A label or sequence value in a form JSON keeps with its type."""
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, (pd.Timestamp, datetime.datetime)):
        return {"timestamp": pd.Timestamp(v).isoformat()}
    if isinstance(v, (pd.Timedelta, datetime.timedelta)):
        return {"timedelta": pd.Timedelta(v).isoformat()}
    if isinstance(v, datetime.date):
        return {"date": v.isoformat()}
    if isinstance(v, tuple):
        return {"tuple": [value_to_json(x) for x in v]}
    if v is None or isinstance(v, (bool, int, float, str)):
        return v
    raise TypeError(f"cannot save a value of type {type(v).__name__}: {v!r}")


def value_from_json(v):
    if isinstance(v, dict):
        if "timestamp" in v:
            return pd.Timestamp(v["timestamp"])
        if "timedelta" in v:
            return pd.Timedelta(v["timedelta"])
        if "date" in v:
            return datetime.date.fromisoformat(v["date"])
        if "tuple" in v:
            return tuple(value_from_json(x) for x in v["tuple"])
    return v


def labelled_to_json(mapping):
    if mapping is None:
        return None
    return [[value_to_json(k), value_to_json(v)] for k, v in mapping.items()]


def labelled_from_json(pairs):
    if pairs is None:
        return None
    return {value_from_json(k): value_from_json(v) for k, v in pairs}


# A coreset's estimation state keyed by class labels (the unified state) is
# saved as [label, state] pairs: JSON would turn the label 0 into "0", and
# the restored state would no longer answer for the rows' labels.
_BY_LABEL = "by_label"


def _coreset_to_state(coreset):
    state = coreset.to_dict(with_important=True, to_list=True, sensi_only=False,
                            use_keep_selected_only=True)
    estimation = state.get("estimation_params_")
    if isinstance(estimation, dict) and any(not isinstance(k, str) for k in estimation):
        state["estimation_params_"] = {
            _BY_LABEL: [[value_to_json(k), v] for k, v in estimation.items()]}
    return state


def _coreset_from_state(state, coreset_from):
    estimation = state.get("estimation_params_")
    if isinstance(estimation, dict) and list(estimation) == [_BY_LABEL]:
        state = dict(state, estimation_params_={value_from_json(k): v
                                                for k, v in estimation[_BY_LABEL]})
    return coreset_from(state)


def node_to_state(node):
    state = {name: array_to_text(getattr(node, name)) for name in _ARRAYS}
    n_represents = node.n_represents
    state.update({
        "height": node.height,
        "position": node.position,
        "node_id": node.node_id,
        "storage_id": node.storage_id,
        "sample_size": node.sample_size,
        "n_represents": (labelled_to_json(n_represents) if isinstance(n_represents, dict)
                         else int(n_represents)),
        "seq_from": value_to_json(node.seq_from),
        "seq_to": value_to_json(node.seq_to),
        "metadata": node.metadata,
        "is_buffer": node.is_buffer,
        "coreset": None if node.coreset is None else _coreset_to_state(node.coreset),
    })
    return state


def _n_represents_from(value, field):
    """An int, or [label, int] pairs for a classification tree."""
    if isinstance(value, list):
        for pair in value:
            if not isinstance(pair, list) or len(pair) != 2:
                refuse(field, "must be [label, count] pairs")
            check_int(pair[1], f"{field} (count of {_shown(pair[0])})")
        return labelled_from_json(value)
    return check_int(value, field)


def _check_estimation(value, field, algorithm=None):
    """Estimation state (a mapping, or [label, mapping] pairs under "by_label")
    of a coreset of sensitivities `algorithm`: a state held by a basis ("D",
    "D_inv"), one held by its categories and one held by the rows' mean (that
    of the lightweight sensitivities) must be as a build writes them
    (`check_basis_state`, `check_indicator_state`, `check_mean_state`)."""
    if isinstance(algorithm, str) and algorithm in MEAN_STATES and value is not None:
        check_type(value, dict, field, "a mapping")
        try:
            check_mean_state(value, lambda key: f"{field}.{key}", per_feature=MEAN_STATES[algorithm])
        except ValueError as e:
            refuse(field, f"is no estimation state of a mean: {e}")
        return
    if not isinstance(value, dict):
        return
    if is_indicator_state(value):
        try:
            check_indicator_state(value)
        except (KeyError, TypeError, ValueError) as e:
            refuse(field, f"is no estimation state of categories ({e})")
        return
    if list(value) == [_BY_LABEL]:
        pairs = value[_BY_LABEL]
        if not isinstance(pairs, list) or not all(isinstance(p, list) and len(p) == 2
                                                  for p in pairs):
            refuse(f"{field}.{_BY_LABEL}", "must be [label, state] pairs")
        for label, state in pairs:
            _check_estimation(state, f"{field}[{_shown(label)}]")
        return
    if "D" in value or "D_inv" in value:
        try:
            check_basis_state(value, lambda key: f"{field}.{key}")
        except ValueError as e:
            refuse(field, f"is no estimation state of a basis: {e}")
    for key, entry in value.items():
        if key not in ("D", "D_inv"):
            _check_estimation(entry, f"{field}.{key}")


def _states_of(value, prefix=""):
    """(prefix of its fields, state) of each class's estimation state in a
    coreset's `estimation_params_` (one state, or a mapping of labels to
    states)."""
    if not isinstance(value, dict):
        return []
    if "mu" in value or "D" in value or is_indicator_state(value):
        return [(prefix, value)]
    return [(f"{prefix}{_shown(label)}.", entry) for label, entry in value.items()
            if isinstance(entry, dict)]


def check_state_widths(trees, width):
    """Refuse (as any field of a save no build writes) a node's estimation
    state whose rows are of another width than the `width` columns the
    service encodes rows to: every later estimate would read its rows
    against other columns, or fail on the first."""
    for t, tree in enumerate(trees):
        nodes = [(f"levels[{h}][{i}]", node) for h, level in enumerate(tree.tree)
                 for i, node in enumerate(level)]
        if tree.buffer_node is not None:
            nodes.append(("buffer", tree.buffer_node))
        for where, node in nodes:
            coreset = getattr(node, "coreset", None)
            field = f"trees_data.trees[{t}].{where}.coreset.estimation_params_"
            for prefix, state in _states_of(getattr(coreset, "estimation_params_", None)):
                try:
                    check_state_width(state, width, lambda key, prefix=prefix: prefix + key)
                except ValueError as e:
                    refuse(field, f"is no estimation state of the service's rows: {e}")


def node_from_state(state, coreset_from, field="node"):
    """A node from `node_to_state` data; `coreset_from(coreset_state)` gives
    back its coreset."""
    check_type(state, dict, field, "a mapping")
    for name in ("height", "position", "n_represents", "is_buffer", "coreset"):
        if name not in state:
            refuse(f"{field}.{name}", "is missing")
    n_represents = _n_represents_from(state["n_represents"], f"{field}.n_represents")
    check_type(state["is_buffer"], bool, f"{field}.is_buffer", "true or false")
    coreset = state["coreset"]
    if coreset is not None:
        check_type(coreset, dict, f"{field}.coreset", "a mapping")
        _check_estimation(coreset.get("estimation_params_"), f"{field}.coreset.estimation_params_",
                          coreset.get("algorithm"))
    arrays = {name: array_from_text(state.get(name), f"{field}.{name}") for name in _ARRAYS}
    for name, array in arrays.items():
        if array is not None and array.ndim != 1:
            refuse(f"{field}.{name}", f"must be one-dimensional, found shape {array.shape}")
    n_sampled = None if arrays["coreset_idxs"] is None else len(arrays["coreset_idxs"])
    for name in ("coreset_weights", "importance"):
        if arrays[name] is not None and n_sampled is not None and len(arrays[name]) != n_sampled:
            refuse(f"{field}.{name}", f"holds {len(arrays[name])} values for {n_sampled} "
                                      "sampled rows")
    return Node(
        height=check_int(state["height"], f"{field}.height", none=True),
        position=check_int(state["position"], f"{field}.position", none=True),
        node_id=state.get("node_id"), storage_id=state.get("storage_id"),
        sample_size=check_int(state.get("sample_size", 0), f"{field}.sample_size"),
        n_represents=n_represents, seq_from=value_from_json(state.get("seq_from")),
        seq_to=value_from_json(state.get("seq_to")), metadata=state.get("metadata"),
        is_buffer=state["is_buffer"],
        coreset=None if coreset is None else _coreset_from_state(coreset, coreset_from),
        **arrays,
    )
