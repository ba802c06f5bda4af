"""Helpers of the data managers: storable references to functions, the default
working directory and the manager classes by name."""

import importlib
import os
import sys
from pathlib import Path

__all__ = [
    "serialize_function",
    "deserialize_function",
    "get_working_directory",
    "resolve_manager_cls",
    "SAFE_MODULES",
]

# Packages whose functions a saved reference may name even when they are not
# imported yet: importing them runs no code that a saved file chose.
SAFE_MODULES = ("builtins", "math", "operator", "datetime", "numpy", "pandas", "nimbrel")


def serialize_function(func):
    """A storable reference to a module-level function: {"module", "qualname"}.

    Lambdas and functions defined inside other functions cannot be found again
    by name and are refused with ValueError.
    """
    if not callable(func):
        raise ValueError(f"{func!r} is not callable")
    module = getattr(func, "__module__", None)
    qualname = getattr(func, "__qualname__", None)
    if not module or not qualname or "<" in qualname:
        raise ValueError(
            f"Only module-level functions can be stored, not {qualname or func!r}")
    if _lookup(module, qualname, import_module=False) is not func and \
            _lookup(module, qualname, import_module=True) is not func:
        raise ValueError(f"{module}.{qualname} does not name the function given")
    return {"module": module, "qualname": qualname}


def _is_safe(module):
    return any(module == m or module.startswith(m + ".") for m in SAFE_MODULES)


def _lookup(module, qualname, import_module):
    mod = sys.modules.get(module)
    if mod is None:
        if not import_module:
            return None
        try:
            mod = importlib.import_module(module)
        except ImportError:
            return None
    obj = mod
    for part in qualname.split("."):
        obj = getattr(obj, part, None)
        if obj is None:
            return None
    return obj


def deserialize_function(data):
    """The function a `serialize_function` reference names.

    Resolution only looks names up: it never evaluates text, and it imports a
    module only when that module is one of `SAFE_MODULES`; any other module must
    already be imported by the program, so a saved file cannot make us import
    (and so run) code of its choosing. The result must be callable.
    """
    if callable(data):
        return data
    if not isinstance(data, dict) or set(data) != {"module", "qualname"}:
        raise ValueError(f"Not a stored function reference: {data!r}")
    module, qualname = data["module"], data["qualname"]
    if not isinstance(module, str) or not isinstance(qualname, str) or "<" in qualname:
        raise ValueError(f"Not a stored function reference: {data!r}")
    if module not in sys.modules and not _is_safe(module):
        raise ValueError(
            f"Function {module}.{qualname} cannot be restored: import module {module} first")
    func = _lookup(module, qualname, import_module=True)
    if func is None or not callable(func):
        raise ValueError(f"Function {module}.{qualname} cannot be found")
    return func


def get_working_directory():
    """The directory managers and services work in by default: the current one."""
    return Path(os.getcwd())


_MANAGERS = {
    "DataManagerHDF5": ("nimbrel.data.hdf5", "DataManagerHDF5"),
    "DataManagerSqlite": ("nimbrel.data.sql", "DataManagerSqlite"),
    "DataManagerMemory": ("nimbrel.data.manager", "DataManagerMemory"),
    "DefaultDataManager": ("nimbrel.data.manager", "DefaultDataManager"),
}


def resolve_manager_cls(name):
    """The data-manager class saved under `name`, or None for a name we do not know."""
    entry = _MANAGERS.get(name)
    if entry is None:
        return None
    return getattr(importlib.import_module(entry[0]), entry[1])
