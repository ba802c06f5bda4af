"""The SQL and SQLite data managers: tables, reads, writes, the background
writer, and saving and loading."""

import hashlib
import os
import re
import sqlite3
import threading
import warnings

import numpy as np
import pandas as pd
import pytest

from nimbrel.data import DataManagerSqlite as ExportedSqlite
from nimbrel.data.common import DataParams, DMSchemaSql, DMSchemaSqlite
from nimbrel.data.sql import DataManagerSql, DataManagerSqlite, sqlite_version
from nimbrel.data.utils import resolve_manager_cls

STORAGES = ["file", "memory"]


def _manager(tmp_path, storage="file", *, save_orig=False, props=False, **kw):
    params = DataParams(
        features=[{"name": "a"}, {"name": "b"}],
        target={"name": "t"},
        properties=[{"name": "p"}] if props else None)
    schema = DMSchemaSqlite(in_memory=storage == "memory", save_orig=save_orig)
    return DataManagerSqlite(schema, working_directory=tmp_path, data_params=params, **kw)


def _stored(m, n=6, **kw):
    X = np.arange(2.0 * n).reshape(n, 2)
    y = np.arange(n) % 2 * 1.0
    frame = pd.DataFrame({"index_column": np.arange(n), "a": X[:, 0], "b": X[:, 1], "t": y})
    ds = next(m.init_and_preprocess([frame]))
    m.save_selected_samples(ds, None, **kw)
    return X, y


def _rows(m, table="dataset"):
    """The table read with plain sqlite3, bypassing the manager."""
    if m.in_memory:
        return m._connector.execute(f'SELECT * FROM "{table}" ORDER BY 1').fetchall()
    with sqlite3.connect(m.db_file) as conn:
        return conn.execute(f'SELECT * FROM "{table}" ORDER BY 1').fetchall()


def test_exported_from_the_data_package():
    assert ExportedSqlite is DataManagerSqlite
    assert sqlite_version() == DataManagerSqlite.sql_version() == sqlite3.sqlite_version
    expected = 100000 if sqlite3.sqlite_version_info >= (3, 32, 0) else 999
    assert DataManagerSqlite.MAX_QUERY_VARIABLES_NUMBER == expected
    # services rebuild a saved manager by its class name
    assert resolve_manager_cls("DataManagerSqlite") is DataManagerSqlite


@pytest.mark.parametrize("storage", STORAGES)
def test_round_trip(tmp_path, storage):
    m = _manager(tmp_path, storage, save_orig=True)
    X, y = _stored(m, 8, node_id=3)
    assert [c.name for c in m.dataset_schema.columns] == ["index_column", "a", "b", "y"]
    assert _rows(m)[2] == (2, 4.0, 5.0, 0.0)

    got = m.get_by_index([7, 2, 99, 2])
    assert got.ind.tolist() == [2, 7]
    np.testing.assert_array_equal(got.X, X[[2, 7]])
    np.testing.assert_array_equal(got.y, y[[2, 7]])
    frame = m.get_by_index([4], as_df=True)
    assert frame.index.name == "index_column" and frame.loc[4, "b"] == 9.0

    orig = m.get_orig_by_index([1, 5], with_index=True)
    assert sorted(orig["index_column"]) == [1, 5]
    assert "index_column" not in m.get_orig_by_index([1]).columns

    chunks = list(m.read_data(3))
    assert [len(c.ind) for c in chunks] == [3, 3, 2]
    assert np.concatenate([c.ind for c in chunks]).tolist() == list(range(8))
    assert [c.ind.tolist() for c in m.read_data(10, "index_column >= 6")] == [[6, 7]]

    assert len(m.get_by_index([]).ind) == 0
    m.close()


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("target", [[True, False, True], [False, None, True]], ids=["bool", "with-gap"])
def test_boolean_original_rows_come_back_as_booleans(tmp_path, storage, target):
    m = _manager(tmp_path, storage, save_orig=True)
    frame = pd.DataFrame({"a": [True, False, True], "b": [True, None, False], "t": target})
    ds = next(m.init_and_preprocess([frame]))
    m.save_selected_samples(ds, None)
    m.commit()
    orig = m.get_orig_by_index([0, 1, 2])
    pd.testing.assert_frame_equal(orig, frame)
    assert [type(v) for v in orig["b"]] == [bool, type(None), bool]


