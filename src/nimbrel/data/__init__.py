"""Data intake and storage: data managers, Databricks access and storage back-ends."""

_SQL_NAMES = ("DataManagerSql", "DataManagerSqlite", "sqlite_version")


def __getattr__(name):
    # The compiled managers import the data-manager base from this package, so
    # they are looked up on first use rather than while the package loads.
    if name in _SQL_NAMES:
        from nimbrel.data import sql

        return getattr(sql, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
