"""Local files and directories replaced whole.

A file is written under a temporary name beside its place and renamed over it
once complete, so that a reader, a killed writer or a full disk never meets a
half-written file where a good one was. Temporary names carry the writer's
process id: what a killed writer left behind is told apart from the work of a
live one, and removed by the next writer in the same place.
"""

import contextlib
import functools
import hashlib
import os
import re
import secrets
import shutil
import socket
from pathlib import Path

__all__ = ["temp_path", "writer_alive", "strays", "remove_strays", "remove_whole_file_strays",
           "replacing", "atomic_copy", "fsync_dir", "mark_owner", "remove_orphans", "is_copy_of",
           "writer_host", "remove_stray_staging"]

# How long a writer waits for the lock file through which the writers of one
# file take turns (estimator saves, configuration updates) before it gives up
# with an error naming that file: a stuck writer must not hold up every later
# one for good.  Read at each wait.
LOCK_WAIT_SECONDS = 60

# The file inside a directory a process made for its own use (a service's cache
# directory) that names the process.
OWNER_FILE = ".nimbrel-owner"

# ".<anything>nimbrel-<pid>-<hex>.<kind>": the form of every temporary name
# below (and of the toolkit's whole-file writes, ".nimbrel-<pid>-<hex>.tmp").
_TEMP = re.compile(r"^\..*nimbrel-(\d+)-[0-9a-f]+\.(tmp|saving|replaced)$")

# ".nimbrel-<pid>-<hex>.tmp": the toolkit's whole-file writes alone (configuration
# files, `dump_bytes`), not the copies other writers in the place keep.
_WHOLE_FILE_TEMP = re.compile(r"^\.nimbrel-(\d+)-[0-9a-f]+\.(tmp)$")


def temp_path(dest, kind="tmp") -> Path:
    """A fresh temporary name beside `dest`, marked with this process's id."""
    dest = Path(dest)
    return dest.with_name(f".{dest.name}.nimbrel-{os.getpid()}-{secrets.token_hex(4)}.{kind}")


def writer_alive(pid) -> bool:
    """Whether the process `pid` still runs (one we may not signal runs too)."""
    try:
        os.kill(pid, 0)
    except (ProcessLookupError, OverflowError):
        # A number beyond any process id names no writer either.
        return False
    except PermissionError:
        return True
    return True


def strays(directory, kinds=("tmp", "saving", "replaced"), pattern=_TEMP):
    """The temporary entries in `directory` whose writer is gone, as
    (path, writer pid, kind, name of the entry they were for)."""
    found = []
    try:
        entries = list(os.scandir(directory))
    except (FileNotFoundError, NotADirectoryError):
        return found
    me = os.getpid()
    for entry in entries:
        match = pattern.match(entry.name)
        if match is None or match.group(2) not in kinds:
            continue
        pid = int(match.group(1))
        if pid == me or writer_alive(pid):
            continue
        target = entry.name[1:].rsplit(f".nimbrel-{pid}-", 1)[0] if ".nimbrel-" in entry.name else ""
        found.append((Path(entry.path), pid, match.group(2), target))
    return found


# ".<save name>.<writer host>.nimbrel-<pid>-<hex>.saving": a save's staging
# directory in a cloud store, where writers of many machines meet.
_STAGING = re.compile(r"^\..*\.([0-9a-f]{16})\.nimbrel-(\d+)-[0-9a-f]+\.saving$")


@functools.lru_cache(maxsize=None)
def writer_host() -> str:
    """16 hex digits naming the space of process ids this process lives in: its
    machine (host name and, where the system tells, the boot) and its process-id
    namespace. Two writers with the same value and process id are one process."""
    parts = [socket.gethostname()]
    with contextlib.suppress(OSError):
        parts.append(Path("/proc/sys/kernel/random/boot_id").read_text().strip())
    with contextlib.suppress(OSError):
        parts.append(str(os.stat("/proc/self/ns/pid").st_ino))
    return hashlib.sha256("\0".join(parts).encode("utf-8", "surrogatepass")).hexdigest()[:16]