@pytest.mark.parametrize("storage", STORAGES)
def test_mixed_target_and_props_survive_replace(tmp_path, storage):
    m = _manager(tmp_path, storage, props=True)
    frame = pd.DataFrame({"index_column": [10, 11, 12], "a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0],
                          "t": ["x", 2, 3.5], "p": [0.1, 0.2, 0.3]})
    ds = next(m.init_and_preprocess([frame]))
    m.save_selected_samples(ds, None)
    got = m.get_by_index([10, 11, 12])
    assert got.y.tolist() == ["x", 2, 3.5]
    # The request lists the values in another order than the table stores them:
    # each new row must land on its own key, and the properties stay put.
    m.replace([12, 10], np.array([[30.0, 60.0], [10.0, 40.0]]), np.array(["z", 1], dtype=object))
    got = m.get_by_index([10, 11, 12], with_props=True)
    np.testing.assert_array_equal(got.X, [[10.0, 40.0], [2.0, 5.0], [30.0, 60.0]])
    assert got.y.tolist() == [1, 2, "z"]
    np.testing.assert_array_equal(got.props[:, 0], [0.1, 0.2, 0.3])


@pytest.mark.parametrize("indices, X, y, expected_X, expected_y", [
    # both None: written back unchanged
    ([1, 0], None, None, [[0, 1], [2, 3], [4, 5]], [0, 1, 0]),
    # a value listed twice: the first occurrence wins; 9 is not stored and is not added
    ([2, 9, 2], [[7, 7], [8, 8], [9, 9]], [5, 6, 7], [[0, 1], [2, 3], [7, 7]], [0, 1, 5]),
    ([0], None, [4], [[0, 1], [2, 3], [4, 5]], [4, 1, 0]),
])
def test_replace_matches_by_key(tmp_path, indices, X, y, expected_X, expected_y):
    m = _manager(tmp_path)
    _stored(m, 3)
    m.replace(indices, None if X is None else np.array(X, float), None if y is None else np.array(y, float))
    got = m.get_by_index([0, 1, 2, 9])
    assert got.ind.tolist() == [0, 1, 2]
    np.testing.assert_array_equal(got.X, expected_X)
    np.testing.assert_array_equal(got.y, expected_y)


def test_replace_refuses_rows_that_do_not_match_the_indices(tmp_path):
    m = _manager(tmp_path)
    _stored(m, 3)
    with pytest.raises(ValueError):
        m.replace([0, 1], np.zeros((3, 2)))
    with pytest.raises(ValueError):
        m.replace([0, 1], None, np.zeros(1))


def test_removal_is_refused_not_faked(tmp_path):
    m = _manager(tmp_path)
    _stored(m, 3)
    with pytest.raises(NotImplementedError):
        m.remove([1])
    with pytest.raises(NotImplementedError):
        m.remove_nodes([1])
    assert m.get_removed().shape == (0,)
    assert m.get_by_index([1]).ind.tolist() == [1]


@pytest.mark.parametrize("n, limit, sizes", [
    (999, 999, [999]),
    (1000, 999, [500, 500]),
    (1998, 999, [666, 666, 666]),
    (1999, 999, [667, 666, 666]),
    (5, 999, [5]),
    (5000, None, [5000]),
    (5000, 0, [5000]),
])
def test_key_lists_split_within_the_parameter_limit(tmp_path, n, limit, sizes):
    m = _manager(tmp_path)
    m.MAX_QUERY_VARIABLES_NUMBER = limit
    assert [len(c) for c in m._query_params_to_chunks(np.arange(n))] == sizes


