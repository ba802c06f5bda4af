"""One front for every kind of storage path: local paths and the cloud stores' URLs.

Each call is served by the back-end for its path's kind. A back-end's module is
imported, and the back-end built, when a manager first meets a path of its kind:
the cloud client libraries load only for those who use them.
"""

import importlib
import io
import os
import re
from typing import List, Union

from nimbrel.data.storage.storage import Storage

__all__ = ["StorageManager"]

# Kind of path -> (module, class) of the back-end serving it.
_BACKENDS = {
    "local": ("nimbrel.data.storage.disk_store", "StorageLocal"),
    "s3": ("nimbrel.data.storage.s3_store", "StorageAWS"),
    "gcs": ("nimbrel.data.storage.gcs_store", "StorageGCP"),
    "azure_blob": ("nimbrel.data.storage.blob_store", "StorageAzureBlob"),
    "azure_file": ("nimbrel.data.storage.fileshare_store", "StorageAzureFile"),
}

# An Azure storage account URI: protocol "://" account ".blob." or ".file." endpoint
# suffix, then the container or share and the name inside it.
_AZURE_URI = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://[^/]+?\.(blob|file)\.[^/]+(/|$)")


def _kind(path) -> str:
    # Anything but text (a path object, or a value the back-end will refuse) is
    # taken as a local path.
    if isinstance(path, str):
        if path.startswith("s3://"):
            return "s3"
        if path.startswith("gs://"):
            return "gcs"
        match = _AZURE_URI.match(path)
        if match:
            return f"azure_{match.group(1)}"
    return "local"


class StorageManager:
    """Serves the storage operations for local paths, "s3://" and "gs://" URLs and
    Azure Blob and File Share URIs, each through the back-end for that kind of path.

    Arguments are handed to the back-end as given, by position; results and errors
    are the back-end's own.
    """

    def __init__(self):
        self._backends = {}

    def _backend(self, path) -> Storage:
        kind = _kind(path)
        backend = self._backends.get(kind)
        if backend is None:
            module_name, class_name = _BACKENDS[kind]
            try:
                module = importlib.import_module(module_name)
            except ModuleNotFoundError as exc:
                if exc.name != module_name:
                    raise  # the back-end is there; a library it needs is not
                raise ModuleNotFoundError(
                    f"No storage back-end for the path {path!r}: {class_name} "
                    f"({module_name}) is not part of this installation of nimbrel",
                    name=module_name) from exc
            backend = self._backends[kind] = getattr(module, class_name)()
        return backend

    def is_local(self, path) -> bool:
        """Whether ``path`` is served by the local file system (not a cloud store)."""
        return _kind(path) == "local"

    def read_bytes(self, storage_path: str, local_copy_dir: str = None) -> io.BytesIO:
        return self._backend(storage_path).read_bytes(storage_path, local_copy_dir)

    def dump_bytes(self, data: bytes, path: str):
        return self._backend(path).dump_bytes(data, path)

    def storage_to_local(self, storage_path: str, local_path: Union[str, os.PathLike]) -> str:
        return self._backend(storage_path).storage_to_local(storage_path, local_path)

    def local_copy(self, storage_path: str, local_copy_dir: Union[str, os.PathLike]) -> str:
        """The path of a local copy of the stored file below ``local_copy_dir``, made on
        first use and made again once the stored file has changed; a local path is
        its own copy."""
        if self.is_local(storage_path):
            return os.fspath(storage_path)
        return self._backend(storage_path).local_copy(storage_path, local_copy_dir)

    def local_to_storage(self, local_path: Union[str, os.PathLike], storage_path: str) -> str:
        return self._backend(storage_path).local_to_storage(local_path, storage_path)

    def iterdir(self, dir_path: str, include_dirs: bool = False) -> List[str]:
        return self._backend(dir_path).iterdir(dir_path, include_dirs)

    def exists(self, path: str) -> bool:
        return self._backend(path).exists(path)

    def is_dir(self, path: str) -> bool:
        return self._backend(path).is_dir(path)

    def is_file(self, path: str) -> bool:
        return self._backend(path).is_file(path)

    def is_absolute(self, path: str) -> bool:
        return self._backend(path).is_absolute(path)

    def mkdir(self, dir_path: str, parents: bool = False, exist_ok: bool = False) -> None:
        return self._backend(dir_path).mkdir(dir_path, parents, exist_ok)

    def remove_dir(self, path: str) -> None:
        return self._backend(path).remove_dir(path)

    def joinpath(self, dir_path: str, path: str) -> str:
        return self._backend(dir_path).joinpath(dir_path, path)

    def parents(self, path: str) -> List[str]:
        return self._backend(path).parents(path)

    def parent(self, path: str) -> str:
        return self._backend(path).parent(path)

    def stem(self, path: str) -> str:
        return self._backend(path).stem(path)

    def name(self, path: str) -> str:
        return self._backend(path).name(path)
