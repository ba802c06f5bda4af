"""Shape of the coreset tree: levels, heads, generalised levels, node sizes and
the rows each level stands for, and sequence ranges."""

from types import SimpleNamespace

import numpy as np
import pytest

from nimbrel.core.coreset import CoresetLG
from nimbrel.core.tree import CoresetTree, nodes_below, utils
from nimbrel.core.tree._build import TreeBuilder
from nimbrel.services.common import SampleParams, SampleParamsClassification

from ._builders import Host, feed, frames, kmeans_builder, lg_builder, make_manager


@pytest.mark.parametrize("address, level, expected", [
    ((1, 1), 3, [(3, 4), (3, 5), (3, 6), (3, 7)]),
    ((0, 0), 2, [(2, 0), (2, 1), (2, 2), (2, 3)]),
    ((2, 3), 2, [(2, 3)]),
    ((2, 5), 3, [(3, 10), (3, 11)]),
])
def test_nodes_below(address, level, expected):
    assert nodes_below(address, level) == expected


def test_nodes_below_refuses_a_level_above_the_node():
    with pytest.raises(ValueError, match="above"):
        nodes_below((2, 1), 1)


@pytest.fixture
def built(tmp_path):
    """5 500 rows in chunks of 1 000: five leaves and 500 rows in the buffer."""
    manager = make_manager("memory", tmp_path)
    builder = lg_builder(manager)
    builder.build(feed(manager, [2500, 3000]))
    return manager, builder


def _addresses(nodes, tree):
    return [tree.address_of(n) for n in nodes]


def test_five_leaves_and_a_buffer(built):
    _, builder = built
    tree = builder.trees[0]
    assert [len(level) for level in tree.tree] == [5, 2, 1]
    assert tree.get_max_level() == 2 and tree.n_leaves == builder.n_leaves == 5
    assert len(tree.buffer_node.build_indexes) == 500
    assert tree.buffer_node.is_buffer and tree.buffer_node.node_id == "buffer"
    # Levels count from the root.
    assert tree[0] == tree.tree[2] and tree[2] == tree.tree[0]
    assert [(a, n.node_id) for a, n in tree.get_heads()] == [((0, 0), "0:2:0"), ((2, 4), "0:0:4")]

    nodes, addresses, n_exact, buffer = tree.get_all_nodes_at_some_generalised_level(0)
    assert addresses == [(0, 0), (2, 4)] == _addresses(nodes, tree)
    assert n_exact == 1 and buffer is tree.buffer_node
    assert nodes[0] is tree[0][0] and nodes[1] is tree.tree[0][4]
    nodes, addresses, n_exact, _ = tree.get_all_nodes_at_some_generalised_level(level=1)
    assert addresses == [(1, 0), (1, 1), (2, 4)] and n_exact == 2
    nodes, addresses, n_exact, _ = tree.get_all_nodes_at_some_generalised_level(2)
    assert addresses == [(2, p) for p in range(5)] and n_exact == 5
    # The list is the caller's to extend.
    nodes.append(buffer)
    assert len(tree.get_all_nodes_at_some_generalised_level(2)[0]) == 5
    for bad in (-1, 3):
        with pytest.raises(ValueError, match=r"0\.\.2"):
            tree.get_all_nodes_at_some_generalised_level(bad)


def test_each_level_stands_for_every_row_built(built):
    manager, builder = built
    tree = builder.trees[0]
    y = np.concatenate([f["y"].to_numpy() for f in frames([2500, 3000])])
    expected = {0: int((y == 0).sum()), 1: int((y == 1).sum())}
    for level in range(tree.get_max_level() + 1):
        nodes, _, _, buffer = tree.get_all_nodes_at_some_generalised_level(level)
        nodes = nodes + [buffer]
        assert sum(n.n_represents_total for n in nodes) == 5500
        # Per label too: a node stands for the rows of its chunks, class by class.
        counts = {}
        for n in nodes:
            for label, c in n.n_represents.items():
                counts[label] = counts.get(label, 0) + c
        assert counts == expected
        # Generalised-level bound: each node's draws, capped by its pool.
        bound = tree._level_n_samples_upper_bound(level)
        assert bound == sum(min(n.sample_size, len(n.build_indexes)) for n in nodes)


