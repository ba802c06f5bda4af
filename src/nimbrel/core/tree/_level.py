"""The sample of several nodes of a tree taken together.

Every node draws the same number of rows whatever it stands for: a leaf
draws them from one chunk, the root of 64 leaves from 64 chunks. Put side by
side (the nodes of a generalised level with the heads beside them, the nodes a
sequence range selects, the nodes of a fold) their samples would weigh the
data unevenly, the largest node sampled most thinly. So the draws of the nodes
are shared out again in proportion to the rows each stands for, and every
inner node (and the buffer) whose share differs from its own draws draws its
share afresh from its pool, with the sensitivities and pool weights its
coreset keeps, as one coreset of those rows would. A leaf keeps its own
sample: only its sampled rows are stored, so it cannot draw from its chunk
again.

The fresh draws are seeded by the node's own sample, so the same nodes give
the same rows at every call, after a save and load, and whatever number of
threads built the tree.
"""

import hashlib

import numpy as np

from nimbrel.core.coreset._sampling import share_draws

__all__ = ["node_draws"]


def _redraws(node):
    """Whether the node can draw anew from its pool: an inner node (its pool
    is its children's samples, all stored) or the buffer (all its rows are
    stored), holding the sensitivities of that pool."""
    if node.is_empty() or not (node.is_buffer or (node.height or 0) > 0):
        return False
    return getattr(node.coreset, "sensitivities", None) is not None


def _seeded(node, share):
    """A generator seeded by the node's stored sample and the share it draws."""
    digest = hashlib.sha256()
    digest.update(np.ascontiguousarray(node.coreset_idxs).tobytes())
    digest.update(np.ascontiguousarray(node.coreset_weights, dtype=np.float64).tobytes())
    digest.update(str(int(share)).encode())
    return np.random.default_rng(np.frombuffer(digest.digest(), dtype=np.uint32))


def _draw(tree, node, share):
    coreset = node.coreset
    # Drawing here is a query: the coreset's record of its last sample stays.
    had_info = hasattr(coreset, "sample_info_")
    info = getattr(coreset, "sample_info_", None)
    try:
        idx, w = coreset.sample(coreset_size=int(share), random_state=_seeded(node, share),
                                **tree.sample_kwargs(share / node.sample_size))
    finally:
        if had_info:
            coreset.sample_info_ = info
    idx = np.asarray(idx, dtype=np.intp)
    w = np.asarray(w, dtype=np.float64)
    order = np.argsort(idx, kind="stable")
    return node.preprocessed_indexes[idx[order]], w[order]


def node_draws(tree, nodes):
    """[(indexes, weights)] of every node of `nodes` (of `tree`), their draws
    shared out in proportion to the rows each stands for.

    The total of draws is that of the nodes' own samples. Leaves keep their
    samples; the other nodes share the rest, each at least one draw and at
    most its pool, and a node whose share equals its own draws keeps its
    sample as well.
    """
    out = [(n.coreset_idxs, np.asarray(n.coreset_weights, dtype=np.float64)) for n in nodes]
    pos = [i for i, n in enumerate(nodes) if _redraws(n)]
    if len(pos) < 2:
        return out
    own = np.array([nodes[i].sample_size for i in pos], dtype=np.int64)
    rows = np.array([nodes[i].n_represents_total for i in pos], dtype=np.float64)
    room = np.array([len(nodes[i].preprocessed_indexes) for i in pos], dtype=np.int64)
    if (own == 0).any():
        # A node that drew nothing (a size of 0) has no size to scale its
        # counts of draws from: the samples stay as drawn.
        return out
    # Every node drew at least once, so each keeps a draw: its rows stay
    # represented.
    shares = share_draws(int(own.sum()), rows, room, minimum=np.ones(len(pos), dtype=np.int64))
    for i, share, drawn in zip(pos, shares.tolist(), own.tolist()):
        if share != drawn:
            out[i] = _draw(tree, nodes[i], share)
    return out
