"""A leaf of every tree, computed from one chunk apart from the trees.

A build's leaves differ only in their chunks: a leaf is computed from the
chunk, the build's plan (`LeafPlan`: each tree's parameters and sizes, the
encoding of the rows, what the leaves keep, the seed) and the leaf's place
(its number among the trees' leaves), and from nothing else: no service,
store or tree. So a leaf is computed alike in the process that holds the
trees or wherever an engine sends its chunk, and what comes back (`Leaf`)
holds only what the trees keep of the chunk: the rows the store keeps (the
sampled rows and the random sample, or all with `save_all`) and every
tree's node fields. The builder adds it to the trees (`TreeBuilder.add_computed_leaf`).

A leaf draws its random sample and each tree's node from streams of its own,
derived from the build's seed and the leaf's place (`leaf_streams`): the same
leaf draws the same rows whoever computes it and in whatever order the
leaves are computed. Trees saved before that rule have no seed; their leaves
draw, as they did, from the builder's and the trees' own generators in turn,
which the builder hands in as the leaf's `LeafStreams`.

Merges draw from streams of their place too (`merge_stream`), so that the
merges whose leaves were all computed in one place can be computed there
(`merged_nodes`) from those leaves' rows: the trees take such a node where
their own merge would read the same rows, and merge the pair themselves
otherwise.
"""

from dataclasses import dataclass, field
from typing import Any, Callable, NamedTuple

import numpy as np
from scipy import sparse

from nimbrel.core.tree._batch import rows_of
from nimbrel.core.tree._chunks import take_rows
from nimbrel.core.tree._node import (
    Node,
    index_array,
    packed_coreset,
    packed_indexes,
    unpacked_coreset,
    unpacked_indexes,
)
from nimbrel.core.tree._tree import _seq_min_max
from nimbrel.data.common import Dataset

__all__ = ["LeafPlan", "LeafStreams", "LeafRows", "Leaf", "leaf_streams", "leaf_rows",
           "leaf_node", "merged_nodes", "with_merges", "NodeRows", "node_rows", "merge_node_rows",
           "compute_leaf", "leaf_from_rows", "node_fields", "refuse_repeats"]


class LeafStreams(NamedTuple):
    """The generators a leaf draws from: its random sample, and per tree its node."""
    sample: np.random.Generator
    trees: list


def leaf_streams(seed, place, n_trees):
    """The streams of the leaf at `place` of a build seeded `seed`: children
    of numpy's SeedSequence(seed, spawn_key=(place,)), the random sample's
    first, then one per tree in tree order."""
    children = np.random.SeedSequence(int(seed), spawn_key=(int(place),)).spawn(int(n_trees) + 1)
    generators = [np.random.default_rng(child) for child in children]
    return LeafStreams(generators[0], generators[1:])


@dataclass
class LeafPlan:
    """What every leaf of a build is computed with.

    trees : the trees without nodes (`CoresetTree.blank`), in tree order.
    encode : rows -> the training columns the nodes are computed on.
    chunk_sample_ratio : share of each chunk kept as a uniform random sample.
    save_all : the store keeps every row of a chunk, not only those sampled.
    seed : the build's seed of the leaves' streams; None for trees that draw
        their leaves from their own generators (the caller's `LeafStreams`).
    node_metadata_func, node_train_function, node_train_function_params :
        called per leaf: metadata of the chunk, a model per tree trained on
        the leaf's coreset.
    """
    trees: list
    encode: Callable
    chunk_sample_ratio: Any = None
    save_all: bool = False
    seed: Any = None
    node_metadata_func: Any = None
    node_train_function: Any = None
    node_train_function_params: dict = field(default_factory=dict)
    # Per tree, the encoding its merges read rows with; None where merges
    # are not computed apart from the trees.
    merge_encoders: Any = None

    def streams(self, place):
        if self.seed is None:
            raise ValueError("these trees draw their leaves from their own generators, in the "
                             "order the leaves join them: such a leaf is computed where the "
                             "trees are, with their generators")
        return leaf_streams(self.seed, place, len(self.trees))


class LeafRows(NamedTuple):
    """A chunk sorted by index, with the valid rows its nodes are computed on."""
    chunk: Dataset
    ind: np.ndarray
    pre: np.ndarray
    X: Any
    y: Any
    w: Any


