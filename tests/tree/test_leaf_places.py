"""A leaf is computed from its chunk, the build's plan and its place alone:
its draws come from streams of the build's seed and the leaf's number, so a
leaf computed from a copy of the plan, in another order, is the leaf the
build made."""

import pickle

import numpy as np
import pytest

from nimbrel.core.tree._leaf import compute_leaf

from ._builders import feed, kmeans_builder, lg_builder, make_manager


def _weighted_mean(X, y, w):
    """A node model that depends on the rows and weights drawn."""
    return np.average(np.asarray(X, dtype=np.float64), axis=0, weights=w)


BUILDS = {
    "lg, a random sample, a cleaning tree and node models": lambda manager: lg_builder(
        manager, chunk_size=500, chunk_sample_ratio=0.2, optimized_for=["training", "cleaning"],
        node_train_function=_weighted_mean),
    "kmeans": lambda manager: kmeans_builder(manager, chunk_size=500),
}


@pytest.mark.parametrize("build", BUILDS)
def test_leaves_computed_apart_in_any_order_are_the_leaves_of_the_build(tmp_path, build):
    manager = make_manager("memory", tmp_path)
    builder = BUILDS[build](manager)
    # One chunk per dataset, read once and kept to be computed again.
    chunks = list(feed(manager, [500] * 5))
    builder.build(chunks, n_jobs=2)
    plan = pickle.loads(pickle.dumps(builder.leaf_plan()))
    leaves = {place: pickle.loads(pickle.dumps(compute_leaf(chunks[place], plan, place)))
              for place in (4, 2, 0, 3, 1)}
    assert [len(level) for level in builder.trees[0].tree] == [5, 2, 1]
    for place, leaf in leaves.items():
        # The random sample is drawn from the leaf's first stream: the
        # SeedSequence of the build's seed and the leaf's place.
        stream = np.random.default_rng(np.random.SeedSequence(builder.leaf_seed,
                                                               spawn_key=(place, 0)))
        pre = np.arange(500 * place, 500 * (place + 1))
        expected = (np.sort(stream.choice(pre, 100, replace=False))
                    if builder.chunk_sample_ratio else pre[:0])
        assert np.array_equal(leaf.sample, expected)
        for tree, fields in zip(builder.trees, leaf.nodes):
            node = tree.tree[0][place]
            assert np.array_equal(node.random_sample_indexes, leaf.sample)
            assert np.array_equal(fields["coreset_idxs"], node.coreset_idxs)
            assert np.array_equal(fields["coreset_weights"], node.coreset_weights)
            assert np.array_equal(fields["coreset"].sensitivities, node.coreset.sensitivities)
            if builder.node_train_function is not None:
                assert np.array_equal(fields["model"], node.model)
        # The store keeps the rows some tree sampled and the random sample.
        kept = np.union1d(leaf.sampled, leaf.sample)
        assert np.array_equal(leaf.indices, kept)
        assert np.array_equal(leaf.rows.ind, kept)
        np.testing.assert_array_equal(leaf.rows.X, manager.get_by_index(kept).X)


def test_a_seeded_build_draws_its_leaves_from_their_places(tmp_path):
    """The same seed draws the same leaves, another seed others, and the
    trees' state keeps the seed."""
    def leaves_of(directory, sizes, seed=7):
        manager = make_manager("memory", directory)
        builder = lg_builder(manager, chunk_size=500, rng=seed)
        builder.build(feed(manager, sizes))
        return builder, [n.coreset_idxs for n in builder.trees[0].tree[0]]

    builder, leaves = leaves_of(tmp_path / "a", [1000, 1000])
    _, again = leaves_of(tmp_path / "b", [1000, 1000])
    _, other_seed = leaves_of(tmp_path / "c", [1000, 1000], seed=8)
    assert all(np.array_equal(a, b) for a, b in zip(leaves, again))
    assert not all(np.array_equal(a, b) for a, b in zip(leaves, other_seed))
    state = builder.to_state()
    assert state["leaf_seed"] == builder.leaf_seed
    restored = lg_builder(builder.data_manager, chunk_size=500, rng=1).set_state(state)
    assert restored.leaf_seed == builder.leaf_seed
