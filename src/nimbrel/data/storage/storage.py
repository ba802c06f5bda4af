"""The storage protocol every back-end offers, and what the back-ends share.

A back-end serves one kind of path (local files, one cloud store) through the
same sixteen operations, so that callers never know which one serves a path.
Callers reach back-ends only through ``StorageManager``.
"""

import abc
import functools
import hashlib
import io
import os
import pathlib
import urllib.parse
from typing import List, Union

__all__ = ["Storage", "add_docs_to_errors", "local_copy_path"]

# File names of at most 255 bytes are allowed almost everywhere; a copy's name
# stays well below that.
_MAX_COPY_NAME = 200

_HINT_START = "Raised by the storage operation "
_HINT_END = (". Cloud storage reads its credentials from the nimbrel configuration file; "
             "run 'nimbrel-init' to set them up, or 'nimbrel-init --help' for more information. "
             "(nimbrel installs no nimbrel-init command: write the keys into the sections "
             "[aws], [azure] or [gcp] of the file NIMBREL_CONFIG_PATH names, or of "
             ".nimbrel.config in the working or the home directory, or set them as "
             "NIMBREL_<SECTION>__<KEY> environment variables.)")


def add_docs_to_errors(func):
    """Decorate a storage operation: an exception leaving it carries a hint on where
    the operation's settings come from.

    The exception itself goes on unchanged (same object, same class, same
    traceback), so callers still catch it by its class; the hint is added as a note,
    once, by the innermost decorated operation it passes through.
    """

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except Exception as exc:
            if not any(str(note).startswith(_HINT_START) for note in getattr(exc, "__notes__", ())):
                exc.add_note(f"{_HINT_START}{func.__qualname__}{_HINT_END}")
            raise

    return wrapper


def local_copy_path(local_copy_dir: Union[str, os.PathLike], place: str, key: str) -> pathlib.Path:
    """Where the local copy of the stored object ``key`` lies below ``local_copy_dir``.

    ``place`` names the store and container the object is in, as "/"-separated
    components (say "s3/<bucket>"), each one directory level. The key, free text
    with "/" between its components, becomes a single file name, percent-encoded
    ("in/p0.csv" gives "in%2Fp0.csv"): the copies of two objects never take each
    other's place, also where one key continues another ("a" and "a/b"), and a
    key cannot place its copy outside the place's directory. A name too long for
    a file system is replaced by "#" and the key's SHA-256, keeping the key's
    suffix (an encoded name never begins with "#"). A place with an empty, "."
    or ".." component, and an empty, "." or ".." key, have no place there and are
    refused with ``ValueError``.
    """
    parts = place.split("/")
    if any(part in ("", ".", "..") for part in parts) or key in ("", ".", ".."):
        raise ValueError(f"The stored name {place + '/' + key!r} has no place inside the local "
                         f"copy directory {os.fspath(local_copy_dir)!r}")
    name = urllib.parse.quote(key, safe="", errors="surrogatepass")
    if len(name) > _MAX_COPY_NAME:
        digest = hashlib.sha256(key.encode("utf-8", "surrogatepass")).hexdigest()
        suffix = urllib.parse.quote(pathlib.PurePosixPath(key).suffix, safe="",
                                    errors="surrogatepass")
        name = "#" + digest + (suffix if len(suffix) <= 16 else "")
    return pathlib.Path(local_copy_dir, *parts, name)


class Storage(abc.ABC):
    """A storage back-end: the sixteen operations on the paths of one kind of store.

    A back-end is built with no argument. Paths are strings in the back-end's own
    form (a local path, or a URL of the store); directories are listed, tested and
    made through the same operations on every back-end.
    """

    @abc.abstractmethod
    def read_bytes(self, storage_path: str, local_copy_dir: str = None) -> io.BytesIO:
        """The whole stored file as a byte stream; with ``local_copy_dir``, read through
        a local copy kept in that directory (made on the first read, served afterwards)."""

    @abc.abstractmethod
    def dump_bytes(self, data: bytes, path: str):
        """Write ``data`` as the whole file at ``path``."""

    @abc.abstractmethod
    def storage_to_local(self, storage_path: str, local_path: Union[str, os.PathLike]) -> str:
        """Copy the stored file to ``local_path`` unless something is there already;
        return ``local_path`` as text."""

    @abc.abstractmethod
    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        """Copy the local file to ``storage_path``; return the path written."""

    @abc.abstractmethod
    def iterdir(self, dir_path: str, include_dirs: bool = False) -> List[str]:
        """Full paths of the directory's entries, one level; directories only with
        ``include_dirs``."""

    @abc.abstractmethod
    def exists(self, path: str) -> bool:
        """Whether anything is stored at ``path``."""

    @abc.abstractmethod
    def is_dir(self, path: str) -> bool:
        """Whether ``path`` is a directory."""

    @abc.abstractmethod
    def is_file(self, path: str) -> bool:
        """Whether ``path`` is a file."""

    @abc.abstractmethod
    def is_absolute(self, path: str) -> bool:
        """Whether ``path`` is absolute (a test of its form alone)."""

    @abc.abstractmethod
    def mkdir(self, dir_path: str, parents: bool = False, exist_ok: bool = False) -> None:
        """Make the directory ``dir_path``."""

    @abc.abstractmethod
    def remove_dir(self, path: str) -> None:
        """Remove the directory and everything below it."""

    @abc.abstractmethod
    def joinpath(self, dir_path: str, path: str) -> str:
        """``path`` inside the directory ``dir_path`` (a test of form alone)."""

    @abc.abstractmethod
    def parents(self, path: str) -> List[str]:
        """The ancestors of ``path``, nearest first."""

    @abc.abstractmethod
    def parent(self, path: str) -> str:
        """The nearest ancestor of ``path``."""

    @abc.abstractmethod
    def stem(self, path: str) -> str:
        """The last component of ``path`` without its last suffix."""

    @abc.abstractmethod
    def name(self, path: str) -> str:
        """The last component of ``path``."""
