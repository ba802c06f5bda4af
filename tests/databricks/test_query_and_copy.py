"""The query manager (chunks of a query's result) and local copies of query results."""

import json

import numpy as np
import pandas as pd
import pytest

from nimbrel.data.databricks.connection import DatabricksConnection
from nimbrel.data.databricks.manager import DEFAULT_CHUNK_SIZE, DatabricksQueryManager
from nimbrel.data.databricks.utils import (
    MARKER,
    PREFIX,
    TARGET_PREFIX,
    local_copy_files,
    save_databricks_chunks,
)


def frame(n, start=0):
    rows = np.arange(start, start + n)
    return pd.DataFrame({"a": rows.astype(float), "b": (rows % 3).astype(np.int64),
                         "c": [f"v{i % 2}" for i in rows]})


def frames(n_chunks, rows=2):
    return [frame(rows, start=i * rows) for i in range(n_chunks)]


@pytest.fixture
def manager(credentials, warehouse):
    return DatabricksQueryManager(connection=DatabricksConnection(http_path="/wh"))


# -- query manager --------------------------------------------------------------


@pytest.mark.parametrize("chunk_size, sizes", [(2, [2, 2, 1]), (5, [5]), (None, [5])])
def test_query_result_arrives_in_chunks(manager, warehouse, chunk_size, sizes):
    warehouse.add("q", frame(5))
    chunks = manager.get_data("q", chunk_size=chunk_size)
    assert warehouse.connects == []  # nothing runs before the first chunk is asked for
    chunks = list(chunks)
    assert [len(c) for c in chunks] == sizes
    pd.testing.assert_frame_equal(pd.concat(chunks, ignore_index=True), frame(5))
    assert set(warehouse.fetch_sizes) == {chunk_size or DEFAULT_CHUNK_SIZE}
    assert warehouse.connects[0]["http_path"] == "/wh"
    assert warehouse.log[-2:] == [("close cursor",), ("close connection",)]


def test_dropping_the_chunks_closes_the_connection(manager, warehouse):
    warehouse.add("q", frame(6))
    chunks = manager.get_data("q", chunk_size=2)
    next(chunks)
    chunks.close()
    assert warehouse.log == [("execute", "q"), ("close cursor",), ("close connection",)]


def test_failing_query_closes_and_raises(manager, warehouse):
    with pytest.raises(Exception, match="no such query: missing"):
        list(manager.get_data("missing"))
    assert warehouse.log[-2:] == [("close cursor",), ("close connection",)]


# -- local copies ---------------------------------------------------------------


def copy_through(tmp, chunks, targets=None, *, consume=None):
    """Stream through save_databricks_chunks as the build pairs them; `consume`
    stops after that many pairs."""
    features, target_stream = save_databricks_chunks(iter(chunks), targets and iter(targets), tmp)
    pairs = zip(features, target_stream) if target_stream is not None else features
    taken = []
    for item in pairs:
        if consume is not None and len(taken) == consume:
            break
        taken.append(item)
    return taken


def read(files):
    return [pd.read_parquet(f) for f in files]


def test_complete_copy_lists_chunks_in_arrival_order(tmp_path):
    chunks = frames(12)
    taken = copy_through(tmp_path / "copy", chunks)
    assert taken == chunks  # the same frames pass through
    files, targets = local_copy_files(tmp_path / "copy")
    assert targets is None
    # 1, 2, ..., 10, 11, 12: not the text order 1, 10, 11, 12, 2, ...
    assert [f.name for f in files] == [f"{PREFIX}_chunk_{i}.parquet" for i in range(1, 13)]
    for got, want in zip(read(files), chunks):
        pd.testing.assert_frame_equal(got, want)


def test_copy_with_target_chunks(tmp_path):
    chunks, targets = frames(3), [pd.DataFrame({"y": [i, i]}) for i in range(3)]
    taken = copy_through(tmp_path, chunks, targets)
    assert len(taken) == 3
    files, target_files = local_copy_files(tmp_path)
    assert [f.name for f in target_files] == [f"{TARGET_PREFIX}_chunk_{i}.parquet" for i in (1, 2, 3)]
    for got, want in zip(read(target_files), targets):
        pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize(
    "n_features, n_targets, consume",
    [(4, None, 2), (4, 4, 2), (3, 4, None), (4, 3, None), (0, None, None)],
    ids=["stopped", "stopped_with_target", "more_targets", "fewer_targets", "empty"],
)
def test_unfinished_or_uneven_copies_are_not_reused(tmp_path, n_features, n_targets, consume):
    targets = None if n_targets is None else [pd.DataFrame({"y": [i, i]}) for i in range(n_targets)]
    copy_through(tmp_path, frames(n_features), targets, consume=consume)
    assert local_copy_files(tmp_path) is None


def test_target_chunk_read_ahead_still_reaches_the_consumer(tmp_path):
    # The feature stream ends first; it looks at the target stream once to learn
    # whether that ended too, and the chunk it finds is not lost.
    targets = [pd.DataFrame({"y": [i, i]}) for i in range(3)]
    features, target_stream = save_databricks_chunks(iter(frames(2)), iter(targets), tmp_path)
    assert len(list(zip(features, target_stream))) == 2
    assert list(target_stream) == targets[2:]
    assert [len(f) for f in local_copy_files(tmp_path)] == [2, 3]


def test_new_copy_replaces_an_earlier_unfinished_one(tmp_path):
    tmp_path = tmp_path / "copy"
    copy_through(tmp_path, frames(5), consume=4)
    (tmp_path / f"{TARGET_PREFIX}_chunk_7.parquet").write_bytes(b"left over")
    copy_through(tmp_path, frames(2))
    files, targets = local_copy_files(tmp_path)
    assert len(files) == 2 and targets is None
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([MARKER] + [f.name for f in files])


def test_copy_missing_a_chunk_file_is_not_reused(tmp_path):
    copy_through(tmp_path, frames(3))
    (tmp_path / f"{PREFIX}_chunk_2.parquet").unlink()
    assert local_copy_files(tmp_path) is None


def test_marker_records_the_chunk_counts(tmp_path):
    copy_through(tmp_path, frames(2), [pd.DataFrame({"y": [0, 0]})] * 2)
    assert json.loads((tmp_path / MARKER).read_text()) == {"chunks": 2, "target_chunks": 2}


@pytest.mark.parametrize("make", [lambda p: p / "absent", lambda p: p / "file.txt"],
                         ids=["missing", "a_file"])
def test_no_copy_where_there_is_no_directory(tmp_path, make):
    (tmp_path / "file.txt").write_text("x")
    assert local_copy_files(make(tmp_path)) is None
