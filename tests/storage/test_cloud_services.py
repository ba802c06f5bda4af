"""Services saved to each cloud store and loaded back, and built from its files."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from nimbrel.data.storage.atomic import writer_host
from nimbrel.services.coreset import CoresetServiceLG
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from ..services._flat_service import COLUMNS, make_frame, service
from ..services.tree._tree_services import frame as tree_frame
from ..services.tree._tree_services import lg

SERVICES = pathlib.Path(__file__).resolve().parent.parent / "services"


def test_service_save_and_load(store):
    frame = make_frame()
    X, y = frame[COLUMNS].to_numpy(dtype=object), frame["y"].to_numpy()
    s = service()
    s.build(X, y)
    s.fit()
    saves = f"{store.root}/runs/saves"
    saved = s.save(saves)
    assert saved.startswith(f"{saves}/") and store.backend.is_dir(saved)
    # Replacing a save by its name alone, beside a stamped save whose name it begins.
    replaced = s.save(saves, name=store.backend.name(saved).rsplit("_", 2)[0], override=True)
    assert store.backend.is_dir(replaced) and store.backend.is_dir(saved)
    again = s.save(saves, name=store.backend.name(replaced), override=True)
    assert again == replaced
    for path in (saved, replaced):
        loaded = CoresetServiceLG.load(path)
        np.testing.assert_array_equal(loaded.predict(X), s.predict(X))
        np.testing.assert_allclose(loaded.predict_proba(X), s.predict_proba(X))
        idxs, w = loaded.get_coreset()
        np.testing.assert_array_equal(idxs, s.get_coreset()[0])
        np.testing.assert_allclose(w, s.get_coreset()[1])
    # No staging directory is left beside the saves.
    assert sorted(store.backend.name(p) for p in store.backend.iterdir(saves, include_dirs=True)) == sorted(
        [store.backend.name(saved), store.backend.name(replaced)])


@pytest.mark.parametrize("manager", ["hdf5", "sqlite"])
def test_tree_service_save_and_load(store, manager):
    s = lg(chunk_size=200, data_manager=manager)
    s.build_from_df(tree_frame(700), verbose=0)
    s.fit(level=1)
    saves = f"{store.root}/runs"
    saved = s.save(saves)
    replaced = s.save(saves, name="svc", override=True)
    assert s.save(saves, name="svc", override=True) == replaced
    rows = tree_frame(40, seed=9).drop(columns="y")
    for path in (saved, replaced):
        loaded = CoresetTreeServiceLG.load(path)
        assert type(loaded.data_manager) is type(s.data_manager)
        np.testing.assert_allclose(loaded.predict_proba(rows), s.predict_proba(rows))
        # The rows come back from the saved data file as they were written.
        for level in (0, 1):
            got, want = (x.get_coreset(level=level, as_df=True) for x in (loaded, s))
            np.testing.assert_array_equal(got["ind"], want["ind"])
            pd.testing.assert_frame_equal(got["X"], want["X"])
    # No staging directory or scratch copy is left beside the saves.
    assert entries(store, saves) == sorted([store.backend.name(saved), "svc"])


TARGET = {"target": {"name": "y"}}


def built_service():
    frame = make_frame()
    s = service()
    s.build(frame[COLUMNS].to_numpy(dtype=object), frame["y"].to_numpy())
    s.fit()
    return s, frame[COLUMNS].to_numpy(dtype=object)


def entries(store, path):
    return sorted(store.backend.name(p) for p in store.backend.iterdir(path, include_dirs=True))


def test_save_and_load_at_the_container_root(store):
    s, X = built_service()
    replaced = s.save(store.root, name="svc", override=True)
    assert replaced == f"{store.root}/svc"
    assert s.save(store.root + "/", name="svc", override=True) == replaced
    stamped = s.save(store.root + "/", name="svc")
    assert store.backend.parent(stamped) == store.root + "/"
    for path in (replaced, stamped):
        np.testing.assert_allclose(CoresetServiceLG.load(path).predict_proba(X), s.predict_proba(X))
    newest = CoresetServiceLG.load(store.root, name="svc")
    np.testing.assert_array_equal(newest.get_coreset()[0], s.get_coreset()[0])
    assert entries(store, store.root) == sorted(["svc", store.backend.name(stamped)])


KILLED_SAVE = textwrap.dedent("""
    import sys
    import time

    sys.path.insert(0, sys.argv[1])
    from _flat_service import COLUMNS, make_frame, service
    from nimbrel.data.storage.storage_manager import StorageManager

    frame = make_frame()
    s = service()
    s.build(frame[COLUMNS].to_numpy(dtype=object), frame["y"].to_numpy())
    dump = StorageManager.dump_bytes

    def stalled(self, data, path):
        dump(self, data, path)
        if path.endswith(".saving/service_params.json"):
            print("staged", flush=True)
            time.sleep(600)

    StorageManager.dump_bytes = stalled
    s.save(sys.argv[2], name="svc", override=True)
""")


def test_a_killed_save_leaves_no_staging_after_the_next_save(store):
    saves = f"{store.root}/runs"
    store.prepare("runs/")
    child = subprocess.Popen([sys.executable, "-c", KILLED_SAVE, str(SERVICES), saves],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "staged\n", child.stderr.read()
    finally:
        os.kill(child.pid, signal.SIGKILL)
        child.communicate()
    (staged,) = entries(store, saves)
    assert staged.startswith(f".svc.{writer_host()}.nimbrel-{child.pid}-") and staged.endswith(".saving")
    # Staging of a writer that still runs here, and of another machine, stays.
    kept = [f".svc.{writer_host()}.nimbrel-{os.getppid()}-00c0ffee.saving",
            ".svc.0123456789abcdef.nimbrel-1-00c0ffee.saving"]
    store.put_many([f"runs/{name}/service_params.json" for name in kept])
    s, X = built_service()
    saved = s.save(saves, name="svc", override=True)
    assert entries(store, saves) == sorted(kept + ["svc"])
    np.testing.assert_allclose(CoresetServiceLG.load(saved).predict_proba(X), s.predict_proba(X))


def put_csv(store, key, frame):
    store.put(key, frame.to_csv(index=False).encode())


def test_a_build_from_changed_files_reads_them_again(store, tmp_path):
    old, new = make_frame(seed=0), make_frame(seed=1)
    put_csv(store, "in/p000.csv", old.iloc[:200])
    put_csv(store, "in/p001.csv", old.iloc[200:])
    copies = str(tmp_path / "copies")
    source = f"{store.root}/in"

    def build(**kw):
        s = service(data_params=TARGET).build_from_file(source, **kw)
        s.fit()
        return s

    first = build(local_copy_dir=copies)
    put_csv(store, "in/p000.csv", new.iloc[:200])
    again = build(local_copy_dir=copies)
    fresh = build()
    X = new[COLUMNS].to_numpy(dtype=object)
    np.testing.assert_allclose(again.predict_proba(X), fresh.predict_proba(X))
    np.testing.assert_array_equal(again.get_coreset()[0], fresh.get_coreset()[0])
    assert not np.allclose(first.predict_proba(X), fresh.predict_proba(X))
    # The unchanged file's copy is used as it is.
    unchanged = store.backend.local_copy(f"{source}/p001.csv", copies)
    mtime = os.stat(unchanged).st_mtime_ns
    build(local_copy_dir=copies)
    assert os.stat(unchanged).st_mtime_ns == mtime
