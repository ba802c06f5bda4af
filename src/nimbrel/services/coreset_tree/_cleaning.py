"""Cleaning samples: the rows most worth a human look, by importance, taken
from the leaves (and buffer) of the cleaning tree.

A row's importance is its share of its node's sensitivity times the rows the
node stands for: how many rows it is worth, comparable across chunks.
"""

import numpy as np

from nimbrel.core.tree import index_array
from nimbrel.services.coreset_tree._rows import fetch

__all__ = ["cleaning_samples"]


def _cleaning_tree(trees):
    for tree in trees:
        if tree.optimized_for == "cleaning":
            return tree
    # A service built for training only answers from its first tree.
    return trees[0]


def _candidates(tree):
    """(indexes, importance) of every sampled row of the leaves and the buffer, by index."""
    nodes = list(tree.tree[0]) + ([tree.buffer_node] if tree.buffer_node is not None else [])
    ind = np.concatenate([n.coreset_idxs for n in nodes] or [np.empty(0, np.int64)])
    importance = np.concatenate([np.asarray(n.importance, dtype=np.float64) for n in nodes]
                                or [np.empty(0)])
    order = np.argsort(ind, kind="stable")
    return ind[order], importance[order]


_INT64 = np.iinfo(np.int64)


def _named(ind, values):
    """Per index of `ind`: whether one of `values` names it. Integer indexes
    are matched by the integers among the values (as a list of numbers and
    text mixed would turn them all into text); text indexes by the values'
    text."""
    a = values if isinstance(values, np.ndarray) else np.array(list(values), dtype=object)
    if a.ndim != 1:
        a = a.reshape(-1)
    if ind.dtype.kind not in "iu":
        return np.isin(ind, index_array(a))
    if a.dtype.kind in "iu":
        return np.isin(ind, a)
    ints = [int(v) for v in a.tolist() if isinstance(v, (int, np.integer))
            and not isinstance(v, (bool, np.bool_)) and _INT64.min <= v <= _INT64.max]
    return np.isin(ind, np.asarray(ints, dtype=np.int64))


def _has_label(y, labels):
    """Per row of `y`: whether its label is one of `labels` (compared as
    values, whatever the array's dtype would make of them)."""
    labels = set(labels)
    return np.fromiter((v in labels for v in y.tolist()), dtype=bool, count=len(y))


def _select(order, labels, size, class_size, sample_all):
    """Positions (into `order`, the candidates by descending importance) of the
    rows returned: every row of the `sample_all` labels, the first n of each
    `class_size` label, and then up to `size` in all from the labels named
    nowhere."""
    picked = []
    named = []
    taken = 0
    if labels is not None:
        for label, n in [(label, None) for label in sample_all or []] + list(
                (class_size or {}).items()):
            rows = order[_has_label(labels[order], [label])]
            if n is not None:
                rows = rows[:int(n)]
            picked.append(rows)
            taken += len(rows)
            named.append(label)
    # The class sizes may take more than `size`: then nothing more is added.
    rest = 0 if size is None else max(0, size - taken)
    if rest:
        others = order
        if named:
            others = order[~_has_label(labels[order], named)]
        picked.append(others[:rest])
    return np.concatenate(picked) if picked else np.empty(0, dtype=np.intp)


def cleaning_samples(service, size=None, class_size=None, ignore_indices=None,
                     select_from_indices=None, select_from_function=None,
                     ignore_seen_samples=True):
    """{"idx", "X", "y", "importance"} of the chosen rows, most important first;
    with `ignore_seen_samples`, rows returned before are left out and these
    are marked seen (in `service._seen_cleaning`)."""
    size, class_size, classes, sample_all = service.validate_cleaning_samples_arguments(
        service.is_classification, size, class_size)
    service._requires_tree()
    ind, importance = _candidates(_cleaning_tree(service.trees))

    drop = []
    removed = service.data_manager.get_removed()
    if removed is not None and len(removed):
        drop.append(removed)
    if ignore_indices is not None:
        drop.append(ignore_indices)
    if ignore_seen_samples and service._seen_cleaning:
        drop.append(service._seen_cleaning)
    keep = np.ones(len(ind), dtype=bool)
    for values in drop:
        keep &= ~_named(ind, values)
    if select_from_indices is not None:
        keep &= _named(ind, select_from_indices)
    ind, importance = ind[keep], importance[keep]

    kept, X, y, props = fetch(service.data_manager, ind)
    ind, importance = ind[kept], importance[kept]
    keep = np.ones(len(ind), dtype=bool)
    if select_from_function is not None:
        keep &= _named(ind, select_from_function(ind, X, y, props))
    if classes is not None and y is not None:
        keep &= _has_label(y, classes)
    at = np.flatnonzero(keep)

    order = np.argsort(-importance[at], kind="stable")
    chosen = at[_select(order, None if y is None else y[at], size, class_size, sample_all)]
    chosen = chosen[np.argsort(-importance[chosen], kind="stable")]
    result = {"idx": ind[chosen], "X": X[chosen], "y": None if y is None else y[chosen],
              "importance": importance[chosen]}
    # Marked seen only once the answer holding them is complete.
    if ignore_seen_samples:
        service._seen_cleaning.update(result["idx"].tolist())
    result["idx"] = service.data_manager.given_index(result["idx"])
    return result
