"""CoresetServiceBase._build_from_databricks: what reaches the build.

The service here records what its frame and file build paths receive instead
of building, so that the streams can be walked step by step."""

import pathlib

import pandas as pd
import pytest

from nimbrel.data.databricks.manager import DEFAULT_CHUNK_SIZE
from nimbrel.data.databricks.utils import PREFIX, TARGET_PREFIX

from ..services._recording_services import SupervisedRecordingService

MISSING_CREDENTIALS = (
    "Databricks connection requires workspace_url and api_key to be configured. Please run "
    "'nimbrel-init' to set up your configuration file properly. For more information, use "
    "'nimbrel-init --help'."
)


class Recorder(SupervisedRecordingService):
    def __init__(self):
        super().__init__(data_tuning_params={})
        self.calls = []

    def _build_from_df(self, datasets, target_datasets=None, copy=False, **params):
        self.calls.append(("df", datasets, target_datasets, params))
        return self

    def _build_from_file(self, file_path, target_file_path=None, **params):
        self.calls.append(("file", file_path, target_file_path, params))
        return self


def rows(start, n):
    return pd.DataFrame({"x": [float(i) for i in range(start, start + n)]})


@pytest.fixture
def tables(warehouse):
    warehouse.add("q1", rows(0, 5))
    warehouse.add("q2", rows(5, 3))
    warehouse.add("t1", pd.DataFrame({"y": [i % 2 for i in range(5)]}))
    return warehouse


def walk(call):
    """All chunks of the streams of a recorded frame build, in step as the build takes them."""
    _, features, targets, _ = call
    if targets is None:
        return list(features), None
    pairs = list(zip(features, targets))
    return [p[0] for p in pairs], [p[1] for p in pairs]


@pytest.mark.parametrize("name", ["catalog", "schema", "http_path"])
@pytest.mark.parametrize("value, type_name", [(5, "int"), (b"c", "bytes"),
                                              (pathlib.Path("p"), "PosixPath")])
def test_connection_settings_must_be_text(warehouse, credentials, name, value, type_name):
    service = Recorder()
    with pytest.raises(TypeError) as err:
        service._build_from_databricks("q1", **{name: value})
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected str, got {type_name})"
    assert service.calls == [] and warehouse.connects == []


def test_missing_credentials_stop_before_any_query(warehouse):
    service = Recorder()
    with pytest.raises(ValueError) as err:
        service._build_from_databricks("q1")
    assert str(err.value).startswith(MISSING_CREDENTIALS + " The nimbrel configuration has no "
                                     "workspace_url and api_key in section [databricks]")
    assert service.calls == [] and warehouse.connects == []


def test_queries_run_one_after_another_as_the_build_pulls(tables, credentials):
    service = Recorder()
    assert service._build_from_databricks(["q1", "q2"], "t1", catalog="cat", chunk_size=2) is service
    (kind, features, targets, params) = service.calls[0]
    assert kind == "df" and params == {"chunk_size": 2}
    assert tables.connects == []  # nothing is queried by the call itself
    pd.testing.assert_frame_equal(next(features), rows(0, 2))
    assert tables.executed() == ["q1"]
    assert tables.connects[0]["catalog"] == "cat"
    next(features), next(features)
    assert tables.executed() == ["q1"]
    pd.testing.assert_frame_equal(next(features), rows(5, 2))  # q2 starts once q1 is done
    assert tables.executed() == ["q1", "q2"]
    assert [len(t) for t in targets] == [2, 2, 1]
    assert set(tables.fetch_sizes) == {2}


@pytest.mark.parametrize("query", ["q1", ["q1"], ("q1", "q2"), iter(["q1", "q2"])],
                         ids=["text", "list", "tuple", "iterator"])
def test_one_text_or_a_sequence_of_texts(tables, credentials, query):
    service = Recorder()
    service._build_from_databricks(query)
    features, targets = walk(service.calls[0])
    expected = rows(0, 5) if query in ("q1", ["q1"]) else pd.concat([rows(0, 5), rows(5, 3)])
    pd.testing.assert_frame_equal(pd.concat(features), expected)
    assert targets is None
    assert set(tables.fetch_sizes) == {DEFAULT_CHUNK_SIZE}  # no chunk_size: the default batch


def test_local_copy_is_written_then_read_instead_of_querying(tables, credentials, tmp_path,
                                                             monkeypatch):
    copy_dir = tmp_path / "copy"
    first = Recorder()
    first._build_from_databricks(["q1", "q2"], local_copy_dir=str(copy_dir), chunk_size=1, seq=3)
    features, _ = walk(first.calls[0])
    assert first.calls[0][3] == {"chunk_size": 1, "seq": 3}
    assert len(features) == 8

    # The copy is complete: the next build needs no warehouse and no credentials.
    monkeypatch.delenv("NIMBREL_DATABRICKS__API_KEY")
    tables.results.clear()
    again = Recorder()
    reader = {"reader_kwargs": {"sep": ";"}, "seq": 3, "chunk_size": 1}
    again._build_from_databricks(["q1", "q2"], "t1", local_copy_dir=copy_dir, **reader)
    ((kind, files, target_files, params),) = again.calls
    assert kind == "file" and target_files is None
    # Chunk files in the order the chunks arrived (1, 2, ..., 8), and the
    # caller's keywords with them.
    assert [f.name for f in files] == [f"{PREFIX}_chunk_{i}.parquet" for i in range(1, 9)]
    assert params == reader
    pd.testing.assert_frame_equal(pd.concat(pd.read_parquet(f) for f in files),
                                  pd.concat(features))
    assert tables.executed() == ["q1", "q2"]


def test_copy_with_targets_comes_back_with_its_target_files(tables, credentials, tmp_path):
    first = Recorder()
    first._build_from_databricks("q1", "t1", local_copy_dir=tmp_path, chunk_size=2)
    walk(first.calls[0])
    again = Recorder()
    again._build_from_databricks("q1", "t1", local_copy_dir=tmp_path)
    (_, files, target_files, _), = again.calls
    assert [f.name for f in target_files] == [f"{TARGET_PREFIX}_chunk_{i}.parquet" for i in (1, 2, 3)]
    assert len(files) == 3


def test_build_stopped_part_way_leaves_no_reusable_copy(tables, credentials, tmp_path):
    first = Recorder()
    first._build_from_databricks("q1", local_copy_dir=tmp_path, chunk_size=2)
    features = first.calls[0][1]
    next(features)
    features.close()  # the build failed after its first chunk
    again = Recorder()
    again._build_from_databricks("q1", local_copy_dir=tmp_path, chunk_size=2)
    assert again.calls[0][0] == "df"
    chunks, _ = walk(again.calls[0])
    pd.testing.assert_frame_equal(pd.concat(chunks, ignore_index=True), rows(0, 5))
    assert tables.executed() == ["q1", "q1"]
    assert again._build_from_databricks("q1", local_copy_dir=tmp_path).calls[-1][0] == "file"
