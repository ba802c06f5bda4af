"""Saves made to do harm: what a save file names must not run, and a path it
holds must not decide where a load writes. Only the model file is trusted, and
only once its digest matches; everything else is read as data."""

import hashlib
import json
import pathlib

import numpy as np
import pytest
import tables

from ._saved_service import ROWS, SavedService, fitted

pytestmark = pytest.mark.usefixtures("isolated")

CALLED = []


def _record_call(value):
    CALLED.append(value)
    return value


class _Payload:
    """Unpickling this calls a function of the file's choosing."""

    def __reduce__(self):
        return (_record_call, ("ran",))


def _params(saved):
    return json.loads((saved / "service_params.json").read_text())


def _write_params(saved, params):
    (saved / "service_params.json").write_text(json.dumps(params))


def _granularity(module, qualname):
    def spoil(saved):
        params = _params(saved)
        params["data_manager_schema"]["data_params"]["seq_column"] = {
            "name": "t", "granularity": {"module": module, "qualname": qualname}}
        _write_params(saved, params)
    return spoil


def _tree(path):
    return sorted(str(p.relative_to(path)) for p in pathlib.Path(path).rglob("*"))


@pytest.mark.parametrize("spoil", [
    _granularity("builtins", "eval"),
    _granularity("builtins", "exec"),
    _granularity("builtins", "__import__"),
    _granularity("os", "system"),
    _granularity("subprocess", "Popen"),
    _granularity("shutil", "rmtree"),
    _granularity("numpy", "load"),
    _granularity(__name__, "_Payload"),
], ids=["eval", "exec", "__import__", "os.system", "subprocess.Popen", "shutil.rmtree",
        "numpy.load", "class"])
def test_saved_granularity_is_refused_before_anything_is_written(isolated, tmp_path, spoil):
    saved = pathlib.Path(fitted().save(tmp_path / "saves"))
    spoil(saved)
    before_cwd, before_saves = _tree(isolated["cwd"]), _tree(tmp_path / "saves")
    with pytest.raises(ValueError, match="cannot be restored"):
        SavedService._load(tmp_path / "saves")
    # No cache directory, no copy of the data file, nothing in the save.
    assert _tree(isolated["cwd"]) == before_cwd
    assert _tree(tmp_path / "saves") == before_saves


def _add_payloads(db_file):
    with tables.open_file(db_file, "a") as f:
        f.get_node("/dataset/indices")._v_attrs.payload = _Payload()
        f.root._v_attrs.payload = _Payload()


def test_pickled_store_attribute_runs_nothing(tmp_path):
    saved = pathlib.Path(fitted().save(tmp_path / "saves"))
    params = _params(saved)
    db_file = saved / params["data_manager_schema"]["db_file"]
    _add_payloads(db_file)
    # Whoever made the file can record its digest too.
    params["data_manager_schema"]["db_file_sha256"] = hashlib.sha256(db_file.read_bytes()).hexdigest()
    _write_params(saved, params)
    CALLED.clear()
    # Refused at load, read without unpickling anything.
    with pytest.raises(ValueError, match="holds the attribute 'payload' of / as a pickle naming "
                                         f"{__name__}._record_call"):
        SavedService._load(tmp_path / "saves")
    assert CALLED == []

    # The manager's own reads of its file unpickle nothing a file names either.
    fitted().save(tmp_path / "clean")
    loaded = SavedService._load(tmp_path / "clean")
    manager = loaded.data_manager
    _add_payloads(manager.schema.db_file)
    chunks = list(manager.read_data(3))
    assert sum(len(c.ind) for c in chunks) == len(ROWS)
    np.testing.assert_array_equal(loaded._get_coreset_internal()["X"], ROWS)
    manager.save_selected_samples(manager.get_by_index(np.arange(2)), None, node_id="again")
    assert CALLED == []
    # The same attribute read without the guard runs the payload.
    with tables.open_file(db_file, "r") as f:
        f.get_node("/dataset/indices")._v_attrs.payload
    assert CALLED and set(CALLED) == {"ran"}


def test_saved_working_directory_decides_nothing(isolated, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    saved = pathlib.Path(fitted().save(tmp_path / "saves"))
    params = _params(saved)
    params["class_params"]["working_directory"] = str(elsewhere)
    _write_params(saved, params)
    loaded = SavedService._load(tmp_path / "saves")
    assert _tree(elsewhere) == []
    assert loaded.working_directory == str(isolated["cwd"])
    assert pathlib.Path(loaded._cache_dir).parent.parent == isolated["cwd"]
    loaded.save(override=True, name="again")
    assert _tree(elsewhere) == []
    assert (isolated["cwd"] / "again").is_dir()
