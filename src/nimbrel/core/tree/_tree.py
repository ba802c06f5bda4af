"""The coreset tree: binary merge-and-reduce over the coresets of chunks.

Leaves are appended left to right; whenever a level holds an even number of
nodes its last two merge into one node a level up, so the tree works like a
binary counter and holds one parentless node (a head) per set bit of the leaf
count. Only coresets live in memory: a merge reads the rows of its two
children's samples back from the data manager, by index, and samples again.
"""

import numbers

import numpy as np
import pandas as pd

from nimbrel._checks import check_random_state
from nimbrel._sparse_route import SPARSE_ONE_HOT_FROM
from nimbrel.common import class_weight_factors
from nimbrel.core.coreset import CoresetDTC, CoresetLG, CoresetReg
from nimbrel.core.coreset._state import rng_from_state, rng_state
from nimbrel.core.tree import _state
from nimbrel.core.tree._chunks import seq_unplaced
from nimbrel.core.tree._level import DRAW_SEEDS, SEED_BY_POSITIONS, SEED_BY_WEIGHTS
from nimbrel.core.tree._node import BUFFER_ID, Node, index_array
from nimbrel.core.tree.common import TreeOptimizedFor

__all__ = ["CoresetTree", "encode_rows", "rows_encoder", "takes_sparse_rows", "SPARSE_ONE_HOT_FROM"]


def missing_target(y):
    """Per row: True where the target is missing (None or NaN)."""
    y = np.asarray(y)
    # Numbers answer without a detour through Python objects, which costs
    # more than the rest of a chunk's bookkeeping: integers and booleans
    # hold no gap, floats only NaN.
    if y.dtype.kind in "biu":
        return np.zeros(y.shape, dtype=bool)
    if y.dtype.kind == "f":
        return np.isnan(y)
    return pd.isna(pd.Series(np.asarray(y, dtype=object))).to_numpy()


def count_labels(y):
    """{label: count} of the labels in `y`, labels as plain Python values,
    sorted where the labels allow it."""
    y = np.asarray(y)
    if y.dtype.kind in "biu":
        # Integer labels: np.unique gives them sorted, as the general path
        # below sorts them, without making a Python object of every row.
        labels, counts = np.unique(y, return_counts=True)
        return {k: int(v) for k, v in zip(labels.tolist(), counts.tolist())}
    counts = pd.Series(np.asarray(y, dtype=object)).value_counts(sort=False)
    pairs = [(k.item() if isinstance(k, np.generic) else k, int(v)) for k, v in counts.items()]
    try:
        pairs.sort(key=lambda kv: kv[0])
    except TypeError:
        pass
    return dict(pairs)


def add_counts(a, b):
    """The rows two nodes stand for together."""
    if isinstance(a, dict) or isinstance(b, dict):
        out = dict(a or {}) if isinstance(a, dict) else {}
        for k, v in (b.items() if isinstance(b, dict) else ()):
            out[k] = out.get(k, 0) + v
        return out
    return int(a) + int(b)


def _seq_min_max(values):
    """The least and greatest sequence values of a chunk; (None, None) when
    none has a place in their order (missing values, in a key of several
    columns too), as for the chunk of a column's missing values."""
    if values is None or len(values) == 0:
        return None, None
    s = pd.Series(values)
    s = s[~pd.isna(s)]
    if s.dtype == object and len(s) and isinstance(s.iloc[0], tuple):
        s = s[[not seq_unplaced(v) for v in s]]
    if s.empty:
        return None, None
    lo, hi = s.min(), s.max()
    return (lo.item() if isinstance(lo, np.generic) else lo,
            hi.item() if isinstance(hi, np.generic) else hi)


def _min_seq(a, b):
    if a is None:
        return b
    if b is None:
        return a
    return a if a <= b else b


def _max_seq(a, b):
    if a is None:
        return b
    if b is None:
        return a
    return a if a >= b else b


def _scaled(value, scale):
    """A count of draws (or a dict of them) times `scale`, rounded; anything
    else (fractions, "auto", None) as it is."""
    if scale == 1 or value is None:
        return value
    if isinstance(value, dict):
        return {k: _scaled(v, scale) for k, v in value.items()}
    if isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)):
        return int(round(value * scale))
    return value




