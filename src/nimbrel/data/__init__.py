"""Data intake and storage: data managers, Databricks access and storage back-ends."""

# name -> (module, attribute). The compiled managers import the data-manager base
# from this package's modules, so the names are looked up on first use rather
# than while the package loads.
_LAZY = {
    "DataManagerBase": ("nimbrel.data.manager", "DataManagerBase"),
    "DataManagerMemory": ("nimbrel.data.manager", "DataManagerMemory"),
    "DefaultDataManager": ("nimbrel.data.manager", "DefaultDataManager"),
    "DataManagerHDF5": ("nimbrel.data.hdf5", "DataManagerHDF5"),
    "DataManagerSql": ("nimbrel.data.sql", "DataManagerSql"),
    "DataManagerSqlite": ("nimbrel.data.sql", "DataManagerSqlite"),
    "sqlite_version": ("nimbrel.data.sql", "sqlite_version"),
    "DataParams": ("nimbrel.data.common", "DataParams"),
    "Dataset": ("nimbrel.data.common", "Dataset"),
    "TargetField": ("nimbrel.data.common", "TargetField"),
    "get_working_directory": ("nimbrel.data.utils", "get_working_directory"),
    "resolve_manager_cls": ("nimbrel.data.utils", "resolve_manager_cls"),
}


def __getattr__(name):
    entry = _LAZY.get(name)
    if entry is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(entry[0]), entry[1])
    globals()[name] = value
    return value