def test_chunked_key_reads_return_every_row(tmp_path):
    m = _manager(tmp_path)
    _stored(m, 50)
    m.MAX_QUERY_VARIABLES_NUMBER = 7
    assert m.get_by_index(np.arange(60)[::-1]).ind.tolist() == list(range(50))


# -- names and values never become SQL ----------------------------------------

HOSTILE_NAMES = ['x"; DROP TABLE dataset; --', "it's", 'a"b', "x' OR '1'='1", "sp ace", "ünï"]


@pytest.mark.parametrize("name", HOSTILE_NAMES)
@pytest.mark.parametrize("storage", STORAGES)
def test_odd_table_names_are_quoted(tmp_path, storage, name):
    m = _manager(tmp_path, storage)
    _stored(m, 3)
    assert not m.exists(name)
    m.add(name, pd.DataFrame({"k": [1, 2], "v": ["a", "b"]}).set_index("k"))
    assert m.exists(name)
    assert m.exists("dataset")           # nothing else was touched
    m.create_table_from_df(name, pd.DataFrame({"z": pd.Series([], dtype="int64")}), keys="z")
    assert m.exists(name)
    assert len(m.get_by_index([0, 1, 2]).ind) == 3


def test_exists_binds_the_name(tmp_path):
    m = _manager(tmp_path)
    _stored(m, 2)
    assert not m.exists("nothing' OR '1'='1")
    assert not m.exists("DATASET")       # exact, letter case included
    assert m.exists("dataset")


@pytest.mark.parametrize("name", ["", "a\0b", "\ud800", None, 1.5, b"dataset"])
def test_names_that_cannot_be_quoted_are_refused(tmp_path, name):
    m = _manager(tmp_path)
    with pytest.raises((ValueError, TypeError)):
        m.exists(name)
    with pytest.raises((ValueError, TypeError)):
        m.add(name, pd.DataFrame({"v": [1]}))


@pytest.mark.parametrize("storage", STORAGES)
def test_hostile_index_and_column_names(tmp_path, storage):
    key = 'id"; DROP TABLE x; --'
    params = DataParams(features=[{"name": 'f"1'}], target={"name": "t"}, index={"name": key})
    m = DataManagerSqlite(DMSchemaSqlite(in_memory=storage == "memory"), working_directory=tmp_path,
                          data_params=params)
    ds = next(m.init_and_preprocess([pd.DataFrame({key: [5, 6], 'f"1': [1.0, 2.0], "t": [0.0, 1.0]})]))
    m.save_selected_samples(ds, None)
    m.replace([6], np.array([[9.0]]))
    got = m.get_by_index([5, 6])
    assert got.ind.tolist() == [5, 6] and got.X[:, 0].tolist() == [1.0, 9.0]


# -- writes ---------------------------------------------------------------------

@pytest.mark.parametrize("storage", STORAGES)
def test_add_skips_stored_keys(tmp_path, storage):
    m = _manager(tmp_path, storage)
    _stored(m, 2)
    frame = pd.DataFrame({"index_column": [1, 2, 2], "a": [9.0, 9.0, 8.0], "b": [9.0, 9.0, 8.0],
                          "y": [9.0, 9.0, 8.0]}).set_index("index_column")
    m.add("dataset", frame)
    assert _rows(m) == [(0, 0.0, 1.0, 0.0), (1, 2.0, 3.0, 1.0), (2, 9.0, 9.0, 9.0)]


