import io
import pathlib
import sys
import types

import pytest


@pytest.fixture(autouse=True)
def isolated(isolated_process):
    """Every test here gets its own home, working directory and configuration state."""
    return isolated_process


class _FakeCloud:
    """A "gs://" back-end over a local folder: gs://bucket/key is ROOT/bucket/key."""

    root = None

    def _local(self, path):
        return self.root / path.split("://", 1)[1]

    def is_dir(self, path):
        return self._local(path).is_dir()

    def iterdir(self, dir_path, include_dirs=False):
        # Listing order of a store, not name order.
        return [f"{dir_path.rstrip('/')}/{p.name}" for p in
                sorted(self._local(dir_path).iterdir(), reverse=True) if p.is_file()]

    def name(self, path):
        return path.rstrip("/").rsplit("/", 1)[-1]

    def joinpath(self, dir_path, path):
        return dir_path.rstrip("/") + "/" + path.lstrip("/")

    def storage_to_local(self, storage_path, local_path):
        source = self._local(storage_path)
        if not source.is_file():
            raise FileNotFoundError(f"Path {storage_path} doesn't exist or is a directory.")
        local_path = pathlib.Path(local_path)
        if not local_path.exists():
            local_path.parent.mkdir(parents=True, exist_ok=True)
            local_path.write_bytes(source.read_bytes())
        return str(local_path)

    def local_copy(self, storage_path, local_copy_dir):
        # Copied again whenever the stored bytes differ from the copy's.
        source = self._local(storage_path)
        if not source.is_file():
            raise FileNotFoundError(f"Path {storage_path} doesn't exist or is a directory.")
        copy = pathlib.Path(local_copy_dir, storage_path.split("://", 1)[1])
        if not copy.is_file() or copy.read_bytes() != source.read_bytes():
            copy.parent.mkdir(parents=True, exist_ok=True)
            copy.write_bytes(source.read_bytes())
        return str(copy)

    def dump_bytes(self, data, path):
        target = self._local(path)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        return path

    def read_bytes(self, storage_path, local_copy_dir=None):
        return io.BytesIO(self._local(storage_path).read_bytes())


@pytest.fixture
def cloud(tmp_path, monkeypatch):
    """A "gs://" back-end, found by the storage manager under its module name."""
    root = tmp_path / "cloud"
    (root / "bucket" / "in").mkdir(parents=True)
    module = types.ModuleType("nimbrel.data.storage.gcs_store")
    module.StorageGCP = type("StorageGCP", (_FakeCloud,), {"root": root})
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return root / "bucket"
