"""Construction of a service and its private cache directory."""

import copy
import gc
import json
import pickle
import re
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
from sklearn.datasets import make_classification

from nimbrel.data import DataManagerHDF5, DataManagerSqlite, DataParams
from nimbrel.data.manager import DataManagerMemory
from nimbrel.services import _service_foundation as sf
from nimbrel.services._service_foundation import CoresetServiceBase
from nimbrel.services.common import CoresetParams, CoresetParamsLG
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from ._recording_services import RecordingService

pytestmark = pytest.mark.usefixtures("isolated")

CACHE_NAME = re.compile(r"recordingservice_[0-9a-f]{8}")


def make(**kw):
    kw.setdefault("data_tuning_params", {"coreset_size": [10]})
    return RecordingService(**kw)


def test_module_constants_and_type_variables():
    assert sf.MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE.startswith("Missing target (y).")
    assert sf.DataManagerT.__bound__ is sf.DataManagerBase
    assert sf.CoresetServiceBaseT.__bound__.__forward_arg__ == "CoresetServiceBase"


def test_default_service(isolated):
    s = make()
    cache = s._cache_dir
    assert isinstance(cache, Path)
    assert cache.parent == isolated["cwd"] / ".nimbrel_cache"
    assert CACHE_NAME.fullmatch(cache.name) and cache.is_dir()
    assert type(s.data_manager) is sf.DefaultDataManager
    assert s.data_manager.working_directory == cache
    assert s.params == {"data_tuning_params": {"coreset_size": [10]}, "coreset_params": None,
                        "working_directory": str(isolated["cwd"])}
    assert s.working_directory == str(isolated["cwd"])
    assert type(s.coreset_params) is CoresetParams
    assert s.service_params is None and s.model is None and s.chunk_by is None
    assert s.sample_all is None
    assert s.storage_manager is not make().storage_manager
    assert (s.is_supervised, s.is_classification, s.coreset_cls, s.coreset_params_cls) == \
        (False, False, None, CoresetParams)


def test_two_services_get_two_cache_directories(isolated):
    a, b = make(), make()
    assert a._cache_dir != b._cache_dir
    assert a._cache_dir.parent == b._cache_dir.parent


def test_cache_dir_not_created_when_the_class_says_so():
    class Lazy(RecordingService):
        create_cache_dir = False

    s = Lazy(data_tuning_params={})
    assert re.fullmatch(r"lazy_[0-9a-f]{8}", s._cache_dir.name)
    assert not s._cache_dir.exists()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s._cleanup()


@pytest.mark.parametrize(
    "given, configured, expected",
    [
        ("given", None, "given"),
        ("given", "configured", "given"),
        (None, "configured", "configured"),
        ("", "", None),   # empty texts count as absent: a new directory is made
        (None, "", None),
    ],
)
def test_cache_dir_resolution(monkeypatch, isolated, given, configured, expected):
    if configured is not None:
        monkeypatch.setenv("NIMBREL_CACHE_DIR", configured)
    s = make(cache_dir=given)
    if expected is None:
        assert CACHE_NAME.fullmatch(s._cache_dir.name) and s._cache_dir.is_dir()
    else:
        # A relative name is kept as the directory it names now.
        assert s._cache_dir == isolated["cwd"] / expected
        assert not s._cache_dir.exists()   # named, not created
        assert s.data_manager.working_directory == isolated["cwd"] / expected


@pytest.mark.parametrize(
    "configured, expected",
    [
        (None, "default"),
        ("sqlite", DataManagerSqlite),
        ("hdf5", DataManagerHDF5),
        ("SQLite", "default"),
        (" hdf5", "default"),
        ("memory", "default"),
    ],
)
def test_default_manager_choice(monkeypatch, configured, expected):
    class Service(RecordingService):
        data_manager_cls = DataManagerMemory

    if configured is not None:
        monkeypatch.setenv("NIMBREL_DEFAULT_DATA_MANAGER", configured)
    expected = DataManagerMemory if expected == "default" else expected
    assert Service._get_default_manager() is expected
    assert type(Service(data_tuning_params={}).data_manager) is expected


def test_given_manager_is_kept_and_moved_into_the_cache_directory(tmp_path):
    manager = DataManagerMemory(working_directory=tmp_path)
    s = make(data_manager=manager)
    assert s.data_manager is manager
    assert manager.working_directory == s._cache_dir


