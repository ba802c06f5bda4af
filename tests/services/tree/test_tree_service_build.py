"""Building a tree service: the trees' shape over files, frames and arrays,
partial builds, the build rules, threads and progress output."""

import itertools
import pathlib
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import nimbrel.common
from nimbrel.core.tree import TreeOptimizedFor
from nimbrel.data.manager import DataManagerMemory
from nimbrel.services import _service_foundation
from nimbrel.services.coreset_tree import (
    CoresetTreeServiceKMeans,
    CoresetTreeServiceLG,
    CoresetTreeServicePCA,
)
from nimbrel.services.coreset_tree._base import CoresetTreeService, DataManagerT, calc_blas_limits

from ._tree_services import frame, lg


def _addresses(tree, level):
    nodes, addresses, n_exact, buffer = tree.get_all_nodes_at_some_generalised_level(level)
    return addresses, n_exact, buffer


def test_csv_build_then_partial_build_shape_the_tree(isolated):
    data = frame(5500)
    path = isolated["cwd"] / "data.csv"
    data.to_csv(path, index=False)
    service = lg(chunk_size=1000)
    assert service.build_from_file(str(path), verbose=0) is service
    tree = service.trees[0]
    assert len(tree.tree[0]) == 5
    assert len(tree.buffer_node.build_indexes) == 500
    assert service.get_max_level() == 2
    addresses, n_exact, buffer = _addresses(tree, 0)
    assert addresses == [(0, 0), (2, 4)] and n_exact == 1 and buffer is tree.buffer_node
    assert _addresses(tree, 1)[0] == [(1, 0), (1, 1), (2, 4)]

    service.partial_build_from_df(frame(600, seed=1), verbose=0)
    assert len(tree.tree[0]) == 6
    assert len(tree.buffer_node.build_indexes) == 100
    assert service.params["chunk_size"] == 1000


def test_coreset_of_each_level_holds_its_nodes_and_represents_every_row():
    service = lg(chunk_size=1000)
    service.build_from_df(frame(5500), verbose=0)
    tree = service.trees[0]
    sizes = []
    for level in range(3):
        nodes, _, _, buffer = tree.get_all_nodes_at_some_generalised_level(level)
        nodes = nodes + [buffer]
        coreset = service.get_coreset(level=level)
        ind, w = coreset["ind"], coreset["w"]
        assert len(coreset["X"]) == len(coreset["y"]) == len(w) == len(ind)
        assert np.all(np.diff(ind) > 0)
        # Every row comes from a node's pool; a leaf keeps its own sample.
        assert set(ind.tolist()) <= set(np.concatenate([n.preprocessed_indexes
                                                        for n in nodes]).tolist())
        for leaf in (n for n in nodes if n.height == 0):
            at = np.searchsorted(ind, leaf.coreset_idxs)
            np.testing.assert_array_equal(ind[at], leaf.coreset_idxs)
            np.testing.assert_array_equal(w[at], leaf.coreset_weights)
        assert len(ind) <= service._get_level_specific_n_samples_upper_bound(0, level)
        assert sum(coreset["n_represents"].values()) == 5500
        # The weights of a coreset stand for the rows it represents.
        assert w.sum() == pytest.approx(5500, rel=0.05)
        sizes.append(len(ind))
    # The leaf level (beside the buffer, which stands for fewer rows and draws
    # what it holds) is the leaves' samples as they are.
    np.testing.assert_array_equal(ind, np.sort(np.concatenate([n.coreset_idxs for n in nodes])))
    # Deeper levels keep more nodes, hence more rows.
    assert sizes[0] < sizes[1] < sizes[2]
    with pytest.raises(ValueError, match="level"):
        service.get_coreset(level=3)


def _rows_of(node, ind, w):
    """(rows, weight) of a level coreset that come from `node`'s pool."""
    inside = np.isin(ind, node.preprocessed_indexes)
    return int(inside.sum()), float(w[inside].sum())


@pytest.mark.parametrize("coreset_size", [100, {0: 40, 1: 60}], ids=["size", "class sizes"])
def test_heads_of_a_level_draw_in_proportion_to_the_rows_they_stand_for(coreset_size):
    # 7 chunks: beside the root of 4 leaves stand a head of 2 leaves and a
    # leaf. Each node drew 100; at level 0 the two inner heads share their 200
    # draws 2:1 by the rows under them, drawn afresh from their pools.
    service = lg(chunk_size=200, data_tuning_params={"coreset_size": coreset_size})
    service.build_from_df(frame(1400), verbose=0)
    tree = service.trees[0]
    nodes, addresses, _, _ = tree.get_all_nodes_at_some_generalised_level(0)
    assert addresses == [(0, 0), (1, 2), (2, 6)]
    big, small, leaf = nodes
    coreset = service.get_coreset(level=0)
    ind, w = coreset["ind"], coreset["w"]
    (big_rows, big_w), (small_rows, small_w) = _rows_of(big, ind, w), _rows_of(small, ind, w)
    # Both stored samples hold about as many rows: the fresh draws do not.
    assert abs(len(big.coreset_idxs) - len(small.coreset_idxs)) < 15
    assert big_rows > 1.3 * small_rows
    # Each head's rows still weigh what it stands for, per class as well.
    assert big_w == pytest.approx(800, rel=0.1) and small_w == pytest.approx(400, rel=0.1)
    for label, count in coreset["n_represents"].items():
        assert w[coreset["y"] == label].sum() == pytest.approx(count, rel=0.1)
    assert _rows_of(leaf, ind, w) == (len(leaf.coreset_idxs), leaf.coreset_weights.sum())
    # The same rows at every call, and the fit trains on them.
    np.testing.assert_array_equal(service.get_coreset(level=0)["ind"], ind)
    np.testing.assert_array_equal(service._get_coreset_internal(purpose="fit")["ind"], ind)


