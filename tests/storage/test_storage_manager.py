"""StorageManager: which back-end serves a path, how calls reach it, and a service's
save and load through it on the local disk."""

import json
import os
import pathlib
import pickle
import re
import sys
import textwrap

import pytest

import nimbrel.data.storage
from nimbrel.data.storage import storage_manager
from nimbrel.data.storage.disk_store import StorageLocal
from nimbrel.data.storage.storage_manager import StorageManager

CLOUD_PATHS = [
    ("s3://bucket/key/x.csv", "StorageAWS", "s3_store"),
    ("s3://bucket", "StorageAWS", "s3_store"),
    ("gs://bucket/a/b", "StorageGCP", "gcs_store"),
    ("https://acct.blob.core.windows.net/container/x.csv", "StorageAzureBlob", "blob_store"),
    ("http://acct.blob.localhost/container", "StorageAzureBlob", "blob_store"),
    ("https://acct.file.core.windows.net/share/dir/x.csv", "StorageAzureFile", "fileshare_store"),
]


@pytest.mark.parametrize("path, class_name, module", CLOUD_PATHS)
def test_a_missing_cloud_backend_is_named(path, class_name, module, monkeypatch):
    # A back-end left out of the installation: its module name points nowhere.
    missing = f"nimbrel.data.storage.no_{module}"
    for kind, (module_name, name) in list(storage_manager._BACKENDS.items()):
        if module_name == f"nimbrel.data.storage.{module}":
            monkeypatch.setitem(storage_manager._BACKENDS, kind, (missing, name))
    manager = StorageManager()
    with pytest.raises(ModuleNotFoundError) as err:
        manager.exists(path)
    text = str(err.value)
    assert class_name in text and missing in text and path in text
    assert err.value.name == missing


@pytest.mark.parametrize("path", [
    "relative/x.csv", "/abs/x.csv", "s3:/one-slash", "S3://upper", "dir/s3://x",
    "/data/acct.blob.core/x", "https://host/acct.blob.core/x", "gs:", "",
])
def test_other_paths_are_local(path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    manager = StorageManager()
    assert manager.exists(path) is False
    assert isinstance(manager._backend(path), StorageLocal)


@pytest.fixture
def extra_backends(tmp_path, monkeypatch):
    """Back-end modules written into a directory that joins the storage package."""
    folder = tmp_path / "backends"
    folder.mkdir()
    monkeypatch.setattr(nimbrel.data.storage, "__path__",
                        [*nimbrel.data.storage.__path__, str(folder)])
    written = []

    def write(module, source):
        # Written under a name of its own, to which the manager is pointed: the
        # installed back-end of that name would be found first.
        name = f"nimbrel.data.storage._test_{module}"
        for kind, (module_name, class_name) in list(storage_manager._BACKENDS.items()):
            if module_name == f"nimbrel.data.storage.{module}":
                monkeypatch.setitem(storage_manager._BACKENDS, kind, (name, class_name))
        (folder / f"_test_{module}.py").write_text(textwrap.dedent(source))
        written.append(name)

    yield write
    for name in written:
        sys.modules.pop(name, None)


RECORDING_BACKEND = """
    built = []

    class StorageGCP:
        def __init__(self):
            built.append(self)
            self.calls = []

        def __getattr__(self, operation):
            def call(*args, **kwargs):
                self.calls.append((operation, args, kwargs))
                return operation
            return call
"""


def test_calls_reach_the_backend_by_position(extra_backends):
    extra_backends("gcs_store", RECORDING_BACKEND)
    manager = StorageManager()
    assert "nimbrel.data.storage._test_gcs_store" not in sys.modules
    # (operation, arguments given, arguments the back-end receives)
    calls = [
        ("read_bytes", ("gs://b/x",), ("gs://b/x", None)),
        ("read_bytes", ("gs://b/x", "cache"), ("gs://b/x", "cache")),
        ("dump_bytes", (b"data", "gs://b/x"), (b"data", "gs://b/x")),
        ("storage_to_local", ("gs://b/x", "local"), ("gs://b/x", "local")),
        ("local_to_storage", ("local", "gs://b/x"), ("local", "gs://b/x")),
        ("iterdir", ("gs://b/d",), ("gs://b/d", False)),
        ("iterdir", ("gs://b/d", True), ("gs://b/d", True)),
        ("exists", ("gs://b/x",), ("gs://b/x",)),
        ("is_dir", ("gs://b/x",), ("gs://b/x",)),
        ("is_file", ("gs://b/x",), ("gs://b/x",)),
        ("is_absolute", ("gs://b/x",), ("gs://b/x",)),
        ("mkdir", ("gs://b/d",), ("gs://b/d", False, False)),
        ("mkdir", ("gs://b/d", True, True), ("gs://b/d", True, True)),
        ("remove_dir", ("gs://b/d",), ("gs://b/d",)),
        ("joinpath", ("gs://b/d", "x"), ("gs://b/d", "x")),
        ("parents", ("gs://b/d/x",), ("gs://b/d/x",)),
        ("parent", ("gs://b/d/x",), ("gs://b/d/x",)),
        ("stem", ("gs://b/x.csv",), ("gs://b/x.csv",)),
        ("name", ("gs://b/x.csv",), ("gs://b/x.csv",)),
    ]
    for operation, given, _ in calls:
        assert getattr(manager, operation)(*given) == operation
    module = sys.modules["nimbrel.data.storage._test_gcs_store"]
    # Built once, at the first call.
    (backend,) = module.built
    assert backend.calls == [(operation, passed, {}) for operation, _, passed in calls]
    # A local path goes to the local back-end, not to this one.
    assert manager.exists("gs:/b/x") is False
    assert len(backend.calls) == len(calls)
    # Each manager keeps its own back-ends.
    StorageManager().exists("gs://b/x")
    assert len(module.built) == 2


def test_a_missing_library_of_a_backend_is_not_masked(extra_backends):
    extra_backends("s3_store", "import nimbrel_no_such_cloud_sdk\n")
    with pytest.raises(ModuleNotFoundError) as err:
        StorageManager().exists("s3://b/x")
    assert err.value.name == "nimbrel_no_such_cloud_sdk"


def test_errors_of_the_backend_reach_the_caller(tmp_path):
    manager = StorageManager()
    missing = str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError) as err:
        manager.iterdir(missing, True)
    assert str(err.value) == f"Path {missing} could not be found"
    with pytest.raises(TypeError, match="Argument 'path' has incorrect type"):
        manager.exists(pathlib.Path(missing))


