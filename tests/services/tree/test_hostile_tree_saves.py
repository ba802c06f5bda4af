"""Saved trees edited to do harm: each edit is refused at load with one
ValueError naming the field, before the tree is used, without hanging and
without allocating more than the save holds."""

import base64
import fractions
import hashlib
import io
import json
import os
import pathlib
import pickle
import shutil
import tracemalloc

import h5py
import numpy as np
import pandas as pd
import pytest
import tables

from nimbrel.data.sql import DataManagerSqlite
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from ._tree_services import frame, lg


@pytest.fixture(scope="module")
def original(tmp_path_factory):
    """A save of a service with per-node estimation state, a cleaning tree
    and a buffer."""
    root = tmp_path_factory.mktemp("hostile")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(root))
        mp.chdir(root)
        service = lg(chunk_size=500, build_w_estimation=True,
                     optimized_for=["training", "cleaning"])
        service.build_from_df(frame(2_300, seed=3), verbose=0)
        return pathlib.Path(service.save(root / "saves", override=True, name="svc"))


@pytest.fixture
def saved(original, isolated):
    copy = isolated["tmp"] / "svc"
    shutil.copytree(original, copy, symlinks=True)
    return copy


def _edit(change):
    def spoil(saved):
        path = saved / "service_params.json"
        params = json.loads(path.read_text())
        change(params)
        path.write_text(json.dumps(params))
    return spoil


def _tree(params, i=0):
    return params["trees_data"]["trees"][i]


def _leaf(params):
    return _tree(params)["levels"][0][0]


def _npy_claiming(rows):
    """.npy bytes (base64) whose header claims `rows` int64 rows, holding 8 bytes."""
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        buffer, {"descr": "<i8", "fortran_order": False, "shape": (rows,)})
    return base64.b64encode(buffer.getvalue() + bytes(8)).decode("ascii")


def _estimation(params):
    for level in _tree(params)["levels"]:
        for node in level:
            state = (node.get("coreset") or {}).get("estimation_params_")
            if state:
                return state
    raise AssertionError("no node keeps an estimation state")


def _set_d(params, value):
    state = _estimation(params)
    entries = [v for v in (state.get("by_label") and [e for _, e in state["by_label"]]
                           or [state]) if isinstance(v, dict) and "D" in v]
    assert entries, state
    entries[0]["D"] = value


def _narrower_basis(params):
    """The first basis a column (and a direction) short, D_inv alike: a
    basis some build of narrower rows could write."""
    state = _estimation(params)
    entries = [v for v in (state.get("by_label") and [e for _, e in state["by_label"]]
                           or [state]) if isinstance(v, dict) and "D" in v]
    entry = entries[0]
    entry["D"] = [row[:-1] for row in entry["D"][:-1]]
    entry["D_inv"] = [row[:-1] for row in entry["D_inv"][:-1]]


def _data_file_outside(saved):
    params = json.loads((saved / "service_params.json").read_text())
    inside = saved / pathlib.Path(params["data_manager_schema"]["db_file"]).name
    outside = saved.parent / "elsewhere.h5"
    # The very bytes the save recorded, so that only the link is wrong.
    shutil.copyfile(inside, outside)
    inside.unlink()
    os.symlink(outside, inside)