@pytest.mark.parametrize("max_memory_gb, enable_estimation", [
    (None, False), (0.5, False), (0.5, True)])
def test_the_first_datas_labels_are_counted_once_to_size_the_trees(monkeypatch, max_memory_gb,
                                                                   enable_estimation):
    """The chunk, the node size, the estimation states and the memory
    estimate are sized by the classes of the first data's labels: a count
    sorts a copy of them (7.6 MiB for a frame of 1,000,000 rows), and counted
    once a rule they added 5 MiB to the build's peak."""
    from nimbrel.core.tree import _build  # noqa: PLC0415

    counted = []
    count = _build.distinct_labels

    def counting(y):
        counted.append(len(y))
        return count(y)

    monkeypatch.setattr(_build, "distinct_labels", counting)
    service = lg(max_memory_gb=max_memory_gb, optimized_for="training",
                 build_w_estimation=enable_estimation)
    service.build_from_df(frame(3000), verbose=0)
    assert counted == [3000]


def test_a_second_full_build_is_refused_and_partial_builds_continue():
    service = lg(chunk_size=1000)
    # A partial build of an empty service builds it.
    service.partial_build(frame(1500).drop(columns="y").to_numpy(dtype=object),
                          frame(1500)["y"].to_numpy(), verbose=0)
    assert len(service.trees[0].tree[0]) == 1
    message = "The service is already built. Use a partial_build* method to add data."
    for build in (lambda: service.build_from_df(frame(100), verbose=0),
                  lambda: service.build(frame(100).drop(columns="y").to_numpy(dtype=object),
                                        frame(100)["y"].to_numpy(), verbose=0)):
        with pytest.raises(ValueError, match=message.replace(".", r"\.").replace("*", r"\*")):
            build()
    # A service holding only a buffer counts as built too.
    small = lg(chunk_size=1000)
    small.build_from_df(frame(10), verbose=0)
    assert small.trees[0].tree[0] == [] and small.trees[0].buffer_node is not None
    with pytest.raises(ValueError, match="already built"):
        small.build_from_df(frame(10), verbose=0)


def _node_samples(service):
    out = []
    for tree in service.trees:
        for level in tree.tree:
            for node in level:
                out.append((node.coreset_idxs.tolist(), np.round(node.coreset_weights, 10).tolist()))
        out.append(tree.buffer_node.coreset_idxs.tolist())
    return out


def test_results_do_not_depend_on_n_jobs():
    def built(n_jobs):
        service = lg(chunk_size=500, optimized_for=["training", "cleaning"],
                     data_tuning_params={"coreset_size": [100, 200]})
        service.build_from_df(frame(2300), n_jobs=n_jobs, verbose=0)
        return service

    one, four, default = built(1), built(4), built(None)
    assert len(one.trees) == 3
    assert _node_samples(one) == _node_samples(four) == _node_samples(default)

    # The root and the buffer share the draws of level 0 afresh: alike too.
    def level_zero(service):
        return [service.get_coreset(tree_idx=i, level=0) for i in (0, 1)]

    for a, b, c in zip(level_zero(one), level_zero(four), level_zero(default)):
        np.testing.assert_array_equal(a["ind"], b["ind"])
        np.testing.assert_array_equal(a["ind"], c["ind"])
        np.testing.assert_array_equal(a["w"], b["w"])


@pytest.mark.parametrize("manager", ["hdf5", "sqlite", "memory"])
def test_a_tree_that_kept_no_rows_gives_an_empty_coreset_with_every_store(manager, tmp_path):
    # A coreset size of 0 stores nothing: the HDF5 store then has no file,
    # which reading must not mistake for a lost one.
    service = lg(chunk_size=500, data_tuning_params={"coreset_size": [0]},
                 data_manager=DataManagerMemory if manager == "memory" else manager)
    # Whole chunks only: no buffered rows are stored either.
    service.build_from_df(frame(1000), verbose=0)
    for level in (0, 1):
        got = service.get_coreset(level=level)
        assert len(got["ind"]) == len(got["w"]) == len(got["X"]) == 0
        assert sum(got["n_represents"].values()) == 1000
    with pytest.raises(ValueError, match="empty data"):
        service.fit()
    saved = service.save(tmp_path / "saves")
    loaded = type(service).load(saved)
    assert len(loaded.get_coreset()["ind"]) == 0
    assert sum(loaded.get_coreset()["n_represents"].values()) == 1000


def test_verbose_shows_progress_on_stderr_and_zero_is_silent(capfd):
    lg(chunk_size=1000).build_from_df(frame(2500))
    out, err = capfd.readouterr()
    assert out == "" and "2500" in err and "rows" in err
    lg(chunk_size=1000).build_from_df(frame(2500), verbose=0)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("cls, model_attr", [(CoresetTreeServiceKMeans, "cluster_centers_"),
                                             (CoresetTreeServicePCA, "components_")])
