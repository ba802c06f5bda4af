"""Chunking by sequence: chunks end where the sequence value changes, every
build closes its last chunk, and nodes know the range of values under them."""

import json

import numpy as np
import pandas as pd
import pytest

from nimbrel.core.tree._chunks import Chunker
from nimbrel.data.common import DataParams, Dataset
from nimbrel.data.manager import DataManagerMemory

from ._builders import frames, lg_builder


def _manager(tmp_path, fmt=None):
    seq_column = {"name": "day"}
    if fmt:
        seq_column["datetime_format"] = fmt
    return DataManagerMemory(working_directory=tmp_path,
                             data_params=DataParams(target={"name": "y"}, seq_column=seq_column))


def _with_days(days, seed=0):
    (frame,) = frames([len(days)], seed=seed)
    frame["day"] = days
    return frame


def test_chunks_end_where_the_sequence_changes(tmp_path):
    manager = _manager(tmp_path)
    days = [0] * 700 + [1] * 300 + [2] * 1500
    builder = lg_builder(manager)
    data = _with_days(days)
    # Two input items, cut inside the run of day 2.
    builder.build(manager.init_and_preprocess([data.iloc[:1800], data.iloc[1800:]],
                                              chunk_by="seq_column"), chunk_by="seq_column")
    tree = builder.trees[0]
    leaves = tree.tree[0]
    assert [len(n.build_indexes) for n in leaves] == [700, 300, 1000, 500]
    assert [(n.seq_from, n.seq_to) for n in leaves] == [(0, 0), (1, 1), (2, 2), (2, 2)]
    assert tree.buffer_node is None
    assert [(n.seq_from, n.seq_to) for n in tree.tree[1]] == [(0, 1), (2, 2)]
    assert (tree.tree[2][0].seq_from, tree.tree[2][0].seq_to) == (0, 2)

    due = {address: n.n_represents for address, n in tree.get_heads()}
    picked = [tree.address_of(n) for n in tree.compute_seq_nodes(due, [1, 2], [False, False])]
    assert picked == [(2, 1), (1, 1)]
    picked = [tree.address_of(n) for n in tree.compute_seq_nodes(due, [0, 2], [True, False])]
    assert picked == [(2, 1), (1, 1)]
    # A later build with the same value starts a new leaf: its rows came later.
    builder.build(manager.init_and_preprocess([_with_days([2] * 100 + [3] * 50, seed=1)],
                                              chunk_by="seq_column"),
                  partial=True, chunk_by="seq_column")
    assert [(n.seq_from, len(n.build_indexes)) for n in tree.tree[0][4:]] == [(2, 100), (3, 50)]


def test_dated_sequences_and_text_bounds(tmp_path):
    manager = _manager(tmp_path, fmt="%d/%m/%Y")
    days = ["01/03/2024"] * 400 + ["02/03/2024"] * 400 + ["04/03/2024"] * 400 + ["05/03/2024"] * 400
    builder = lg_builder(manager, chunk_size=0)
    builder.build(manager.init_and_preprocess([_with_days(days)], chunk_by="seq_column"),
                  chunk_by="seq_column")
    tree = builder.trees[0]
    assert [n.seq_from for n in tree.tree[0]] == [pd.Timestamp(f"2024-03-0{d}") for d in (1, 2, 4, 5)]
    due = {address: n.n_represents for address, n in tree.get_heads()}
    picked = tree.compute_seq_nodes(due, ["02/03/2024", "04/03/2024"], [False, False])
    assert [tree.address_of(n) for n in picked] == [(2, 1), (2, 2)]
    picked = tree.compute_seq_nodes(due, [None, "04/03/2024"], [False, True])
    assert [tree.address_of(n) for n in picked] == [(1, 0)]
    # Dates keep their type through the saved state.
    state = json.loads(json.dumps(builder.to_state()))
    restored = lg_builder(manager)
    restored.set_state(state, sample_params=[t.sample_params for t in builder.trees])
    assert [n.seq_to for n in restored.trees[0].tree[1]] == [pd.Timestamp("2024-03-02"),
                                                           pd.Timestamp("2024-03-05")]


@pytest.mark.parametrize("chunk_size, seq, sizes", [
    (3, [1, 1, 1, 1, 2, 2, 3], [3, 1, 2, 1]),
    (0, [1, 1, 1, 1, 2, 2, 3], [4, 2, 1]),
    (-1, [1, 1, 2, 2, 2, 2, 2], [2, 5]),
    (0, [np.nan, np.nan, 1.0, 1.0, np.nan, 2.0, 2.0], [2, 2, 1, 2]),
    (0, [pd.NA, pd.NA, True, True, pd.NA, False, False], [2, 2, 1, 2]),
    (0, [("a", pd.NA), ("a", pd.NA), ("a", 2), ("a", 2), ("a", 2), ("b", pd.NA), ("b", pd.NA)],
     [2, 3, 2]),
    (0, [("a", 1), ("a", 1), ("a", 2), ("b", 2), ("b", 2), ("b", 2), ("b", 2)], [2, 1, 4]),
])
def test_sequence_chunker(chunk_size, seq, sizes):
    values = np.empty(len(seq), dtype=object)
    values[:] = seq
    if not isinstance(seq[0], tuple):
        values = np.asarray(seq)
    items = [Dataset(ind=np.arange(0, 4), X=np.zeros((4, 1)), seq=values[:4]),
             Dataset(ind=np.arange(4, 7), X=np.zeros((3, 1)), seq=values[4:])]
    chunker = Chunker(chunk_size, by_seq=True)
    chunks = list(chunker.chunks(items))
    assert [len(c.ind) for c in chunks] == sizes
    assert np.array_equal(np.concatenate([c.ind for c in chunks]), np.arange(7))
    assert chunker.leftover() is None


def test_sequence_chunking_needs_the_values():
    chunker = Chunker(0, by_seq=True)
    with pytest.raises(ValueError, match="sequence value"):
        list(chunker.chunks([Dataset(ind=np.arange(2), X=np.zeros((2, 1)))]))


def test_a_failing_stream_closes_the_sequence_received(tmp_path):
    manager = _manager(tmp_path)
    builder = lg_builder(manager)

    def failing():
        yield from manager.init_and_preprocess([_with_days([5] * 1200)], chunk_by="seq_column")
        raise RuntimeError("the source went away")

    with pytest.raises(RuntimeError, match="went away"):
        builder.build(failing(), chunk_by="seq_column")
    # Sequence values are not stored with the rows, so the rows received
    # close a leaf rather than wait in the buffer.
    tree = builder.trees[0]
    assert [len(n.build_indexes) for n in tree.tree[0]] == [1000, 200]
    assert tree.buffer_node is None and builder.built
