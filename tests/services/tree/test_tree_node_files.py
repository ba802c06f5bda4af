"""Finished tree nodes keep their per-row arrays (pool indexes, sample, the
coreset's sensitivities, weights and labels) in files below the service's
cache directory, mapped read-only when read: a tree's memory does not grow
with the rows it was built from, and every reader gets what it got from
arrays held in memory."""

import atexit
import copy
import gc
import mmap
import os
import pickle

import numpy as np
import pytest

from nimbrel.core.tree import TreeBuilder
from nimbrel.core.tree._spill import NodeFiles
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from ._tree_services import frame, lg

# 5 leaves of 1000 rows and a buffer of 300 rows.
ROWS, CHUNK = 5300, 1000


def _build(**kw):
    service = lg(chunk_size=CHUNK, optimized_for=["training", "cleaning"], chunk_sample_ratio=0.2,
                 build_w_estimation=True, **kw)
    service.build_from_df(frame(ROWS, seed=3), verbose=0)
    return service


@pytest.fixture
def in_memory(monkeypatch):
    """A builder with nowhere to write keeps every array on the heap, as
    trees did before their nodes went to files."""
    def build(**kw):
        with monkeypatch.context() as m:
            m.setattr(TreeBuilder, "_files", lambda self: None)
            return _build(**kw)
    return build


def _nodes(service):
    return [n for tree in service.trees for level in tree.tree for n in level]


def _node_directories(service):
    return sorted(service._cache_dir.glob("tree_nodes_*"))


def _mapped(path_part):
    with open("/proc/self/maps") as maps:
        return [line for line in maps if path_part in line]


def _coresets(s):
    return [(c["ind"].tolist(), c["w"].tolist())
            for c in (s.get_coreset(level=level) for level in range(s.get_max_level() + 1))]


def _cleaning(s):
    out = s.get_cleaning_samples(size=60)
    return out["idx"].tolist(), out["importance"].tolist()


def _resampled(s):
    return s.fit(resample=True).coef_.tolist()


def _leaf_sensitivities(s):
    coreset, prep, ohe, te = s._get_coreset_for_estimation(0)
    return np.asarray(s._estimate_leaf_sensitivities(
        tree_idx=0, coreset=coreset, preprocessing_dict=prep, ohe_used_cat_encoded=ohe,
        te_used_cat_encoded=te)).tolist()


def _tuning(s):
    # Level 1 holds fewer nodes than cross validation has folds.
    data = s.get_hyperparameter_tuning_data(level=1, validation_method="hold-out validation")
    return {k: np.asarray(v).tolist() for k, v in data.items() if isinstance(v, np.ndarray)}


def _saved_and_loaded(s, tmp):
    loaded = CoresetTreeServiceLG.load(s.save(tmp / "saves"))
    assert all(n.is_spilled for n in _nodes(loaded)), "loaded nodes stay on the heap"
    return _coresets(loaded) + [_cleaning(loaded)]


def _partial_build(s):
    s.partial_build_from_df(frame(2100, seed=4), verbose=0)
    return _coresets(s)


@pytest.mark.parametrize("read", [
    _coresets, _cleaning, _resampled, _leaf_sensitivities, _tuning, _partial_build,
    pytest.param("save-load", id="save-load"),
], ids=lambda f: getattr(f, "__name__", f).strip("_"))
def test_readers_get_what_arrays_in_memory_give(in_memory, isolated, read):
    if read == "save-load":
        def read(s):
            return _saved_and_loaded(s, isolated["tmp"] / type(s).__name__ / str(id(s)))
    spilled, held = _build(), in_memory()
    assert all(n.is_spilled for n in _nodes(spilled)) and len(_nodes(spilled)) == 2 * 8
    assert not any(n.is_spilled for n in _nodes(held))
    assert read(spilled) == read(held)
    # Reading leaves the nodes in their files; the nodes a partial build
    # adds go there too.
    assert all(n.is_spilled for n in _nodes(spilled))


def _file_backed(array):
    base = array
    while isinstance(base, np.ndarray):
        base = base.base
    return isinstance(base, mmap.mmap) and not array.flags.writeable


def test_a_finished_node_holds_no_per_row_array_on_the_heap():
    service = _build()
    directory, = _node_directories(service)
    for node in _nodes(service):
        coreset = node.coreset
        arrays = {name: getattr(node, name) for name in (
            "build_indexes", "preprocessed_indexes", "random_sample_indexes", "coreset_idxs",
            "coreset_weights", "importance")}
        arrays.update({f"coreset.{name}": getattr(coreset, name)
                       for name in ("sensitivities", "sample_weight_", "y_encoded")})
        assert len(arrays["preprocessed_indexes"]) == coreset.n_samples > 0
        # Inner nodes have no importance.
        assert all(_file_backed(a) for a in arrays.values() if a is not None), [
            name for name, a in arrays.items() if a is not None and not _file_backed(a)]
        # What stays with the node is the coreset without those arrays.
        del coreset, arrays
        gc.collect()
        assert node._coreset.state["sensitivities"] is None
    # The buffer changes with every build: it stays in memory.
    buffer = service.trees[0].buffer_node
    assert len(buffer.build_indexes) == ROWS % CHUNK and not _file_backed(buffer.build_indexes)
    assert not _file_backed(buffer.coreset.sensitivities)
    # The trees' leaves share the chunk's index arrays, and their files.
    first, cleaning_first = service.trees[0].tree[0][0], service.trees[1].tree[0][0]
    assert first._arrays["build_indexes"] is cleaning_first._arrays["build_indexes"]
    assert len(list(directory.iterdir())) > 0


