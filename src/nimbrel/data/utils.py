"""Helpers of the data managers: storable references to functions, the default
working directory and the manager classes by name."""

import importlib
import os
import site
import sys
import sysconfig
import types
from pathlib import Path

__all__ = [
    "serialize_function",
    "deserialize_function",
    "get_working_directory",
    "refuse_unencodable_path",
    "decoded_path",
    "path_arg",
    "path_args",
    "file_build_paths",
    "resolve_manager_cls",
    "manager_cls_named",
    "MANAGERS",
    "check_restorable",
]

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


def _is_nimbrel(module):
    return module == "nimbrel" or module.startswith("nimbrel.")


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


def _installed_dirs():
    """Where the standard library and installed packages live."""
    dirs = {sysconfig.get_paths()[k] for k in ("stdlib", "platstdlib", "purelib", "platlib")}
    dirs.update(site.getsitepackages())
    user = site.getusersitepackages()
    if user:
        dirs.add(user)
    return [Path(d).resolve() for d in dirs if d]


def _is_installed_module(mod):
    """True for a module of the standard library or of an installed package."""
    top = mod.__name__.partition(".")[0]
    if top in sys.builtin_module_names or top in sys.stdlib_module_names:
        return True
    file = getattr(mod, "__file__", None)
    if not file:
        # A module the program built itself (types.ModuleType) has no file.
        return False
    path = Path(file).resolve()
    return any(path.is_relative_to(d) for d in _installed_dirs())


def deserialize_function(data):
    """The function a `serialize_function` reference names.

    A saved reference is called on every value of the sequence column, so only
    a plain Python function defined at the top level of nimbrel or of one of
    the program's own modules is resolved: never a builtin, a class, a method,
    or a function of the standard library or of an installed package other than
    nimbrel (those hold `os.system`, `eval`, `shutil.rmtree`, ...). Resolution
    only looks names up: it never evaluates text, and it imports only nimbrel's
    own modules; any other module must already be imported by the program, so
    a saved file cannot make us import code of its choosing. Anything else is
    refused with ValueError.
    """
    if callable(data):
        return data
    if not isinstance(data, dict) or set(data) != {"module", "qualname"}:
        raise ValueError(f"Not a stored function reference: {data!r}")
    module, qualname = data["module"], data["qualname"]
    if not isinstance(module, str) or not isinstance(qualname, str) or "<" in qualname:
        raise ValueError(f"Not a stored function reference: {data!r}")
    name = f"{module}.{qualname}"
    if not qualname.isidentifier():
        raise ValueError(f"Function {name} cannot be restored: only a function defined at "
                         "the top level of a module can be")
    own = _is_nimbrel(module)
    mod = sys.modules.get(module)
    if mod is None and not own:
        raise ValueError(f"Function {name} cannot be restored: import module {module} first")
    if mod is not None and not own and _is_installed_module(mod):
        raise ValueError(f"Function {name} cannot be restored: a saved function may only be "
                         "one of nimbrel or of the program's own modules, not of the standard "
                         "library or an installed package")
    func = _lookup(module, qualname, import_module=own)
    if func is None:
        raise ValueError(f"Function {name} cannot be found")
    if not isinstance(func, types.FunctionType) or func.__module__ != module or \
            func.__qualname__ != qualname:
        raise ValueError(f"{name} cannot be restored: it is not a plain Python function "
                         f"defined in {module}")
    return func


def check_restorable(func):
    """The reference of `func` that `deserialize_function` resolves back to it;
    ValueError, at save time, for a function a load would refuse."""
    ref = serialize_function(func)
    if deserialize_function(ref) is not func:
        raise ValueError(f"{ref['module']}.{ref['qualname']} does not name the function given")
    return ref


def get_working_directory():
    """The directory managers and services work in by default: the current one."""
    return Path(os.getcwd())


def decoded_path(path):
    """A path given as bytes (or as a path object of bytes) as the text
    `os.fsdecode` makes of it, as Python's own file calls take it; any other
    value as it is. Paths are kept and joined as text, where bytes would print
    as "b'...'" and name another file."""
    if isinstance(path, (bytes, os.PathLike)):
        text = os.fspath(path)
        if isinstance(text, bytes):
            return os.fsdecode(text)
    return path


def refuse_unencodable_path(what, path, *, utf8=False, why=""):
    """ValueError naming `what` and `path` (a local path, text or path object)
    when the file system cannot be given it: text holding a lone surrogate
    that escapes no byte of an undecodable name has no bytes at all. With
    `utf8`, also when its bytes are not UTF-8 (a name Linux takes, handed over
    as surrogate escapes) for a library that opens only such paths; `why` says
    which, after the fault."""
    text = os.fspath(path)
    if isinstance(text, bytes):
        return
    try:
        raw = os.fsencode(text)
    except UnicodeEncodeError as e:
        raise ValueError(f"{what} {text!r} cannot name a file: the file system's encoding "
                         f"cannot encode {e.object[e.start:e.end]!r} at position {e.start}") from None
    if not utf8:
        return
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ValueError(f"{what} {text!r} is not valid UTF-8 (byte 0x{raw[e.start]:02x} at "
                         f"{e.start}){why}") from None