HOSTILE = {
    "model_cls as module:function": (_edit(lambda p: p["class_params"].__setitem__(
        "model_cls", "os:system")), "model_cls"),
    "model_cls as a function reference": (_edit(lambda p: p["class_params"].__setitem__(
        "model_cls", {"module": "os", "qualname": "system"})), "model_cls"),
    "n_represents as text": (_edit(lambda p: _leaf(p).__setitem__("n_represents", "12")),
                             r"levels\[0\]\[0\]\.n_represents"),
    "n_represents count as text": (_edit(lambda p: _leaf(p).__setitem__(
        "n_represents", [[0, "5"], [1, 7]])), r"n_represents \(count of 0\)"),
    "negative height": (_edit(lambda p: _leaf(p).__setitem__("height", -1)), r"\.height"),
    "array header claiming 1e12 rows": (_edit(lambda p: _leaf(p).__setitem__(
        "coreset_idxs", _npy_claiming(10**12))), r"levels\[0\]\[0\]\.coreset_idxs"),
    "array that is not base64": (_edit(lambda p: _leaf(p).__setitem__(
        "coreset_weights", "!!")), r"coreset_weights"),
    "weights for other rows": (_edit(lambda p: _leaf(p).__setitem__(
        "coreset_weights", _leaf(p)["coreset_weights"] and _npy_claiming(1))),
        r"coreset_weights"),
    "100,000 levels": (_edit(lambda p: _tree(p)["levels"].extend([[]] * 100_000)),
                       r"trees\[0\]\.levels"),
    "nodes a level cannot hold": (_edit(lambda p: _tree(p)["levels"][1].extend(
        _tree(p)["levels"][0])), r"levels\[1\]"),
    "tree_params as a mapping": (_edit(lambda p: p.__setitem__(
        "tree_params", {"sample_params": {}})), "tree_params"),
    "tree_params as text": (_edit(lambda p: p.__setitem__("tree_params", "x")), "tree_params"),
    "tree_params for fewer trees": (_edit(lambda p: p.__setitem__(
        "tree_params", p["tree_params"][:0])), "tree_params"),
    "tree optimized for something else": (_edit(lambda p: _tree(p).__setitem__(
        "optimized_for", "anything")), r"trees\[0\]\.optimized_for"),
    "a draw rule of no name": (_edit(lambda p: _tree(p).__setitem__("draw_seed", "weights")),
                               r"trees\[0\]\.draw_seed"),
    "a draw rule as a list": (_edit(lambda p: _tree(p).__setitem__("draw_seed", ["positions"])),
                              r"trees\[0\]\.draw_seed"),
    "a leaf seed as text": (_edit(lambda p: p["trees_data"].__setitem__("leaf_seed", "7")),
                            r"trees_data\.leaf_seed"),
    "a negative leaf seed": (_edit(lambda p: p["trees_data"].__setitem__("leaf_seed", -7)),
                             r"trees_data\.leaf_seed"),
    "estimation D as text": (_edit(lambda p: _set_d(p, "D")), r"estimation_params_.*\bD\b"),
    "estimation D of rows a feature narrower": (
        _edit(_narrower_basis), r"estimation_params_ is no estimation state of the service's "
                                r"rows: \d+\.D has \d+ columns .*encodes rows to \d+ columns"),
    "data file linked outside the save": (_data_file_outside, "db_file"),
}


@pytest.mark.parametrize("spoil, field", list(HOSTILE.values()), ids=list(HOSTILE))
def test_hostile_edit_is_refused_at_load(saved, spoil, field):
    spoil(saved)
    size = sum(p.stat().st_size for p in saved.rglob("*") if p.is_file())
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match=field):
            CoresetTreeServiceLG.load(saved)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # Loading reads the save and builds on it; nothing it claims is allocated.
    assert peak < 20 * size + (32 << 20)


def test_the_unedited_save_loads_and_fits(saved):
    loaded = CoresetTreeServiceLG.load(saved)
    loaded.fit()
    assert loaded.get_cleaning_samples(size=5)["idx"].shape == (5,)


def test_a_sqlite_data_file_linked_outside_the_save_is_refused(isolated):
    manager = DataManagerSqlite(working_directory=isolated["cwd"],
                                data_params={"target": {"name": "y"}})
    service = lg(chunk_size=500, data_manager=manager, data_params=None)
    service.build_from_df(frame(1_200, seed=4), verbose=0)
    saved = pathlib.Path(service.save(isolated["tmp"] / "saves"))
    _data_file_outside(saved)
    with pytest.raises(ValueError, match="db_file"):
        CoresetTreeServiceLG.load(saved)


