"""Rows of tree nodes: the samples of a set of nodes, and the stored rows of
a list of indexes, kept in step with it."""

import numpy as np

from nimbrel.core.tree import index_array
from nimbrel.core.tree._level import node_draws
from nimbrel.core.tree._tree import add_counts
from nimbrel.data.kinds import labels_of_their_kind

__all__ = ["align", "sample_of", "fetch"]


def align(wanted, found):
    """Positions in sorted `found` of the values of sorted `wanted` that are
    there, and which of `wanted` they are."""
    pos = np.searchsorted(found, wanted)
    ok = pos < len(found)
    ok[ok] = found[pos[ok]] == wanted[ok]
    return pos[ok], np.flatnonzero(ok)


def sample_of(tree, nodes):
    """(indexes, weights, rows represented) of the nodes of `tree` taken
    together, by index: their draws shared out by the rows each node stands
    for (see `node_draws`)."""
    if not nodes:
        return np.empty(0, np.int64), np.empty(0), 0
    draws = node_draws(tree, nodes)
    ind = np.concatenate([i for i, _ in draws])
    w = np.concatenate([w for _, w in draws])
    order = np.argsort(ind, kind="stable")
    n_represents = nodes[0].n_represents
    for n in nodes[1:]:
        n_represents = add_counts(n_represents, n.n_represents)
    return ind[order], w[order], n_represents


def fetch(data_manager, ind):
    """The stored rows of the sorted indexes `ind`: (kept, X, y, props), where
    `kept` are the positions in `ind` of the rows found (a removed row is not).
    A target with gaps is stored coded and read back as objects: every getter
    gives it as labels of its own kind, which the caller's own model takes."""
    rows = data_manager.get_by_index(ind, with_props=True)
    at, kept = align(ind, index_array(rows.ind))
    X = np.asarray(rows.X)[at]
    y = None if rows.y is None else labels_of_their_kind(np.asarray(rows.y)[at])
    props = None if rows.props is None else np.asarray(rows.props)[at]
    return kept, X, y, props