def takes_sparse_rows(coreset_cls, params):
    """Whether nodes of `coreset_cls` made with the keywords `params` may be
    computed on sparse rows: the logistic coreset's unified sensitivity takes
    a one-hot block through its structure from the nonzeros alone, and the
    decision-tree coreset scores as it does (the rows a node function trains
    on are handed to it dense); so does the regression coreset's "svd"
    algorithm where its scores cover every direction of [X | 1 | y] (the
    "svd" function with no number of components, or the "super" one), and
    its "dm" algorithm (the leverage and the fitted values of [X | 1]).
    Others keep dense rows: the regression coreset's other functions
    decompose the rows whole (sparse rows would be made dense, a chunk at a
    time). An estimation state of such rows is held by their one-hot
    column's categories, not by a basis of every encoded column."""
    if coreset_cls is CoresetReg:
        algorithm = params.get("algorithm", "svd")
        return algorithm == "dm" or (
            algorithm == "svd"
            and (params.get("svd_function") or "svd") in ("svd", "super")
            and (params.get("n_components") is None or params.get("svd_function") == "super"))
    return (coreset_cls in (CoresetLG, CoresetDTC)
            and params.get("algorithm", "unified") == "unified")


def rows_encoder(service, trees):
    """What encodes rows into the training columns the nodes of `trees` are
    computed on, as the service encodes them now (a record that pickles): a
    wide one-hot block sparse where every tree takes sparse rows."""
    if all(t.takes_sparse_rows() for t in trees):
        return service._rows_encoder(sparse_threshold=None, share=True,
                                     sparse_from=SPARSE_ONE_HOT_FROM)
    return service._rows_encoder(sparse_threshold=None, share=True)


# The first entry of the key of a merge's stream: no leaf's stream (keys of
# a place, and their children's of two entries) begins a key of four.
_MERGE_STREAM = 0x6D657267


def merge_stream(seed, tree_idx, height, position):
    """The generator the merge at `height` and `position` of the tree
    `tree_idx` draws from in a build seeded `seed`: a child of numpy's
    SeedSequence(seed) of its own place, so that the node is the same
    whoever computes it, in any order."""
    return np.random.default_rng(np.random.SeedSequence(
        int(seed), spawn_key=(_MERGE_STREAM, int(tree_idx), int(height), int(position))))


def encode_rows(service, X, trees):
    """Rows as the training columns the nodes of `trees` are computed on (see
    `rows_encoder`)."""
    return rows_encoder(service, trees)(X)


