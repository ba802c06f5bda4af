"""Building trees over a data manager: full and partial builds, the buffer,
and every data manager the trees read their rows from."""

import numpy as np
import pytest

from nimbrel.core.tree._build import ALREADY_BUILT
from nimbrel.core.tree._tree import count_labels, missing_target
from nimbrel.data.common import DataParams, Dataset
from nimbrel.services.common import CoresetParamsLG, SampleParamsClassification

from ._builders import MANAGERS, _manager_classes, feed, frames, kmeans_builder, lg_builder, make_manager


def _tree_summary(tree):
    """What a tree holds, node by node, in a comparable form."""
    out = []
    for level in tree.tree:
        out.append([(n.node_id, n.build_indexes.tolist(), n.coreset_idxs.tolist(),
                     np.round(n.coreset_weights, 9).tolist(), n.n_represents) for n in level])
    b = tree.buffer_node
    out.append(None if b is None else (b.build_indexes.tolist(), b.coreset_idxs.tolist()))
    return out


@pytest.mark.parametrize("kind", MANAGERS)
def test_build_then_partial_build(tmp_path, kind):
    manager = make_manager(kind, tmp_path)
    builder = lg_builder(manager)
    builder.build(feed(manager, [2500, 3000]))
    tree = builder.trees[0]
    leaves = list(tree.tree[0])
    samples = [n.coreset_idxs.copy() for n in leaves]
    assert [len(level) for level in tree.tree] == [5, 2, 1]
    assert np.array_equal(tree.buffer_node.build_indexes, np.arange(5000, 5500))

    builder.build(feed(manager, [600], seed=1), partial=True)
    # The five leaves are kept as they were; the buffer's rows and the new
    # ones make the sixth leaf and the new buffer.
    assert [len(level) for level in tree.tree] == [6, 3, 1]
    assert all(a is b for a, b in zip(tree.tree[0], leaves))
    assert all(np.array_equal(n.coreset_idxs, s) for n, s in zip(tree.tree[0], samples))
    assert np.array_equal(tree.tree[0][5].build_indexes, np.arange(5000, 6000))
    assert np.array_equal(tree.buffer_node.build_indexes, np.arange(6000, 6100))
    assert builder.n_leaves == 6 and tree.get_max_level() == 2
    nodes, addresses, _, buffer = tree.get_all_nodes_at_some_generalised_level(0)
    assert addresses == [(0, 0), (1, 2)]
    assert sum(n.n_represents_total for n in nodes + [buffer]) == 6100
    # Every row a node sampled is stored and reads back by index.
    for level in tree.tree:
        for node in level:
            got = manager.get_by_index(node.coreset_idxs)
            assert np.array_equal(got.ind, node.coreset_idxs)
    got = manager.get_by_index(tree.buffer_node.build_indexes)
    assert np.array_equal(got.ind, np.arange(6000, 6100))


def test_every_manager_gives_the_same_trees(tmp_path):
    """Nodes depend only on the rows, which every store gives back the same."""
    summaries = []
    for kind in MANAGERS:
        manager = make_manager(kind, tmp_path / kind)
        builder = lg_builder(manager, sample_params=None, optimized_for=["training", "cleaning"])
        builder.build(feed(manager, [2500, 3000]))
        builder.build(feed(manager, [600], seed=1), partial=True)
        summaries.append([_tree_summary(t) for t in builder.trees])
    assert summaries[0] == summaries[1] == summaries[2]


@pytest.mark.parametrize("kind", MANAGERS)
def test_node_rows_read_by_index(tmp_path, kind):
    manager = make_manager(kind, tmp_path)
    builder = lg_builder(manager, save_all=True, chunk_sample_ratio=0.1)
    builder.build(feed(manager, [2500]))
    tree = builder.trees[0]
    leaf = tree.tree[0][1]
    rows = tree._get_by_nodes(nodes=[leaf])
    # Row p is the row with index build_indexes[0] + p.
    assert np.array_equal(rows.ind, leaf.build_indexes)
    direct = manager.get_by_index(leaf.random_sample_indexes)
    at = leaf.random_sample_indexes - leaf.build_indexes[0]
    np.testing.assert_array_equal(np.asarray(rows.X)[at], direct.X)
    assert len(leaf.random_sample_indexes) == 100
    assert np.array_equal(tree._get_by_index(leaf.random_sample_indexes).ind,
                          leaf.random_sample_indexes)


def test_a_second_full_build_is_refused(tmp_path):
    manager = make_manager("memory", tmp_path)
    builder = lg_builder(manager)
    # A partial build of nothing built yet builds.
    builder.build(feed(manager, [1500]), partial=True)
    assert builder.built and builder.n_leaves == 1
    with pytest.raises(ValueError) as info:
        builder.build(feed(manager, [1500], seed=1))
    assert str(info.value) == ALREADY_BUILT == \
        "The service is already built. Use a partial_build* method to add data."
    assert builder.n_leaves == 1 and len(builder.trees[0].buffer_node.build_indexes) == 500
    # A build of rows that do not fill a chunk is a build too.
    manager = make_manager("memory", tmp_path / "b")
    builder = lg_builder(manager)
    builder.build(feed(manager, [10]))
    with pytest.raises(ValueError, match="already built"):
        builder.build(feed(manager, [10]))