def test_unsupervised_services_build_from_arrays_and_fit(cls, model_attr):
    X = np.random.default_rng(3).normal(size=(2600, 5))
    service = cls(optimized_for="training", chunk_size=1000, coreset_params={"random_state": 1})
    service.build(X, verbose=0)
    assert not service.is_supervised and not service.is_classification
    assert len(service.trees[0].tree[0]) == 2
    coreset = service.get_coreset(level=0)
    assert coreset["y"] is None and coreset["n_represents"] == 2600
    model = service.fit()
    assert hasattr(model, model_attr)
    if cls is CoresetTreeServiceKMeans:
        assert service.predict(X[:7]).shape == (7,)


def test_constructor_checks():
    with pytest.raises(TypeError, match="unexpected keyword"):
        lg(chunk_sizes=10)
    with pytest.raises(ValueError, match="optimized_for"):
        lg(optimized_for="tuning")
    with pytest.raises(ValueError, match="per usage"):
        lg(chunk_size={"training": 10})
    with pytest.raises(ValueError, match="chunk_size"):
        lg(chunk_size=-2)
    with pytest.raises(ValueError, match="chunk_sample_ratio"):
        lg(chunk_sample_ratio=1.5)
    service = lg(optimized_for=TreeOptimizedFor_cleaning(), n_classes=2, chunk_size=100)
    assert service.optimized_for == ["cleaning"]
    assert service.params["optimized_for"] == ["cleaning"]
    assert service.params["n_classes"] == 2 and "n_instances" not in service.params
    assert set(service.coreset_params) == {"training", "cleaning"}
    assert service.coreset_params["training"] is not service.coreset_params["cleaning"]


def TreeOptimizedFor_cleaning():
    return TreeOptimizedFor.cleaning


def test_module_reexports():
    assert calc_blas_limits is nimbrel.common.calc_blas_limits
    assert DataManagerT is _service_foundation.DataManagerT
    assert issubclass(CoresetTreeServiceLG, CoresetTreeService)


def test_tree_idx_outside_the_training_trees_names_optimized_for():
    service = lg(chunk_size=500, optimized_for=["training", "cleaning"])
    service.build_from_df(frame(1200), verbose=0)
    assert [t.optimized_for for t in service.trees] == ["training", "cleaning"]
    for call in (lambda: service.get_coreset(tree_idx=1), lambda: service.get_coreset(tree_idx=7),
                 lambda: service.fit(tree_idx=1)):
        with pytest.raises(ValueError, match="optimized_for"):
            call()
    assert service.model is None


def test_class_weights_are_carried_by_the_weights_and_divided_out_on_request():
    weights = {0: 3.0, 1: 0.5}
    service = lg(chunk_size=1000, coreset_params={"random_state": 2, "class_weight": weights})
    service.build_from_df(frame(2500), verbose=0)
    plain = service.get_coreset(level=0)
    weighted = service.get_coreset(level=0, inverse_class_weight=False)
    np.testing.assert_array_equal(plain["ind"], weighted["ind"])
    factor = np.where(plain["y"] == 0, 3.0, 0.5)
    np.testing.assert_allclose(weighted["w"], plain["w"] * factor)


def test_stages_of_the_coreset():
    service = lg(chunk_size=1000)
    service.build_from_df(frame(1500), verbose=0)
    user = service.get_coreset(as_df=True, with_index=True)
    assert list(user["X"].columns)[0] == service.data_manager.index_col
    np.testing.assert_array_equal(user["X"].iloc[:, 0].to_numpy(), user["ind"])
    auto = service.get_coreset(preprocessing_stage="auto", sparse_threshold=0.0)
    # Four numeric columns and one per colour.
    assert auto["X"].shape == (len(auto["ind"]), 7) and len(auto["features_out"]) == 7
    with pytest.raises(ValueError, match="save_orig"):
        service.get_coreset(preprocessing_stage="original")
    with pytest.raises(ValueError, match="preprocessing_stage"):
        service.get_coreset(preprocessing_stage="raw")


@pytest.mark.parametrize("method", ["TE", "MIXED"])
def test_target_and_mixed_encodings_fall_back_to_one_hot(method):
    service = lg(chunk_size=1000, data_params={"target": {"name": "y"},
                                               "cat_encoding_method": method})
    with pytest.warns(UserWarning, match="one-hot"):
        service.build_from_df(frame(1200), verbose=0)
    coreset = service.get_coreset(preprocessing_stage="auto", sparse_threshold=0.0)
    assert coreset["features_out"] == lg(chunk_size=1000).build_from_df(
        frame(1200), verbose=0).get_coreset(preprocessing_stage="auto")["features_out"]
    assert len(coreset["features_out"]) == 7


@pytest.mark.parametrize("save_all", [False, True])
def test_save_all_keeps_every_row_of_the_leaves(save_all):
    service = lg(chunk_size=500, data_params={"target": {"name": "y"}, "save_all": save_all})
    service.build_from_df(frame(1200), verbose=0)
    stored = service.data_manager.get_by_index(np.arange(1200))
    sampled = np.unique(np.concatenate([n.coreset_idxs for n in service.trees[0].tree[0]]
                                       + [service.trees[0].buffer_node.build_indexes]))
    if save_all:
        assert len(stored.ind) == 1200
    else:
        np.testing.assert_array_equal(np.asarray(stored.ind), sampled)


