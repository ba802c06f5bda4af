"""A tree built from files is the same whether the next piece of a file is read
ahead in a worker thread (more than one CPU) or not (one CPU), also when a file
fails part-way; a failed build leaves no file open and no reader running."""

import os
import threading

import numpy as np
import pandas as pd
import pytest

import nimbrel.data.read_ahead as read_ahead_module

from ._tree_services import frame, lg

# Where a broken file breaks: a row in its second chunk.
BROKEN_ROW = 1700


def _write(folder, *, broken=None, targets=False):
    """Three CSV files of 2,500 rows (chunks of 1,000, 1,000 and 500), in a
    folder of their own; the second broken as `broken` says: "parse" (a row with
    too many fields) or "value" (an infinite number, which the encoding refuses)."""
    features = folder / "features"
    features.mkdir(parents=True)
    if targets:
        (folder / "targets").mkdir()
    for i in range(3):
        data = frame(2500, seed=i)
        if targets:
            data.pop("y").to_frame().to_csv(folder / "targets" / f"p{i}.csv", index=False)
        text = data.to_csv(index=False).splitlines(keepends=True)
        if i == 1 and broken == "parse":
            text.insert(BROKEN_ROW, "1,2,3,4,5,6,7,8,9\n")
        elif i == 1 and broken == "value":
            text[BROKEN_ROW] = "inf" + text[BROKEN_ROW][text[BROKEN_ROW].index(","):]
        (features / f"p{i}.csv").write_text("".join(text))
    return folder


def _build(folder, work, cpus, monkeypatch, *, targets=False, after=False, **kw):
    """The service built from `folder` with `cpus` CPUs (`after` a first build
    of other rows, as a partial build; `kw`, the service's other keywords),
    and the error the build raised (None if none)."""
    monkeypatch.setattr(read_ahead_module, "_cpus_available", lambda: cpus)
    service = lg(chunk_size=1000, working_directory=work, **kw)
    target_path = str(folder / "targets") if targets else None
    try:
        if after:
            service.build_from_df(frame(400, seed=9), verbose=0)
        build = service.partial_build_from_file if after else service.build_from_file
        build(str(folder / "features"), target_file_path=target_path, verbose=0)
    except Exception as e:  # noqa: BLE001 - compared between the two builds
        return service, e
    return service, None


def _state(service):
    """Every node of the tree, its buffer and the coreset of every level."""
    tree = service.trees[0]
    nodes = [[(node.coreset_idxs, node.coreset_weights, node.n_represents) for node in level]
             for level in tree.tree]
    buffer = None if tree.buffer_node is None else tree.buffer_node.build_indexes
    coresets = [service.get_coreset(level=level) for level in range(service.get_max_level() + 1)]
    return nodes, buffer, coresets


def _assert_same(a, b):
    if isinstance(a, dict):
        assert a.keys() == b.keys()
        for key in a:
            _assert_same(a[key], b[key])
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b):
            _assert_same(x, y)
    else:
        np.testing.assert_array_equal(a, b, strict=True)


@pytest.mark.parametrize("broken, targets", [(None, False), (None, True), ("parse", False),
                                             ("value", False)],
                         ids=["whole", "target-files", "fails-to-parse", "fails-to-encode"])
def test_reading_ahead_gives_the_same_tree(tmp_path, monkeypatch, broken, targets):
    folder = _write(tmp_path / "data", broken=broken, targets=targets)
    # A failed first build is undone: a failed partial build keeps the rows
    # read before the failure, which are compared.
    (one, error_one), (two, error_two) = (
        _build(folder, tmp_path / f"work{cpus}", cpus, monkeypatch, targets=targets,
               after=broken is not None)
        for cpus in (1, 2))
    if broken is None:
        assert error_one is None and error_two is None
    else:
        # The same error, after the same rows: the trees below are equal too.
        assert type(error_one) is type(error_two) and str(error_one) == str(error_two)
        assert isinstance(error_one, pd.errors.ParserError if broken == "parse" else ValueError)
    _assert_same(_state(one), _state(two))


def _open_files_below(folder):
    folder = str(folder)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(folder):
            found.append(target)
    return found


@pytest.mark.parametrize("broken", ["parse", "value"])
@pytest.mark.parametrize("cpus", [1, 2])
def test_failed_build_closes_its_files_at_once(tmp_path, monkeypatch, cpus, broken):
    folder = _write(tmp_path / "data", broken=broken)
    service, error = _build(folder, tmp_path / "work", cpus, monkeypatch)
    # The error, and with it its traceback and every frame of the build, is
    # still held here.
    assert error is not None and error.__traceback__ is not None
    assert _open_files_below(folder) == []
    assert not [t for t in threading.enumerate() if t.name == "nimbrel-read-ahead"]


@pytest.mark.parametrize("max_memory_gb, refused", [(1.0, False), (0.001, True)],
                         ids=["builds", "refused"])
def test_under_a_limit_nothing_is_read_ahead_before_the_build_is_checked(
        tmp_path, monkeypatch, max_memory_gb, refused):
    """On two CPUs a build under a memory limit reads its first piece on its
    own thread, and the next is read ahead only once the check of its memory
    by that piece has passed: a build refused there has read nothing beside
    the check (the next file parsed beside it took the process past the
    limit); one that passes reads ahead from then on, in the worker, and
    builds the tree it builds on one CPU."""
    folder = _write(tmp_path / "data")
    events = []

    def reader(path, **kw):
        events.append(("read", os.path.basename(path), threading.current_thread().name))
        return pd.read_csv(path, **kw)

    import nimbrel.core.tree._build as build_module  # noqa: PLC0415 - patched here alone

    check = build_module.check_encoding_size

    def checked(*args, **kw):
        out = check(*args, **kw)
        events.append(("checked",))
        return out

    monkeypatch.setattr(build_module, "check_encoding_size", checked)
    caller = threading.current_thread().name
    built = []
    for cpus in (2, 1):
        monkeypatch.setattr(read_ahead_module, "_cpus_available", lambda n=cpus: n)
        events.clear()
        service = lg(chunk_size=1000, max_memory_gb=max_memory_gb,
                     working_directory=tmp_path / f"w{cpus}")
        try:
            service.build_from_file(str(folder / "features"), reader_f=reader, verbose=0)
        except ValueError:
            assert refused
            break
        assert not refused
        built.append(service)
        if cpus == 1:
            break
        # The first piece on the caller's thread (the check's count of the
        # files' text reads them there too), the others after the check, in
        # the worker.
        assert events[0] == ("read", "p0.csv", caller)
        assert [e for e in events if e[0] == "checked" or e[2] == "nimbrel-read-ahead"] == [
            ("checked",), ("read", "p1.csv", "nimbrel-read-ahead"),
            ("read", "p2.csv", "nimbrel-read-ahead")]
    assert not [t for t in threading.enumerate() if t.name == "nimbrel-read-ahead"]
    if refused:
        assert events[0] == ("read", "p0.csv", caller)
        assert all(e[0] == "read" and e[2] == caller for e in events)
    else:
        _assert_same(_state(built[0]), _state(built[1]))
