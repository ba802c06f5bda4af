"""Hyper-parameter tuning data: the coreset rows of groups of tree nodes
split into folds, with a `FoldIterator` scikit-learn's searches take as `cv`.

Folds are made of the nodes of one generalised level. A fold trains on the
coreset rows of the nodes outside it and validates on the uniform random
samples of its own nodes (weight 1), or on their coreset rows when the build
kept no random samples.
"""

import math

import numpy as np

from nimbrel._sparse_route import SPARSE_THRESHOLD
from nimbrel.common import class_weight_factors
from nimbrel.core.tree import index_array
from nimbrel.data.kinds import labels_of_their_kind
from nimbrel.services.common import FoldIterator
from nimbrel.services.coreset_tree._rows import align, sample_of

__all__ = ["VALIDATION_METHODS", "tuning_data"]

VALIDATION_METHODS = ("cross validation", "hold-out validation", "seq-dependent validation")


def _tuning_level(tree, level, k):
    """`level`, or the deepest level with at least `k` nodes."""
    if level is not None:
        return level
    for candidate in range(tree.get_max_level(), -1, -1):
        if len(tree.get_all_nodes_at_some_generalised_level(candidate)[0]) >= k:
            return candidate
    raise ValueError(f"The tree has no level with {k} nodes or more to split into folds; "
                     "build with a smaller chunk_size or more data")


def _validation_rows(tree, nodes):
    """(indexes, weights, from the coreset) of the rows that validate on `nodes`."""
    sample = [n.random_sample_indexes for n in nodes
              if n.random_sample_indexes is not None and len(n.random_sample_indexes)]
    if sample:
        ind = np.sort(np.concatenate(sample))
        return ind, np.ones(len(ind)), False
    ind, w, _ = sample_of(tree, nodes)
    return ind, w, True


def _folds(tree, level, method, k, validation_size, seq_train, seq_validate):
    """[(training nodes, validation nodes)] per fold. The buffer trains in every fold."""
    nodes, addresses, _, buffer = tree.get_all_nodes_at_some_generalised_level(level)
    extra = [buffer] if buffer is not None else []
    if method == "cross validation":
        # With fewer nodes than folds some folds would validate on nothing.
        if len(nodes) < k:
            raise ValueError(f"Cross validation with {k} folds needs {k} nodes or more at the "
                             f"level it splits, and level {level} has {len(nodes)}; choose a "
                             "deeper level (or none, for the deepest that has enough)")
        folds = []
        for group in np.array_split(np.arange(len(nodes)), k):
            inside = set(group.tolist())
            folds.append(([n for i, n in enumerate(nodes) if i not in inside] + extra,
                          [nodes[i] for i in group]))
        return folds
    if method == "hold-out validation":
        if not 0 < validation_size < 1:
            raise ValueError(f"validation_size must lie in (0, 1), found {validation_size}")
        n_val = math.ceil(validation_size * len(nodes))
        if n_val >= len(nodes):
            raise ValueError(f"validation_size {validation_size} leaves no node of level {level} "
                             f"({len(nodes)} nodes) for training")
        return [(nodes[:len(nodes) - n_val] + extra, nodes[len(nodes) - n_val:])]
    due = dict.fromkeys(addresses)
    train = tree.compute_seq_nodes(due, list(seq_train))
    val = tree.compute_seq_nodes(due, list(seq_validate))
    if not train or not val:
        side = "training" if not train else "validation"
        raise ValueError(f"The sequence ranges leave the {side} data without a node")
    return [(train, val)]


def tuning_data(service, tree_idx=0, level=None, validation_method="cross validation",
                preprocessing_stage="user", sparse_threshold=SPARSE_THRESHOLD, validation_size=0.2,
                seq_train_from=None, seq_train_to=None, seq_validate_from=None,
                seq_validate_to=None, inverse_class_weight=True, as_df=True):
    """{"ind", "X", "y", "w", "splitter", "model_params"}: the training rows of
    every fold, then the validation rows of every fold, and the splitter."""
    service._requires_tree()
    tree = service._training_tree(tree_idx)
    if validation_method not in VALIDATION_METHODS:
        raise ValueError(f"validation_method must be one of {list(VALIDATION_METHODS)}, "
                         f"found {validation_method!r}")
    k = service._n_folds if validation_method == "cross validation" else 2
    level = _tuning_level(tree, level, k)
    folds = _folds(tree, level, validation_method, k, float(validation_size),
                   (seq_train_from, seq_train_to), (seq_validate_from, seq_validate_to))

    blocks = [sample_of(tree, train)[:2] + (True,) for train, _ in folds]
    blocks += [_validation_rows(tree, val) for _, val in folds]
    wanted = np.unique(np.concatenate([b[0] for b in blocks]))
    rows = service.data_manager.get_by_index(wanted, with_props=True)
    found = index_array(rows.ind)
    at, ind, w, from_coreset = [], [], [], []
    for block_ind, block_w, coreset_rows in blocks:
        pos, kept = align(block_ind, found)
        at.append(pos)
        ind.append(block_ind[kept])
        w.append(block_w[kept])
        from_coreset.append(np.full(len(kept), coreset_rows))
    sizes = [len(i) for i in ind]
    at, ind, w, from_coreset = (np.concatenate(a) for a in (at, ind, w, from_coreset))
    X = np.asarray(rows.X)[at]
    # A target with gaps is read back as objects: labels of their own kind.
    y = None if rows.y is None else labels_of_their_kind(np.asarray(rows.y)[at])
    class_weight = service._class_weight(tree)
    if inverse_class_weight and class_weight and y is not None:
        # Coreset weights carry the class weights; random samples weigh 1.
        w = np.where(from_coreset, w / class_weight_factors(y, class_weight), w)
    X, _ = service._stage_rows(ind, X, preprocessing_stage, sparse_threshold, as_df, False)
    starts = np.concatenate([[0], np.cumsum(sizes)])
    n = len(folds)
    splitter = FoldIterator([(np.arange(starts[i], starts[i + 1]),
                              np.arange(starts[n + i], starts[n + i + 1])) for i in range(n)])
    model_params = {}
    if service.is_classification and inverse_class_weight and class_weight:
        model_params = {"class_weight": dict(class_weight)}
    return {"ind": service.data_manager.given_index(ind), "X": X, "y": y, "w": w,
            "splitter": splitter, "model_params": model_params}
