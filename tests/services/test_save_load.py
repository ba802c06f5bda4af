"""Saving a service into a save directory and loading it back: what a save
holds, which save a load takes, and the cases where a save or a load must not
do harm (names leaving the parent, a failed replacement, a changed model file,
class names and functions in the saved parameters)."""

import datetime
import json
import os
import pathlib
import subprocess
import sys

import joblib
import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression

from nimbrel.data import DataManagerHDF5
from nimbrel.data.storage.storage_manager import StorageManager
from nimbrel.services.common import DataTuningParams, SampleParams

from ._flat_service import make_frame
from ._flat_service import service as flat_service
from ._saved_service import LABELS, ROWS, TUNING, SavedService, fitted

pytestmark = pytest.mark.usefixtures("isolated")

HERE = pathlib.Path(__file__).parent


@pytest.fixture
def where(tmp_path):
    """A directory of the test's own, apart from the isolated home and working
    directory (which live in pytest's directory for the test)."""
    path = tmp_path / "t"
    path.mkdir()
    return path


def _entries(path):
    return sorted(p.name for p in pathlib.Path(path).iterdir())


def _at(monkeypatch, *stamp):
    """Saves made from here on are stamped with the UTC time `stamp`."""
    moment = datetime.datetime(*stamp, tzinfo=datetime.timezone.utc)

    class Frozen(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return moment if tz is not None else moment.replace(tzinfo=None)

    monkeypatch.setattr(datetime, "datetime", Frozen)


LOAD_AND_PREDICT = """
import json, sys
sys.path.insert(0, sys.argv[1])
from _saved_service import ROWS, SavedService
service = SavedService._load(sys.argv[2])
print(json.dumps({"predict": service.model.predict(ROWS).tolist(),
                  "proba": service.model.predict_proba(ROWS).tolist(),
                  "rows": service._get_coreset_internal()["X"].tolist(),
                  "working_directory": service.working_directory}))
"""


def test_save_then_load_in_a_fresh_process(isolated, where):
    service = fitted()
    saved = service.save(where / "saves")
    assert pathlib.Path(saved).parent == where / "saves"
    db_file = json.loads((pathlib.Path(saved) / "service_params.json").read_text())[
        "data_manager_schema"]["db_file"]
    assert _entries(saved) == sorted(["service_params.json", "model.pickle", db_file])
    assert db_file.endswith(".h5")
    assert _entries(where / "saves") == [pathlib.Path(saved).name]

    elsewhere = where / "elsewhere"
    elsewhere.mkdir()
    out = subprocess.run([sys.executable, "-c", LOAD_AND_PREDICT, str(HERE), str(where / "saves")],
                         cwd=elsewhere, capture_output=True, text=True, check=True)
    loaded = json.loads(out.stdout)
    np.testing.assert_array_equal(loaded["predict"], service.model.predict(ROWS))
    np.testing.assert_array_equal(loaded["proba"], service.model.predict_proba(ROWS))
    np.testing.assert_array_equal(loaded["rows"], ROWS)
    # The saved working directory exists here too, yet the load works where it
    # is run: a path read from a save never decides where a load writes.
    assert loaded["working_directory"] == str(elsewhere)


def test_saved_parameters(monkeypatch, where):
    _at(monkeypatch, 2024, 1, 31, 23, 59, 59)
    service = fitted(coreset_params={"class_weight": {0: 2.0}})
    saved = service.save(where, extra="kept")
    assert saved == str(where / "savedservice_20240131_235959")
    written = json.loads((pathlib.Path(saved) / "service_params.json").read_text())
    assert written["data_manager_cls"] == type(service.data_manager).__name__
    assert written["class_params"]["coreset_params"] == service.coreset_params.to_json()
    assert written["class_params"]["data_tuning_params"] == TUNING
    assert written["extra"] == "kept"
    assert service.params["coreset_params"] is service.coreset_params
    assert service.service_params is None

    # A loaded service starts its next save from what it loaded.
    loaded = SavedService._load(where)
    assert "class_params" not in loaded.service_params
    assert loaded.service_params["tree_params"] == [SampleParams(coreset_size=4)]
    assert isinstance(loaded.params["data_tuning_params"], DataTuningParams)
    again = loaded._save(where / "again", override=True)
    rewritten = json.loads((pathlib.Path(again) / "service_params.json").read_text())
    assert rewritten["extra"] == "kept" and rewritten["coreset_ind"] == list(range(len(ROWS)))
    assert json.loads(json.dumps(loaded.service_params, default=lambda o: o.to_json())) == rewritten


def test_without_model_no_model_file(where):
    service = SavedService(data_tuning_params=TUNING).keep_rows()
    saved = service.save(where)
    assert "model.pickle" not in _entries(saved)
    assert SavedService._load(where).model is None




def test_parent_must_be_a_directory(where):
    (where / "file").write_text("x")
    # A bad argument, refused also where assertions are switched off; code
    # catching the assertion it once was still catches it.
    with pytest.raises(ValueError, match=r"^`dir_path` is not a directory \(") as info:
        fitted().save(where / "file")
    assert isinstance(info.value, AssertionError)
    assert (where / "file").read_text() == "x"


def test_working_directory_is_the_default_parent(isolated):
    saved = fitted().save()
    assert pathlib.Path(saved).parent == isolated["cwd"]


def _flat_lr():
    """A flat logistic-regression service, built from a frame and fitted."""
    service = flat_service(data_params={"target": {"name": "y"}})
    service.build_from_df(make_frame())
    service.fit()
    return service


# The safety cases hold for the service base and for a flat service on it.
SERVICES = [pytest.param(fitted, id="base"), pytest.param(_flat_lr, id="flat-lr")]


@pytest.mark.parametrize("make", SERVICES)
def test_saves_in_the_same_second_each_get_a_directory(monkeypatch, where, make):
    _at(monkeypatch, 2024, 5, 1, 12, 0, 0)
    service = make()
    saved = []
    for C in (1.0, 0.1, 0.01):
        service.model = LogisticRegression(C=C).fit(ROWS, LABELS)
        saved.append(service.save(where))
    stem = type(service)._get_save_name() + "_20240501_120000"
    assert saved == [str(where / stem), str(where / f"{stem}_2"), str(where / f"{stem}_3")]
    assert _entries(where) == sorted(pathlib.Path(p).name for p in saved)
    # Each save loads from its own path; the parent gives the last one.
    assert [type(service)._load(p).model.C for p in saved] == [1.0, 0.1, 0.01]
    assert type(service)._load(where).model.C == 0.01


def test_a_save_taken_meanwhile_is_not_replaced(monkeypatch, where):
    # Another process moves its save of the same name and second in between
    # this save's check and its own move.
    _at(monkeypatch, 2024, 5, 1, 12, 0, 0)
    service = fitted()
    rename = os.rename
    raced = []

    def racing_rename(source, dest):
        if str(source).endswith(".saving") and not raced:
            raced.append(dest)
            pathlib.Path(dest).mkdir()
            (pathlib.Path(dest) / "theirs.txt").write_text("other save")
        rename(source, dest)

    monkeypatch.setattr(os, "rename", racing_rename)
    saved = service.save(where)
    assert saved == str(where / "savedservice_20240501_120000_2")
    assert _entries(where / "savedservice_20240501_120000") == ["theirs.txt"]
    assert SavedService._load(saved).model is not None


@pytest.mark.parametrize("make", SERVICES)
@pytest.mark.parametrize("override", [False, True])
def test_load_takes_the_path_save_returned(where, make, override):
    service = make()
    expected = service.model.coef_
    saved = service.save(where / "parent", "svc", override)
    # A later save beside it must not be what loading the returned path gives.
    service.model = LogisticRegression(C=0.01).fit(ROWS, LABELS)
    service.save(where / "parent", "svc", override=False)
    loaded = type(service)._load(saved)
    np.testing.assert_array_equal(loaded.model.coef_, expected)
    # A given name does not lead away from a save directory either.
    assert type(service)._load(saved, "other").model.C == 1.0
    assert type(service)._load(where / "parent", "svc").model.C == 0.01


@pytest.mark.parametrize("make", SERVICES)
@pytest.mark.parametrize("name", ["../victim", "victim/..", "..", ".", "a/b", "/tmp/x"])
@pytest.mark.parametrize("override", [False, True])
def test_names_leaving_the_parent_are_refused(where, make, name, override):
    parent, victim = where / "parent", where / "victim"
    parent.mkdir()
    victim.mkdir()
    (victim / "keep.txt").write_text("mine")
    service = make()
    with pytest.raises(ValueError, match="single path component"):
        service.save(parent, name, override)
    assert _entries(parent) == [] and _entries(victim) == ["keep.txt"]
    assert _entries(where) == ["parent", "victim"]


@pytest.mark.parametrize("call", [
    lambda: fitted().save(".", 5),
    lambda: SavedService._load(".", b"name"),
    lambda: SavedService._load_params(".", 1.0),
    lambda: SavedService._resolve_load_dir(".", ["x"]),
], ids=["save", "load", "load_params", "resolve_load_dir"])
def test_name_must_be_text(call):
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str"):
        call()


class _Unpicklable:
    def __reduce__(self):
        raise TypeError("cannot be pickled")


@pytest.mark.parametrize("spoil", [
    lambda s: setattr(s, "model", _Unpicklable()),
    lambda s: setattr(s, "service_params", {"tree_params": [], "bad": object()}),
    lambda s: setattr(s.data_manager, "save", None),
], ids=["model", "parameters", "data-manager"])
@pytest.mark.parametrize("make", SERVICES)
def test_failed_override_leaves_previous_save_loadable(where, make, spoil):
    service = make()
    expected = service.model.coef_
    saved = service.save(where, "svc", override=True)
    before = {n: (pathlib.Path(saved) / n).read_bytes() for n in _entries(saved)}
    spoil(service)
    with pytest.raises(TypeError):
        service.save(where, "svc", override=True)
    assert _entries(where) == ["svc"]
    assert {n: (pathlib.Path(saved) / n).read_bytes() for n in _entries(saved)} == before
    loaded = type(service)._load(where, "svc")
    np.testing.assert_array_equal(loaded.model.coef_, expected)


def test_failed_swap_puts_the_previous_save_back(where, monkeypatch):
    service = fitted()
    saved = service.save(where, "svc", override=True)
    before = {n: (pathlib.Path(saved) / n).read_bytes() for n in _entries(saved)}
    rename = os.rename

    def failing_rename(source, dest):
        if str(source).endswith(".saving"):
            raise OSError("no room for the new save")
        rename(source, dest)

    service.model = LogisticRegression(C=0.01).fit(ROWS, LABELS)
    with monkeypatch.context() as patched, pytest.raises(OSError, match="no room"):
        patched.setattr(os, "rename", failing_rename)
        service.save(where, "svc", override=True)
    assert _entries(where) == ["svc"]
    assert {n: (pathlib.Path(saved) / n).read_bytes() for n in _entries(saved)} == before
    assert SavedService._load(where, "svc").model.C == 1.0


@pytest.mark.parametrize("make", SERVICES)
def test_override_replaces_the_previous_save(where, make):
    service = make()
    saved = service.save(where, "svc", override=True)
    (pathlib.Path(saved) / "stale.txt").write_text("old")
    service.model = LogisticRegression(C=0.01).fit(ROWS, LABELS)
    assert service.save(where, "svc", override=True) == saved
    assert "stale.txt" not in _entries(saved) and _entries(where) == ["svc"]
    assert type(service)._load(where, "svc").model.C == 0.01


def test_override_on_a_store_that_cannot_rename(where, monkeypatch):
    service = fitted()
    saved = service.save(where, "svc", override=True)
    (pathlib.Path(saved) / "stale.txt").write_text("old")
    monkeypatch.setattr(StorageManager, "is_local", lambda self, path: False)
    service.model = LogisticRegression(C=0.01).fit(ROWS, LABELS)
    service.save(where, "svc", override=True)
    assert "stale.txt" not in _entries(saved) and _entries(where) == ["svc"]
    assert SavedService._load(where, "svc").model.C == 0.01


@pytest.mark.parametrize("make", SERVICES)
@pytest.mark.parametrize("change, error, match", [
    ("other-model", ValueError, "refusing to unpickle"),
    ("bytes", ValueError, "refusing to unpickle"),
    ("no-digest", ValueError, "refusing to unpickle"),
    # The save records a model: without its file the service would load as
    # never fitted.
    ("missing", FileNotFoundError, r"records a model, but its file .*model\.pickle doesn't exist"),
], ids=["other-model", "bytes", "no-digest", "missing"])
def test_changed_model_file_is_refused(where, make, change, error, match):
    service = make()
    saved = pathlib.Path(service.save(where))
    model_file, params_file = saved / "model.pickle", saved / "service_params.json"
    if change == "other-model":
        joblib.dump(LogisticRegression(C=3.0).fit(ROWS, LABELS), model_file)
    elif change == "bytes":
        model_file.write_bytes(model_file.read_bytes() + b"\0")
    elif change == "missing":
        model_file.unlink()
    else:
        params = json.loads(params_file.read_text())
        del params["model_sha256"]
        params_file.write_text(json.dumps(params))
    with pytest.raises(error, match=match):
        type(service)._load(where)


@pytest.mark.parametrize("saved_name", ["", "subprocess.Popen", "os:system", "DataManagerNone"])
def test_unknown_manager_class_falls_back_to_the_service_class(where, saved_name):
    saved = pathlib.Path(fitted().save(where))
    params = json.loads((saved / "service_params.json").read_text())
    params["data_manager_cls"] = saved_name
    (saved / "service_params.json").write_text(json.dumps(params))

    class HDF5Service(SavedService):
        data_manager_cls = DataManagerHDF5

    loaded = HDF5Service._load(where, "savedservice")
    assert type(loaded.data_manager) is DataManagerHDF5
    np.testing.assert_array_equal(loaded._get_coreset_internal()["X"], ROWS)


@pytest.mark.parametrize("reference", [
    {"module": "antigravity", "qualname": "fly"},
    {"module": "os", "qualname": "system('touch hacked')"},
    {"module": "os", "qualname": "path.join", "code": "print(1)"},
], ids=["module-not-imported", "call-text", "extra-entry"])
def test_saved_granularity_is_looked_up_not_evaluated(where, isolated, reference):
    saved = pathlib.Path(fitted().save(where))
    params = json.loads((saved / "service_params.json").read_text())
    params["data_manager_schema"]["data_params"]["seq_column"] = {"name": "t",
                                                                  "granularity": reference}
    (saved / "service_params.json").write_text(json.dumps(params))
    with pytest.raises(ValueError):
        SavedService._load(where)
    assert "antigravity" not in sys.modules
    assert not (isolated["cwd"] / "hacked").exists()


def test_given_data_manager_is_used(where):
    fitted().save(where)
    manager = DataManagerHDF5(working_directory=where)
    loaded = SavedService._load(where, data_manager=manager, working_directory=where / "w")
    assert loaded.data_manager is manager and manager.working_directory == loaded._cache_dir
    assert loaded._cache_dir.parent == where / "w" / ".nimbrel_cache"


def _dirs(parent, *names):
    for name in names:
        (parent / name).mkdir()


def test_newest_save_is_taken(where):
    _dirs(where, "svc", "svc_20240101_120000", "svc_20240102_090000", "svc_20231231_235959",
          "svcx_20250101_000000", "svc_20240101_999")
    (where / "svc_20991231_000000").write_text("a file")
    assert SavedService._resolve_load_dir(where, "svc") == str(where / "svc_20240102_090000")


@pytest.mark.parametrize("dirs, expected", [
    (["svc"], "svc"),
    ([], "svc"),
    (["svc_20240101_1200"], "svc_20240101_1200"),
    (["svc_20240101_12000099extra"], "svc_20240101_12000099extra"),
    (["svc_20240101_120000", "svc_20240101_120000_9", "svc_20240101_120000_10"],
     "svc_20240101_120000_10"),
    (["svc_20240101_120000_2", "svc_20240101_120001"], "svc_20240101_120001"),
], ids=["bare-only", "none", "four-digits", "trailing-characters", "counters",
        "counter-then-next-second"])
def test_candidates(where, dirs, expected):
    _dirs(where, *dirs)
    assert SavedService._resolve_load_dir(where, "svc", StorageManager()) == \
        str(where / expected)


def test_save_name_is_not_a_pattern(where):
    # Unescaped, "svc+1" would match "svcc1_..." and "svc1_...".
    _dirs(where, "svc+1_20240101_000000", "svcc1_20250101_000000", "svc1_20250101_000000")
    assert SavedService._resolve_load_dir(where, "svc+1") == \
        str(where / "svc+1_20240101_000000")


def test_name_with_periods_is_compared_whole(where):
    _dirs(where, "v1.2_20240101_000000", "v1.2_20230101_000000", "v1_20250101_000000",
          "v1.3_20250101_000000")
    assert SavedService._resolve_load_dir(where, "v1.2") == str(where / "v1.2_20240101_000000")


@pytest.mark.parametrize("name", ["v1.2", "model.tar.gz", "v1"])
def test_save_named_with_periods_loads_by_name(where, name):
    service = fitted()
    saved = service.save(where, name)
    # A neighbour whose name differs after the last period is not taken.
    other = fitted()
    other.model = LogisticRegression(C=0.01).fit(ROWS, LABELS)
    other.save(where, name + ".9")
    assert SavedService._resolve_load_dir(where, name) == saved
    assert SavedService._load(where, name).model.C == 1.0


def test_missing_save_fails_on_reading_its_parameters(where):
    with pytest.raises(FileNotFoundError):
        SavedService._load(where / "nothing")