class _Opens:
    """Unpickling this creates the file `path`: a pickled object whose
    building runs a function the file names."""

    def __init__(self, path):
        self.path = str(path)

    def __reduce__(self):
        return (open, (self.path, "w"))


def _edit_data_file(saved, edit, digest=True):
    """Apply `edit` to the path of the saved data file and record the edited
    file's digest (or none)."""
    path = saved / "service_params.json"
    params = json.loads(path.read_text())
    db_file = saved / pathlib.Path(params["data_manager_schema"]["db_file"]).name
    edit(db_file)
    params["data_manager_schema"]["db_file_sha256"] = (
        hashlib.sha256(db_file.read_bytes()).hexdigest() if digest else None)
    path.write_text(json.dumps(params))


def _set_attribute(saved, node, name, value, digest=True):
    """Store `value` as the attribute `name` of `node` of the saved data file,
    as PyTables stores it (objects pickled)."""
    def edit(db_file):
        with tables.open_file(db_file, "a") as f:
            setattr(f.get_node(node)._v_attrs, name, value)
    _edit_data_file(saved, edit, digest)


@pytest.mark.parametrize("node, name, value, why", [
    ("/dataset/indices", "pandas_type", fractions.Fraction(1, 3),
     "a pickle naming fractions.Fraction"),
    ("/dataset/table_mapping/table", "table_name_dtype", fractions.Fraction(1, 3),
     "a pickle naming fractions.Fraction"),
    # Attributes the store itself writes pickled (lists, dictionaries, None).
    ("/dataset/indices", "info", "opens", "a pickle naming io.open"),
    ("/dataset/table_mapping/table", "table_idx_kind", "opens", "a pickle naming io.open"),
    ("/", "added", "opens", "a pickle naming io.open"),
    # A plain value pickled where the store writes text.
    ("/dataset/indices", "encoding", {"name": "UTF-8"}, "a pickle where the store writes plain"),
], ids=["text-as-object", "dtype-as-object", "pickled-entry-as-object", "column-kinds-as-object",
        "added-object", "text-as-dictionary"])
@pytest.mark.parametrize("digest", [True, False], ids=["digest-recomputed", "no-digest"])
def test_pickled_attributes_are_refused_at_load_and_never_unpickled(saved, isolated, node, name,
                                                                    value, why, digest):
    marker = isolated["tmp"] / "ran"
    _set_attribute(saved, node, name, _Opens(marker) if value == "opens" else value, digest)
    with pytest.raises(ValueError, match=(
            f"holds the attribute '{name}' of {node} as {why}.*: stored attributes must be of "
            "the types the store writes")):
        CoresetTreeServiceLG.load(saved)
    assert not marker.exists()
    # The refused copy of the data file is not left behind.
    assert not list(isolated["cwd"].rglob("*.h5"))


# Pickles that PyTables unpickles as it reads the attribute, stored as no
# pickle the store writes is: behind an INT whose text C's unpickler reads
# (strtol takes "0x1") and Python's int() does not, then a POP; as a
# variable-length ASCII string, which h5py hands over as text; in the binary
# protocol, which names what it builds from the stack.
_STORED_AS = {
    "behind-hexadecimal-int": lambda value: (np.bytes_(b"I0x1\n0" + pickle.dumps(value, 0)), None),
    "variable-length-ascii": lambda value: (pickle.dumps(value, 0).decode("ascii"),
                                            h5py.string_dtype("ascii")),
    "protocol-5": lambda value: (np.bytes_(pickle.dumps(value, 5)), None),
}