@pytest.mark.parametrize("save_orig", [False, True])
def test_data_params_from_a_dict(save_orig):
    s = make(data_params={"target": {"name": "label"}, "save_orig": save_orig})
    dp = s.data_manager.data_params
    assert isinstance(dp, DataParams) and dp.target.name == "label"
    # The schema a save writes holds the same record.
    assert s.data_manager.schema.data_params is dp
    assert s.data_manager.schema.save_orig is save_orig


@pytest.mark.parametrize("value", [["target"], "label", 3])
def test_data_params_of_another_kind_refused(value):
    with pytest.raises(TypeError, match="data_params must be a DataParams or a dict, found "):
        make(data_params=value)


def test_data_params_record_and_empty_dict(tmp_path):
    manager = DataManagerMemory(working_directory=tmp_path)
    own = manager.data_params
    make(data_manager=manager, data_params={})
    assert manager.data_params is own
    record = DataParams(save_orig=True)
    make(data_manager=manager, data_params=record)
    assert manager.data_params is record and manager.schema.save_orig is True


def test_coreset_params_omitted():
    s = make()
    assert s.params["coreset_params"] is None
    assert s.coreset_params == CoresetParams()


@pytest.mark.parametrize("given", [{}, {"algorithm": "unified", "random_state": 3}])
def test_coreset_params_from_a_dict(given):
    s = make(coreset_params=given)
    assert s.params["coreset_params"] is s.coreset_params
    assert s.coreset_params == CoresetParams(**given)


def test_coreset_params_class_of_the_service():
    class Service(RecordingService):
        _coreset_params_cls = CoresetParamsLG

    s = Service(data_tuning_params={}, coreset_params={"random_state": 1})
    assert type(s.coreset_params) is CoresetParamsLG and s.coreset_params.random_state == 1
    record = CoresetParamsLG()
    assert Service(data_tuning_params={}, coreset_params=record).coreset_params is record


def test_working_directory_as_path(tmp_path):
    s = make(working_directory=tmp_path)
    assert s.working_directory == str(tmp_path)
    assert s._cache_dir.parent == tmp_path / ".nimbrel_cache"


def test_params_and_chunk_by_stored_as_given():
    tuning = {"coreset_size": [5]}
    key = ["a", "b"]
    s = make(data_tuning_params=tuning, chunk_by=key)
    assert s.params["data_tuning_params"] is tuning
    assert s.chunk_by is key
    s.params["sample_all"] = [1]
    assert s.sample_all == [1]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: RecordingService(), "data_tuning_params"),
        (lambda: RecordingService({}), "positional"),
        (lambda: RecordingService(data_tuning_params={}, n_instances=3), "unexpected keyword"),
    ],
)
def test_bad_construction_makes_nothing(isolated, call, message):
    with pytest.raises(TypeError, match=message):
        call()
    assert not (isolated["cwd"] / ".nimbrel_cache").exists()


def test_abstract_hooks_must_be_implemented():
    class Partial(CoresetServiceBase):
        _is_supervised = False

        def _build_internal(self, datasets, **build_params):
            pass

    with pytest.raises(TypeError, match="abstract"):
        Partial(data_tuning_params={})
    assert CoresetServiceBase.__abstractmethods__ == {"_get_coreset_internal", "_build_internal"}


def test_is_supervised_needs_a_class_setting():
    class NoFlag(CoresetServiceBase):
        def _get_coreset_internal(self, **params):
            pass

        def _build_internal(self, datasets, **build_params):
            pass

    with pytest.raises(AttributeError):
        NoFlag(data_tuning_params={}).is_supervised


def test_prediction_pass_throughs():
    class Model:
        def predict(self, X):
            return ("predict", X)

        def predict_proba(self, X):
            return ("proba", X)

    s = make()
    with pytest.raises(AttributeError):
        s._predict([1])
    s.model = Model()
    assert s._predict([1]) == ("predict", [1])
    assert s._predict_proba([2]) == ("proba", [2])


# -- clean-up -----------------------------------------------------------------------


def test_own_cache_directory_removed_at_finalisation():
    s = make()
    cache = s._cache_dir
    (cache / "data.bin").write_bytes(b"x")
    del s
    gc.collect()
    assert not cache.exists()


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy,
                                       lambda s: pickle.loads(pickle.dumps(s))],
                         ids=["copy", "deepcopy", "pickle"])
