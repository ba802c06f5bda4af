"""Store writes of a build in batches, and merges served from the rows of the
build itself: the trees and coresets are those of a build that stores every
leaf at once and reads every merge from the store; a failed write leaves the
trees holding only what the store holds."""

import contextlib

import numpy as np
import pytest

from nimbrel.data.manager import DataManagerMemory

from ._tree_services import frame, lg

MANAGERS = {"hdf5": "hdf5", "sqlite": "sqlite", "memory": DataManagerMemory}


def _numeric(n, seed):
    return frame(n, seed=seed).drop(columns=["colour"])


def _mixed(n, seed):
    """Categorical column with gaps, gaps in a numeric column, a text target
    with gaps (those rows are left out of the nodes)."""
    data = frame(n, seed=seed, labels=("no", "yes"))
    rng = np.random.default_rng(seed + 100)
    data.loc[rng.random(n) < 0.05, "f1"] = np.nan
    data["y"] = data["y"].astype(object)
    data.loc[rng.random(n) < 0.03, "y"] = None
    return data


def _days(n, seed):
    data = _numeric(n, seed)
    data["day"] = np.repeat(np.arange(seed * 10, seed * 10 + 4), -(-n // 4))[:n]
    return data


def _text_index(n, seed):
    data = _numeric(n, seed)
    data["id"] = [f"row{seed}_{i:06d}" for i in range(n)]
    return data


CASES = {
    # name: (make frame, data params beside the target, builds: (rows, seed) per call)
    "numeric": (_numeric, {}, [(5300, 0)]),
    "mixed": (_mixed, {}, [(5300, 0)]),
    "save_all": (_mixed, {"save_all": True}, [(4500, 0)]),
    "partial": (_numeric, {}, [(3500, 0), (2700, 1), (900, 2)]),
    "text_index": (_text_index, {"index": {"name": "id"}}, [(5300, 0)]),
    "seq_column": (_days, {"seq_column": {"name": "day", "chunk_by": True}}, [(3200, 0), (2400, 1)]),
}


def _build(kind, case, per_leaf, reads=None, stored_form=None):
    make, params, builds = CASES[case]
    service = lg(chunk_size=500, data_manager=MANAGERS[kind],
                 data_params={"target": {"name": "y"}, **params},
                 optimized_for=["training", "cleaning"], chunk_sample_ratio=0.1)
    service._builder.flush_bytes = 0 if per_leaf else 2**20
    if reads is not None or stored_form is not None:
        get = service.data_manager.get_by_index

        def counted(*args, **kwargs):
            if reads is not None:
                reads.append(1)
            got = get(*args, **kwargs)
            return got if stored_form is None else stored_form(got)

        service.data_manager.get_by_index = counted
    for i, (rows, seed) in enumerate(builds):
        # Rows without a target are left out of the nodes, with a word.
        with (pytest.warns(UserWarning, match=r"has no value \(NaN, None or empty text") if make is _mixed
              else contextlib.nullcontext()):
            if i == 0:
                service.build_from_df(make(rows, seed), verbose=0)
            else:
                service.partial_build_from_df(make(rows, seed), verbose=0)
    return service


def _node_arrays(node):
    return [node.build_indexes, node.preprocessed_indexes, node.random_sample_indexes,
            node.coreset_idxs, node.coreset_weights, np.asarray(node.importance)
            if node.importance is not None else None]


def _assert_same(a, b):
    for ta, tb in zip(a.trees, b.trees, strict=True):
        assert [len(level) for level in ta.tree] == [len(level) for level in tb.tree]
        nodes = [(x, y) for la, lb in zip(ta.tree, tb.tree) for x, y in zip(la, lb)]
        if ta.buffer_node is not None or tb.buffer_node is not None:
            nodes.append((ta.buffer_node, tb.buffer_node))
        for x, y in nodes:
            assert x.node_id == y.node_id and x.storage_id == y.storage_id
            assert x.n_represents == y.n_represents
            assert (x.seq_from, x.seq_to) == (y.seq_from, y.seq_to)
            for u, v in zip(_node_arrays(x), _node_arrays(y), strict=True):
                if u is None or v is None:
                    assert u is None and v is None
                else:
                    np.testing.assert_array_equal(u, v)
    for level in range(a.get_max_level() + 1):
        ca, cb = a.get_coreset(level=level), b.get_coreset(level=level)
        assert ca.keys() == cb.keys()
        for key in ("ind", "X", "y", "w"):
            np.testing.assert_array_equal(np.asarray(ca[key]), np.asarray(cb[key]))
        assert ca["n_represents"] == cb["n_represents"]


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("kind", list(MANAGERS))
def test_batched_build_gives_the_trees_of_a_build_leaf_by_leaf(kind, case):
    batched_reads, per_leaf_reads = [], []
    batched = _build(kind, case, per_leaf=False, reads=batched_reads)
    per_leaf = _build(kind, case, per_leaf=True, reads=per_leaf_reads)
    _assert_same(batched, per_leaf)
    if case in ("numeric", "text_index"):
        # The merges of one build call read the rows the build holds.
        assert len(batched_reads) < len(per_leaf_reads) // 2


def test_a_store_that_reads_back_other_values_is_read_for_every_merge():
    """Rows read back are not always the rows written (a store keeping fewer
    digits): the merges then read the store, as they do leaf by leaf."""
    def two_digits(rows):
        return rows._replace(X=np.round(rows.X, 2))

    reads = []
    batched = _build("memory", "numeric", per_leaf=False, reads=reads, stored_form=two_digits)
    per_leaf = _build("memory", "numeric", per_leaf=True, stored_form=two_digits)
    _assert_same(batched, per_leaf)
    merges = sum(len(level) for level in batched.trees[0].tree[1:])
    assert len(reads) >= merges * len(batched.trees)


class _FailingWrites:
    """Makes the n-th batch handed to the store fail as a full disk would."""

    def __init__(self, manager, fail_at=None):
        self.calls = 0
        self.fail_at = fail_at
        self.write = manager.save_selected_samples_batch
        manager.save_selected_samples_batch = self

    def __call__(self, items):
        self.calls += 1
        if self.calls == self.fail_at:
            raise OSError(28, "No space left on device")
        return self.write(items)


# Rows of the first build, one leaf: the build that fails is a partial one (a
# failed first build is undone whole).
FIRST = 500


# The first write comes with the first merge, at the failing build's first
# leaf; the second at the cap.
@pytest.mark.parametrize("fail_at", [1, 2])
@pytest.mark.parametrize("kind", list(MANAGERS))
def test_a_failed_write_takes_the_trees_back_to_what_the_store_holds(kind, fail_at):
    service = lg(chunk_size=500, data_manager=MANAGERS[kind],
                 optimized_for=["training", "cleaning"], chunk_sample_ratio=0.1)
    # A cap of a few leaves' rows: several flushes in one build.
    service._builder.flush_bytes = 60_000
    service.build_from_df(_numeric(FIRST, 9), verbose=0)
    failing = _FailingWrites(service.data_manager, fail_at=fail_at)
    with pytest.raises(OSError, match="No space left"):
        service.partial_build_from_df(_numeric(8200, 0), verbose=0)
    assert failing.calls == fail_at
    builder = service._builder
    kept = builder.n_leaves - 1
    # The leaves of the batches stored stay, those of the failed one are
    # gone, and every tree and count agrees with that.
    assert kept < 16 and (kept == 0) == (fail_at == 1)
    for tree in service.trees:
        assert len(tree.tree[0]) == tree.n_leaves == kept + 1
        for height, level in enumerate(tree.tree):
            assert len(level) == (kept + 1) >> height
        assert tree.buffer_node is None
        # Every node's rows read back from the store.
        for level in tree.tree:
            for node in level:
                got = service.data_manager.get_by_index(node.coreset_idxs)
                np.testing.assert_array_equal(got.ind, node.coreset_idxs)
    assert builder._last_leaf_max == FIRST + kept * 500 - 1
    coreset = service.get_coreset(level=0)
    assert sum(coreset["n_represents"].values()) == FIRST + kept * 500
    assert coreset["w"].sum() == pytest.approx(FIRST + kept * 500, rel=0.05)

    # The build continues from the leaves kept, as a build of the same rows
    # without the failure would have gone on after them.
    more = _numeric(1300, 3)
    service.partial_build_from_df(more, verbose=0)
    tree = service.trees[0]
    assert tree.n_leaves == kept + 3 and len(tree.buffer_node.build_indexes) == 300
    leaves = tree.tree[0]
    assert leaves[kept + 1].storage_id == f"leaf_{kept + 2}"
    np.testing.assert_array_equal(leaves[kept + 1].build_indexes,
                                  np.arange(FIRST + 8200, FIRST + 8700))
    for level in tree.tree:
        for node in level:
            got = service.data_manager.get_by_index(node.coreset_idxs)
            np.testing.assert_array_equal(got.ind, node.coreset_idxs)
    total = FIRST + kept * 500 + 1300
    coreset = service.get_coreset(level=0)
    assert sum(coreset["n_represents"].values()) == total
    assert coreset["w"].sum() == pytest.approx(total, rel=0.05)
    if not kept:
        return
    # Node for node, the trees of a build that only ever had the kept rows
    # (its new rows' indexes are lower by the rows lost), random draws included.
    # The data has no gaps: the encoding learnt from the first rows is the same.
    ref = lg(chunk_size=500, data_manager=MANAGERS[kind],
             optimized_for=["training", "cleaning"], chunk_sample_ratio=0.1)
    ref.build_from_df(_numeric(FIRST, 9), verbose=0)
    ref.partial_build_from_df(_numeric(8200, 0).iloc[:kept * 500], verbose=0)
    ref.partial_build_from_df(more, verbose=0)

    def shifted(ind):
        return np.where(ind >= FIRST + kept * 500, ind + 8200 - kept * 500, ind)

    for ta, tb in zip(service.trees, ref.trees, strict=True):
        pairs = [(x, y) for la, lb in zip(ta.tree, tb.tree, strict=True)
                 for x, y in zip(la, lb, strict=True)] + [(ta.buffer_node, tb.buffer_node)]
        for x, y in pairs:
            np.testing.assert_array_equal(x.coreset_idxs, shifted(y.coreset_idxs))
            np.testing.assert_array_equal(x.random_sample_indexes,
                                          shifted(y.random_sample_indexes))
            np.testing.assert_array_equal(x.coreset_weights, y.coreset_weights)


def test_a_failing_stream_still_stores_every_leaf_built(tmp_path):
    service = lg(chunk_size=500, data_manager="hdf5")
    # A partial build (a failed first build is undone whole), after a first
    # build whose rows all wait in the buffer.
    service.build_from_df(frame(200, seed=9), verbose=0)
    batches = _FailingWrites(service.data_manager)

    def stream():
        yield frame(1700)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        service.partial_build_from_df(stream(), verbose=0)
    # Fewer writes than leaves; the last, on the way out, holds the buffer.
    assert batches.calls < 3
    tree = service.trees[0]
    assert tree.n_leaves == 3 and len(tree.buffer_node.build_indexes) == 400
    for node in tree.tree[0] + [tree.buffer_node]:
        got = service.data_manager.get_by_index(node.build_indexes if node.is_buffer
                                                else node.coreset_idxs)
        assert len(got.ind) == (400 if node.is_buffer else len(node.coreset_idxs))


def test_pending_rows_stay_below_the_cap():
    service = lg(chunk_size=500, data_manager=DataManagerMemory)
    service._builder.flush_bytes = 100_000
    sizes = []
    write = service.data_manager.save_selected_samples_batch

    def measured(items):
        sizes.append(sum(d.X.nbytes for d, *_ in items))
        return write(items)

    service.data_manager.save_selected_samples_batch = measured
    service.build_from_df(frame(20_000), verbose=0)
    # Many flushes, each of about the cap (one leaf's rows beyond it at most).
    assert len(sizes) > 3
    assert max(sizes) < 100_000 + 2 * 500 * 5 * 8