@dataclass
class Leaf:
    """What the trees keep of a chunk's leaf.

    rows : the rows the store keeps, sorted by index (the sampled rows and
        the random sample; every row with `save_all`).
    indices : the index values the store keeps; None for every row.
    ind, pre, sample : the chunk's index values, those of its valid rows,
        those of its random sample (sorted).
    sampled : the index values any tree sampled (sorted, distinct).
    nodes : per tree, the leaf node's fields (those of `CoresetTree.compute`
        and its `model`).
    """
    place: int
    rows: Dataset
    indices: Any
    ind: np.ndarray
    pre: np.ndarray
    sample: np.ndarray
    sampled: np.ndarray
    n_represents: Any
    seq_from: Any
    seq_to: Any
    metadata: Any
    nodes: list
    # {(tree number, height, position): node} of the merges this leaf
    # completes, computed with it (`merged_nodes`).
    merges: Any = None

    # A leaf travels from where it is computed to the trees pickled: its
    # chunk's index values, most often numbers one after another, as ranges,
    # and its coresets' per-row arrays in short forms where they have one.
    def __getstate__(self):
        state = packed_indexes(self.__dict__, ("ind", "pre"))
        state["nodes"] = [dict(fields, coreset=packed_coreset(fields["coreset"]))
                          if "coreset" in fields else fields for fields in self.nodes]
        return state

    def __setstate__(self, state):
        state = unpacked_indexes(dict(state), ("ind", "pre"))
        for fields in state["nodes"]:
            unpacked_coreset(fields.get("coreset"))
        self.__dict__.update(state)


def refuse_repeats(ind):
    """ValueError when the sorted index values `ind` of a chunk repeat one
    another: the store keeps one row per index value, so such rows would
    collapse into one when read back."""
    repeats = int(np.count_nonzero(ind[1:] == ind[:-1])) if len(ind) > 1 else 0
    if repeats:
        raise ValueError(f"The data repeats index values: {repeats} rows have the index "
                         "value of an earlier row; every row needs an index value of its own")


def leaf_rows(chunk, plan):
    """The chunk sorted by index, and the valid rows the nodes are computed on."""
    chunk = Dataset(*chunk)
    ind = index_array(chunk.ind)
    if len(ind) > 1 and not (ind[1:] >= ind[:-1]).all():
        chunk = take_rows(chunk, np.argsort(ind, kind="stable"))
    else:
        # Already in order, as rows mostly come: a copy of each field as
        # it is laid out costs less than taking its rows by position.
        # The features are the data manager's encoding, made for this
        # build and shared with nothing (slices of it at most): they are
        # kept as they are.
        chunk = Dataset(*(None if f is None else f if name == "X" else np.array(f)
                          for name, f in zip(Dataset._fields, chunk)))
    ind = index_array(chunk.ind)
    refuse_repeats(ind)
    valid = plan.trees[0].valid_positions(chunk.y, len(ind))
    X = np.asarray(chunk.X)
    if len(valid) == len(ind):
        # Every row is valid (the usual case): the sorted chunk is already
        # a copy of its own, and the encoding copies X again. The leaves
        # then also share one index array, and so one file.
        pre = ind
    else:
        pre, X = ind[valid], X[valid]
    y = None if chunk.y is None else np.asarray(chunk.y)[valid]
    w = None if chunk.sample_weight is None else np.asarray(chunk.sample_weight,
                                                             dtype=np.float64)[valid]
    return LeafRows(chunk, ind, pre, X, y, w)


def node_fields(rows, plan, streams, executor=None):
    """(random sample, encoded rows, rows stood for, every tree's node fields
    in tree order) of `rows` (`leaf_rows`), drawn from `streams`; the trees'
    nodes on the threads of `executor` where given."""
    pre, y, w = rows.pre, rows.y, rows.w
    sample = pre[:0]
    if plan.chunk_sample_ratio and len(pre):
        k = int(round(plan.chunk_sample_ratio * len(pre)))
        sample = np.sort(streams.sample.choice(pre, k, replace=False))
    # The chunk's rows are the build's own and only read from here on:
    # the encoding may hand them on as they are.
    X_enc = plan.encode(rows.X) if len(pre) else rows.X
    trees = plan.trees
    n_represents = trees[0].n_represents_of(y, len(pre))
    if executor is None or len(trees) == 1:
        results = [t.compute(X_enc, y, t.row_weights(y, w), pre, n_represents, rng)
                   for t, rng in zip(trees, streams.trees)]
    else:
        futures = [executor.submit(t.compute, X_enc, y, t.row_weights(y, w), pre, n_represents,
                                   rng)
                   for t, rng in zip(trees, streams.trees)]
        results = [f.result() for f in futures]
    return sample, X_enc, n_represents, results


def _train_node(plan, X_enc, y, pre, fields):
    if plan.node_train_function is None or fields["coreset"] is None:
        return None
    at = np.searchsorted(pre, fields["coreset_idxs"])
    X_node = X_enc[at]
    if sparse.issparse(X_node):
        # The function gets the rows as it always has: a wide one-hot
        # block is made sparse for the sensitivities alone.
        X_node = X_node.toarray()
    return plan.node_train_function(X_node, None if y is None else y[at],
                                    fields["coreset_weights"], **plan.node_train_function_params)


