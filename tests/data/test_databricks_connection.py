"""DatabricksConnection: defaults from the configuration, the lazily loaded
connector and scoped connections.  The connector is installed; its `connect` is
replaced so that no warehouse is needed."""

import dataclasses
import logging
import subprocess
import sys

import pytest

from nimbrel.configuration import NimbrelConfiguration
from nimbrel.data.databricks.connection import DatabricksConnection

databricks_sql = pytest.importorskip("databricks.sql")
from databricks.sql import exc as dbexc  # noqa: E402

LOGGER = "nimbrel.data.databricks.connection"
MISSING_CREDENTIALS = (
    "Databricks connection requires workspace_url and api_key to be configured. Please run "
    "'nimbrel-init' to set up your configuration file properly. For more information, use "
    "'nimbrel-init --help'."
)
CONNECTOR_HINT = (
    "databricks-sql-connector package is required. Install it with: pip install "
    "databricks-sql-connector"
)
FIELDS = ["catalog", "schema", "http_path", "api_key", "workspace_url"]


class FakeConnection:
    def __init__(self, close_error=None):
        self.closed = 0
        self.close_error = close_error

    def close(self):
        self.closed += 1
        if self.close_error is not None:
            raise self.close_error


@pytest.fixture
def connector(monkeypatch):
    """databricks.sql.connect replaced by a recorder; set `connection` or `error`."""

    class Connector:
        calls = []
        connection = FakeConnection()
        error = None

        @classmethod
        def connect(cls, **kwargs):
            cls.calls.append(kwargs)
            if cls.error is not None:
                raise cls.error
            return cls.connection

    monkeypatch.setattr(databricks_sql, "connect", Connector.connect)
    return Connector


@pytest.fixture
def record():
    return DatabricksConnection("cat", "sch", "/path", "key", "host.example")


def test_fields_come_from_the_databricks_section(isolated):
    (isolated["cwd"] / ".nimbrel.config").write_text(
        "[databricks]\ncatalog=c\nschema=s\nhttp_path=/p\napi_key=k\nworkspace_url=w\n"
    )
    NimbrelConfiguration(databricks__schema=5)
    rec = DatabricksConnection()
    assert dataclasses.astuple(rec) == ("c", "5", "/p", "k", "w")
    assert [f.name for f in dataclasses.fields(rec)] == FIELDS


def test_given_fields_win_and_none_falls_back(monkeypatch):
    monkeypatch.setenv("NIMBREL_DATABRICKS__CATALOG", "configured")
    kwargs = {"api_key": "k", "workspace_url": "w"}
    assert DatabricksConnection(catalog="given", **kwargs).catalog == "given"
    assert DatabricksConnection(catalog=None, **kwargs).catalog == "configured"
    assert DatabricksConnection(**kwargs).schema is None


@pytest.mark.parametrize(
    "config, missing",
    [
        # A key in another section counts for nothing.
        ({"aws__api_key": "k", "databricks__workspace_url": "w"}, ["api_key"]),
        ({"databricks__api_key": "k"}, ["workspace_url"]),
        ({}, ["workspace_url", "api_key"]),
    ],
)
def test_missing_credentials_are_refused(connector, config, missing):
    NimbrelConfiguration(**config)
    with pytest.raises(ValueError) as err:
        DatabricksConnection()
    # After the fixed sentence, which names a command nimbrel does not
    # install: the file, section and keys to write, or their variables.
    path = NimbrelConfiguration.top_priority_file_path()
    lines = "; ".join(f'"{k} = ..."' for k in missing)
    variables = " and ".join(f"NIMBREL_DATABRICKS__{k.upper()}" for k in missing)
    assert str(err.value) == (
        f"{MISSING_CREDENTIALS} The nimbrel configuration has no {' and '.join(missing)} in "
        f"section [databricks]: write {'them' if len(missing) > 1 else 'it'} into the "
        f'configuration file {path} under a line "[databricks]" ({lines}), or set the '
        f"environment variable{'s' if len(missing) > 1 else ''} {variables}. (nimbrel installs "
        "no nimbrel-init command.)")
    assert connector.calls == []


def test_empty_credentials_are_accepted():
    rec = DatabricksConnection(api_key="", workspace_url="")
    assert (rec.api_key, rec.workspace_url) == ("", "")


def test_text_form_masks_the_access_key(record):
    text = repr(record)
    assert text == (
        "DatabricksConnection(catalog='cat', schema='sch', http_path='/path', "
        "api_key='***', workspace_url='host.example')"
    )
    assert str(record) == text
    assert record == DatabricksConnection("cat", "sch", "/path", "key", "host.example")
    assert record != DatabricksConnection("cat", "sch", "/path", "other", "host.example")


