"""A Databricks warehouse stand-in: `databricks.sql.connect` replaced by a fake
connection whose cursors hand out query results as Arrow batches.  Everything
above the connector (record, query manager, local copies, the service's build)
is the real code."""

import pyarrow as pa
import pytest

databricks_sql = pytest.importorskip("databricks.sql")


class FakeCursor:
    def __init__(self, warehouse):
        self.warehouse = warehouse
        self.table = None
        self.position = 0

    def execute(self, query):
        self.warehouse.log.append(("execute", query))
        if query not in self.warehouse.results:
            raise databricks_sql.exc.ServerOperationError(f"no such query: {query}")
        self.table = self.warehouse.results[query]

    def fetchmany_arrow(self, size):
        self.warehouse.fetch_sizes.append(size)
        batch = self.table.slice(self.position, size)
        self.position += batch.num_rows
        return batch

    def close(self):
        self.warehouse.log.append(("close cursor",))


class FakeConnection:
    def __init__(self, warehouse):
        self.warehouse = warehouse

    def cursor(self):
        return FakeCursor(self.warehouse)

    def close(self):
        self.warehouse.log.append(("close connection",))


class Warehouse:
    """Query text -> Arrow table; records what the connector was asked."""

    def __init__(self):
        self.results = {}
        self.log = []
        self.connects = []
        self.fetch_sizes = []

    def add(self, query, frame):
        self.results[query] = pa.Table.from_pandas(frame, preserve_index=False)

    def connect(self, **kwargs):
        self.connects.append(kwargs)
        return FakeConnection(self)

    def executed(self):
        return [entry[1] for entry in self.log if entry[0] == "execute"]


@pytest.fixture(autouse=True)
def isolated(isolated_process):
    return isolated_process


@pytest.fixture
def credentials(monkeypatch):
    monkeypatch.setenv("NIMBREL_DATABRICKS__API_KEY", "key")
    monkeypatch.setenv("NIMBREL_DATABRICKS__WORKSPACE_URL", "host.example")


@pytest.fixture
def warehouse(monkeypatch):
    w = Warehouse()
    monkeypatch.setattr(databricks_sql, "connect", w.connect)
    return w
