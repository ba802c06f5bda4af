"""Data intake and storage: data managers, Databricks access and storage back-ends."""

import importlib

from nimbrel.data.utils import MANAGERS

# name -> (module, attribute). The compiled managers import the data-manager base
# from this package's modules, so the names are looked up on first use rather
# than while the package loads.
_LAZY = {
    **{name: (module, name) for name, (module, _) in MANAGERS.items()},
    "DataManagerBase": ("nimbrel.data.manager", "DataManagerBase"),
    "DataManagerSql": ("nimbrel.data.sql", "DataManagerSql"),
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
    value = getattr(importlib.import_module(entry[0]), entry[1])
    globals()[name] = value
    return value
