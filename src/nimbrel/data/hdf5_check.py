"""The checks of HDF5 data files that DataManagerHDF5 runs: on the copy a change
was written into, before that copy replaces the file; on the copy of a saved
file whose save recorded no digest, before anything opens it; and on the
attributes of every saved file a load copies.

PyTables ignores the errors HDF5 reports when it flushes and closes a file, so
a write that the disk refused (full, or over a size limit) can leave a copy
that lacks part of what was written while every call returned normally. The
check reads the copy with h5py, which reports such errors, and refuses it
unless every node of the node mapping has its arrays, the nodes the change
wrote are there with as many rows as their index rows (every node is, for a
change that names none), and the index rows of every node are there.
"""

import io
import os
import pickle
import re
import subprocess
import sys

import h5py
import numpy as np

from nimbrel.data.helpers import _SAFE_PICKLE_GLOBALS

__all__ = ["check_store", "check_readable", "check_attributes", "locked_here_only"]


def _open(path):
    """h5py's read of the HDF5 file `path`, without HDF5 file lock (see
    nimbrel.data._hdf5_libraries). Its descriptor is kept from the programs
    the process starts while the file is open (os.system, posix_spawn,
    subprocess), which would otherwise hold the file open for as long as they
    run."""
    f = h5py.File(path, "r", locking=False)
    try:
        os.set_inheritable(f.id.get_vfd_handle(), False)
    except BaseException:
        f.close()
        raise
    return f


# A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
# for a lock held; "1: -> FLOCK ..." for one waiting, which holds nothing.
_LOCK_LINE = re.compile(r"^\d+:\s+(?!->)\S+\s+\S+\s+\S+\s+(-?\d+)\s+[0-9a-f]+:[0-9a-f]+:(\d+)\s")


