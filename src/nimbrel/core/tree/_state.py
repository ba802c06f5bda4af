"""The saved form of tree nodes: JSON-safe data, arrays as base64 of .npy
bytes written without pickle, labels as [label, value] pairs so that their
types survive JSON (an int label stays an int, not the text of one)."""

import base64
import datetime
import io

import numpy as np
import pandas as pd

from nimbrel.core.tree._node import Node

__all__ = ["array_to_text", "array_from_text", "node_to_state", "node_from_state",
           "labelled_to_json", "labelled_from_json", "value_to_json", "value_from_json"]

_ARRAYS = ("build_indexes", "preprocessed_indexes", "random_sample_indexes", "coreset_idxs",
           "coreset_weights", "importance", "build_weights")


def array_to_text(a):
    if a is None:
        return None
    buffer = io.BytesIO()
    np.save(buffer, np.asarray(a), allow_pickle=False)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


def array_from_text(text):
    if text is None:
        return None
    return np.load(io.BytesIO(base64.b64decode(text)), allow_pickle=False)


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


def node_from_state(state, coreset_from):
    """A node from `node_to_state` data; `coreset_from(coreset_state)` gives
    back its coreset."""
    n_represents = state["n_represents"]
    if isinstance(n_represents, list):
        n_represents = labelled_from_json(n_represents)
    return Node(
        height=state["height"], position=state["position"], node_id=state["node_id"],
        storage_id=state["storage_id"], sample_size=state["sample_size"],
        n_represents=n_represents, seq_from=value_from_json(state["seq_from"]),
        seq_to=value_from_json(state["seq_to"]), metadata=state.get("metadata"),
        is_buffer=state["is_buffer"],
        coreset=(None if state["coreset"] is None
                 else _coreset_from_state(state["coreset"], coreset_from)),
        **{name: array_from_text(state.get(name)) for name in _ARRAYS},
    )