@pytest.mark.parametrize("manager", ["hdf5", "memory"])
@pytest.mark.parametrize("source", ["array", "frame"])
def test_rows_a_build_keeps_do_not_follow_later_changes_to_the_callers_data(manager, source):
    """The build keeps the encoded rows, and hands them to the coresets,
    without copying them again: they must never be views of the caller's
    matrix or frame, in the leaves or in the buffer."""
    X = np.random.default_rng(4).normal(size=(2600, 5))

    def built(data):
        service = CoresetTreeServicePCA(
            optimized_for="training", chunk_size=1000, coreset_params={"random_state": 1},
            data_params={"save_all": True},
            data_manager=DataManagerMemory if manager == "memory" else manager)
        if source == "array":
            service.build(data, verbose=0)
        else:
            service.build_from_df(pd.DataFrame(data, copy=False), verbose=0)
        return service

    expected = built(X.copy())
    service = built(X)
    X[:] = -1.0
    stored = service.data_manager.get_by_index(np.arange(2600))
    np.testing.assert_array_equal(stored.X, expected.data_manager.get_by_index(np.arange(2600)).X)
    assert not (stored.X == -1.0).any()
    got, want = service.get_coreset(level=0), expected.get_coreset(level=0)
    np.testing.assert_array_equal(got["ind"], want["ind"])
    np.testing.assert_array_equal(got["X"], want["X"])
    # The buffer's rows are kept too, and read back by the next build.
    service.partial_build(np.ones((400, 5)), verbose=0)
    expected.partial_build(np.ones((400, 5)), verbose=0)
    np.testing.assert_array_equal(service.get_coreset(level=0)["X"],
                                  expected.get_coreset(level=0)["X"])


def test_original_stage_gives_the_rows_as_given():
    data = frame(1500)
    service = lg(chunk_size=1000, data_params={"target": {"name": "y"}, "save_orig": True})
    service.build_from_df(data, verbose=0)
    coreset = service.get_coreset(level=0, preprocessing_stage="original", as_df=True)
    expected = data.drop(columns="y").iloc[coreset["ind"]].reset_index(drop=True)
    pd.testing.assert_frame_equal(coreset["X"].reset_index(drop=True), expected,
                                  check_dtype=False)


# ---------------------------------------------------------------------------
# Index values given by the user
# ---------------------------------------------------------------------------

def _arrays(n, seed=0):
    data = frame(n, seed=seed)
    return data[[f"f{i}" for i in range(4)]].to_numpy(), data["y"].to_numpy()


MANAGERS = ["hdf5", "sqlite", "memory"]


def _manager(name):
    return DataManagerMemory if name == "memory" else name


@pytest.mark.parametrize("manager", MANAGERS)
@pytest.mark.parametrize("kind", ["whole floats", "ints and floats"])
def test_index_values_of_other_types_find_their_rows(manager, kind):
    n = 1200
    ints = np.arange(n) * 3 + 7
    indices = {"whole floats": ints.astype(np.float64),
               "ints and floats": np.array([int(v) if v % 2 else float(v) for v in ints], dtype=object)}[kind]
    X, y = _arrays(n)
    service = lg(chunk_size=500, data_manager=_manager(manager))
    service.build(X, y=y, indices=indices, verbose=0)
    coreset = service.get_coreset(level=0)
    assert len(coreset["ind"]) == len(coreset["w"]) > 0
    # Each row of the coreset is the row its index value named.
    at = (np.asarray(coreset["ind"], dtype=np.int64) - 7) // 3
    np.testing.assert_allclose(coreset["X"], X[at])


@pytest.mark.parametrize("manager", MANAGERS)
@pytest.mark.parametrize("indices, message", [
    (np.arange(1200, dtype=np.uint64) + np.uint64(2**63),
     "Index column 'index_column' holds 9223372036854775808 at row 0: its values are integers "
     "beyond the 64-bit range"),
    (np.array([2.0**63] * 1200),
     "holds 9.223372036854776e+18 at row 0: its values are integers beyond the 64-bit range"),
    (np.array([*range(600), *(f"k{i}" for i in range(600))], dtype=object),
     "holds 'k0' at row 600: its values are numbers and text mixed"),
], ids=["uint64-above-int64", "float-above-int64", "ints-and-text"])
def test_index_values_that_cannot_name_their_rows_are_refused(manager, indices, message):
    X, y = _arrays(1200)
    service = lg(chunk_size=500, data_manager=_manager(manager))
    with pytest.raises(ValueError, match=re.escape(message)):
        service.build(X, y=y, indices=indices, verbose=0)
    assert service.trees[0].n_leaves == 0 if service.trees else True


