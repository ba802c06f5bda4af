"""Saving trees: the state survives JSON, gives back identical trees, and a
loaded tree goes on building exactly as the one that was saved."""

import json

import numpy as np
import pytest

from nimbrel.core.coreset import CoresetKMeans
from nimbrel.core.tree import CoresetTree
from nimbrel.services.common import CoresetParamsKMeans, CoresetParamsLG, SampleParamsClassification

from ._builders import MANAGERS, feed, kmeans_builder, lg_builder, make_manager
from .test_tree_build import _tree_summary


def _through_json(state):
    return json.loads(json.dumps(state))


def _sample_params(builder_state_tree_params):
    return [SampleParamsClassification(**tp["sample_params"]) for tp in builder_state_tree_params]


def _same_nodes(a, b):
    for name in ("build_indexes", "preprocessed_indexes", "random_sample_indexes", "coreset_idxs",
                 "coreset_weights"):
        x, y = getattr(a, name), getattr(b, name)
        assert x.dtype == y.dtype and np.array_equal(x, y), name
    assert (a.importance is None) == (b.importance is None)
    if a.importance is not None:
        assert np.array_equal(a.importance, b.importance)
    assert a.n_represents == b.n_represents
    if isinstance(a.n_represents, dict):
        # Labels keep their type through JSON.
        assert [type(k) for k in a.n_represents] == [type(k) for k in b.n_represents]
    for name in ("height", "position", "node_id", "storage_id", "sample_size", "seq_from",
                 "seq_to", "metadata", "is_buffer"):
        assert getattr(a, name) == getattr(b, name), name
    assert a.is_empty() == b.is_empty()
    if a.coreset is not None:
        assert type(a.coreset) is type(b.coreset)
        assert np.array_equal(a.coreset.sensitivities, b.coreset.sensitivities)
        assert np.array_equal(a.coreset.sample_weight_, b.coreset.sample_weight_)
        assert np.array_equal(a.coreset.classes_, b.coreset.classes_)


def _all_nodes(tree):
    nodes = [n for level in tree.tree for n in level]
    return nodes + ([tree.buffer_node] if tree.buffer_node is not None else [])


def test_state_gives_back_the_same_tree(tmp_path):
    manager = make_manager("memory", tmp_path)
    builder = lg_builder(manager, chunk_sample_ratio=0.1, optimized_for=["training", "cleaning"],
                         node_metadata_func=lambda data, ind, props: {"n": len(ind)})
    builder.build(feed(manager, [2500, 3000]))
    state = builder.to_state()
    loaded_state = _through_json(state)
    restored = lg_builder(manager, optimized_for=["training", "cleaning"])
    restored.set_state(loaded_state, sample_params=_sample_params(builder.tree_params()))
    assert _through_json(restored.to_state()) == loaded_state
    assert (restored.n_leaves, restored.built, restored.index_monotone, restored.chunk_size,
            restored.node_size) == (5, True, True, 1000, builder.node_size)
    for a, b in zip(builder.trees, restored.trees):
        assert (a.tree_idx, a.optimized_for, a.node_size) == (b.tree_idx, b.optimized_for, b.node_size)
        assert [len(level) for level in a.tree] == [len(level) for level in b.tree]
        assert a.coreset_params == b.coreset_params
        for x, y in zip(_all_nodes(a), _all_nodes(b)):
            _same_nodes(x, y)
        assert b.get_all_nodes_at_some_generalised_level(0)[1] == [(0, 0), (2, 4)]
        # A restored coreset samples as the saved one does.
        for x, y in zip(_all_nodes(a), _all_nodes(b)):
            drawn_a = x.coreset.sample(coreset_size=(3, 50), random_state=5)
            drawn_b = y.coreset.sample(coreset_size=(3, 50), random_state=5)
            for r in range(3):
                assert np.array_equal(drawn_a[0][r], drawn_b[0][r])
                assert np.array_equal(drawn_a[1][r], drawn_b[1][r])


def test_tree_state_alone(tmp_path):
    manager = make_manager("memory", tmp_path, target=None)
    builder = kmeans_builder(manager, chunk_size=300)
    builder.build(feed(manager, [1000], categorical=False))
    tree = builder.trees[0]
    state = _through_json(tree.to_state())
    again = CoresetTree.from_state(state, coreset_cls=CoresetKMeans,
                                   coreset_params=CoresetParamsKMeans(),
                                   sample_params=tree.sample_params)
    # (The k-means coreset gives back some empty arrays for None; the node
    # fields and the sensitivities are what the tree relies on.)
    assert again.n_leaves == tree.n_leaves and again.node_size == tree.node_size
    assert again.service is None and again.n_leaves == 3
    for x, y in zip(_all_nodes(tree), _all_nodes(again)):
        _same_nodes(x, y)


@pytest.mark.parametrize("kind", MANAGERS)
def test_a_loaded_tree_builds_on_as_the_saved_one(tmp_path, kind):
    """Save the trees and the store, load both elsewhere, then add the same
    rows to the original and to the copy: the trees stay identical (the
    generators continue, the buffer comes back with its rows)."""
    params = CoresetParamsLG(random_state=3)
    manager = make_manager(kind, tmp_path / "work")
    builder = lg_builder(manager, coreset_params=params, chunk_sample_ratio=0.05)
    builder.build(feed(manager, [2500, 3000]))
    state = _through_json(builder.to_state())
    save_dir = tmp_path / "save"
    save_dir.mkdir()
    saved = _through_json(manager.save(save_dir))
    cls = type(manager)
    loaded_manager = cls.load(cls.schema_cls(**saved), working_directory=tmp_path / "other",
                              load_dir=save_dir)
    # Settings that shaped the saved trees come back with them.
    restored = lg_builder(loaded_manager, coreset_params=params, rng=99, chunk_sample_ratio=None)
    restored.set_state(state, sample_params=_sample_params(builder.tree_params()))

    more = list(feed(manager, [2600], seed=4))
    builder.build(more, partial=True)
    restored.build(list(feed(loaded_manager, [2600], seed=4)), partial=True)
    assert [len(level) for level in builder.trees[0].tree] == [8, 4, 2, 1]
    assert _tree_summary(builder.trees[0]) == _tree_summary(restored.trees[0])
    assert _through_json(builder.to_state()) == _through_json(restored.to_state())


def test_unknown_state_version_is_refused(tmp_path):
    manager = make_manager("memory", tmp_path)
    builder = lg_builder(manager)
    builder.build(feed(manager, [1200]))
    state = builder.to_state()
    state["version"] = 99
    with pytest.raises(ValueError, match="version 99"):
        lg_builder(manager).set_state(state)