def test_maps_and_descriptors_go_with_the_arrays():
    service = _build()
    directory, = _node_directories(service)
    # What earlier tests of this worker left to the collector must not close
    # its descriptors inside the count.
    gc.collect()
    fds = len(os.listdir("/proc/self/fd"))
    held = [(n.build_indexes, n.coreset) for n in _nodes(service)]
    assert len(_mapped(str(directory))) >= len(held)
    # Reads that overlap share one map; a node's coreset is one instance.
    assert held[0][0] is _nodes(service)[0].build_indexes
    assert held[0][1] is _nodes(service)[0].coreset
    del held
    gc.collect()
    assert _mapped(str(directory)) == []
    assert len(os.listdir("/proc/self/fd")) == fds


def test_changes_to_a_coreset_outlive_the_instance_that_made_them():
    service = _build()
    node = _nodes(service)[0]
    first = node.coreset
    state = first.random_state.bit_generator.state
    first.sample(coreset_size=5)
    info = first.sample_info_
    replaced = np.arange(len(first.sensitivities), dtype=float) + 1.0
    first.sensitivities = replaced
    del first
    gc.collect()
    again = node.coreset
    # The generator moved on, the record of the last sample and the new
    # scores stayed; the untouched per-row arrays are mapped again.
    assert again.random_state.bit_generator.state != state
    assert again.sample_info_ is info
    assert again.sensitivities is replaced
    assert not again.sample_weight_.flags.writeable


@pytest.mark.parametrize("duplicate", [copy.deepcopy, lambda s: pickle.loads(pickle.dumps(s))],
                         ids=["deepcopy", "pickle"])
def test_a_copy_keeps_its_trees_after_the_original_and_its_files_are_gone(duplicate):
    def arrays(service):
        return [(n.build_indexes.tolist(), n.coreset_idxs.tolist(), n.coreset_weights.tolist(),
                 n.coreset.sensitivities.tolist(), n.coreset.y_encoded.tolist())
                for n in _nodes(service)]

    service = _build()
    expected = arrays(service)
    twin = duplicate(service)
    directory, = _node_directories(service)
    service._cleanup()
    del service
    gc.collect()
    assert not directory.exists()
    assert not any(n.is_spilled for n in _nodes(twin))
    assert arrays(twin) == expected


def test_node_files_go_with_the_service_also_from_a_directory_it_does_not_own(isolated):
    given = isolated["tmp"] / "given"
    service = _build(cache_dir=str(given))
    directory, = sorted(given.glob("tree_nodes_*"))
    del service
    gc.collect()
    assert given.is_dir() and not directory.exists()


def test_a_forked_child_reads_the_nodes_and_leaves_the_files_to_its_parent():
    service = _build()
    directory, = _node_directories(service)
    expected = _coresets(service)
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child reports through the pipe
        code = 1
        try:
            os.close(reader)
            ok = _coresets(service) == expected
            # A child that ends normally runs the exit hooks, the finalisers
            # of the node files among them.
            atexit._run_exitfuncs()
            os.write(writer, b"1" if ok else b"0")
            code = 0
        finally:
            os._exit(code)
    os.close(writer)
    with os.fdopen(reader, "rb") as answer:
        said = answer.read()
    _, status = os.waitpid(pid, 0)
    assert status == 0 and said == b"1"
    assert directory.exists() and _coresets(service) == expected


def test_an_empty_array_of_a_node_does_not_hold_the_chunk_it_was_cut_from():
    # Without random samples a leaf's sample is an empty slice of the chunk's
    # indexes; kept as it is, it would keep every index of the chunk alive.
    service = lg(chunk_size=CHUNK)
    service.build_from_df(frame(ROWS, seed=3), verbose=0)
    empty = [n.random_sample_indexes for n in _nodes(service)]
    assert len(empty) == 8 and all(len(a) == 0 and a.base is None for a in empty)


def test_a_node_file_gives_back_arrays_of_every_kind(tmp_path):
    """The arrays of a node share one file and come back equal, read-only
    maps of it, with their type, shape and layout."""
    grid = np.arange(12, dtype=np.float32).reshape(3, 4)
    arrays = [np.arange(5, dtype=np.int64), np.array(["a", "bcd", ""]), np.asfortranarray(grid),
              grid, np.arange(10.0)[::3], np.array([1.5, -2.0], dtype=">f8"),
              np.array(["2024-01-02", "NaT"], dtype="M8[ns]"), np.zeros((3, 0)),
              np.array([True, False]), np.arange(7, dtype=np.uint8)]
    handles = NodeFiles(tmp_path).write(arrays)
    assert len({h.path for h in handles}) == 1
    for array, handle in zip(arrays, handles):
        back = handle.load()
        assert (back.dtype, back.shape) == (array.dtype, array.shape)
        np.testing.assert_array_equal(back, array)
        assert np.isfortran(back) == np.isfortran(array) and back.flags.aligned
        assert not back.flags.writeable and (back.size == 0 or _file_backed(back))
    with pytest.raises(ValueError, match="Python objects"):
        NodeFiles(tmp_path).write([np.array([{}, None], dtype=object)])