@pytest.mark.parametrize("manager", MANAGERS)
def test_repeated_index_values_are_refused(manager):
    X, y = _arrays(1200)
    # Within one build: every row index 0.
    with pytest.raises(ValueError, match="The data repeats index values: 499 rows have the index "
                                         "value of an earlier row"):
        lg(chunk_size=500, data_manager=_manager(manager)).build(
            X, y=y, indices=np.zeros(1200, dtype=np.int64), verbose=0)
    # Across chunks of one build, and against the rows of an earlier build.
    service = lg(chunk_size=300, data_manager=_manager(manager))
    with pytest.raises(ValueError, match="300 rows have the index value of a row the service "
                                         "already holds"):
        service.build(X[:600], y=y[:600], indices=np.r_[np.arange(300), np.arange(300)], verbose=0)
    service = lg(chunk_size=300, data_manager=_manager(manager))
    service.build(X[:300], y=y[:300], indices=np.arange(300), verbose=0)
    before = service.get_coreset(level=0)
    with pytest.raises(ValueError, match="100 rows have the index value of a row the service "
                                         "already holds"):
        service.partial_build(X[300:600], y=y[300:600], indices=np.arange(200, 500), verbose=0)
    after = service.get_coreset(level=0)
    np.testing.assert_array_equal(after["ind"], before["ind"])
    np.testing.assert_allclose(after["X"], before["X"])
    # Later values that follow every value held go on building.
    service.partial_build(X[300:600], y=y[300:600], indices=np.arange(300, 600), verbose=0)
    assert sum(service.get_coreset(level=0)["n_represents"].values()) == 600


@pytest.mark.parametrize("manager", MANAGERS)
def test_labels_of_another_type_in_a_later_build_are_refused_before_they_are_stored(manager):
    # Integer labels, then text labels: the first merge of their nodes could
    # not sort the labels. 600 rows in chunks of 500 leave 100 in the buffer.
    X, y = _arrays(1200)
    service = lg(chunk_size=500, data_manager=_manager(manager))
    service.build(X[:600], y=y[:600].astype(int), verbose=0)
    before = service.get_coreset(level=0)
    with pytest.raises(ValueError, match=r"^The target \(y\) holds values of different types "
                                         r"\(number, text\), here or across chunks"):
        service.partial_build(X[600:], y=np.where(y[600:] == 1, "one", "zero"), verbose=0)
    assert service.trees[0].n_leaves == 1
    assert len(service.trees[0].buffer_node.build_indexes) == 100
    after = service.get_coreset(level=0)
    np.testing.assert_array_equal(after["ind"], before["ind"])
    # Labels of the first type go on building, the buffered rows first.
    service.partial_build(X[600:], y=y[600:].astype(int), verbose=0)
    assert sum(service.get_coreset(level=0)["n_represents"].values()) == 1200


@pytest.mark.parametrize("width", [3, 5])
def test_arrays_of_another_width_in_a_later_build_are_refused_before_they_are_stored(width):
    X, y = _arrays(1200)
    service = lg(chunk_size=500, data_manager=DataManagerMemory)
    service.build(X[:600], y=y[:600], verbose=0)
    before = service.get_coreset(level=0)
    rows = np.hstack([X[600:], X[600:]])[:, :width]
    with pytest.raises(ValueError, match=rf"^X has {width} columns and the rows built have 4 "
                                         r"features \('f0', 'f1', 'f2', 'f3'\)"):
        service.partial_build(rows, y=y[600:], verbose=0)
    np.testing.assert_array_equal(service.get_coreset(level=0)["ind"], before["ind"])
    assert len(service.trees[0].buffer_node.build_indexes) == 100
    service.partial_build(X[600:], y=y[600:], verbose=0)
    assert sum(service.get_coreset(level=0)["n_represents"].values()) == 1200


@pytest.mark.parametrize("chunk_size", [0, 300, 1000, -1])
def test_every_build_sequences_of_array_and_frame_builds_agree(chunk_size):
    shapes = []
    for route in ("arrays", "frames"):
        service = lg(chunk_size=chunk_size, chunk_by="every_build")
        for seq, seed in ((1, 0), (2, 1)):
            data = frame(800, seed=seed)
            if route == "arrays":
                X = data[[f"f{i}" for i in range(4)]].to_numpy()
                service.partial_build(X, y=data["y"].to_numpy(), seq=seq, verbose=0)
            else:
                service.partial_build_from_df(data.drop(columns="colour"), seq=seq, verbose=0)
        shapes.append([(len(n.build_indexes), n.seq_from, n.seq_to)
                       for n in service.trees[0].tree[0]])
    assert shapes[0] == shapes[1]
    assert {s for _, s, _ in shapes[0]} == {1, 2}


@pytest.mark.parametrize("manager", MANAGERS)
def test_properties_of_one_dimension_are_refused_before_anything_is_stored(manager):
    X, y = _arrays(1200)
    service = lg(chunk_size=300, data_manager=_manager(manager))
    with pytest.raises(ValueError, match=r"^props must be two-dimensional \(one row per sample, "
                                         r"one column per property\), found 1 dimension"):
        service.build(X, y=y, props=np.arange(1200), verbose=0)
    assert not service.trees or service.trees[0].n_leaves == 0
    if manager != "memory":
        # The HDF5 store makes its file with the first rows it keeps; the
        # SQLite file, made with the first data, goes with the refused build.
        assert not pathlib.Path(service.data_manager.db_file).exists()
    else:
        assert len(service.data_manager.get_by_index(np.arange(1200)).ind) == 0


