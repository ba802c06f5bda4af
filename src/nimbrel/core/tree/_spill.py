"""Node arrays kept in files instead of on the heap.

A finished node's per-row arrays (the indexes of its pool, its sample, and the
sensitivities, weights and labels its coreset keeps per row) are read again
only when something reads that node: resampling, estimation, cleaning, a
save. Held in memory, they would make a tree's memory grow with every row it
was built from. Instead each is written once, to a file in a directory of the
builder's own below the service's cache directory, and read back as a
read-only memory map: pages nobody touches never become resident.

A node's arrays go to one file together (creating a file costs more than
writing the few kilobytes of an array), each at an aligned offset; the node
keeps their types, shapes and offsets, so a read maps the file and takes its
part without parsing a header.

A memory map holds a file descriptor, and a tree of many nodes would run out
of them if every map stayed open. So maps are not kept: an access maps the
file, and the map goes with the last reference to the array. A weak reference
hands the same map to accesses that overlap.
"""

import mmap
import os
import shutil
import tempfile
import threading
import uuid
import weakref
from pathlib import Path

import numpy as np

__all__ = ["NodeFiles", "FileArray", "FileCoreset"]

# Two threads reading one node's coreset must get the same instance: two at
# once would each put their own maps into the one attribute dictionary.
_loading = threading.Lock()

# Where each array of a file starts: a multiple of this, so that every array
# mapped back is aligned for its type, as an array numpy allocates is.
_ALIGN = 64


def _remove_directory(path, pid):
    # A forked child holds the same finaliser; the directory is its parent's.
    if os.getpid() == pid:
        shutil.rmtree(path, ignore_errors=True)


class NodeFiles:
    """The directory the arrays of one builder's nodes are written to.

    It is made below `root` on the first write and removed when the last
    object that reads from it goes, or at exit (by the process that made it).
    """

    def __init__(self, root):
        # Absolute: the files are read long after, whatever the working
        # directory is by then.
        self.root = Path(root).absolute()
        self._directory = None

    @property
    def directory(self):
        if self._directory is None:
            self.root.mkdir(parents=True, exist_ok=True)
            directory = Path(tempfile.mkdtemp(prefix="tree_nodes_", dir=self.root))
            weakref.finalize(self, _remove_directory, str(directory), os.getpid())
            self._directory = directory
        return self._directory

    def remove(self):
        """Remove the directory with every file in it now: the nodes written
        to it are forgotten (a first build that failed)."""
        if self._directory is not None:
            shutil.rmtree(self._directory, ignore_errors=True)
            self._directory = None

    def write(self, arrays):
        """`arrays` written one after the other to a file of their own; per
        array, the handle that maps it back."""
        # The path as text: a tree keeps one per node, and a Path object
        # costs several times the text.
        path = os.path.join(self.directory, f"{uuid.uuid4().hex}.bin")
        handles = []
        offset = 0
        with open(path, "wb") as out:
            for array in arrays:
                if array.dtype.hasobject:
                    # Objects could only be written as pickles.
                    raise ValueError("an array of Python objects cannot be kept in a node file")
                # Stored in the order numpy would save it in: a column-major
                # array comes back column-major, anything else row-major.
                fortran = array.flags.f_contiguous and not array.flags.c_contiguous
                data = np.ascontiguousarray(array.T if fortran else array)
                pad = -offset % _ALIGN
                out.write(bytes(pad))
                offset += pad
                data.tofile(out)
                handles.append(FileArray(self, path, offset, array.dtype, array.shape, fortran))
                offset += data.nbytes
        return handles

    def __reduce__(self):
        # A copy (copy, deepcopy, pickle) writes to a directory of its own, made
        # when it first writes: the nodes it copies carry their arrays with
        # them (`Node.__getstate__`), not these files.
        return type(self), (self.root,)


class FileArray:
    """One array in a file, from byte `offset` on; `load()` maps it read-only."""

    __slots__ = ("files", "path", "offset", "dtype", "shape", "fortran", "_mapped")

    def __init__(self, files, path, offset, dtype, shape, fortran=False):
        # The files object, not only the path: the directory must stay while
        # an array in it can still be read.
        self.files = files
        self.path = path
        self.offset = offset
        self.dtype = dtype
        self.shape = shape
        self.fortran = fortran
        self._mapped = None

    def _map(self):
        order = "F" if self.fortran else "C"
        if int(np.prod(self.shape)) * self.dtype.itemsize == 0:
            # Nothing to map (a map cannot be empty): an empty read-only array.
            array = np.empty(self.shape, dtype=self.dtype, order=order)
            array.flags.writeable = False
            return array
        with open(self.path, "rb") as f:
            mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        # An array over the map: it keeps the map alive as long as it (or a
        # slice of it) lives, and is read-only as the map is.
        return np.ndarray(self.shape, dtype=self.dtype, buffer=mapped, offset=self.offset,
                          order=order)

    def load(self):
        array = None if self._mapped is None else self._mapped()
        if array is None:
            array = self._map()
            self._mapped = weakref.ref(array)
        return array


def per_row_arrays(coreset):
    """Names of the coreset's attributes that hold one value per row it was
    computed on (numeric or text, which np.save writes without pickle)."""
    n = getattr(coreset, "n_samples", None)
    if not n:
        return []
    return [name for name, value in vars(coreset).items()
            if isinstance(value, np.ndarray) and value.ndim >= 1 and value.shape[0] == n
            and value.dtype.kind in "biufcSUmM"]


def _detach(state, loaded, spilled):
    """Take the mapped arrays out of a coreset's attributes once the instance
    that showed them is gone. An attribute given a new value meanwhile keeps
    it, in memory, and its file is no longer read."""
    for name, array in loaded.items():
        if state.get(name) is array:
            state[name] = None
        else:
            spilled.pop(name, None)


class FileCoreset:
    """A coreset whose per-row arrays are in files.

    The node keeps the coreset's attribute dictionary with those arrays taken
    out. `load()` gives an instance whose `__dict__` is that very dictionary,
    with the arrays mapped back in: whatever a caller changes on it (the
    generator it draws from, the record of its last sample) is the coreset's
    own state, and the next instance shows it. One instance exists at a time;
    when it goes, the maps are taken out again.
    """

    def __init__(self, coreset, handles):
        """`handles`: {name: FileArray} of the arrays `per_row_arrays` names,
        written by the caller (with the node's own arrays, to one file)."""
        self.cls = type(coreset)
        self.state = vars(coreset)
        self.spilled = dict(handles)
        for name in self.spilled:
            self.state[name] = None
        self._instance = None

    def load(self):
        with _loading:
            coreset = None if self._instance is None else self._instance()
            if coreset is None:
                coreset = self.cls.__new__(self.cls)
                loaded = {name: array.load() for name, array in self.spilled.items()}
                self.state.update(loaded)
                coreset.__dict__ = self.state
                finaliser = weakref.finalize(coreset, _detach, self.state, loaded, self.spilled)
                # Nothing to give back at exit, when the files go anyway.
                finaliser.atexit = False
                self._instance = weakref.ref(coreset)
            return coreset