@pytest.mark.parametrize("node, name, value, why", [
    ("/dataset/indices", "info", "opens", "a pickle naming io.open"),
    ("/dataset/indices", "pandas_type", {"name": "frame_table"},
     "a pickle where the store writes plain text"),
    ("/dataset/indices/table", "FIELD_1_NAME", ["index"], "a pickle where the store writes plain text"),
], ids=["object-that-runs-code", "text-as-dictionary", "column-name-as-list"])
@pytest.mark.parametrize("stored", list(_STORED_AS))
@pytest.mark.parametrize("digest", [True, False], ids=["digest-recomputed", "no-digest"])
def test_pickles_the_reader_unpickles_are_refused_however_stored(saved, isolated, node, name, value,
                                                                 why, stored, digest):
    marker = isolated["tmp"] / "ran"
    data, dtype = _STORED_AS[stored](_Opens(marker) if value == "opens" else value)

    def edit(db_file):
        with h5py.File(db_file, "a") as f:
            del f[node].attrs[name]
            f[node].attrs.create(name, data, dtype=dtype)
        if value != "opens":
            # PyTables reads the attribute as the object, not as text.
            with tables.open_file(db_file) as f:
                assert getattr(f.get_node(node)._v_attrs, name) == value

    _edit_data_file(saved, edit, digest)
    with pytest.raises(ValueError, match=(
            f"holds the attribute '{name}' of {node} as {why}: stored attributes must be of "
            "the types the store writes")):
        CoresetTreeServiceLG.load(saved)
    assert not marker.exists()
    assert not list(isolated["cwd"].rglob("*.h5"))


@pytest.fixture(scope="module")
def timed_original(tmp_path_factory):
    """A save of a service whose feature "t" was built from month-first text
    declared as times: it keeps the format that text was read with."""
    root = tmp_path_factory.mktemp("timed")
    rows = frame(1_200, seed=6)
    days = pd.Timestamp("2023-01-01") + pd.to_timedelta(np.arange(len(rows)) % 300, unit="D")
    rows["t"] = days.strftime("%m/%d/%Y")
    features = [*(f"f{i}" for i in range(4)), "colour", {"name": "t", "dtype": "datetime64[ns]"}]
    service = lg(chunk_size=500, data_params={"target": {"name": "y"}, "features": features})
    service.build_from_df(rows, verbose=0)
    service.fit()
    saved = pathlib.Path(service.save(root / "saves", name="timed"))
    internal = _internal(json.loads((saved / "service_params.json").read_text()))
    assert internal["time_formats_"] == [["t", "%m/%d/%Y"]]
    return saved, rows.drop(columns="y").iloc[:50], service.predict_proba(rows.iloc[:50])


def _internal(params):
    return params["data_manager_schema"]["data_params_internal"]


def _time_formats(value):
    return _edit(lambda p: _internal(p).__setitem__("time_formats_", value))


# The field a save's time formats are kept in, set to what no build writes.
HOSTILE_TIME_FORMATS = {
    "text": "abc",
    "a number": 5,
    "an entry without its format": [["t"]],
    "a format that is a number": [["t", 5]],
    "a directive of no date or time": [["t", "%s%s%s"]],
    "a stray %": [["t", "%"]],
    "pandas' reading value by value": [["t", "mixed"]],
    "a format of 128,000 characters": [["t", "%d" * 64_000]],
    "a feature that is no time": [["f0", "%m/%d/%Y"]],
    "a time feature twice": [["t", "%m/%d/%Y"], ["t", "%d/%m/%Y"]],
}


# A feature of times is tens of thousands of days beside numbers of units,
# which the default solver does not fit within its iterations.
_UNCONVERGED = pytest.mark.filterwarnings(
    "ignore:lbfgs failed to converge:sklearn.exceptions.ConvergenceWarning")