def test_arrays_after_empty_ones_fix_the_preprocessing():
    X, y = _arrays(1200)
    service = lg(chunk_size=500)
    service.build([X[:0], X], y=[y[:0], y], verbose=0)
    pp = service.data_manager.data_params_internal.preprocessing
    assert pp.missing_values_params["removed_features"] == []
    assert service.fit().coef_.shape == (1, 4)


def _shop_key(df):
    return df["shop"].to_numpy()


@pytest.mark.parametrize("key, got", [
    (lambda df: np.r_[_shop_key(df), np.zeros(5, dtype=_shop_key(df).dtype)],
     "shape (605,)"),
    (lambda df: _shop_key(df)[:-1], "shape (599,)"),
    (lambda df: 3, "a scalar"),
    (lambda df: np.c_[_shop_key(df), _shop_key(df)], "shape (600, 2)"),
    (lambda df: [(1,)] * (len(df) - 1) + [(1, 2)], "a ragged nested sequence"),
], ids=["too-long", "too-short", "scalar", "two-dimensional", "ragged"])
def test_a_chunk_key_function_must_give_one_key_per_row(key, got):
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_by=key,
                                   optimized_for="training")
    data = frame(600).assign(shop=np.repeat([0, 1, 2], 200))
    with pytest.raises(ValueError) as info:
        service.build_from_df(data, verbose=0)
    assert str(info.value) == (f"chunk_by must give one key per row: {key.__qualname__} "
                               f"returned {got} for a frame of 600 rows")


@pytest.mark.parametrize("empty", [[], ()], ids=["list", "tuple"])
def test_chunk_by_naming_no_column_is_refused(empty):
    with pytest.raises(ValueError, match=r"^chunk_by must name at least one column, found an "
                                         rf"empty {type(empty).__name__}$"):
        CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_by=empty,
                             optimized_for="training")


# Runs of 200 rows (chunks of 100): "shop" text with gaps (None), "sales"
# numbers and "day" dates with gaps, "kind" text without; each run is a chunk
# value of its own.
_SHOPS = ["a", None, "b", "c", None, "d"]
_SALES = [1.0, np.nan, 2.0, 3.0, np.nan, 4.0]
_DAYS = [pd.Timestamp(2024, 1, d) if d else pd.NaT for d in (1, 0, 2, 3, 0, 4)]
_KINDS = ["x", "x", "y", "y", "x", "y"]
_FEATURES = {"target": {"name": "y"}, "features": [{"name": f"f{i}"} for i in range(4)]}


def _runs(*values):
    return pd.Series(values).repeat(200).to_numpy()


def _keys(chunk_by, at):
    columns = {"shop": _SHOPS[at], "sales": _SALES[at], "day": _DAYS[at], "kind": _KINDS[at]}
    if isinstance(chunk_by, str):
        return columns[chunk_by]
    return tuple(columns[c] for c in chunk_by)


@pytest.mark.parametrize("chunk_by", [
    "shop", ["kind", "shop"], ["shop", "kind"], "sales", ["kind", "sales"], "day",
], ids=["text", "text-in-a-list", "text-first-in-a-list", "numbers", "numbers-in-a-list",
        "dates"])
@pytest.mark.parametrize("partial", [False, True], ids=["build", "partial-build"])
def test_missing_chunk_by_values_are_a_chunk_value_of_their_own(chunk_by, partial, tmp_path):
    data = frame(1200).assign(shop=_runs(*_SHOPS), sales=_runs(*_SALES), day=_runs(*_DAYS),
                              kind=_runs(*_KINDS))
    service = lg(chunk_size=100, chunk_by=chunk_by, data_params=_FEATURES)
    assert service.build_from_df_insights(data)["n_leaves"] == 12
    if partial:
        service.partial_build_from_df(data[:600], verbose=0)
        service.partial_build_from_df(data[600:], verbose=0)
    else:
        service.build_from_df(data, verbose=0)
    # A value with a gap (in any of its columns) has no place in the order of
    # the values: its leaves have no sequence range, as for numbers alone.
    expected = []
    for at in range(6):
        key = _keys(chunk_by, at)
        gap = pd.isna(pd.Series(key if isinstance(key, tuple) else [key])).any()
        expected += [(None, None) if gap else (key, key)] * 2
    for loaded in (service, type(service).load(service.save(tmp_path / "saves"))):
        leaves = loaded.trees[0].tree[0]
        assert [(leaf.seq_from, leaf.seq_to) for leaf in leaves] == expected
        assert [len(leaf.build_indexes) for leaf in leaves] == [100] * 12
        assert sum(loaded.get_coreset(level=0)["n_represents"].values()) == 1200
        # Ranges of sequence values take the rows of the values inside them.
        placed = [key for key, _ in expected[::2] if key is not None]
        inside = loaded.get_coreset(level=0, seq_from=placed[1], seq_to=placed[2])
        assert sum(inside["n_represents"].values()) == 400


# Nullable columns hold their gaps as pd.NA, and so do object columns made of
# them (astype(object)).
_NULLABLE = {
    "boolean": pd.array([True, None, False, None, True, False], dtype="boolean"),
    "integers-as-objects": pd.array([1, None, 2, None, 3, 4], dtype="Int64").astype(object),
}