def leaf_from_rows(rows, plan, place, *, streams=None, executor=None):
    """The `Leaf` at `place` of the rows `leaf_rows` made of a chunk; its
    draws from `streams`, by default those of its place (`leaf_streams`)."""
    if streams is None:
        streams = plan.streams(place)
    sample, X_enc, n_represents, results = node_fields(rows, plan, streams, executor)
    chunk, ind, pre, y = rows.chunk, rows.ind, rows.pre, rows.y
    # The rows the trees sampled, which merges read back; the store keeps
    # those and the random sample.
    sampled = np.unique(np.concatenate([r["coreset_idxs"] for r in results]))
    indices = None
    kept = chunk
    if not plan.save_all:
        indices = np.union1d(sample, sampled) if len(sample) else sampled
        kept = take_rows(chunk, np.searchsorted(ind, indices))
    metadata = None
    if plan.node_metadata_func is not None:
        metadata = plan.node_metadata_func((chunk.X, chunk.y), chunk.ind, chunk.props)
    seq_from, seq_to = _seq_min_max(chunk.seq)
    nodes = [dict(fields, model=_train_node(plan, X_enc, y, pre, fields)) for fields in results]
    return Leaf(place=int(place), rows=kept, indices=indices, ind=ind, pre=pre, sample=sample,
                sampled=sampled, n_represents=n_represents, seq_from=seq_from, seq_to=seq_to,
                metadata=metadata, nodes=nodes)


def compute_leaf(chunk, plan, place, *, streams=None, executor=None):
    """The `Leaf` at `place` of the chunk `chunk` (a dataset as the data
    manager reads it) by `plan`: its rows sorted by index (repeated index
    values refused), every tree's node computed on the encoded valid rows,
    the node models trained, and the rows the store keeps taken out."""
    return leaf_from_rows(leaf_rows(chunk, plan), plan, place, streams=streams, executor=executor)


def leaf_node(leaf, tree_no, storage_id=None):
    """The node of tree `tree_no` of the `Leaf` `leaf`."""
    return Node(storage_id=storage_id, build_indexes=leaf.ind, preprocessed_indexes=leaf.pre,
                random_sample_indexes=leaf.sample, n_represents=leaf.n_represents,
                seq_from=leaf.seq_from, seq_to=leaf.seq_to, metadata=leaf.metadata,
                **leaf.nodes[tree_no])


class _LeavesRows:
    """The rows the leaves keep of what the trees sampled, as a merge reads
    them (sorted by index); None of a pool they do not all hold."""

    def __init__(self, leaves):
        self.ind = self.X = self.y = None
        ind, X, y = [], [], []
        for leaf in leaves:
            rows = leaf.rows
            at = np.searchsorted(index_array(rows.ind), leaf.sampled)
            ind.append(index_array(rows.ind)[at])
            X.append(np.asarray(rows.X)[at])
            y.append(None if rows.y is None else np.asarray(rows.y)[at])
        ind = np.concatenate(ind) if ind else np.empty(0, np.int64)
        if (len(ind) > 1 and not np.all(ind[1:] > ind[:-1])) or not all(
                x.ndim == 2 and x.dtype == X[0].dtype and x.shape[1:] == X[0].shape[1:]
                and x.dtype.kind in "biuf" for x in X) or len({v is None for v in y}) > 1 \
                or any(v is not None and v.dtype.kind not in "biuf" for v in y):
            # Rows out of order, of several forms, or of values the store may
            # give back in another form (text labels): the trees merge them,
            # reading the store.
            return
        self.ind, self.X = ind, np.concatenate(X)
        self.y = None if y[0] is None else np.concatenate(y)

    def __call__(self, pool):
        return rows_of(self.ind, self.X, self.y, pool)


