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
threads built the tree. What of the sample seeds them is a rule the tree
keeps, and its save with it (`DRAW_SEEDS`): trees seed by the sampled
positions alone, and a tree saved when the seed took the weights' bytes too
goes on taking them, so a loaded save returns the rows it returned when it
was saved.

The further rounds of a fit with resampling share their draws alike, from
the budget of draws a round has: leaves keep their samples in every round,
and the other nodes share the rest, drawing afresh in every round from the
node coreset's own generator (whose state a save keeps), so that each round
differs from the others and from the level's sample.
"""

import hashlib

import numpy as np

from nimbrel.core.coreset._sampling import share_draws

__all__ = ["node_draws", "round_sizes", "round_draws", "DRAW_SEEDS", "SEED_BY_POSITIONS",
           "SEED_BY_WEIGHTS"]

# What seeds a node's fresh draw besides the share it draws: the positions of
# its sample alone (trees made now), or those and the bytes of its weights
# (the rule of trees saved before a save recorded its rule).
SEED_BY_POSITIONS = "positions"
SEED_BY_WEIGHTS = "positions_and_weights"
DRAW_SEEDS = (SEED_BY_POSITIONS, SEED_BY_WEIGHTS)


def _redraws(node):
    """Whether the node can draw anew from its pool: an inner node (its pool
    is its children's samples, all stored) or the buffer (all its rows are
    stored), holding the sensitivities of that pool."""
    if node.is_empty() or not (node.is_buffer or (node.height or 0) > 0):
        return False
    return getattr(node.coreset, "sensitivities", None) is not None


def _seeded(node, share, seed_by=SEED_BY_POSITIONS):
    """A generator seeded by the node's stored sample (the rows drawn)
    and the share it draws. Not by the weights (`SEED_BY_POSITIONS`): the
    same rows' weights differ in their last digits where the sensitivities
    were summed in another order (sparse rows against dense ones), and a seed
    of their bytes would turn that rounding into another sample. A tree
    saved with the rule `SEED_BY_WEIGHTS` seeds by their bytes as well, as
    it did when it was saved."""
    digest = hashlib.sha256()
    digest.update(np.ascontiguousarray(node.coreset_idxs).tobytes())
    if seed_by == SEED_BY_WEIGHTS:
        digest.update(np.ascontiguousarray(node.coreset_weights, dtype=np.float64).tobytes())
    digest.update(str(int(share)).encode())
    return np.random.default_rng(np.frombuffer(digest.digest(), dtype=np.uint32))


def _shares(nodes, total):
    """`total` draws shared by `nodes` in proportion to the rows each stands
    for: every node keeps a draw, so its rows stay represented, and none
    draws more than its pool holds."""
    rows = np.array([n.n_represents_total for n in nodes], dtype=np.float64)
    room = np.array([len(n.preprocessed_indexes) for n in nodes], dtype=np.int64)
    return share_draws(int(total), rows, room, minimum=np.ones(len(nodes), dtype=np.int64))


def _sample(tree, node, size, random_state):
    """The node coreset's (positions, weights) of `size` draws (an int, or a
    pair (rounds, draws)), its counts of draws scaled to them; a
    `random_state` of None draws from the coreset's own generator."""
    coreset = node.coreset
    draws = size[1] if isinstance(size, tuple) else size
    # Drawing here is a query: the coreset's record of its last sample stays.
    had_info = hasattr(coreset, "sample_info_")
    info = getattr(coreset, "sample_info_", None)
    try:
        return coreset.sample(coreset_size=size, random_state=random_state,
                              **tree.sample_kwargs(draws / node.sample_size))
    finally:
        if had_info:
            coreset.sample_info_ = info


def _global(node, idx, w, where=""):
    """Positions and weights of one draw of `node` as sorted global indexes."""
    idx = np.asarray(idx, dtype=np.intp)
    w = np.asarray(w, dtype=np.float64)
    if len(idx) != len(w):
        raise ValueError(f"node {node.node_id} drew {len(idx)} samples but {len(w)} "
                         f"weights{where}")
    order = np.argsort(idx, kind="stable")
    return node.preprocessed_indexes[idx[order]], w[order]


def _draw(tree, node, share):
    idx, w = _sample(tree, node, int(share), _seeded(node, share, tree.draw_seed))
    return _global(node, idx, w)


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
    if (own == 0).any():
        # A node that drew nothing (a size of 0) has no size to scale its
        # counts of draws from: the samples stay as drawn.
        return out
    shares = _shares([nodes[i] for i in pos], own.sum())
    for i, share, drawn in zip(pos, shares.tolist(), own.tolist()):
        if share != drawn:
            out[i] = _draw(tree, nodes[i], share)
    return out


def _redraws_in_rounds(node):
    # A node that drew nothing has no size to scale its counts of draws from:
    # it keeps its (empty) sample.
    return _redraws(node) and node.sample_size > 0


def round_sizes(nodes, budget):
    """The draws each of `nodes` makes in a round of `budget` draws in all.

    A node that keeps its sample (a leaf) draws what it drew; the others
    share the rest of the budget as `node_draws` shares a level's draws, each
    at least one draw and at most its pool.
    """
    sizes = [int(n.sample_size) for n in nodes]
    pos = [i for i, n in enumerate(nodes) if _redraws_in_rounds(n)]
    if not pos:
        return sizes
    redrawn = set(pos)
    kept = sum(s for i, s in enumerate(sizes) if i not in redrawn)
    shares = _shares([nodes[i] for i in pos], max(int(budget) - kept, 0))
    for i, share in zip(pos, shares.tolist()):
        sizes[i] = int(share)
    return sizes


def round_draws(tree, nodes, sizes, rounds):
    """[(indexes, weights)] of each of `rounds` rounds: the draws of every
    node of `nodes` (of `tree`) in that round, node after node, each node's
    sorted. A node that keeps its sample gives it to every round; the others
    draw `sizes` (see `round_sizes`) afresh in every round."""
    per_node = []
    for node, size in zip(nodes, sizes):
        if not _redraws_in_rounds(node):
            own = (node.coreset_idxs, np.asarray(node.coreset_weights, dtype=np.float64))
            per_node.append([own] * rounds)
            continue
        # The coreset's own generator: every call draws new rounds, and the
        # generator's state travels with the tree through a save.
        idx, w = _sample(tree, node, (int(rounds), int(size)), None)
        per_node.append([_global(node, idx[r], w[r], f" in resampling round {r}")
                         for r in range(rounds)])
    out = []
    for r in range(rounds):
        parts = [draws[r] for draws in per_node]
        out.append((np.concatenate([np.asarray(i, dtype=np.int64) for i, _ in parts]
                                   or [np.empty(0, np.int64)]),
                    np.concatenate([w for _, w in parts] or [np.empty(0)])))
    return out