@pytest.mark.parametrize("values", _NULLABLE.values(), ids=_NULLABLE.keys())
@pytest.mark.parametrize("chunk_by", ["key", ["kind", "key"]], ids=["alone", "in-a-list"])
def test_chunk_by_gaps_held_as_pd_na_are_missing_values(values, chunk_by, tmp_path):
    key = pd.Series(values).repeat(200).reset_index(drop=True)
    data = frame(1200).assign(key=key, kind=_runs(*_KINDS))
    service = lg(chunk_size=100, chunk_by=chunk_by, data_params=_FEATURES)
    service.build_from_df(data, verbose=0)
    expected = []
    for at, value in enumerate(values):
        value = value if isinstance(chunk_by, str) else (_KINDS[at], value)
        expected += [(None, None) if at in (1, 3) else (value, value)] * 2
    for loaded in (service, type(service).load(service.save(tmp_path / "saves"))):
        leaves = loaded.trees[0].tree[0]
        assert [(leaf.seq_from, leaf.seq_to) for leaf in leaves] == expected
        assert sum(loaded.get_coreset(level=0)["n_represents"].values()) == 1200
        placed = sorted(key for key, _ in expected if key is not None)
        inside = loaded.get_coreset(level=0, seq_from=placed[0], seq_to=placed[-1])
        assert sum(inside["n_represents"].values()) == 800


# Runs of a key with gaps, by rows: cut in chunks of 100, a leaf of gaps
# shares its parent with a leaf of a value, and one of their grandparents is
# the gaps' leaves and the first value's.
_RUN_ROWS = [150, 100, 100, 150, 100, 100]


@pytest.mark.parametrize("chunk_by, values, outside, bounds", [
    ("key", [np.nan, 0.5, 1.5, 2.5, np.nan, 5.0], -1.0, (0.5, 4.5)),
    ("key", [None, "b", "c", "d", None, "f"], "a", ("b", "e")),
    ("key", pd.to_datetime([None, "2024-01-02", "2024-01-03", "2024-01-04", None, "2024-01-06"]),
     pd.Timestamp(2000, 1, 1), (pd.Timestamp(2024, 1, 2), pd.Timestamp(2024, 1, 5))),
    (["kind", "key"], [None, "b", "c", "d", None, "f"], "a", (("x", "b"), ("x", "e"))),
    ("key", pd.array([None, 1, 2, 3, None, 5], dtype="Int64").astype(object), -1, (1, 4)),
], ids=["numbers", "text", "dates", "list", "pd-na"])
def test_a_sequence_range_leaves_out_the_rows_whose_key_is_missing(chunk_by, values, outside,
                                                                    bounds):
    # The same rows with the gaps holding a value outside the range are what
    # every query of the range must give.
    key = pd.Series(values).repeat(_RUN_ROWS).reset_index(drop=True)

    def build(key):
        service = lg(chunk_size=100, chunk_by=chunk_by, data_params=_FEATURES)
        service.build_from_df(frame(700).assign(kind="x", key=key), verbose=0)
        return service

    gaps, filled = build(key), build(key.fillna(outside))

    coresets = [s.get_coreset(level=0, seq_from=bounds[0], seq_to=bounds[1])
                for s in (gaps, filled)]
    assert sum(coresets[0]["n_represents"].values()) == 350
    for field in ("ind", "w"):
        np.testing.assert_array_equal(coresets[0][field], coresets[1][field])

    models = [s.fit(level=0, seq_from=bounds[0], seq_to=bounds[1]) for s in (gaps, filled)]
    np.testing.assert_array_equal(models[0].coef_, models[1].coef_)

    last = gaps.trees[0].tree[0][-1].seq_from
    tuning = [s.get_hyperparameter_tuning_data(
        level=0, validation_method="seq-dependent validation", seq_train_from=bounds[0],
        seq_train_to=bounds[1], seq_validate_from=last, seq_validate_to=last)
        for s in (gaps, filled)]
    for field in ("ind", "w"):
        np.testing.assert_array_equal(tuning[0][field], tuning[1][field])


@pytest.mark.parametrize("chunk_by, column", [
    ("mixed", "mixed"), (["kind", "mixed"], "mixed"), (["mixed", "kind"], "mixed"),
], ids=["alone", "in-a-list", "first-in-a-list"])
def test_a_chunk_by_column_mixing_numbers_and_text_is_refused_before_the_build(chunk_by, column):
    data = frame(1200).assign(mixed=_runs(1, "a", 2, None, "b", 3), kind=_runs(*_KINDS))
    service = lg(chunk_size=100, chunk_by=chunk_by)
    message = (rf"^The chunk_by column '{column}' holds values of different types \(number, "
               r"text\), here or across builds: sequence values must have an order; give every "
               r"value the same type \(say, all text\)$")
    with pytest.raises(ValueError, match=message):
        service.build_from_df(data, verbose=0)
    assert not service.trees or service.trees[0].n_leaves == 0

    # Text after numbers in a later build: refused before it is stored, and
    # the leaves built go on. (The chunk_by columns are no features here: a
    # feature that turns to text is refused for that.)
    service = lg(chunk_size=100, chunk_by=chunk_by, data_params=_FEATURES)
    service.partial_build_from_df(data[:200], verbose=0)
    with pytest.raises(ValueError, match=message):
        service.partial_build_from_df(data[200:400], verbose=0)
    assert service.trees[0].n_leaves == 2
    service.partial_build_from_df(data[400:600].assign(mixed=5), verbose=0)
    assert service.trees[0].n_leaves == 4
    assert sum(service.get_coreset(level=0)["n_represents"].values()) == 400


