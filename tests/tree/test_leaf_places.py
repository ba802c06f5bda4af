"""A leaf is computed from its chunk, the build's plan and its place alone:
its draws come from streams of the build's seed and the leaf's number, so a
leaf computed from a copy of the plan, in another order, is the leaf the
build made."""

import pickle

import numpy as np
import pytest

from nimbrel.core.tree._leaf import compute_leaf
from nimbrel.core.tree._node import PackedArray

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


def _fields_equal(a, b):
    for name in ("place", "ind", "pre", "sample", "sampled", "indices", "n_represents"):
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
        ca, cb = vars(fa["coreset"]), vars(fb["coreset"])
        assert ca.keys() == cb.keys()
        for name, value in ca.items():
            if isinstance(value, np.ndarray):
                assert value.dtype == cb[name].dtype and value.tobytes() == cb[name].tobytes(), name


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
    assert (leaf.ind.tobytes() in sent) != numbered


@pytest.mark.parametrize("index", ["numbered", "every other number", "text"])
def test_a_node_travels_pickled_as_the_same_node(tmp_path, index):
    """Merged nodes travel from the workers too: every node of a tree, its
    pool's index values (a range where numbered) and coreset, comes back
    as it was."""
    manager = make_manager("memory", tmp_path)
    builder = lg_builder(manager, chunk_size=500)
    chunks = [c._replace(ind=INDEXES[index](2000)[500 * k: 500 * (k + 1)])
              for k, c in enumerate(feed(manager, [500] * 4))]
    builder.build(chunks)
    for height, level in enumerate(builder.trees[0].tree):
        for node in level:
            back = pickle.loads(pickle.dumps(node, protocol=5))
            for name in ("build_indexes", "preprocessed_indexes", "random_sample_indexes",
                         "coreset_idxs", "coreset_weights"):
                got, want = getattr(back, name), getattr(node, name)
                assert got.dtype == want.dtype and np.array_equal(got, want), name
            np.testing.assert_array_equal(back.coreset.sensitivities, node.coreset.sensitivities)
            shared = node._arrays["build_indexes"] is node._arrays["preprocessed_indexes"]
            assert (back.build_indexes is back.preprocessed_indexes) == shared
            # A leaf's pool of numbered rows travels without its index array
            # (a merge's pool is the rows its children sampled).
            numbered = index == "numbered" and height == 0
            assert (node.build_indexes.tobytes() in pickle.dumps(node)) != numbered


_ARRAYS = {
    "weights of ones": np.ones(50),
    "one value, -0.0 among 0.0": np.r_[np.zeros(10), -0.0, np.zeros(5)],
    "all -0.0": np.full(90, -0.0),
    "all nan": np.full(70, np.nan),
    "labels 0 and 1 as int64": np.arange(400) % 2,
    "int64 past int8": np.arange(-300, 300),
    "int64 past int32": np.r_[0, 2**40],
    "uint64 large": np.array([0, 2**63 + 5], dtype=np.uint64),
    "int32 small": np.arange(-5, 5, dtype=np.int32),
    "int8": np.arange(-5, 5, dtype=np.int8),
    "float32 varied": np.linspace(0, 1, 11, dtype=np.float32),
    "big-endian ones": np.ones(6, dtype=">f8"),
    "strided": np.arange(40, dtype=np.int64)[::3],
    "one row": np.ones(1),
    # No unsigned integer of its width to compare it bit for bit by.
    "long double ones": np.ones(8, dtype=np.longdouble),
}


@pytest.mark.parametrize("name", _ARRAYS)
def test_a_per_row_array_travels_short_and_comes_back_bit_for_bit(name):
    values = _ARRAYS[name]
    packed = PackedArray.of(values)
    back = values if packed is None else pickle.loads(pickle.dumps(packed)).values()
    assert back.dtype == values.dtype and back.tobytes() == values.tobytes()
    short = ("weights of ones", "labels 0 and 1 as int64", "all nan", "all -0.0",
             "int64 past int8")
    assert (packed is not None and len(pickle.dumps(packed)) < values.nbytes) == (name in short)