@pytest.mark.parametrize("storage", STORAGES)
def test_update_data_is_all_or_nothing(tmp_path, storage):
    m = _manager(tmp_path, storage)
    _stored(m, 3)
    before = _rows(m)
    # a key twice breaks the primary key half-way: nothing may have changed
    bad = pd.DataFrame({"index_column": [0, 0], "a": [5.0, 6.0], "b": [5.0, 6.0], "y": [5.0, 6.0]})
    with pytest.raises(sqlite3.IntegrityError):
        m.update_data("dataset", bad)
    assert _rows(m) == before
    # insert-or-replace by key, with the columns in another order
    m.update_data("dataset", pd.DataFrame({"y": [7.0, 8.0], "a": [1.0, 2.0], "b": [3.0, 4.0],
                                           "index_column": [2, 3]}))
    assert _rows(m)[2:] == [(2, 1.0, 3.0, 7.0), (3, 2.0, 4.0, 8.0)]
    conn = m._get_connection()
    names = [r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")]
    assert names == ["dataset"]


# -- background writer -------------------------------------------------------------

@pytest.mark.parametrize("storage", STORAGES)
def test_many_writer_threads_lose_nothing(tmp_path, storage):
    m = _manager(tmp_path, storage)
    _stored(m, 1)
    n_threads, n_adds, rows = 6, 15, 20
    errors = []

    def writer(t):
        try:
            for i in range(n_adds):
                start = 1 + (t * n_adds + i) * rows
                keys = np.arange(start, start + rows)
                frame = pd.DataFrame({"a": keys * 1.0, "b": keys * 2.0, "y": keys % 2 * 1.0},
                                     index=pd.Index(keys, name="index_column"))
                m.add("dataset", frame, async_mode=i % 2 == 0)
                # reads on the caller's threads meet the writer on the same database
                m.get_by_index(keys[:3])
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    m.commit()
    assert errors == []
    got = m.get_by_index(None)
    assert got.ind.tolist() == list(range(1 + n_threads * n_adds * rows))
    np.testing.assert_array_equal(got.X[1:, 1], got.ind[1:] * 2.0)


def test_background_failures_surface_at_the_next_commit(tmp_path):
    m = _manager(tmp_path)
    _stored(m, 1)
    wrong = pd.DataFrame({"no_such_column": [1.0]}, index=pd.Index([5], name="index_column"))
    other = pd.DataFrame({"also_missing": [1.0]}, index=pd.Index([6], name="index_column"))
    good = pd.DataFrame({"a": [1.0], "b": [1.0], "y": [1.0]}, index=pd.Index([7], name="index_column"))
    m.add("dataset", wrong, async_mode=True)
    m.add("dataset", other, async_mode=True)
    m.add("dataset", good, async_mode=True)
    with pytest.raises(sqlite3.OperationalError, match="no_such_column") as info:
        m.commit()
    # the later failure is not lost
    assert any("also_missing" in note for note in getattr(info.value, "__notes__", []))
    m.commit()                                        # raised once, then cleared
    # the writer that follows a failure still takes work
    m.add("dataset", good.set_axis(pd.Index([8], name="index_column")), async_mode=True)
    m.close()
    assert m.get_by_index([7, 8]).ind.tolist() == [7, 8]


def test_a_failing_add_without_async_mode_raises_at_once(tmp_path):
    m = _manager(tmp_path)
    _stored(m, 1)
    with pytest.raises(sqlite3.OperationalError):
        m.add("dataset", pd.DataFrame({"zz": [1]}, index=pd.Index([3], name="index_column")))


@pytest.mark.parametrize("storage", STORAGES)
def test_save_waits_for_queued_appends(tmp_path, storage):
    m = _manager(tmp_path, storage)
    _stored(m, 1)
    gate = threading.Event()
    real_add = m._add

    def slow_add(*args, **kwargs):
        gate.wait()
        return real_add(*args, **kwargs)

    m._add = slow_add
    for k in range(1, 6):
        m.add("dataset", pd.DataFrame({"a": [1.0], "b": [1.0], "y": [1.0]},
                                      index=pd.Index([k], name="index_column")), async_mode=True)
    threading.Timer(0.05, gate.set).start()
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    params = m.save(save_dir)
    with sqlite3.connect(save_dir / params["db_file"]) as conn:
        assert conn.execute("SELECT COUNT(*) FROM dataset").fetchone()[0] == 6


def test_async_save_off_writes_on_the_caller_thread(tmp_path):
    m = _manager(tmp_path)
    m.async_save = False
    X, y = _stored(m, 2)
    m._save_selected_samples(m.get_by_index(None)._replace(ind=np.array([5, 6])), None, async_mode=True)
    assert len(_rows(m)) == 4
    assert m._commit() is None and m._close() is None


# -- connections ----------------------------------------------------------------------

def test_connections(tmp_path):
    deep = tmp_path / "x" / "y" / "db.sqlite"
    m = DataManagerSqlite(DMSchemaSqlite(db_file=deep), working_directory=tmp_path)
    a, b = m.connector, m.connector
    assert a is not b
    assert a.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    assert deep.parent.is_dir()
    m.db_file = None
    with pytest.raises(RuntimeError, match="Either in_memory or db_file"):
        m._get_connection()
    mem = DataManagerSqlite(DMSchemaSqlite(in_memory=True), connector=a, working_directory=tmp_path)
    assert mem._get_connection() is mem._get_connection() is not a
    assert mem._connect() is not mem._connector


class _BadClose:
    def __init__(self, exc):
        self.exc = exc

    def close(self):
        raise self.exc


def test_sql_close_warns_but_lets_interrupts_through(tmp_path):
    m = DataManagerSql(DMSchemaSql(), connector=_BadClose(OSError("gone")), working_directory=tmp_path)
    with pytest.warns(UserWarning, match="Error closing sql connection: gone"):
        m.close()
    m = DataManagerSql(DMSchemaSql(), connector=_BadClose(KeyboardInterrupt()), working_directory=tmp_path)
    with pytest.raises(KeyboardInterrupt):
        m.close()
    with warnings.catch_warnings():
        DataManagerSql(DMSchemaSql(), working_directory=tmp_path).close()


def test_sql_over_a_given_connection(tmp_path):
    conn = sqlite3.connect(":memory:")
    conn.execute('CREATE TABLE dataset ("index_column" INTEGER PRIMARY KEY, a REAL, b REAL, y REAL)')
    conn.executemany("INSERT INTO dataset VALUES (?,?,?,?)", [(1, 1.0, 2.0, 0.0), (2, 3.0, 4.0, 1.0)])
    params = DataParams(features=[{"name": "a"}, {"name": "b"}], target={"name": "t"})
    m = DataManagerSql(DMSchemaSql(), connector=conn, working_directory=tmp_path, data_params=params)
    assert m.get_by_index([2]).X.tolist() == [[3.0, 4.0]]
    with pytest.raises(NotImplementedError):
        m.add("dataset", pd.DataFrame())
    with pytest.raises(TypeError):
        list(m.read_data(2.0))


class _OtherConnection:
    """A connection pandas reads through its generic route, not SQLite's own."""

    def close(self):
        pass


# Over a connection other than SQLite's own, original rows are read through
# pandas, which makes integers with gaps floats: integers it would round are
# refused by name before any row is stored. SQLite's own connection reads
# them exactly.
@pytest.mark.parametrize("values, refused", [
    (pd.Series([2 ** 53 + 1, 3], dtype=object), True),
    (pd.Series([-(2 ** 62), None], dtype="Int64"), True),
    (pd.Series([2 ** 63 - 1, 4]), True),
    (pd.Series([2 ** 53, -2 ** 53]), False),
    (pd.Series([1.5e300, None]), False),
], ids=["objects", "Int64", "int64", "within 2**53", "floats"])
@pytest.mark.parametrize("sqlite_connection", [True, False], ids=["sqlite3", "other"])
def test_sql_refuses_integers_its_reader_would_round(tmp_path, values, refused, sqlite_connection):
    connector = sqlite3.connect(":memory:") if sqlite_connection else _OtherConnection()
    params = DataParams(features=[{"name": "a"}, {"name": "w"}], target={"name": "t"})
    m = DataManagerSql(DMSchemaSql(save_orig=True), connector=connector, working_directory=tmp_path,
                       data_params=params)
    frame = pd.DataFrame({"index_column": [0, 1], "a": [1.0, 2.0], "w": values, "t": [0, 1]})
    # The plain SQL manager makes no table (its subclasses do): a build that
    # gets as far as that was not refused.
    if refused and not sqlite_connection:
        with pytest.raises(ValueError, match=r"^Column 'w' holds integers past 2\*\*53 \(-?\d+\), "
                                             "which pandas' read_sql over this connection gives back"):
            next(m.init_and_preprocess([frame]))
    else:
        with pytest.raises(NotImplementedError):
            next(m.init_and_preprocess([frame]))


# -- saving and loading -------------------------------------------------------------------

@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("backup", [True, False])
def test_save_and_load(tmp_path, storage, backup):
    m = _manager(tmp_path / "work", storage, save_orig=True)
    m.copy_using_sqlite_backup = backup
    _stored(m, 5)
    # another connection keeps the journal from being folded back on close, so a
    # copy of the main file alone would miss the rows
    keep_open = None if m.in_memory else sqlite3.connect(m.db_file)
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    params = m.save(save_dir)
    assert params["in_memory"] is False and "/" not in params["db_file"]
    new = tmp_path / "new" / "dir"     # made by the load
    loaded = DataManagerSqlite.load(params, working_directory=new, load_dir=save_dir)
    assert not loaded.in_memory and os.path.dirname(loaded.db_file) == str(new)
    assert loaded.get_by_index(None).ind.tolist() == [0, 1, 2, 3, 4]
    assert len(loaded.get_orig_by_index([0, 1])) == 2
    # the saved manager goes on working
    _stored(m, 7)
    assert len(m.get_by_index(None).ind) == 7
    if keep_open is not None:
        keep_open.close()


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("backup", [True, False])
def test_load_checks_the_digest_the_save_recorded(tmp_path, monkeypatch, storage, backup):
    monkeypatch.setattr(DataManagerSqlite, "copy_using_sqlite_backup", backup)
    m = _manager(tmp_path / "work", storage)
    _stored(m, 5)
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    params = m.save(save_dir)
    path = save_dir / params["db_file"]
    assert params["db_file_sha256"] == hashlib.sha256(path.read_bytes()).hexdigest()
    for attempt in ("first", "again"):     # a load leaves the saved file as it was
        loaded = DataManagerSqlite.load(params, working_directory=tmp_path / attempt, load_dir=save_dir)
        assert loaded.get_by_index(None).ind.tolist() == [0, 1, 2, 3, 4]
        assert loaded.schema.db_file_sha256 is None
    # A save made before digests were recorded loads as it is.
    older = {k: v for k, v in params.items() if k != "db_file_sha256"}
    assert len(DataManagerSqlite.load(older, working_directory=tmp_path / "old",
                                      load_dir=save_dir).get_by_index(None).ind) == 5
    # A changed file is refused before SQLite opens it, and nothing is copied.
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match=re.escape(f"The saved data file {path} is not the file "
                                                   "that was saved")):
        DataManagerSqlite.load(params, working_directory=tmp_path / "damaged", load_dir=save_dir)
    assert not (tmp_path / "damaged" / params["db_file"]).exists()


def test_load_looks_only_inside_the_load_directory(tmp_path):
    elsewhere = tmp_path / "elsewhere.sqlite"
    sqlite3.connect(elsewhere).execute("CREATE TABLE secret (x)").connection.commit()
    load_dir = tmp_path / "saved"
    load_dir.mkdir()
    schema = DMSchemaSqlite(db_file=str(elsewhere))
    with pytest.raises(FileNotFoundError):
        DataManagerSqlite.load(schema, working_directory=tmp_path, load_dir=load_dir)
    assert not (load_dir / "elsewhere.sqlite").exists()    # nothing created in its place


def test_save_into_the_working_directory_copies_nothing(tmp_path):
    m = _manager(tmp_path)
    _stored(m, 2)
    params = m.save(tmp_path)
    assert params["db_file"] == os.path.basename(m.db_file)
    assert params["db_file_sha256"] is None          # no file written, none recorded
    assert sorted(p.name for p in tmp_path.iterdir() if p.suffix == ".sqlite") == [params["db_file"]]
