"""The check of an HDF5 data file that DataManagerHDF5 runs on the copy a change
was written into, before that copy replaces the file.

PyTables ignores the errors HDF5 reports when it flushes and closes a file, so
a write that the disk refused (full, or over a size limit) can leave a copy
that lacks part of what was written while every call returned normally. The
check reads the copy with h5py, which reports such errors, and refuses it
unless every node of the node mapping has its arrays, the nodes the change
wrote are there with as many rows as their index rows (every node is, for a
change that names none), and the index rows of every node are there.
"""

import h5py
import numpy as np

__all__ = ["check_store"]


def _node_numbers(group, name):
    """The node numbers column of the index table `name`: a pandas table, or
    (the buffer's) a pandas frame of the fixed format."""
    frame = group.get(name)
    if frame is None:
        return None
    if "table" in frame:
        return frame["table"].fields("table_idx")[()]
    block = 0
    while f"block{block}_items" in frame:
        items = [item.decode("utf-8") if isinstance(item, bytes) else str(item)
                 for item in frame[f"block{block}_items"][()]]
        if "table_idx" in items:
            values = frame[f"block{block}_values"]
            # pandas keeps a block as (rows, columns), transposed in the file.
            if values.shape[-1] == len(items):
                return values[:, items.index("table_idx")]
            return values[items.index("table_idx")]
        block += 1
    raise ValueError(f"the index table {name} has no node numbers")


def _row_counts(group):
    counts = {}
    for table in ("indices", "indices_buffer"):
        numbers = _node_numbers(group, table)
        if numbers is None:
            continue
        numbers, n = np.unique(numbers, return_counts=True)
        for number, count in zip(numbers.tolist(), n.tolist()):
            counts[number] = counts.get(number, 0) + count
    return counts


def _mapping(group):
    node = group.get("table_mapping/table")
    if node is None:
        return {}
    names = node.fields("table_name")[()]
    numbers = node.fields("table_idx")[()]
    return {name.decode("utf-8"): int(number) for name, number in zip(names, numbers)}


def _check(f, root, written):
    if root not in f:
        if written:
            raise ValueError(f"the group {root} is missing")
        return
    group = f[root]
    counts = _row_counts(group)
    mapping = _mapping(group)
    for name, rows in written.items():
        if name not in mapping or counts.get(mapping[name], 0) != rows:
            raise ValueError(f"the node {name} is missing or incomplete")
    # Every node's arrays must be there; their lengths are read for the nodes
    # this change wrote, or for all when it named none (a change that may have
    # rewritten any node). An append leaves the arrays of earlier nodes as
    # their own checks found them, and reading every node's length on every
    # append made each append slower than the last.
    members = {}
    for part in ("idx", "X", "y"):
        arrays = group.get(part)
        members[part] = None if arrays is None else (arrays, set(arrays.keys()))
    for name, number in mapping.items():
        rows = counts.get(number, 0)
        if rows == 0:
            continue
        for part, found in members.items():
            if found is None:
                if part == "y":
                    continue
                raise ValueError(f"the arrays {root}/{part} are missing")
            arrays, names = found
            if name not in names:
                if part == "y":
                    continue
                raise ValueError(f"the array {root}/{part}/{name} is missing")
            if written and name not in written:
                continue
            if arrays[name].shape[0] != rows:
                raise ValueError(f"the array {root}/{part}/{name} has {arrays[name].shape[0]} "
                                 f"rows, its index {rows}")


def check_store(path, root, written=()):
    """Raise OSError unless the data file `path` holds, below `root`, whole nodes
    (arrays as long as their index rows), among them `written`: (node table
    name, rows) pairs."""
    try:
        with h5py.File(path, "r") as f:
            _check(f, root, dict(written))
    except (OSError, KeyError, ValueError, RuntimeError) as e:
        raise OSError(f"A change of the data file could not be written whole ({e}): the disk "
                      "may be full; the file is left as it was") from e