def test_buffered_rows_keep_their_weights(tmp_path):
    """The stores keep no weights: rows waiting in the buffer must come back
    to the next build with theirs."""
    manager = make_manager("memory", tmp_path)
    weights = np.random.default_rng(3).uniform(0.5, 2.0, size=1300)

    def weighted(stream, w):
        start = 0
        for ds in stream:
            n = len(ds.ind)
            yield ds._replace(sample_weight=w[start:start + n])
            start += n

    builder = lg_builder(manager)
    builder.build(weighted(feed(manager, [1300]), weights))
    assert np.array_equal(builder.trees[0].buffer_node.build_weights, weights[1000:])
    # The next rows come without weights: they count 1 each.
    builder.build(feed(manager, [700], seed=1), partial=True)
    leaf = builder.trees[0].tree[0][1]
    assert np.array_equal(leaf.build_indexes, np.arange(1000, 2000))
    np.testing.assert_array_equal(leaf.coreset.sample_weight_,
                                  np.concatenate([weights[1000:], np.ones(700)]))


def test_a_failing_stream_keeps_the_rows_taken_from_the_buffer(tmp_path):
    manager = make_manager("memory", tmp_path)
    builder = lg_builder(manager)
    builder.build(feed(manager, [1400]))

    def failing():
        yield from feed(manager, [300], seed=1)
        raise RuntimeError("the source went away")

    with pytest.raises(RuntimeError, match="went away"):
        builder.build(failing(), partial=True)
    tree = builder.trees[0]
    # The 400 buffered rows and the 300 received before the failure wait in
    # the buffer, stored, for the next build.
    assert np.array_equal(tree.buffer_node.build_indexes, np.arange(1000, 1700))
    assert np.array_equal(manager.get_by_index(np.arange(1000, 1700)).ind, np.arange(1000, 1700))
    builder.build(feed(manager, [300], seed=2), partial=True)
    assert np.array_equal(tree.tree[0][1].build_indexes, np.arange(1000, 2000))
    assert tree.buffer_node is None


@pytest.mark.parametrize("kind", MANAGERS)
def test_original_rows_follow_the_buffer(tmp_path, kind):
    manager = make_manager(kind, tmp_path, save_orig=True)
    builder = lg_builder(manager, save_all=True)
    data = frames([1300, 900])
    builder.build(manager.init_and_preprocess(data[:1]))
    builder.build(manager.init_and_preprocess(data[1:]), partial=True)
    assert builder.n_leaves == 2
    orig = manager.get_orig_by_index(np.arange(1000, 2000))
    expected = data[0].iloc[1000:].reset_index(drop=True)
    assert orig["colour"].iloc[:300].tolist() == expected["colour"].tolist()
    np.testing.assert_allclose(orig["f1"].iloc[:300].to_numpy(dtype=float), expected["f1"].to_numpy())


def test_indexes_that_do_not_increase_are_noted(tmp_path):
    manager = make_manager("memory", tmp_path)
    builder = lg_builder(manager, chunk_size=100)
    (ds,) = feed(manager, [300])
    builder.build([ds._replace(ind=np.asarray(ds.ind)[::-1] + 1000)])
    # Each chunk is sorted, but the chunks came in falling order.
    leaves = builder.trees[0].tree[0]
    assert all(np.all(np.diff(n.build_indexes) > 0) for n in leaves)
    assert builder.index_monotone is False
    manager = make_manager("memory", tmp_path / "b")
    builder = lg_builder(manager, chunk_size=100)
    builder.build(feed(manager, [300]))
    assert builder.index_monotone is True


def test_unsupervised_trees(tmp_path):
    manager = make_manager("memory", tmp_path, target=None)
    builder = kmeans_builder(manager)
    builder.build(feed(manager, [3500], categorical=False))
    tree = builder.trees[0]
    assert [len(level) for level in tree.tree] == [3, 1]
    assert tree.tree[1][0].n_represents == 2000 and tree.buffer_node.n_represents == 500
    assert tree.tree[0][0].coreset.y_encoded is None


def test_node_functions(tmp_path):
    manager = make_manager("memory", tmp_path)
    seen = []

    def metadata(data, ind, props):
        X, y = data
        seen.append(len(ind))
        return {"rows": len(X), "positives": int(np.sum(y))}

    def train(X, y, w, scale=1.0):
        return {"n": len(X), "w": float(np.sum(w)) * scale}

    builder = lg_builder(manager, node_metadata_func=metadata, node_train_function=train,
                         node_train_function_params={"scale": 2.0})
    builder.build(feed(manager, [2000]))
    a, b = builder.trees[0].tree[0]
    assert seen == [1000, 1000] and a.metadata["rows"] == 1000
    assert a.model == {"n": len(a.coreset_idxs), "w": 2.0 * float(np.sum(a.coreset_weights))}
    assert builder.trees[0].tree[1][0].model is None


