"""Node arrays kept in files instead of on the heap.

A finished node's per-row arrays (the indexes of its pool, its sample, and the
sensitivities, weights and labels its coreset keeps per row) are read again
only when something reads that node: resampling, estimation, cleaning, a
save. Held in memory, they would make a tree's memory grow with every row it
was built from. Instead each is written once, as an .npy file, to a directory
of the builder's own below the service's cache directory, and read back as a
read-only memory map: pages nobody touches never become resident.

A memory map holds a file descriptor, and a tree of many nodes would run out
of them if every map stayed open. So maps are not kept: an access maps the
file, and the map goes with the last reference to the array. A weak reference
hands the same map to accesses that overlap.
"""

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

    def write(self, array):
        """`array` written to a file of its own; the handle that maps it back."""
        # The path as text: a tree keeps one per array, and a Path object
        # costs several times the text.
        path = os.path.join(self.directory, f"{uuid.uuid4().hex}.npy")
        np.save(path, array, allow_pickle=False)
        return FileArray(self, path)

    def __reduce__(self):
        # A copy (copy, deepcopy, pickle) writes to a directory of its own, made
        # when it first writes: the nodes it copies carry their arrays with
        # them (`Node.__getstate__`), not these files.
        return type(self), (self.root,)


class FileArray:
    """One array in a file; `load()` maps it read-only."""

    __slots__ = ("files", "path", "_mapped")

    def __init__(self, files, path):
        # The files object, not only the path: the directory must stay while
        # an array in it can still be read.
        self.files = files
        self.path = path
        self._mapped = None

    def load(self):
        array = None if self._mapped is None else self._mapped()
        if array is None:
            # A plain ndarray view of the map: it keeps the map alive as long
            # as it (or a slice of it) lives, and prints and computes as any
            # array does.
            array = np.load(self.path, mmap_mode="r", allow_pickle=False).view(np.ndarray)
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

    def __init__(self, coreset, files):
        self.cls = type(coreset)
        self.state = vars(coreset)
        self.spilled = {}
        for name in per_row_arrays(coreset):
            self.spilled[name] = files.write(self.state[name])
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