class CoresetTree:
    """One binary merge-and-reduce tree of coresets.

    Parameters
    ----------
    tree_idx : int
        The tree's position in its service; part of every node id.
    optimized_for : str
        "training" or "cleaning".
    coreset_cls : type
        The coreset class every node is computed with.
    coreset_params : dict or record
        The coreset class's constructor keywords (a record's
        `to_coreset_kwargs()`).
    sample_params : SampleParams
        How many rows each node draws and how.
    is_classification : bool
        Count the rows a node stands for per label, and sample per class.
    chunk_sample_ratio : float or None
        The share of each chunk kept as a uniform random sample.
    rng : None, int or numpy Generator
        Every node's sample is drawn through this generator, so a seeded tree
        reproduces, and a saved one continues the same stream.
    is_supervised : bool or None
        Whether nodes are computed with the target (rows without one are
        left out); None means `is_classification`.

    Levels are counted from the root: level L is height H - L, H being
    `get_max_level()`. `tree` holds the levels leaf level first.
    """

    def __init__(self, tree_idx, optimized_for, coreset_cls, coreset_params, sample_params,
                 is_classification, chunk_sample_ratio=None, rng=None, *, is_supervised=None):
        self.tree_idx = int(tree_idx)
        self.optimized_for = str(TreeOptimizedFor(optimized_for))
        self.coreset_cls = coreset_cls
        if hasattr(coreset_params, "to_coreset_kwargs"):
            coreset_params = coreset_params.to_coreset_kwargs()
        self.coreset_params = dict(coreset_params or {})
        self.sample_params = sample_params
        self.is_classification = bool(is_classification)
        self.is_supervised = self.is_classification if is_supervised is None else bool(is_supervised)
        self.chunk_sample_ratio = chunk_sample_ratio
        self.rng = check_random_state(rng, none="new")
        self.tree = [[]]
        self.buffer_node = None
        self.n_leaves = 0
        self.service = None
        # While a build runs, where merges read their pools (rows the store
        # may not hold yet); None reads the data manager.
        self.row_source = None
        # Draws per node (and per class, for classification sizes given per
        # label), fixed once by `resolve_size`.
        self.node_size = None
        self.class_size = None
        # What seeds the fresh draws of a level's nodes (see `_level`): a
        # loaded tree keeps the rule it was saved with.
        self.draw_seed = SEED_BY_POSITIONS
        # The seed merges draw from streams of their place by
        # (`merge_stream`); None: from the tree's generator, in turn, as
        # trees saved before did.
        self.merge_seed = None

    # ------------------------------------------------------------------
    # What the tree reaches through its service
    # ------------------------------------------------------------------

    @property
    def data_manager(self):
        return self.service.data_manager

    def takes_sparse_rows(self):
        """Whether this tree's nodes may be computed on sparse rows (see
        `takes_sparse_rows`)."""
        return takes_sparse_rows(self.coreset_cls, self.coreset_params)

    def _encode(self, X):
        """Stored rows as the training columns every node is computed on.
        The rows are read back for this and only read: the encoding may hand
        them on as they are."""
        return encode_rows(self.service, X, [self])

    # ------------------------------------------------------------------
    # Node size
    # ------------------------------------------------------------------

    def resolve_size(self, chunk_size, default):
        """Fix the number of draws of every node from the sample parameters.

        An int is a number of draws, a float in (0, 1] a share of the chunk
        size (not of a node's pool: an inner pool is two coresets, and a share
        of it would undo the reduction), None the `default`; for classification
        a dict of draws per label. Runs once, when the tree is created.
        """
        size = getattr(self.sample_params, "coreset_size", None)
        class_size = getattr(self.sample_params, "class_size", None)
        if isinstance(size, dict):
            class_size = dict(size)
            size = sum(int(v) for v in size.values())
        if size is None:
            size = default
        elif isinstance(size, (bool, np.bool_)):
            raise TypeError("coreset_size must be an int, a float in (0, 1] or None, found bool")
        elif isinstance(size, numbers.Integral):
            if size < 0:
                raise ValueError(f"coreset_size must not be negative, found {size}")
            size = int(size)
        elif isinstance(size, numbers.Real):
            if not 0 < size <= 1:
                raise ValueError("a float coreset_size is a share of the chunk size and must "
                                 f"lie in (0, 1], found {size}")
            size = max(1, int(round(size * max(int(chunk_size), 1))))
        else:
            raise TypeError("coreset_size must be an int, a float in (0, 1] or None, "
                            f"found {type(size).__name__}")
        self.node_size = int(size)
        self.class_size = class_size
        return self.node_size

    # ------------------------------------------------------------------
    # Shape
    # ------------------------------------------------------------------

    def get_max_level(self):
        """H: the level number of the leaves, levels counted from the root."""
        return len(self.tree) - 1

    def __getitem__(self, level):
        """The nodes at exactly `level` (counted from the root), left to right."""
        return self.tree[::-1][level]

    def _level_of(self, height):
        return self.get_max_level() - height

    def address_of(self, node):
        """(level, position) of a node as the tree is now."""
        return self._level_of(node.height), node.position

    def _check_level(self, level):
        if isinstance(level, (bool, np.bool_)) or not isinstance(level, numbers.Integral):
            raise TypeError(f"level must be an int, found {type(level).__name__}")
        max_level = self.get_max_level()
        if not 0 <= level <= max_level:
            raise ValueError(f"level must lie in 0..{max_level}, found {level}")
        return int(level)

    def get_heads(self):
        """[((level, position), node)] of the parentless nodes, left to right."""
        heads = []
        for height in range(len(self.tree) - 1, -1, -1):
            nodes = self.tree[height]
            above = len(self.tree[height + 1]) if height + 1 < len(self.tree) else 0
            # A node has a parent when its pair has merged: position // 2
            # exists one height up.
            for node in nodes[2 * above:]:
                heads.append(((self._level_of(height), node.position), node))
        return heads

    def get_all_nodes_at_some_generalised_level(self, level):
        """All the data at granularity `level`: the nodes exactly at `level`,
        then the heads that lie deeper.

        Returns (nodes, addresses, n_exact, buffer_node); `nodes` is a new
        list the caller may extend.
        """
        level = self._check_level(level)
        exact = list(self[level])
        addresses = [(level, n.position) for n in exact]
        nodes = list(exact)
        for address, node in self.get_heads():
            if address[0] > level:
                nodes.append(node)
                addresses.append(address)
        return nodes, addresses, len(exact), self.buffer_node

    def _children(self, node):
        below = self.tree[node.height - 1]
        return below[2 * node.position], below[2 * node.position + 1]

    def compute_seq_nodes(self, due, seq_params, seq_operators=(False, False)):
        """The nodes that cover the sequence range `seq_params` = [from, to].

        `due` maps candidate addresses (level, position) to anything; the
        candidates are walked left to right. A node inside the range is
        taken, a disjoint one skipped, and one that overlaps the range in
        part is replaced by its two children, down to leaves, which are
        taken. A true operator makes its bound strict; a None bound is open.
        Nodes without a sequence range are skipped.

        A node's range leaves out the leaves without one (the chunks of
        missing sequence values): a node inside the range with such a leaf
        under it is replaced by its children too, so that those rows stay
        out of every range.
        """
        seq_from, seq_to = (self._parse_seq_bound(b) for b in seq_params)
        strict_from, strict_to = (bool(op) for op in seq_operators)

        def after_from(value):
            return seq_from is None or (value > seq_from if strict_from else value >= seq_from)

        def before_to(value):
            return seq_to is None or (value < seq_to if strict_to else value <= seq_to)

        H = self.get_max_level()
        candidates = []
        for level, position in due:
            level, position = int(level), int(position)
            # Left to right is the order of the leftmost leaf under each node.
            candidates.append(((position << (H - level)), level, self[level][position]))
        candidates.sort(key=lambda c: (c[0], c[1]))

        # Leaves without a range before each leaf: node (height h, position
        # p) stands over leaves p << h .. (p + 1) << h - 1.
        unplaced = np.cumsum([0] + [leaf.seq_from is None or leaf.seq_to is None
                                    for leaf in self.tree[0]])

        def holds_unplaced(node):
            first = node.position << node.height
            last = min((node.position + 1) << node.height, len(self.tree[0]))
            return unplaced[last] > unplaced[first]

        taken = []

        def visit(node):
            if node.seq_from is None or node.seq_to is None:
                return
            if (after_from(node.seq_from) and before_to(node.seq_to)
                    and (node.height == 0 or not holds_unplaced(node))):
                taken.append(node)
            elif not after_from(node.seq_to) or not before_to(node.seq_from):
                return
            elif node.height == 0:
                taken.append(node)
            else:
                for child in self._children(node):
                    visit(child)

        for _, _, node in candidates:
            visit(node)
        return taken

    def _parse_seq_bound(self, bound):
        if bound is None:
            return None
        if isinstance(bound, str):
            seq_column = getattr(self.data_manager.data_params, "seq_column", None) or {}
            fmt = seq_column.get("datetime_format")
            if fmt:
                return pd.to_datetime(bound, format=fmt)
        if isinstance(bound, np.datetime64):
            return pd.Timestamp(bound)
        return bound.item() if isinstance(bound, np.generic) else bound

    def _level_n_samples_upper_bound(self, level):
        """The most rows a coreset of generalised `level` (buffer included) holds."""
        nodes, _, _, buffer = self.get_all_nodes_at_some_generalised_level(level)
        if buffer is not None:
            nodes = nodes + [buffer]
        return int(sum(min(n.sample_size, len(n.build_indexes)) for n in nodes))

    # ------------------------------------------------------------------
    # Rows
    # ------------------------------------------------------------------

    def _get_by_index(self, indices):
        return self.data_manager.get_by_index(indices)

    def _get_by_nodes(self, nodes):
        """The rows of the nodes' pools, in `build_indexes` order, node after
        node: for one node of contiguous indexes, row p has index
        ``build_indexes[0] + p``. Read by index, which every manager offers."""
        wanted = np.concatenate([n.build_indexes for n in nodes]) if nodes else np.empty(0, np.int64)
        rows = self.data_manager.get_by_index(wanted)
        found = index_array(rows.ind)
        pos = np.searchsorted(found, wanted)
        ok = pos < len(found)
        ok[ok] = found[pos[ok]] == wanted[ok]
        pos = pos[ok]
        return type(rows)(*(None if f is None else np.asarray(f)[pos] for f in rows))

    # ------------------------------------------------------------------
    # Computing nodes
    # ------------------------------------------------------------------

    def valid_positions(self, y, n):
        """Positions of the rows a node is computed on: all, or for a tree
        computed with the target, those whose target is present."""
        if not self.is_supervised or y is None:
            return np.arange(n)
        return np.flatnonzero(~missing_target(y))

    def compute(self, X_enc, y, w, preprocessed_indexes, n_represents, rng=None):
        """Build the node coreset of encoded rows; return the fields it sets.

        The rows are those of `preprocessed_indexes` (sorted), already valid;
        `w` their weights or None. The node draws from `rng`, the tree's own
        generator by default (a leaf draws from a stream of its own place:
        see `_leaf`).
        """
        rng = self.rng if rng is None else rng
        n = len(preprocessed_indexes)
        if n == 0:
            return {"coreset": None, "coreset_idxs": preprocessed_indexes[:0],
                    "coreset_weights": np.empty(0), "importance": np.empty(0),
                    "sample_size": 0}
        # Every node's coreset gets a generator of its own, drawn from the
        # tree's: a generator shared through the coreset parameters would be
        # drawn from by the trees' threads in whatever order they run.
        params = dict(self.coreset_params)
        params["random_state"] = np.random.default_rng(int(rng.integers(2**63)))
        coreset = self.coreset_cls(**params)
        size = min(self.node_size, n)
        idx, weights = coreset.build(X_enc, y if self.is_supervised else None, w, None,
                                     coreset_size=size, random_state=rng,
                                     **self.sample_kwargs())
        idx = np.asarray(idx, dtype=np.intp)
        weights = np.asarray(weights, dtype=np.float64)
        # Positions come back ascending and distinct; keep that whatever the
        # coreset class does, so index and weight stay paired.
        order = np.argsort(idx, kind="stable")
        idx, weights = idx[order], weights[order]
        sens = np.asarray(coreset.sensitivities, dtype=np.float64)
        total = sens.sum()
        n_total = (sum(n_represents.values()) if isinstance(n_represents, dict)
                   else int(n_represents))
        share = sens[idx] / total if total > 0 else np.full(len(idx), 1.0 / n)
        return {"coreset": coreset, "coreset_idxs": preprocessed_indexes[idx],
                "coreset_weights": weights, "importance": share * n_total, "sample_size": size}

    def sample_kwargs(self, scale=1):
        """The sampling keywords every node draws with, besides its size. A
        node drawing `scale` times its own size (its share of a level) gets
        its counts of draws (per class, deterministic, minimum) scaled alike;
        fractions and choices stay as they are."""
        kwargs = {"deterministic_size": _scaled(
                      getattr(self.sample_params, "deterministic_size", None), scale),
                  "det_weights_behaviour": getattr(self.sample_params, "det_weights_behaviour",
                                                   "keep")}
        if self.is_classification:
            kwargs.update(sample_all=getattr(self.sample_params, "sample_all", None),
                          class_size=_scaled(self.class_size, scale),
                          minimum_size=_scaled(getattr(self.sample_params, "minimum_size", None),
                                               scale),
                          fair=getattr(self.sample_params, "fair", "training"))
        return kwargs

    def row_weights(self, y, w):
        """The weights a chunk's rows are computed with: their own weights
        times their class weight, when the coreset parameters give one. The
        class weights are thus carried by the coreset weights (merges compose
        them as any weight), and a caller that wants the rows' own weights
        divides them out again."""
        class_weight = self.coreset_params.get("class_weight")
        if not class_weight or y is None or not self.is_classification:
            return w
        factors = class_weight_factors(y, class_weight)
        return factors if w is None else np.asarray(w, dtype=np.float64) * factors

    def n_represents_of(self, y_valid, n_valid):
        return count_labels(y_valid) if self.is_classification else int(n_valid)

    def blank(self):
        """A tree of the same parameters and sizes without nodes, service or
        generator of its own: what computing a leaf's node takes of this tree
        (a small record that pickles)."""
        tree = CoresetTree(self.tree_idx, self.optimized_for, self.coreset_cls, self.coreset_params,
                           self.sample_params, self.is_classification, self.chunk_sample_ratio,
                           0, is_supervised=self.is_supervised)
        tree.rng = None
        tree.node_size, tree.class_size = self.node_size, self.class_size
        tree.draw_seed = self.draw_seed
        tree.merge_seed = self.merge_seed
        return tree

    # ------------------------------------------------------------------
    # Growing
    # ------------------------------------------------------------------

    def add_leaf(self, node, given=None, accept=None):
        """Append a leaf and merge pairs up the tree, as a binary counter
        carries. `given`: {(height, position): node} of merges computed
        apart (`merged_nodes`), taken where `accept(pool)` says this tree's
        merge would read the pool's rows as they were read there."""
        node.height, node.position = 0, len(self.tree[0])
        node.node_id = f"{self.tree_idx}:0:{node.position}"
        self.tree[0].append(node)
        self.n_leaves += 1
        height = 0
        while len(self.tree[height]) % 2 == 0:
            a, b = self.tree[height][-2:]
            if height + 1 == len(self.tree):
                self.tree.append([])
            position = len(self.tree[height + 1])
            parent = None if not given else given.get((height + 1, position))
            if parent is not None:
                pool = np.sort(np.concatenate([a.coreset_idxs, b.coreset_idxs]), kind="stable")
                if not (np.array_equal(index_array(parent.build_indexes), pool)
                        and accept is not None and accept(pool)):
                    parent = None
            if parent is None:
                parent = self.merge(a, b, height + 1, position)
            parent.height, parent.position = height + 1, position
            parent.node_id = f"{self.tree_idx}:{height + 1}:{parent.position}"
            self.tree[height + 1].append(parent)
            height += 1
        return node

    def merge(self, a, b, height=None, position=None, *, rows=None, encode=None):
        """The node over two sibling nodes, at `height` and `position`: their
        samples pooled, read back (by `rows(pool)`, by default from the data
        manager) and sampled again, with the children's weights as row
        weights so that weights compose up the tree. `encode`: the rows'
        encoding into training columns, by default the service's now."""
        pool = np.concatenate([a.coreset_idxs, b.coreset_idxs])
        pool_w = np.concatenate([a.coreset_weights, b.coreset_weights])
        order = np.argsort(pool, kind="stable")
        pool, pool_w = pool[order], pool_w[order]
        n_represents = add_counts(a.n_represents, b.n_represents)
        fields = {"coreset": None, "coreset_idxs": pool[:0], "coreset_weights": np.empty(0),
                  "sample_size": 0}
        preprocessed = pool[:0]
        if len(pool):
            if rows is not None:
                rows = rows(pool)
            elif self.row_source is None:
                rows = self.data_manager.get_by_index(pool)
            else:
                rows = self.row_source(pool)
            found = index_array(rows.ind)
            # Rows that are no longer stored drop out with their weights.
            pos = np.searchsorted(pool, found)
            ok = pos < len(pool)
            ok[ok] = pool[pos[ok]] == found[ok]
            found_pos = np.flatnonzero(ok)
            X = np.asarray(rows.X)[found_pos]
            y = None if rows.y is None else np.asarray(rows.y)[found_pos]
            w = pool_w[pos[found_pos]]
            keep = self.valid_positions(y, len(found_pos))
            preprocessed = found[found_pos][keep]
            X, w = X[keep], w[keep]
            y = None if y is None else y[keep]
            if len(preprocessed):
                rng = (None if self.merge_seed is None or height is None
                       else merge_stream(self.merge_seed, self.tree_idx, height, position))
                fields = self.compute(self._encode(X) if encode is None else encode(X), y, w,
                                      preprocessed, n_represents, rng)
        fields.pop("importance", None)
        return Node(build_indexes=pool, preprocessed_indexes=preprocessed,
                    random_sample_indexes=np.concatenate([a.random_sample_indexes,
                                                          b.random_sample_indexes]),
                    n_represents=n_represents,
                    seq_from=_min_seq(a.seq_from, b.seq_from), seq_to=_max_seq(a.seq_to, b.seq_to),
                    **fields)

    def set_buffer(self, node):
        node.is_buffer = True
        node.node_id = node.storage_id = BUFFER_ID
        node.height = node.position = None
        self.buffer_node = node
        return node

    def clear_buffer(self):
        self.buffer_node = None

    # ------------------------------------------------------------------
    # Persistence
    # ------------------------------------------------------------------

    def to_state(self):
        """The tree as JSON-safe data; `from_state` rebuilds it."""
        return {
            "tree_idx": self.tree_idx,
            "optimized_for": self.optimized_for,
            "is_classification": self.is_classification,
            "is_supervised": self.is_supervised,
            "chunk_sample_ratio": self.chunk_sample_ratio,
            "node_size": self.node_size,
            "class_size": _state.labelled_to_json(self.class_size),
            "n_leaves": self.n_leaves,
            "rng": rng_state(self.rng),
            "levels": [[_state.node_to_state(n) for n in level] for level in self.tree],
            "buffer": None if self.buffer_node is None else _state.node_to_state(self.buffer_node),
            "draw_seed": self.draw_seed,
        }

    @staticmethod
    def _check_levels(levels, field):
        """The levels of a saved tree, as a binary merge-and-reduce tree holds
        them: level h has at most (leaves >> h) nodes, and there is no level
        above the last one its leaves can make."""
        _state.check_type(levels, list, field, "a list of levels")
        if not levels:
            return
        for h, level in enumerate(levels):
            _state.check_type(level, list, f"{field}[{h}]", "a list of nodes")
        n_leaves = len(levels[0])
        most = max(1, n_leaves.bit_length())
        if len(levels) > most:
            _state.refuse(field, f"holds {len(levels)} levels where {n_leaves} leaves make "
                                 f"at most {most}")
        for h, level in enumerate(levels):
            if len(level) > n_leaves >> h:
                _state.refuse(f"{field}[{h}]", f"holds {len(level)} nodes where {n_leaves} "
                                               f"leaves make at most {n_leaves >> h}")

    @classmethod
    def from_state(cls, state, *, coreset_cls, coreset_params, sample_params, field="tree",
                   unmarked_draw_seed=SEED_BY_WEIGHTS):
        """A tree from `to_state` data, with the coreset class, its keywords
        and the sample parameters its service holds. `unmarked_draw_seed`: the
        rule of the level draws of data saved before saves recorded it (the
        one every such tree drew by, unless its service knows otherwise)."""
        _state.check_type(state, dict, field, "a mapping")
        for name in ("tree_idx", "optimized_for", "is_classification", "levels"):
            if name not in state:
                _state.refuse(f"{field}.{name}", "is missing")
        _state.check_int(state["tree_idx"], f"{field}.tree_idx")
        if state["optimized_for"] not in ("training", "cleaning"):
            _state.refuse(f"{field}.optimized_for", "must be \"training\" or \"cleaning\", "
                                                    f"found {state['optimized_for']!r:.60}")
        _state.check_int(state.get("node_size"), f"{field}.node_size", none=True)
        _state.check_int(state.get("n_leaves", 0), f"{field}.n_leaves")
        cls._check_levels(state["levels"], f"{field}.levels")
        draw_seed = state.get("draw_seed", unmarked_draw_seed)
        if draw_seed not in DRAW_SEEDS:
            _state.refuse(f"{field}.draw_seed", "must be one of "
                          f"{', '.join(map(repr, DRAW_SEEDS))}, found {draw_seed!r:.60}")
        tree = cls(state["tree_idx"], state["optimized_for"], coreset_cls, coreset_params,
                   sample_params, state["is_classification"], state.get("chunk_sample_ratio"),
                   rng_from_state(state.get("rng")), is_supervised=state.get("is_supervised"))
        tree.node_size = state.get("node_size")
        tree.class_size = _state.labelled_from_json(state.get("class_size"))
        tree.n_leaves = int(state.get("n_leaves", 0))
        tree.draw_seed = draw_seed

        def coreset_from(coreset_state):
            coreset = coreset_cls(**tree.coreset_params)
            coreset.set_state(coreset_state)
            return coreset

        tree.tree = [[_state.node_from_state(n, coreset_from, f"{field}.levels[{h}][{i}]")
                      for i, n in enumerate(level)]
                     for h, level in enumerate(state["levels"])] or [[]]
        if state.get("buffer") is not None:
            tree.buffer_node = _state.node_from_state(state["buffer"], coreset_from,
                                                      f"{field}.buffer")
        return tree

    def __repr__(self):
        return (f"CoresetTree({self.tree_idx}, {self.optimized_for!r}, leaves={len(self.tree[0])}, "
                f"max_level={self.get_max_level()}, buffer={self.buffer_node is not None})")
