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


def _fields_equal(a, b):
    for name in ("place", "ind", "pre", "sample", "sampled", "n_represents"):
        x, y = getattr(a, name), getattr(b, name)
        assert (x is None) == (y is None), name
        if x is not None:
            x, y = np.asarray(x), np.asarray(y)
            assert x.dtype == y.dtype, name
            np.testing.assert_array_equal(x, y, err_msg=name)
    for name in a.rows._fields:
        x, y = getattr(a.rows, name), getattr(b.rows, name)
        assert (x is None) == (y is None), name
        if x is not None:
            np.testing.assert_array_equal(x, y, err_msg=name)
    for fa, fb in zip(a.nodes, b.nodes):
        assert np.array_equal(fa["coreset_idxs"], fb["coreset_idxs"])
        assert np.array_equal(fa["coreset_weights"], fb["coreset_weights"])


INDEXES = {
    # rows numbered one after another: the usual case, sent as a range
    "numbered": lambda n: np.arange(1000, 1000 + n),
    "from a negative number": lambda n: np.arange(-n // 2, n - n // 2),
    "numbered with one gap": lambda n: np.r_[np.arange(n - 1), n + 5],
    "every other number": lambda n: np.arange(0, 2 * n, 2),
    "text": lambda n: np.array([f"r{i:05d}" for i in range(n)]),
    "large numbers": lambda n: np.arange(2**62, 2**62 + n),
}


@pytest.mark.parametrize("invalid", [False, True], ids=["all rows valid", "a row without label"])
@pytest.mark.parametrize("index", INDEXES)
def test_a_leaf_travels_pickled_as_the_same_leaf(tmp_path, index, invalid):
    """What an engine sends back of a leaf is the leaf: index values, the
    valid rows' values (one array with the chunk's where every row is
    valid), the kept rows and nodes; numbered rows travel without their
    index array."""
    manager = make_manager("memory", tmp_path)
    builder = lg_builder(manager, chunk_size=500)
    chunk = next(iter(feed(manager, [500])))
    chunk = chunk._replace(ind=INDEXES[index](500))
    if invalid:
        y = np.asarray(chunk.y, dtype=np.float64).copy()
        y[7] = np.nan
        chunk = chunk._replace(y=y)
    builder.build([chunk])
    leaf = compute_leaf(chunk, builder.leaf_plan(), 0)
    assert (leaf.pre is leaf.ind) == (not invalid)
    sent = pickle.dumps(leaf, protocol=5)
    back = pickle.loads(sent)
    _fields_equal(leaf, back)
    assert (back.pre is back.ind) == (not invalid)
    # The index array stays home exactly when the values are numbered.
    numbered = index in ("numbered", "from a negative number", "large numbers")
    as_array = len(pickle.dumps(leaf.__dict__, protocol=5))
    assert (len(sent) < as_array - 3000) == numbered