# ---------------------------------------------------------------------------
# A service's save and load, as the service base and the data manager make them
# ---------------------------------------------------------------------------

SAVE_NAME = re.compile(r"^run_(\d+)$")


def _save(manager, base, number, params, model, data_file):
    save_dir = manager.joinpath(base, f"run_{number}")
    if manager.exists(save_dir) and manager.is_dir(save_dir):
        manager.remove_dir(save_dir)
    manager.mkdir(save_dir, True, True)
    manager.dump_bytes(json.dumps(params).encode(), manager.joinpath(save_dir, "service_params.json"))
    manager.dump_bytes(pickle.dumps(model), manager.joinpath(save_dir, "model.pickle"))
    manager.mkdir(manager.joinpath(save_dir, "data"), True, True)
    manager.local_to_storage(data_file, manager.joinpath(manager.joinpath(save_dir, "data"),
                                                         manager.name(data_file)))
    return save_dir


def _latest(manager, base):
    runs = [p for p in manager.iterdir(base, True)
            if manager.is_dir(p) and SAVE_NAME.match(manager.stem(p))]
    return max(runs, key=lambda p: int(SAVE_NAME.match(manager.stem(p)).group(1)))


def _load(manager, save_dir, work_dir):
    params = json.load(manager.read_bytes(manager.joinpath(save_dir, "service_params.json")))
    model = pickle.load(manager.read_bytes(manager.joinpath(save_dir, "model.pickle")))
    data_dir = manager.joinpath(save_dir, "data")
    (stored,) = manager.iterdir(data_dir)
    assert manager.is_absolute(stored)
    local = manager.storage_to_local(stored, os.path.join(work_dir, manager.name(stored)))
    return params, model, pathlib.Path(local).read_bytes()


def test_service_save_and_load_round_trip(tmp_path):
    base = str(tmp_path / "saved" / "services")
    data_file = tmp_path / "tree.h5"
    data_file.write_bytes(bytes(range(256)) * 4)
    saver = StorageManager()
    first = _save(saver, base, 1, {"k": 3, "name": "ü"}, {"weights": [0.5, 1.5]},
                  str(data_file))
    data_file.write_bytes(b"second version")
    second = _save(saver, base, 2, {"k": 4}, ("model", 2), str(data_file))
    # Saved again under the same name: the old content goes.
    (pathlib.Path(second) / "stale.tmp").write_bytes(b"")
    second = _save(saver, base, 2, {"k": 5}, ("model", 3), str(data_file))
    assert sorted(os.listdir(second)) == ["data", "model.pickle", "service_params.json"]

    loader = StorageManager()
    assert loader.exists(base) and loader.is_dir(base)
    assert _latest(loader, base) == second
    work = tmp_path / "work"
    assert _load(loader, second, str(work)) == ({"k": 5}, ("model", 3), b"second version")
    assert _load(loader, first, str(work / "first")) == (
        {"k": 3, "name": "ü"}, {"weights": [0.5, 1.5]}, bytes(range(256)) * 4)
    assert loader.parent(first) == base and loader.parents(first)[1] == str(tmp_path / "saved")


def test_directory_round_trip_through_local_copies(tmp_path):
    manager = StorageManager()
    root = manager.joinpath(str(tmp_path), "store")
    files = {"a.txt": b"a", "sub/b.bin": b"\x00b", "sub/deeper/c": b"c" * 10_000}
    for name, content in files.items():
        target = manager.joinpath(root, name)
        manager.mkdir(manager.parent(target), True, True)
        manager.dump_bytes(content, target)

    def walk(directory):
        for entry in manager.iterdir(directory, True):
            if manager.is_dir(entry):
                yield from walk(entry)
            else:
                yield entry

    cache = str(tmp_path / "cache")
    read = {os.path.relpath(p, root): manager.read_bytes(p, cache).read() for p in walk(root)}
    assert read == files
    manager.remove_dir(root)
    assert not manager.exists(root)
    # The local copies outlive the stored files.
    assert {os.path.relpath(p, root): manager.read_bytes(p, cache).read()
            for p in (manager.joinpath(root, name) for name in files)} == files