def test_build_sequence_values_of_another_type_are_refused_before_they_are_stored():
    service = lg(chunk_size=100, chunk_by="every_build", data_params=_FEATURES)
    data = frame(400)
    service.partial_build_from_df(data[:200], seq=1, verbose=0)
    with pytest.raises(ValueError, match=r"^The sequence value \(seq\) of every build holds "
                                         r"values of different types \(number, text\)"):
        service.partial_build_from_df(data[200:], seq="b", verbose=0)
    assert service.trees[0].n_leaves == 2
    service.partial_build_from_df(data[200:], seq=2, verbose=0)
    assert [n.seq_from for n in service.trees[0].tree[0]] == [1, 1, 2, 2]


@pytest.mark.parametrize("partial", [False, True], ids=["build", "partial-build"])
def test_a_build_in_which_no_row_has_a_target_is_refused(partial):
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=100,
                                   optimized_for="training")
    data = frame(300).assign(y=np.nan)
    build = service.partial_build_from_df if partial else service.build_from_df
    with pytest.raises(ValueError) as info:
        build(data, verbose=0)
    assert str(info.value) == ("No row built has a target: the target 'y' is missing in every "
                               "row, so the coresets hold no rows; give the rows their target "
                               "values")
    # Rows with targets added later make the coreset.
    service.partial_build_from_df(frame(300, seed=1), verbose=0)
    assert len(service.get_coreset()["ind"]) > 0


# 0.00742 GB: by the build's memory estimate (for a k-means tree 6 MB, 64
# KB a leaf and 16 bytes per value of the rows its node draws, and 10 per
# value of a chunk, in 80% of the memory), one chunk of 3 features, the whole
# input, may hold 263 rows beside what reading the files holds.
_SMALL_MEMORY = {"max_memory_gb": 0.00742}
_TEN_TIMES = "more than 10 times the {expected:,} rows the chunk size was chosen for"
_IN_MEMORY = ("more than the 263 rows a chunk may hold in max_memory_gb=0.00742; "
              "the chunk size was chosen for {expected:,} rows")


@pytest.mark.parametrize("sizes, kw, partial, reason, warned", [
    # The first file's 20 rows stand for the whole: one chunk per build, and
    # the 300 rows after them pass ten times that.
    ([20, 300], {}, [], _TEN_TIMES, "the first data read"),
    ([20, 300, 300], {}, [], _TEN_TIMES, "the first data read"),        # once per build
    ([20, 150], {}, [], None, None),                                     # within ten times
    # A partial build holds only the rows it is given: more than the first
    # build's are no fault, more than the memory lets a chunk hold are.
    ([20], {}, [300, 300], None, None),
    ([20], _SMALL_MEMORY, [100, 300], _IN_MEMORY, "the first data read"),
    # Files of more rows than the memory holds whatever the chunks: refused,
    # the rows told by the files' bytes.
    ([20, 120], _SMALL_MEMORY, [], "refused", None),
    ([20, 300], {"n_instances": 25}, [], _TEN_TIMES, "(n_instances)"),
    ([20, 300], {"n_instances": 1000}, [], None, None),
    ([20, 300], {"chunk_size": -1}, [], None, None),                # asked for: no warning
    ([20, 300], {"chunk_size": 100}, [], None, None),
])
def test_a_build_far_past_the_rows_its_single_chunk_was_sized_for_warns(isolated, sizes, kw,
                                                                        partial, reason, warned):
    rng = np.random.default_rng(0)
    folder = isolated["cwd"] / "data"
    folder.mkdir()
    for i, n in enumerate(sizes):
        pd.DataFrame(rng.normal(size=(n, 3)), columns=list("abc")).to_csv(
            folder / f"part{i}.csv", index=False)
    service = CoresetTreeServiceKMeans(optimized_for="training", **kw)
    if reason == "refused":
        with pytest.raises(ValueError, match=r"^A build of 140 rows needs about"):
            service.build_from_file(str(folder), verbose=0)
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        service.build_from_file(str(folder), verbose=0)
        for n in partial:
            service.partial_build(rng.normal(size=(n, 3)), verbose=0)
    found = [w for w in caught if "chunk_size" in str(w.message)]
    if warned is None:
        assert found == []
        return
    assert service.chunk_size is None and service._builder.chunk_size == -1
    expected = kw.get("n_instances", sizes[0])
    # Warned as the rows pass the mark, not at the end of the build, once.
    mark = 263 if reason is _IN_MEMORY else 10 * expected
    rows = next(n for n in itertools.chain(itertools.accumulate(sizes), partial) if n > mark)
    assert len(found) == 1, [str(w.message) for w in found]
    message = str(found[0].message)
    assert message.startswith(f"This build has read {rows:,} rows, "
                              + reason.format(expected=expected)), message
    assert warned in message
    assert "Give n_instances (the total number of rows) or chunk_size" in message
    # Shown at the line of the program that called the build.
    assert found[0].filename == __file__