def test_derived_records():
    @dataclasses.dataclass
    class Derived(DatabricksConnection):
        region: str = dataclasses.field(default=None, kw_only=True)
        token_name: str = dataclasses.field(kw_only=True)

    with pytest.raises(ValueError, match="^No default value or default factory for field token_name$"):
        Derived(api_key="k", workspace_url="w", token_name=None)
    rec = Derived(api_key="s3cr3t", workspace_url="w", token_name="t")
    assert rec.region is None
    # a derived record's own text form leaves the key out
    assert "s3cr3t" not in repr(rec)


def test_connector_is_loaded_on_first_use_only():
    code = (
        "import sys\n"
        "from nimbrel.data.databricks.connection import DatabricksConnection\n"
        "rec = DatabricksConnection(api_key='k', workspace_url='w')\n"
        "scope = rec.get_connection()\n"
        "assert 'databricks.sql' not in sys.modules, 'loaded too early'\n"
        "assert rec._dbsql is None\n"
        "assert rec.dbsql is sys.modules['databricks.sql']\n"
        "assert rec._dbsql_error is sys.modules['databricks.sql.exc'].Error\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize(
    "open_scope, expected_path",
    [
        (lambda r: r.get_connection(), "/path"),
        (lambda r: r.get_connection(None), "/path"),
        (lambda r: r.get_connection(http_path="/other"), "/other"),
        (lambda r: r.get_connection(""), ""),
    ],
    ids=["field", "none", "argument", "empty"],
)
def test_keyword_mapping(connector, record, open_scope, expected_path):
    with open_scope(record) as conn:
        assert conn is connector.connection
        assert conn.closed == 0
    assert connector.calls == [{
        "server_hostname": "host.example", "http_path": expected_path, "access_token": "key",
        "catalog": "cat", "schema": "sch",
    }]
    assert conn.closed == 1


def test_fields_are_read_when_the_connection_opens(connector, record):
    scope = record.get_connection()
    record.workspace_url = "later.example"
    with scope:
        pass
    with record.get_connection():
        pass
    assert [c["server_hostname"] for c in connector.calls] == ["later.example"] * 2


def test_path_of_another_type_is_refused_before_loading(connector):
    rec = DatabricksConnection(api_key="k", workspace_url="w")
    with pytest.raises(TypeError) as err:
        rec.get_connection(5)
    assert str(err.value) == "Argument 'http_path' has incorrect type (expected str, got int)"
    assert rec._dbsql is None and connector.calls == []


def test_missing_connector(monkeypatch, connector, record, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    with monkeypatch.context() as m:
        m.setitem(sys.modules, "databricks.sql", None)
        with pytest.raises(ImportError) as err:
            record.dbsql
        assert str(err.value) == CONNECTOR_HINT
        with pytest.raises(ImportError, match="pip install databricks-sql-connector"):
            with record.get_connection():
                pass
        assert record._dbsql is None
    assert caplog.records == []
    # once the connector is there, the same record connects
    with record.get_connection():
        pass
    assert len(connector.calls) == 1


def test_connector_error_while_connecting_is_logged_and_raised(connector, record, caplog):
    connector.error = dbexc.OperationalError("no warehouse")
    with pytest.raises(dbexc.OperationalError) as err:
        with record.get_connection():
            pytest.fail("block must not run")
    assert err.value is connector.error
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (LOGGER, logging.ERROR, "Error connecting to Databricks: no warehouse")]
    assert connector.connection.closed == 0


def test_other_error_while_connecting_is_not_logged(connector, record, caplog):
    connector.error = RuntimeError("bad")
    with pytest.raises(RuntimeError, match="bad"):
        with record.get_connection():
            pass
    assert caplog.records == []


def test_error_in_the_block_closes_and_reaches_the_caller(connector, record, caplog):
    with pytest.raises(KeyError, match="in block"):
        with record.get_connection():
            raise KeyError("in block")
    assert connector.connection.closed == 1
    assert caplog.records == []


def test_connector_error_while_closing_is_logged_not_raised(connector, record, caplog):
    connector.connection = FakeConnection(close_error=dbexc.InterfaceError("gone"))
    with record.get_connection():
        pass
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, "Error closing Databricks connection: gone")]


def test_other_error_while_closing_reaches_the_caller(connector, record):
    connector.connection = FakeConnection(close_error=OSError("socket"))
    with pytest.raises(OSError, match="socket"):
        with record.get_connection():
            pass


@pytest.mark.parametrize("close_error", [OSError("socket"), dbexc.InterfaceError("gone")])
def test_the_blocks_error_is_kept_when_closing_fails_too(connector, record, caplog, close_error):
    connector.connection = FakeConnection(close_error=close_error)
    with pytest.raises(KeyError, match="in block"):
        with record.get_connection():
            raise KeyError("in block")
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, f"Error closing Databricks connection: {close_error}")]


def test_every_call_opens_a_new_connection(connector, record):
    for _ in range(2):
        with record.get_connection():
            pass
    assert len(connector.calls) == 2 and connector.connection.closed == 2