def test_a_copy_of_a_service_does_not_remove_the_original_directory(duplicate):
    s = make()
    cache = s._cache_dir
    (cache / "data.bin").write_bytes(b"x")
    twin = duplicate(s)
    del twin
    gc.collect()
    assert (cache / "data.bin").exists()
    # The original still owns it, also when it goes as part of a cycle.
    s.cycle = s
    del s
    gc.collect()
    assert not cache.exists()


def test_cache_directory_made_for_a_service_and_handed_in_is_removed(isolated):
    # Loading makes the directory first and constructs the service with it.
    cache = RecordingService._make_cache_dir(isolated["cwd"])
    s = make(cache_dir=cache)
    s._cleanup()
    assert not cache.exists()
    # Once taken, the same directory handed to another service is not its own.
    cache.mkdir(parents=True)
    make(cache_dir=cache)._cleanup()
    assert cache.exists()


@pytest.mark.parametrize("name", ["results", "recordingservice_abcd1234", "recordingservice_abc"])
@pytest.mark.parametrize("source", ["argument", "configuration"])
def test_given_or_configured_directory_is_kept(monkeypatch, isolated, name, source):
    # A directory named like a cache directory is still not the service's own.
    given = isolated["tmp"] / name
    given.mkdir()
    (given / "keep.txt").write_text("user data")
    if source == "configuration":
        monkeypatch.setenv("NIMBREL_CACHE_DIR", str(given))
        s = make()
    else:
        s = make(cache_dir=str(given))
    closed = []
    s.data_manager.close = lambda: closed.append(True)
    s._cleanup()
    del s
    gc.collect()
    assert closed and (given / "keep.txt").read_text() == "user data"


def test_cleanup_without_removal_closes_the_manager():
    s = make()
    closed = []
    s.data_manager.close = lambda: closed.append(True)
    s._cleanup(remove_cache=False)
    assert closed == [True] and s._cache_dir.is_dir()
    s._cleanup()
    assert not s._cache_dir.exists()
    s._cleanup()   # a second clean-up finds nothing to remove


def test_failing_close_does_not_stop_the_removal():
    s = make()

    def close():
        raise KeyboardInterrupt

    s.data_manager.close = close
    s._cleanup()
    assert not s._cache_dir.exists()


def test_failed_removal_warns(monkeypatch):
    s = make()

    def refuse(path):
        raise PermissionError("no way")

    monkeypatch.setattr(shutil, "rmtree", refuse)
    with pytest.warns(UserWarning) as caught:
        assert s._cleanup() is None
    assert [str(w.message) for w in caught] == [f"Failed to remove cache {s._cache_dir} (no way)"]
    monkeypatch.undo()
    s._cleanup()


def test_finaliser_never_raises():
    s = make()
    del s._cache_dir   # _cleanup raises AttributeError; the finaliser swallows it
    with pytest.raises(AttributeError):
        s._cleanup()
    s.__del__()


def test_failed_construction_still_removes_its_directory(isolated):
    def no_manager(**kwargs):
        raise RuntimeError("no manager")

    class Broken(RecordingService):
        @classmethod
        def _get_default_manager(cls):
            return no_manager

    with pytest.raises(RuntimeError):
        Broken(data_tuning_params={})
    gc.collect()
    root = isolated["cwd"] / ".nimbrel_cache"
    assert root.is_dir() and list(root.iterdir()) == []


@pytest.mark.parametrize("cls_name, expected", [("CoresetTreeServiceKMeans", "coresettreeservicekmeans"),
                                                ("A", "a")])
def test_save_name_and_cache_name(tmp_path, cls_name, expected):
    cls = type(cls_name, (RecordingService,), {})
    assert cls._get_save_name() == expected
    path = cls._make_cache_dir(tmp_path)
    assert path.parent == tmp_path / ".nimbrel_cache"
    assert re.fullmatch(rf"{expected}_[0-9a-f]{{8}}", path.name) and path.is_dir()
    assert not cls._make_cache_dir(str(tmp_path), create=False).exists()
    assert cls._make_cache_dir("").parent == Path.cwd() / ".nimbrel_cache"