def test_node_pools_and_samples(built):
    manager, builder = built
    tree = builder.trees[0]
    size = tree.node_size
    assert size == 500  # half a chunk: the data's width asks for less than 1 000
    for height, level in enumerate(tree.tree):
        for node in level:
            pool = node.build_indexes
            assert node.sample_size == min(size, len(pool))
            assert 0 < len(node.coreset_idxs) <= node.sample_size
            assert np.isin(node.coreset_idxs, node.preprocessed_indexes).all()
            assert np.isin(node.preprocessed_indexes, pool).all()
            assert len(node.coreset_weights) == len(node.coreset_idxs)
            assert (node.coreset_weights > 0).all()
            if height == 0:
                # A leaf's pool is its chunk: 1 000 consecutive indexes.
                assert np.array_equal(pool, np.arange(1000 * node.position, 1000 * (node.position + 1)))
                assert node.storage_id == f"leaf_{node.position + 1}"
                assert len(node.importance) == len(node.coreset_idxs)
            else:
                # An inner pool is its children's samples, nothing else.
                a, b = tree._children(node)
                assert np.array_equal(pool, np.union1d(a.coreset_idxs, b.coreset_idxs))
                assert node.n_represents_total == a.n_represents_total + b.n_represents_total
                assert node.storage_id is None
            # Every sampled row can be read back from the store.
            assert np.array_equal(manager.get_by_index(node.coreset_idxs).ind, node.coreset_idxs)


def test_a_node_that_takes_its_whole_pool_keeps_the_weights(tmp_path):
    """A node whose pool is within its size takes every row with its own
    weight: weights compose up the tree."""
    manager = make_manager("memory", tmp_path)
    builder = lg_builder(manager, chunk_size=100,
                         sample_params=[SampleParamsClassification(coreset_size=150)])
    builder.build(feed(manager, [200]))
    tree = builder.trees[0]
    a, b = tree.tree[0]
    root = tree.tree[1][0]
    # Leaves take all 100 rows at weight 1; the root pools 200 and draws 150.
    assert np.array_equal(a.coreset_weights, np.ones(100))
    assert len(root.build_indexes) == 200 and root.sample_size == 150
    assert np.array_equal(root.coreset.sample_weight_, np.ones(200))


@pytest.mark.parametrize("n_leaves", range(1, 10))
def test_heads_follow_the_bits_of_the_leaf_count(tmp_path, n_leaves):
    manager = make_manager("memory", tmp_path, target=None)
    builder = kmeans_builder(manager, chunk_size=40,
                             sample_params=[_size(20)])
    builder.build(feed(manager, [40 * n_leaves], categorical=False))
    tree = builder.trees[0]
    H = tree.get_max_level()
    assert H == n_leaves.bit_length() - 1
    heads = tree.get_heads()
    # One head per set bit, largest first, and together they cover every leaf once.
    assert [1 << (H - level) for (level, _), _ in heads] == \
        [1 << b for b in range(H, -1, -1) if n_leaves >> b & 1]
    covered = [q for address, _ in heads for _, q in nodes_below(address, H)]
    assert covered == list(range(n_leaves))
    # Every generalised level covers every row exactly once.
    for level in range(H + 1):
        nodes, addresses, n_exact, buffer = tree.get_all_nodes_at_some_generalised_level(level)
        assert buffer is None
        assert sum(n.n_represents_total for n in nodes) == 40 * n_leaves
        leaves = [q for address in addresses for _, q in nodes_below(address, H)]
        assert leaves == list(range(n_leaves))


def _size(n):
    return SampleParams(coreset_size=n)


def test_rows_without_a_target_are_left_out(tmp_path):
    manager = make_manager("memory", tmp_path)
    (frame,) = frames([300])
    frame["y"] = frame["y"].astype(float)
    frame.loc[[3, 10, 11], "y"] = np.nan
    # A whole chunk without targets still makes a leaf: the fan-out is fixed.
    frame.loc[200:299, "y"] = np.nan
    builder = lg_builder(manager, chunk_size=100)
    builder.build(manager.init_and_preprocess([frame]))
    tree = builder.trees[0]
    first, _, empty = tree.tree[0]
    assert not np.isin([3, 10, 11], first.preprocessed_indexes).any()
    assert first.n_represents_total == 97 and len(first.build_indexes) == 100
    assert empty.is_empty() and empty.n_represents_total == 0 and len(empty.build_indexes) == 100
    assert tree.get_max_level() == 1 and tree.buffer_node is None