def test_rows_stored_are_the_samples(tmp_path):
    manager = make_manager("memory", tmp_path)
    builder = lg_builder(manager, chunk_sample_ratio=0.05,
                         optimized_for=["training", "cleaning"])
    builder.build(feed(manager, [2000]))
    training, cleaning = builder.trees
    stored = manager._nodes["leaf_1"].ind
    leaf_t, leaf_c = training.tree[0][0], cleaning.tree[0][0]
    # The union of every tree's sample and the random sample, nothing more.
    expected = np.union1d(np.union1d(leaf_t.coreset_idxs, leaf_c.coreset_idxs),
                          leaf_t.random_sample_indexes)
    assert np.array_equal(np.sort(stored), expected)
    assert np.array_equal(leaf_t.random_sample_indexes, leaf_c.random_sample_indexes)
    # The cleaning tree takes the rows of top sensitivity, class by class.
    s = leaf_c.coreset.sensitivities
    y = leaf_c.coreset.y_encoded
    taken = np.isin(leaf_c.preprocessed_indexes, leaf_c.coreset_idxs)
    assert taken.sum() == leaf_c.sample_size
    for label in (0, 1):
        mine = y == label
        assert s[mine & taken].min() >= s[mine & ~taken].max()
    # Importance: a row's share of its node's sensitivity times the rows the node stands for.
    pos = np.searchsorted(leaf_c.preprocessed_indexes, leaf_c.coreset_idxs)
    np.testing.assert_allclose(leaf_c.importance, s[pos] / s.sum() * 1000)


def test_nothing_to_build(tmp_path):
    manager = make_manager("memory", tmp_path)
    builder = lg_builder(manager)
    builder.build(iter([]))
    assert not builder.built and builder.trees == []
    builder.build([Dataset(ind=np.empty(0, np.int64), X=np.empty((0, 5)))] + list(feed(manager, [5])))
    assert builder.built and builder.trees[0].buffer_node.n_represents_total == 5


def test_class_weights_are_carried_by_the_weights(tmp_path):
    manager = make_manager("memory", tmp_path)
    builder = lg_builder(manager, chunk_size=200,
                         coreset_params=CoresetParamsLG(class_weight={0: 3.0}),
                         sample_params=[SampleParamsClassification(coreset_size=200)])
    data = frames([400])
    builder.build(manager.init_and_preprocess(data))
    leaf = builder.trees[0].tree[0][0]
    y = data[0]["y"].to_numpy()[:200]
    # A leaf that keeps every row gives each its class weight.
    np.testing.assert_array_equal(leaf.coreset_weights, np.where(y == 0, 3.0, 1.0))
    root = builder.trees[0].tree[1][0]
    np.testing.assert_array_equal(root.coreset.sample_weight_,
                                  np.where(data[0]["y"].to_numpy() == 0, 3.0, 1.0))


@pytest.mark.parametrize("kind", MANAGERS)
def test_text_indexes(tmp_path, kind):
    manager = _manager_classes()[kind](working_directory=tmp_path, data_params=DataParams(
        target={"name": "y"}, index={"name": "id"}))
    first, more = frames([2500]), frames([600], seed=3)
    first[0].insert(0, "id", [f"r{i:05d}" for i in range(2500)])
    more[0].insert(0, "id", [f"r{i:05d}" for i in range(2500, 3100)])
    builder = lg_builder(manager)
    builder.build(manager.init_and_preprocess(first))
    builder.build(manager.init_and_preprocess(more), partial=True)
    tree = builder.trees[0]
    assert [len(level) for level in tree.tree] == [3, 1]
    assert tree.tree[0][2].build_indexes.tolist() == [f"r{i:05d}" for i in range(2000, 3000)]
    assert tree.buffer_node.build_indexes.tolist() == [f"r{i:05d}" for i in range(3000, 3100)]
    root = tree.tree[1][0]
    assert manager.get_by_index(root.coreset_idxs).ind.tolist() == root.coreset_idxs.tolist()
    assert builder.index_monotone


@pytest.mark.parametrize("labels", [
    np.array([1, 0, 1, 1, 0]),
    np.array([1, 0, 1, 1, 0], dtype=np.uint8),
    np.array([True, False, True, True, False]),
    np.array([1.0, np.nan, 0.0, 1.0, 1.0, np.nan, 0.0]),
    np.array([1, None, 0, 1, 1, float("nan"), 0], dtype=object),
], ids=["int64", "uint8", "bool", "float with gaps", "objects with gaps"])
def test_labels_of_every_type_are_counted_alike(labels):
    """Rows without a label are found and the rest counted the same whatever
    the labels' type: plain Python labels, sorted."""
    missing = missing_target(labels)
    assert missing.tolist() == [v is None or v != v for v in labels.tolist()]
    counts = count_labels(labels[~missing])
    assert counts == {0: 2, 1: 3} and list(counts) == sorted(counts)
    assert not any(isinstance(k, np.generic) for k in counts)