def remove_stray_staging(storage, directory):
    """Remove from the store directory `directory` (reached through the storage
    manager `storage`) the staging directories of saves killed on this machine;
    return their paths.

    A save's staging name carries its writer's `writer_host` and process id.
    Only this machine's processes can be known to be gone: the staging of a
    writer that still runs, or of another machine, is left alone (its name
    begins with "." and no load takes it for a save). Removal is best effort: a
    staging directory that cannot be removed now stays for the next save."""
    removed = []
    if not storage.is_dir(directory):
        return removed
    host, me = writer_host(), os.getpid()
    for child in storage.iterdir(directory, include_dirs=True):
        match = _STAGING.match(storage.name(child))
        if match is None or match.group(1) != host:
            continue
        pid = int(match.group(2))
        if pid == me or writer_alive(pid):
            continue
        try:
            storage.remove_dir(child)
        except Exception:  # noqa: BLE001 - the save that cleans up goes on
            continue
        removed.append(child)
    return removed


def _remove(path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


def remove_strays(directory, kinds=("tmp", "saving", "replaced")):
    """Remove what killed writers left in `directory`; return what `strays` found.

    A ".replaced" directory is the earlier save an `override` moved aside: when
    the writer died before its new save took the name, it is put back under the
    name instead of being removed.
    """
    found = strays(directory, kinds)
    for path, _pid, kind, target in found:
        if kind == "replaced" and target:
            dest = Path(directory, target)
            if not os.path.lexists(dest):
                with contextlib.suppress(OSError):
                    os.rename(path, dest)
                    continue
        _remove(path)
    return found


def remove_whole_file_strays(directory):
    """Remove the temporary files of whole-file writes (".nimbrel-<pid>-<hex>.tmp")
    whose writer is gone from `directory`; return what was found."""
    found = strays(directory, ("tmp",), _WHOLE_FILE_TEMP)
    for path, *_ in found:
        if not path.is_dir() or path.is_symlink():
            with contextlib.suppress(FileNotFoundError):
                path.unlink()
    return found


def mark_owner(directory):
    """Record this process as the owner of `directory`, which it made for its own use."""
    Path(directory, OWNER_FILE).write_text(str(os.getpid()))


def remove_orphans(root):
    """Remove the directories in `root` that `mark_owner` marked for a process
    that is gone (killed before it could remove them); return their paths.
    Directories without the mark, or of a process that runs, are left alone."""
    removed = []
    try:
        entries = list(os.scandir(root))
    except (FileNotFoundError, NotADirectoryError):
        return removed
    me = os.getpid()
    for entry in entries:
        if not entry.is_dir(follow_symlinks=False):
            continue
        try:
            pid = int(Path(entry.path, OWNER_FILE).read_text())
        except (OSError, ValueError):
            continue
        if pid == me or writer_alive(pid):
            continue
        shutil.rmtree(entry.path, ignore_errors=True)
        removed.append(Path(entry.path))
    return removed


def fsync_dir(directory):
    """Make a rename in `directory` durable (where the file system allows it)."""
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _fsync_file(path):
    with open(path, "rb+") as f:
        os.fsync(f.fileno())


@contextlib.contextmanager
def replacing(dest, copy=False):
    """Yields a temporary path beside `dest`; when the block ends normally the
    file there is synced and renamed over `dest`, else it is removed and
    `dest` is left as it was. With `copy`, the temporary file starts as a copy
    of `dest` (when it exists)."""
    dest = Path(dest)
    temp = temp_path(dest)
    try:
        if copy and dest.exists():
            shutil.copyfile(dest, temp)
            shutil.copymode(dest, temp)
        yield temp
        if temp.exists():
            _fsync_file(temp)
            os.replace(temp, dest)
            fsync_dir(dest.parent)
    except BaseException:
        with contextlib.suppress(OSError):
            temp.unlink()
        raise


def atomic_copy(source, dest, keep_times=False):
    """Copy the local file (or binary file object) `source` to `dest`, which
    only ever holds nothing, what it held before, or the whole copy: a copy
    cut short (a killed reader, a full disk) is never found under `dest`.
    With `keep_times`, the copy takes the source file's modification time, by
    which a later read can tell whether it is still a copy of the source."""
    with replacing(dest) as temp:
        if hasattr(source, "read"):
            with open(temp, "wb") as out:
                shutil.copyfileobj(source, out)
        else:
            shutil.copyfile(source, temp)
            if keep_times:
                shutil.copystat(source, temp)
    return dest


def is_copy_of(copy, source):
    """Whether the local file `copy` (made by `atomic_copy` with `keep_times`)
    still matches the local file `source`: same size and modification time."""
    try:
        a, b = os.stat(copy), os.stat(source)
    except FileNotFoundError:
        return False
    return a.st_size == b.st_size and a.st_mtime_ns == b.st_mtime_ns