@_UNCONVERGED
@pytest.mark.parametrize("value", list(HOSTILE_TIME_FORMATS.values()), ids=list(HOSTILE_TIME_FORMATS))
def test_saved_time_formats_not_as_a_build_writes_them_are_refused(timed_original, isolated,
                                                                    value):
    """A save's formats of its time features' text are each a time feature's
    name and a format a build writes: anything else is refused at load,
    naming the field, before a predict reads text with it."""
    copy = isolated["tmp"] / "timed"
    shutil.copytree(timed_original[0], copy, symlinks=True)
    _time_formats(value)(copy)
    with pytest.raises(ValueError, match=r"^The saved data manager cannot be read: "
                                         r"data_params_internal\.time_formats_"):
        CoresetTreeServiceLG.load(copy)


@_UNCONVERGED
@pytest.mark.parametrize("value, refused", [
    ([["t", "%m/%d/%Y"]], False),
    ([["t", "ISO8601"]], False),
    (None, False),
    # The longest format taken, and one past it.
    ([["t", "%m/%d/%Y" + " " * 92]], False),
    ([["t", "%m/%d/%Y" + " " * 93]], True),
])
def test_saved_time_formats_as_a_build_writes_them_load(timed_original, isolated, value, refused):
    """The formats a build writes load, up to the longest taken; the save
    whose format is its own predicts as the service did."""
    saved, X, want = timed_original
    copy = isolated["tmp"] / "timed"
    shutil.copytree(saved, copy, symlinks=True)
    _time_formats(value)(copy)
    if refused:
        with pytest.raises(ValueError, match=r"time_formats_\[0\] \(feature 't'\): its format is "
                                             r"101 characters long, past the 100"):
            CoresetTreeServiceLG.load(copy)
        return
    loaded = CoresetTreeServiceLG.load(copy)
    if value == [["t", "%m/%d/%Y"]]:
        np.testing.assert_array_equal(loaded.predict_proba(X), want)


def _reading(change):
    return _edit(lambda p: change(_internal(p)))


def _first_categories(change):
    def edit(internal):
        internal["categories_"][0] = change(internal["categories_"][0])
    return _reading(edit)


# A save's reading state (what every later row is read with) edited as no
# build writes it, and the field each refusal names.
HOSTILE_READINGS = {
    "categories text": (_reading(lambda i: i.__setitem__("categories_", "abc")),
                        r"categories_ must be one list"),
    "categories emptied": (_reading(lambda i: i.__setitem__("categories_", [])),
                           r"categories_ must be one list"),
    "categories left out": (_reading(lambda i: i.__setitem__("categories_", None)),
                            r"categories_ is missing"),
    "a column's categories emptied": (_first_categories(lambda c: []),
                                      r"preprocessing\.ohe_used_categories\[4\] holds 0"),
    "a category twice": (_first_categories(lambda c: c + c[:1]),
                         r"categories_\[0\]\[\d+\] repeats the category"),
    "a category a list": (_first_categories(lambda c: [c] + c[1:]),
                          r"categories_\[0\]\[0\] must be a category, found list"),
    "a position past the features": (
        _reading(lambda i: i["categorical_features_"].__setitem__(0, 6)),
        r"categorical_features_\[0\] must be a feature position below 6"),
    "positions text": (_reading(lambda i: i.__setitem__("time_features_", "5")),
                       r"time_features_ must be a list of feature positions"),
}


@_UNCONVERGED
@pytest.mark.parametrize("spoil, field", list(HOSTILE_READINGS.values()),
                         ids=list(HOSTILE_READINGS))
def test_a_saved_reading_state_no_build_writes_is_refused(timed_original, isolated, spoil, field):
    """The categories codes stand for, the positions of each kind of feature
    and the codes the preprocessing uses are checked at load, as an
    estimator's preprocessing file is: an edit is refused naming the field,
    not read into every later row."""
    copy = isolated["tmp"] / "timed"
    shutil.copytree(timed_original[0], copy, symlinks=True)
    spoil(copy)
    with pytest.raises(ValueError, match=r"^The saved data manager cannot be read: "
                                         r"data_params_internal\." + field):
        CoresetTreeServiceLG.load(copy)