def locked_here_only(path):
    """Whether the locks on the file `path` that the system lists are all
    locks this process took, and there is one. Such a lock is held by no other
    process's open of the file: by descriptors this process opened, among them
    the copy a program it started took along. False where the system lists no
    lock (a file system that refused it, a holder this process cannot see) or
    cannot tell (no /proc/locks), and where another process took one (its own
    open of the file, which a file put in its place would take its writes
    from)."""
    try:
        inode = os.stat(path).st_ino
        with open("/proc/locks", encoding="ascii", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return False
    # The inode number alone: a file system may list the lock under another
    # device number than stat gives. A lock of a file of the same number on
    # another device, taken for one of this file, then mostly refuses a copy
    # that could have been made, which loses nothing.
    holders = {match.group(1) for match in map(_LOCK_LINE.match, lines)
               if match is not None and int(match.group(2)) == inode}
    return holders == {str(os.getpid())}


def _node_numbers(group, name):
    """The node numbers column of the index table `name`: a pandas table, or
    (the buffer's) a pandas frame of the fixed format."""
    frame = group.get(name)
    if frame is None:
        return None
    if "table" in frame:
        return frame["table"].fields("table_idx")[()]
    block = 0
    while f"block{block}_items" in frame:
        items = [item.decode("utf-8") if isinstance(item, bytes) else str(item)
                 for item in frame[f"block{block}_items"][()]]
        if "table_idx" in items:
            values = frame[f"block{block}_values"]
            # pandas keeps a block as (rows, columns), transposed in the file.
            if values.shape[-1] == len(items):
                return values[:, items.index("table_idx")]
            return values[items.index("table_idx")]
        block += 1
    raise ValueError(f"the index table {name} has no node numbers")


def _row_counts(group):
    counts = {}
    for table in ("indices", "indices_buffer"):
        numbers = _node_numbers(group, table)
        if numbers is None:
            continue
        numbers, n = np.unique(numbers, return_counts=True)
        for number, count in zip(numbers.tolist(), n.tolist()):
            counts[number] = counts.get(number, 0) + count
    return counts


def _mapping(group):
    node = group.get("table_mapping/table")
    if node is None:
        return {}
    names = node.fields("table_name")[()]
    numbers = node.fields("table_idx")[()]
    return {name.decode("utf-8"): int(number) for name, number in zip(names, numbers)}


def _check(f, root, written):
    if root not in f:
        if written:
            raise ValueError(f"the group {root} is missing")
        return
    group = f[root]
    counts = _row_counts(group)
    mapping = _mapping(group)
    for name, rows in written.items():
        if name not in mapping or counts.get(mapping[name], 0) != rows:
            raise ValueError(f"the node {name} is missing or incomplete")
    # Every node's arrays must be there; their lengths are read for the nodes
    # this change wrote, or for all when it named none (a change that may have
    # rewritten any node). An append leaves the arrays of earlier nodes as
    # their own checks found them, and reading every node's length on every
    # append made each append slower than the last.
    members = {}
    for part in ("idx", "X", "y"):
        arrays = group.get(part)
        members[part] = None if arrays is None else (arrays, set(arrays.keys()))
    for name, number in mapping.items():
        rows = counts.get(number, 0)
        if rows == 0:
            continue
        for part, found in members.items():
            if found is None:
                if part == "y":
                    continue
                raise ValueError(f"the arrays {root}/{part} are missing")
            arrays, names = found
            if name not in names:
                if part == "y":
                    continue
                raise ValueError(f"the array {root}/{part}/{name} is missing")
            if written and name not in written:
                continue
            if arrays[name].shape[0] != rows:
                raise ValueError(f"the array {root}/{part}/{name} has {arrays[name].shape[0]} "
                                 f"rows, its index {rows}")


def check_store(path, root, written=()):
    """Raise OSError unless the data file `path` holds, below `root`, whole nodes
    (arrays as long as their index rows), among them `written`: (node table
    name, rows) pairs."""
    # No HDF5 file lock (see nimbrel.data._hdf5_libraries): the copy is this
    # writer's own.
    try:
        f = _open(path)
    except OSError as e:
        raise OSError(f"A change of the data file could not be read back from its copy {path} "
                      f"({e}); the file is left as it was") from e
    try:
        with f:
            _check(f, root, dict(written))
    except (OSError, KeyError, ValueError, RuntimeError) as e:
        raise OSError(f"A change of the data file could not be written whole ({e}): the disk "
                      "may be full; the file is left as it was") from e


# Opens the file as the manager's libraries do and reads every node and
# attribute: the reads that a damaged file makes the HDF5 library crash in,
# here in a process of their own. PyTables passes over a member it cannot open
# (a group then looks empty, and its rows lost); h5py opens every member its
# group lists, and refuses one that does not open.
_READ_ALL = """
import sys, h5py, tables

def walk(group):
    dict(group.attrs)
    for name in group:
        member = group[name]
        if isinstance(member, h5py.Group):
            walk(member)
        else:
            dict(member.attrs)
            member[()]

with h5py.File(sys.argv[1], "r", locking=False) as f:
    walk(f)
# PyTables unpickles attributes and object arrays as it reads them: only what
# the guard lets through is built, nothing the file names is run.
from nimbrel.data.helpers import safe_unpickling
with safe_unpickling(), tables.open_file(sys.argv[1], mode="r") as f:
    for node in f.walk_nodes("/"):
        attrs = node._v_attrs
        for name in attrs._v_attrnames:
            getattr(attrs, name)
        if isinstance(node, tables.Leaf):
            node.read()
"""


def check_readable(path, source):
    """Raise ValueError naming `source` unless the HDF5 file `path` (its local
    copy) opens and reads whole.

    The HDF5 library may crash the process on a damaged file instead of
    reporting an error, so the file is read in a process of its own; only a
    file that process read to the end is opened here. An interpreter that
    cannot start one (embedded, without an executable) reads the file as it is."""
    if not sys.executable:
        return
    # The copy is this process's own: no HDF5 file lock, which a file system
    # without flock would refuse.
    done = subprocess.run([sys.executable, "-c", _READ_ALL, str(path)], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          env={**os.environ, "HDF5_USE_FILE_LOCKING": "FALSE"})
    if done.returncode != 0:
        lines = done.stderr.decode("utf-8", "replace").strip().splitlines()
        why = (lines[-1] if lines else f"exit status {done.returncode}") if done.returncode > 0 \
            else f"reading it ends the process with signal {-done.returncode}"
        raise ValueError(f"The saved data file {source} is damaged: it cannot be read as an HDF5 "
                         f"file of a data manager ({why})")


# The attributes that PyTables and pandas write as plain text or numbers, never
# pickled: what their readers take for text must not arrive as another object.
_PLAIN_ATTRIBUTES = re.compile(
    r"^(CLASS|VERSION|TITLE|FLAVOR|PYTABLES_FORMAT_VERSION|NROWS|EXTDIM|FIELD_\d+_(NAME|FILL)"
    r"|pandas_type|pandas_version|table_type|encoding|errors|kind|index_kind|ndim|nblocks"
    r"|levels|transposed|data_col_nan_rep|mi_level_nan_rep|.*_dtype|.*_variety)$")

class _Named(Exception):
    """A checked pickle named `module.name`, which reads of the file may not build."""


class _Inert:
    """What a checked pickle gets for every module and name it spells out:
    callable with any arguments, taking any state and items, doing nothing. The
    pickle is parsed as PyTables' unpickler parses it, and nothing it names is
    imported, built or called."""

    def __new__(cls, *args, **kwargs):
        return object.__new__(cls)

    def __init__(self, *args, **kwargs):
        pass

    def __call__(self, *args, **kwargs):
        return _Inert()

    def __setstate__(self, state):
        pass

    def __setitem__(self, key, value):
        pass

    def append(self, value):
        pass

    def extend(self, values):
        pass

    def add(self, value):
        pass


class _CheckingUnpickler(pickle.Unpickler):
    # pickle.Unpickler is the C unpickler that PyTables' pickle.loads runs:
    # what it takes (a hexadecimal INT, which C's strtol reads and Python's
    # int does not) and where it stops are the reader's. No persistent_load:
    # the reader has none either, and stops at a persistent id.
    def find_class(self, module, name):
        if (module, name) not in _SAFE_PICKLE_GLOBALS:
            raise _Named(f"{module}.{name}")
        return _Inert


def _unpickles(value):
    """Whether PyTables' read of the byte string `value` unpickles it (with
    stand-ins for whatever it names) rather than keeping the text: it tries
    ASCII, then Latin-1, then bytes for Python 2 strings, and keeps the text
    when unpickling fails. Raises _Named for a name the reads of the file may
    not build, even if unpickling would fail later: a reader without the guard
    imports, and may call, what it names as it goes."""
    def load(**kwargs):
        _CheckingUnpickler(io.BytesIO(value), **kwargs).load()
        return True

    try:
        try:
            return load()
        except UnicodeDecodeError:
            try:
                return load(encoding="latin1")
            except TypeError:
                return load(encoding="bytes")
    except _Named:
        raise
    except Exception:  # noqa: BLE001 - as PyTables: whatever stops unpickling leaves the text
        return False


def _pickle_refusal(value, plain):
    """Why the attribute `value` (bytes PyTables unpickles) is not one the store
    writes, or None. It is unpickled as PyTables unpickles it, with nothing it
    names built: a pickle may name only what reads of the file may build, and
    none may stand where the store writes `plain` text. What the reader keeps
    as text is text."""
    try:
        unpickled = _unpickles(value)
    except _Named as e:
        return f"a pickle naming {e}"
    return "a pickle where the store writes plain text" if unpickled and plain else None


def _unpickled_bytes(attrs, name):
    """The bytes PyTables tries to unpickle when it reads the attribute `name`,
    or None: a single string (fixed or variable length, h5py hands the latter
    over as str) that is not UTF-8 text, without its trailing NULs, ending in
    "." and neither "0" nor "0."."""
    attribute = attrs.get_id(name)
    kind = attribute.get_type()
    if (not isinstance(kind, h5py.h5t.TypeStringID) or kind.get_cset() == h5py.h5t.CSET_UTF8
            or attribute.get_space().get_simple_extent_type() != h5py.h5s.SCALAR):
        return None
    if kind.is_variable_str():
        raw = np.empty((), dtype=h5py.special_dtype(vlen=bytes))
        attribute.read(raw)
        raw = raw[()]
    else:
        raw = attrs[name]
    raw = bytes(raw).rstrip(b"\x00")
    if not raw.endswith(b".") or raw == b"0.":
        return None
    return raw


def _attribute_refusal(attrs, name):
    raw = _unpickled_bytes(attrs, name)
    if raw is not None:
        return _pickle_refusal(raw, _PLAIN_ATTRIBUTES.match(name) is not None)
    value = attrs[name]
    if isinstance(value, h5py.Empty) or isinstance(value, (np.number, np.bool_, str, np.bytes_)):
        return None
    if isinstance(value, np.ndarray):
        return None if value.dtype.kind in "biufcSU" else f"an array of {value.dtype}"
    return f"a value of type {type(value).__name__}"


def check_attributes(path, source):
    """Raise ValueError naming the attribute and its node unless every attribute
    of the HDF5 file `path` (the copy of the saved file `source`) is of a type
    the store writes: numbers, text, empty values, arrays of those, and pickles
    (which PyTables unpickles when it reads them) of what reads of the file may
    build, none where the store writes text. An attribute is a pickle where
    PyTables' read makes it an object: a string that is not UTF-8 text, ending
    in "."; what that read keeps as text is text.

    The file is read with h5py, which hands attributes over as stored; pickles
    are parsed with stand-ins for all they name, so nothing of the file is
    built or run."""
    def check(node_name, attrs):
        for name in attrs:
            try:
                why = _attribute_refusal(attrs, name)
            except (OSError, TypeError, ValueError) as e:
                why = f"a value that cannot be read ({e})"
            if why is not None:
                raise ValueError(f"The saved data file {source} holds the attribute {name!r} of "
                                 f"{node_name} as {why}: stored attributes must be of the types "
                                 f"the store writes")

    with _open(path) as f:
        check("/", f.attrs)
        f.visititems(lambda node_name, node: check("/" + node_name, node.attrs))