def test_chunk_modes(tmp_path):
    manager = make_manager("memory", tmp_path)
    # 0: every input item is a chunk, whatever its size.
    builder = lg_builder(manager, chunk_size=0)
    builder.build(feed(manager, [300, 120, 700]))
    assert [len(n.build_indexes) for n in builder.trees[0].tree[0]] == [300, 120, 700]
    assert builder.trees[0].buffer_node is None
    # -1: every build is one chunk.
    manager = make_manager("memory", tmp_path / "b")
    builder = lg_builder(manager, chunk_size=-1)
    builder.build(feed(manager, [300, 120, 700]))
    builder.build(feed(manager, [50, 50], seed=1), partial=True)
    assert [len(n.build_indexes) for n in builder.trees[0].tree[0]] == [1120, 100]


@pytest.mark.parametrize("max_rows, n_instances, chunk_size", [
    (30_000, 200_000, 7_500),     # a quarter of what fits in memory
    (400_000, 640_000, 20_000),   # 1/32 of the data
    (400_000, 100_000, 10_000),   # at least 10 000 rows
    (400_000, None, -1),          # data within one chunk: one coreset
])
def test_default_sizes_come_from_the_first_data(tmp_path, monkeypatch, max_rows, n_instances,
                                                chunk_size):
    monkeypatch.setattr(utils, "MAX_BATCH_ROWS", max_rows)
    manager = make_manager("memory", tmp_path)
    builder = lg_builder(manager, chunk_size=None, n_instances=n_instances)
    builder.build(feed(manager, [100]))
    assert builder.chunk_size == chunk_size
    # 4 numbers and one column per colour, 2 classes: 20 rows per column and class.
    width = manager.n_features_expected
    assert width >= 7
    rows = chunk_size if chunk_size > 0 else 100
    assert builder.node_size == min(rows // 2, max(1000, 20 * width * 2))
    assert builder.trees[0].node_size == builder.node_size


def test_sequence_ranges_pick_the_nodes_that_cover_them(built):
    manager, builder = built
    tree = builder.trees[0]
    # Give leaf k the sequence value k (the chunking by sequence fills them
    # from the rows; here the shape matters, not where the values came from).
    for leaf in tree.tree[0]:
        leaf.seq_from = leaf.seq_to = leaf.position
    for height in (1, 2):
        for node in tree.tree[height]:
            a, b = tree._children(node)
            node.seq_from, node.seq_to = a.seq_from, b.seq_to
    due = {address: n.n_represents for address, n in tree.get_heads()}

    def picked(bounds, ops=(False, False)):
        return [tree.address_of(n) for n in tree.compute_seq_nodes(due, bounds, ops)]

    assert picked([1, 2]) == [(2, 1), (2, 2)]
    assert picked([1, 2], [True, False]) == [(2, 2)]
    assert picked([1, 3], [True, False]) == [(1, 1)]
    assert picked([0, 3]) == [(0, 0)]
    assert picked([None, None]) == [(0, 0), (2, 4)]
    assert picked([3, None]) == [(2, 3), (2, 4)]
    assert picked([4, 4], [True, False]) == []
    # Candidates are walked left to right whatever order they come in.
    due = dict(reversed(list(due.items())))
    assert picked([None, 9]) == [(0, 0), (2, 4)]


def test_builder_refuses_bad_settings():
    with pytest.raises(ValueError, match="chunk_size"):
        TreeBuilder(Host(None), coreset_cls=None, chunk_size=-2)
    with pytest.raises(ValueError, match="chunk_sample_ratio"):
        TreeBuilder(Host(None), coreset_cls=None, chunk_sample_ratio=1.5)


@pytest.mark.parametrize("coreset_size, node_size, class_size", [
    (300, 300, None),
    (0.25, 250, None),      # a share of the chunk, not of a node's pool
    (None, 123, None),      # the default
    ({0: 40, 1: 60}, 100, {0: 40, 1: 60}),
])
def test_node_size(coreset_size, node_size, class_size):
    tree = CoresetTree(0, "training", CoresetLG, {}, SampleParamsClassification(
        coreset_size=coreset_size), True)
    assert tree.resolve_size(1000, 123) == node_size == tree.node_size
    assert tree.class_size == class_size


@pytest.mark.parametrize("coreset_size, error", [(1.5, ValueError), (-3, ValueError),
                                                 (True, TypeError), ("10", TypeError)])
def test_node_size_refused(coreset_size, error):
    tree = CoresetTree(0, "training", CoresetLG, {}, SimpleNamespace(coreset_size=coreset_size),
                       True)
    with pytest.raises(error, match="coreset_size"):
        tree.resolve_size(1000, 100)
