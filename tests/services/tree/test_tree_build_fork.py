"""Processes forked (multiprocessing's default start on Linux) while a build in
another thread writes its HDF5 store: the build goes on as if no child had
been made, and no child holds a descriptor of the parent's store files (a
child's copy keeps the file's HDF5 lock after the parent closes the file,
and the parent's next open of it fails for as long as the child runs)."""

import multiprocessing
import os
import threading
import time

import numpy as np

from ._tree_services import frame, lg

# How every HDF5 file the stores write begins.
HDF5 = b"\x89HDF\r\n\x1a\n"


def _stores_under(directory):
    """The HDF5 files under `directory` that this process has open."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
            if target.startswith(directory + os.sep) and os.pread(int(fd), 8, 0) == HDF5:
                found.append(target)
        except OSError:
            continue  # the descriptor listdir used, or one that is no file
    return found


def _build(data, work):
    service = lg(chunk_size=100, data_manager="hdf5", working_directory=work)
    service.build_from_df(data, verbose=0)
    return service


def test_children_forked_during_a_build_hold_none_of_its_stores(tmp_path):
    data = frame(3_000, seed=4)
    work = os.path.realpath(tmp_path / "forked")
    ctx = multiprocessing.get_context("fork")
    # Each child lives until the build is over, holding what it inherited.
    finished, reports = ctx.Event(), ctx.Queue()

    def child():
        reports.put(_stores_under(work))
        finished.wait(120)

    built, failures = [], []

    def build():
        try:
            built.append(_build(data, work))
        except BaseException as e:  # noqa: BLE001 - the test reports it
            failures.append(e)

    builder = threading.Thread(target=build)
    builder.start()
    children = []
    try:
        while builder.is_alive() and len(children) < 12:
            children.append(ctx.Process(target=child))
            children[-1].start()
            time.sleep(0.05)
        builder.join()
    finally:
        finished.set()
        for c in children:
            c.join(60)
    assert failures == []
    assert len(children) > 1
    held = [reports.get(timeout=60) for _ in children]
    assert [c.exitcode for c in children] == [0] * len(children)
    assert [files for files in held if files] == []

    # The store holds what the same build without children stores.
    alone = _build(data, str(tmp_path / "alone"))
    for level in (0, 1):
        got, want = built[0].get_coreset(level=level), alone.get_coreset(level=level)
        np.testing.assert_array_equal(got["ind"], want["ind"])
        np.testing.assert_array_equal(got["w"], want["w"])