def merged_nodes(leaves, plan):
    """{(tree number, height, position): node} of every merge of every tree
    whose leaves are all among `leaves` (`Leaf`s of consecutive places), as
    the trees merge them where their merge reads the rows as the leaves hold
    them; {} where the plan's trees draw merges from their own generators."""
    if plan.seed is None or plan.merge_encoders is None or len(leaves) < 2:
        return {}
    source = _LeavesRows(leaves)
    if source.ind is None:
        return {}

    def rows(pool):
        found = source(pool)
        if found is None:
            raise LookupError("a merge's pool is not among the leaves' rows")
        return found

    merges = {}
    for t in range(len(plan.trees)):
        level = {leaf.place: leaf_node(leaf, t) for leaf in leaves}
        height = 0
        while len(level) > 1:
            above = {}
            for position in sorted({place // 2 for place in level}):
                a, b = level.get(2 * position), level.get(2 * position + 1)
                if a is None or b is None:
                    continue
                node = _merged(plan, t, a, b, height + 1, position, rows)
                above[position] = merges[(t, height + 1, position)] = node
            level, height = above, height + 1
    return merges


def _merged(plan, t, a, b, height, position, rows):
    """Tree `t`'s node over its sibling nodes `a` and `b`, its pool's rows
    read by `rows(pool)`, as the tree merges them."""
    return plan.trees[t].merge(a, b, height, position, rows=rows,
                               encode=plan.merge_encoders[t])


@dataclass
class NodeRows:
    """Every tree's node at one place of the trees (`height`, `position`),
    with the rows their samples name (sorted by index): all a merge above
    them reads. The merges of a build's leaves that lie in several
    partitions are computed from these, where the leaves were computed
    (`node_rows`, `merge_node_rows`)."""
    height: int
    position: int
    nodes: list
    ind: np.ndarray
    X: Any
    y: Any

    @property
    def last_place(self):
        """The place of the last leaf under the nodes: the merge completes
        with it."""
        return ((self.position + 1) << self.height) - 1

    def merges(self):
        """{(tree number, height, position): node}, as `Leaf.merges` holds them."""
        return {(t, self.height, self.position): node for t, node in enumerate(self.nodes)}

    def _rows(self, pool):
        found = rows_of(self.ind, self.X, self.y, pool)
        if found is None:
            raise LookupError("a merge's pool is not among the nodes' rows")
        return found


def _node_rows(height, position, nodes, source):
    """`NodeRows` of `nodes`, their rows taken from `source(pool)`."""
    wanted = np.unique(np.concatenate([index_array(node.coreset_idxs) for node in nodes]))
    if not len(wanted):
        return NodeRows(height, position, nodes, wanted, None, None)
    rows = source(wanted)
    if rows is None:
        return None
    return NodeRows(height, position, nodes, index_array(rows.ind), rows.X, rows.y)


def node_rows(leaves, plan, height, position):
    """The `NodeRows` at (`height`, `position`) of `leaves` (`Leaf`s of
    consecutive places, each holding the merges it completes: `with_merges`)
    that hold every leaf under it; None where merges are not computed apart
    from the trees (see `merged_nodes`)."""
    if plan.seed is None or plan.merge_encoders is None:
        return None
    under = [leaf for leaf in leaves if leaf.place >> height == position]
    if len(under) != 1 << height:
        raise ValueError(f"the leaves under the node at height {height}, position {position} "
                         f"are not all here")
    if height == 0:
        nodes = [leaf_node(under[0], t) for t in range(len(plan.trees))]
    else:
        merges = under[-1].merges or {}
        nodes = [merges.get((t, height, position)) for t in range(len(plan.trees))]
        if any(node is None for node in nodes):
            return None
    source = _LeavesRows(under)
    if source.ind is None:
        return None
    return _node_rows(height, position, nodes, source)


def merge_node_rows(a, b, plan):
    """The `NodeRows` of the merge of the sibling `NodeRows` `a` and `b`
    (either None: None), every tree's node as the tree merges them."""
    if a is None or b is None:
        return None
    height, position = a.height + 1, a.position // 2
    if (b.height, b.position) != (a.height, a.position + 1) or a.position % 2:
        raise ValueError("the nodes merged are not siblings, in order")
    parts = [part for part in (a, b) if len(part.ind)]
    if not parts:
        ind, X, y = a.ind, None, None
    elif len(parts) == 1:
        ind, X, y = parts[0].ind, parts[0].X, parts[0].y
    else:
        if not a.ind[-1] < b.ind[0] or a.X.dtype != b.X.dtype or (a.y is None) != (b.y is None) \
                or (a.y is not None and a.y.dtype != b.y.dtype):
            # Rows out of order or of several forms: the trees merge them.
            return None
        ind, X = np.concatenate([a.ind, b.ind]), np.concatenate([a.X, b.X])
        y = None if a.y is None else np.concatenate([a.y, b.y])
    held = NodeRows(height, position, [], ind, X, y)
    nodes = [_merged(plan, t, node_a, node_b, height, position, held._rows)
             for t, (node_a, node_b) in enumerate(zip(a.nodes, b.nodes))]
    return _node_rows(height, position, nodes, held._rows)


def with_merges(leaves, plan):
    """`leaves` (`Leaf`s of consecutive places), each holding the merges it
    completes (`merged_nodes`)."""
    merges = merged_nodes(leaves, plan)
    for (t, height, position), node in merges.items():
        # The merge completes with the last leaf under it.
        last = (position + 1) * 2 ** height - 1
        leaf = next(leaf for leaf in leaves if leaf.place == last)
        if leaf.merges is None:
            leaf.merges = {}
        leaf.merges[(t, height, position)] = node
    return leaves