def _refuse_frame_as_path(value):
    """TypeError for a data frame (or series) given where a path is taken:
    iterated, a frame would give its column names as paths."""
    kind = type(value)
    root = kind.__module__.split(".")[0]
    if root in ("pandas", "polars") and kind.__name__ in ("DataFrame", "Series"):
        raise TypeError(f"A {root} {kind.__name__} was given where a path is taken (a file, a "
                        "directory or a list of them): build from data frames with build_from_df "
                        "(partial_build_from_df adds them)")


def path_arg(what, path, *, encodable=True):
    """`path`, a path given as text, bytes or a path object, as plain text
    (bytes as `decoded_path` makes them, numpy text as the str it holds);
    checked before any work is done with it.

    TypeError naming `what` for any other value: Python's file calls take an
    int as a descriptor they may close, and a bytearray, a memoryview or any
    other object would otherwise name a file by its printed form. With
    `encodable`, the ValueError of `refuse_unencodable_path` for text no file
    can be named by."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        _refuse_frame_as_path(path)
        raise TypeError(f"{what} must be a path (str, bytes or os.PathLike), not "
                        f"{type(path).__name__}")
    try:
        text = os.fsdecode(path)
    except TypeError:
        # A path object whose __fspath__ gives neither text nor bytes.
        raise TypeError(f"{what} must be a path (str, bytes or os.PathLike): "
                        f"{type(path).__name__}.__fspath__() gives neither str nor bytes") from None
    if encodable:
        refuse_unencodable_path(what, text)
    # Text of a subclass of str (numpy's, a path read from an array) as the
    # plain text it is: the compiled entries below take exactly str.
    return str(text)


def path_args(what, paths, *, encodable=True):
    """One path (as the text `path_arg` gives) or an iterable of paths (a file
    list, as a list of such texts), each checked as `path_arg` checks it."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        return path_arg(what, paths, encodable=encodable)
    _refuse_frame_as_path(paths)
    if hasattr(paths, "read"):
        # An open file (a text buffer, a pipe's file object) iterates over
        # its lines, which would each be taken for a path: a line of data
        # naming no file, or naming one that is then read.
        raise TypeError(f"{what} must be a path (str, bytes or os.PathLike) or an iterable of "
                        f"paths, not the file object {type(paths).__name__}: give the path of "
                        "its file (a pipe's too, such as /dev/stdin, which is read once, whole)")
    if isinstance(paths, (bytearray, memoryview)) or not hasattr(paths, "__iter__"):
        raise TypeError(f"{what} must be a path (str, bytes or os.PathLike) or an iterable of "
                        f"paths, not {type(paths).__name__}")
    return [path_arg(f"Item {i} of {what}", path, encodable=encodable)
            for i, path in enumerate(paths)]


def file_build_paths(file_path, target_file_path=None, local_copy_dir=None):
    """The paths a build from files is given, checked by `path_args` before
    anything is read or the build starts: (file_path, target_file_path,
    local_copy_dir), None staying None."""
    file_path = path_args("`file_path`", file_path)
    if target_file_path is not None:
        target_file_path = path_args("`target_file_path`", target_file_path)
    if local_copy_dir is not None:
        local_copy_dir = path_arg("`local_copy_dir`", local_copy_dir)
    return file_path, target_file_path, local_copy_dir


# The data-manager classes a save may name, by class name: the module that
# holds each, and the short name a service or the configuration may give it.
# The classes are looked up on first use, as the compiled managers import this
# package while they load.
MANAGERS = {
    "DataManagerHDF5": ("nimbrel.data.hdf5", "hdf5"),
    "DataManagerSqlite": ("nimbrel.data.sql", "sqlite"),
    "DataManagerMemory": ("nimbrel.data.manager", None),
    "DefaultDataManager": ("nimbrel.data.manager", None),
}
_SHORT_NAMES = {short: name for name, (_, short) in MANAGERS.items() if short is not None}


def resolve_manager_cls(name):
    """The data-manager class saved under `name`, or None for a name we do not know."""
    entry = MANAGERS.get(name) if isinstance(name, str) else None
    if entry is None:
        return None
    return getattr(importlib.import_module(entry[0]), name)


def manager_cls_named(name):
    """The data-manager class a short name ("hdf5", "sqlite", exactly) stands
    for, or None for any other value."""
    return resolve_manager_cls(_SHORT_NAMES.get(name)) if isinstance(name, str) else None
