"""The HDF5 libraries of the data managers (h5py, PyTables), imported here
first.

The HDF5 library locks every file it opens (flock) unless told otherwise. The
stores need no such lock: every change is written into a copy of its own and
renamed over the file, and the store lock orders the process's readers and
writers. The lock can only fail a store: a program the process starts while a
store file is open (os.system, posix_spawn, subprocess) may hold the file's
descriptor, and with it the lock, for as long as it runs, and on a file system
without flock (some network mounts) no file opens at all. h5py takes the
choice per file (the managers open theirs with `locking=False`); PyTables takes
it only from the environment, when its library starts: it is started here
without locks, unless the program imported it first or set
HDF5_USE_FILE_LOCKING itself. The environment is left as it was, so programs
the process starts are not changed.
"""

import os
import sys

import h5py  # noqa: F401 - started with the program's own setting, before the variable is set

_VARIABLE = "HDF5_USE_FILE_LOCKING"

if "tables" not in sys.modules and _VARIABLE not in os.environ:
    os.environ[_VARIABLE] = "FALSE"
    try:
        import tables
    finally:
        os.environ.pop(_VARIABLE, None)
else:
    import tables

# The modules whose pickle the stores' reads swap (nimbrel.data.helpers).
import tables.atom  # noqa: E402
import tables.attributeset  # noqa: E402

__all__ = ["h5py", "tables"]