# A script that builds a service (its rows in an HDF5 file in the cache
# directory) and ends without deleting it, the service even in a reference
# cycle; it prints the cache directory and what is in it.
BUILD_AND_EXIT = """
import json, os, pickle, sys
sys.path.insert(0, sys.argv[1])
from _flat_service import COLUMNS, make_frame, service
frame = make_frame()
kwargs = json.loads(sys.argv[2])
if "configured" in kwargs:
    os.environ["NIMBREL_CACHE_DIR"] = os.path.abspath(kwargs.pop("configured"))
s = service(**kwargs)
s.build(frame[COLUMNS].to_numpy(dtype=object), frame["y"].to_numpy())
s.cycle = s
twin = pickle.loads(pickle.dumps(s))
if sys.argv[3] == "fork":
    pid = os.fork()
    if pid == 0:
        # A forked child that exits normally runs the exit hooks too; it holds
        # the same service at the same address, and must leave it alone.
        del twin
        sys.exit(0)
    os.waitpid(pid, 0)
print(json.dumps([str(s._cache_dir), sorted(os.listdir(s._cache_dir))]))
"""


@pytest.mark.parametrize("before, kwargs, how, left", [
    pytest.param([], {}, "exit", [], id="fresh"),
    pytest.param([], {}, "fork", [], id="forked-child-exits-first"),
    pytest.param([".nimbrel_cache/"], {}, "exit", [".nimbrel_cache/"], id="root-was-there"),
    pytest.param([".nimbrel_cache/other/keep.txt"], {}, "exit",
                 [".nimbrel_cache/", ".nimbrel_cache/other/", ".nimbrel_cache/other/keep.txt"],
                 id="root-holds-other-files"),
    pytest.param([], {"cache_dir": "given"}, "exit", ["given/", "given/*.h5"], id="given"),
    pytest.param([], {"cache_dir": "given_recordingservice_abcd1234"}, "exit",
                 ["given_recordingservice_abcd1234/", "given_recordingservice_abcd1234/*.h5"],
                 id="given-cache-like-name"),
    pytest.param([], {"configured": "conf"}, "exit", ["conf/", "conf/*.h5"], id="configured"),
])
def test_cache_directory_is_removed_at_exit(isolated, before, kwargs, how, left):
    cwd = isolated["cwd"]
    for entry in before:
        path = cwd / entry
        path.mkdir(parents=True) if entry.endswith("/") else path.parent.mkdir(parents=True)
        if not entry.endswith("/"):
            path.write_text("user data")
    out = subprocess.run([sys.executable, "-c", BUILD_AND_EXIT, str(Path(__file__).parent),
                          json.dumps(kwargs), how],
                         cwd=cwd, capture_output=True, text=True, check=True)
    assert out.stderr == ""
    cache, files = json.loads(out.stdout.splitlines()[-1])
    assert any(f.endswith(".h5") for f in files)   # the service had written its rows
    found = sorted(re.sub(r"[^/]*\.h5$", "*.h5", str(p.relative_to(cwd)))
                   + ("/" if p.is_dir() else "") for p in cwd.rglob("*"))
    assert found == sorted(left)


@pytest.mark.parametrize("manager", ["hdf5", "sqlite"])
def test_relative_working_directory_survives_a_change_of_directory(isolated, monkeypatch, manager):
    # Given as "work", kept as <cwd>/work: after the process moves elsewhere the
    # service still reads its rows, saves next to them and cleans up after itself.
    (isolated["cwd"] / "work").mkdir()
    X, y = make_classification(3_000, 6, random_state=0)
    s = CoresetTreeServiceLG(optimized_for="training", chunk_size=1_000, working_directory="work",
                             data_manager=manager, coreset_params={"random_state": 0})
    s.build(X, y)
    before = s.get_coreset()
    elsewhere = isolated["tmp"] / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    after = s.get_coreset()
    np.testing.assert_array_equal(after["ind"], before["ind"])
    np.testing.assert_array_equal(after["w"], before["w"])
    saved = Path(s.save())
    assert saved.is_relative_to(isolated["cwd"] / "work")
    assert not list(elsewhere.iterdir())
    cache = s._cache_dir
    assert cache.is_absolute() and cache.is_relative_to(isolated["cwd"] / "work")
    del s
    gc.collect()
    assert not cache.exists()
