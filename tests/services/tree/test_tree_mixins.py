"""The mixins ahead of the tree service base: their flags, the public
signatures and type checks of their entry points, and what they hand on."""

import collections
import inspect

import numpy as np
import pandas as pd
import pytest

from nimbrel.services.coreset_tree import (
    CoresetTreeServiceKMeans,
    CoresetTreeServiceLG,
    CoresetTreeServiceLR,
    _mixin,
)
from nimbrel.services.coreset_tree._base import CoresetTreeService

from ._tree_services import frame, lg


@pytest.mark.parametrize("cls, supervised, classification", [
    (CoresetTreeServiceLG, True, True), (CoresetTreeServiceKMeans, False, False),
    (CoresetTreeServiceLR, True, False)])
def test_flags_of_the_mixins(cls, supervised, classification):
    service = cls(optimized_for="training")
    assert service.is_supervised is supervised
    assert service.is_classification is classification


def test_mixins_have_no_base_and_estimation_offers_nothing_by_default():
    for name in ("CoresetTreeServiceUnsupervisedMixin", "CoresetTreeServiceSupervisedMixin",
                 "CoresetTreeServiceClassifierMixin", "ResampleMixin", "RefinementMixin",
                 "EstimationMixin"):
        cls = getattr(_mixin, name)
        assert cls.__bases__ == (object,) and cls.__module__ == _mixin.__name__
    assert _mixin.EstimationMixin._estimator_types == []
    assert _mixin.EstimationMixin.__annotations__ == {"_estimator_types": "List[str]"}


def test_public_signatures():
    params = inspect.signature(CoresetTreeServiceLG.build).parameters
    assert list(params) == ["self", "X", "y", "sample_weight", "indices", "props", "seq", "copy",
                            "n_jobs", "verbose"]
    assert params["verbose"].default == 1 and params["verbose"].kind is inspect.Parameter.KEYWORD_ONLY
    insights = inspect.signature(CoresetTreeServiceLG.build_from_file_insights).parameters
    assert insights["reader_f"].default is pd.read_csv
    assert inspect.signature(CoresetTreeServiceLG.get_hyperparameter_tuning_data).parameters[
        "as_df"].default is True


@pytest.mark.parametrize("call, message", [
    (lambda s: s.build_from_df(frame(10), verbose=True),
     "Argument 'verbose' has incorrect type (expected int, got bool)"),
    (lambda s: s.build_from_df(frame(10), n_jobs=np.int64(2)),
     "Argument 'n_jobs' has incorrect type (expected int, got numpy.int64)"),
    (lambda s: s.build_from_file("x.csv", reader_kwargs=collections.OrderedDict()),
     "Argument 'reader_kwargs' has incorrect type (expected dict, got collections.OrderedDict)"),
    (lambda s: s.build_from_file("x.csv", local_copy_dir=__import__("pathlib").Path(".")),
     "Argument 'local_copy_dir' has incorrect type (expected str, got PosixPath)"),
    # The count of arguments, then what is missing and how to give it.
    (lambda s: s.build(np.zeros((3, 2))), "build() takes at least 3 positional arguments (2 given). "
     "The target y is missing: this service learns from one target value per row of X; give "
     "them as build(X, y)"),
    (lambda s: s.partial_build(np.zeros((3, 2))), "partial_build() takes at least 3 positional "
     "arguments (2 given). The target y is missing: this service learns from one target value "
     "per row of X; give them as partial_build(X, y)"),
    (lambda s: s.get_estimators(), "get_estimators() takes at least 2 positional arguments "
     "(1 given). estimators_params is missing: a list with one dict per estimator, each holding "
     "keyword arguments of the estimator class's from_coreset ([{}] gives one estimator with the "
     "defaults, as get_estimator() does)"),
    (lambda s: s.build_from_file("a", "b", pd.read_csv),
     "build_from_file() takes at most 3 positional arguments (4 given)"),
    (lambda s: s.get_coreset(level=1.0), "Argument 'level' has incorrect type (expected int, got float)"),
    (lambda s: s.get_coreset(tree_idx=None),
     "Argument 'tree_idx' has incorrect type (expected int, got NoneType)"),
    (lambda s: s.get_coreset(tree_idx=True),
     "Argument 'tree_idx' has incorrect type (expected int, got bool)"),
])
def test_arguments_are_checked_before_anything_runs(call, message):
    service = lg()
    with pytest.raises(TypeError) as caught:
        call(service)
    assert str(caught.value) == message
    assert not service.trees


def test_insights_describe_the_build_without_making_it():
    data = frame(2000)
    service = lg(chunk_size=1000)
    insights = service.build_insights(data.drop(columns="y").to_numpy(dtype=object),
                                      data["y"].to_numpy())
    assert insights == {"n_instances": 2000, "n_features": 5, "n_features_expected": 7,
                        "n_classes": 2, "chunk_size": 1000, "coreset_size": 500, "n_leaves": 2,
                        "n_levels": 2, "single_coreset": False}
    assert not service.trees
    arrays = (data.drop(columns="y").to_numpy(dtype=object), data["y"].to_numpy())
    # The node size the sampling parameters give, and one coreset for small data.
    assert lg(chunk_size=1000, data_tuning_params={"coreset_size": 0.1}).build_insights(
        *arrays)["coreset_size"] == 100
    single = lg().build_insights(*arrays)
    assert single["chunk_size"] == -1 and single["single_coreset"] and single["n_leaves"] == 1
    path = "data.csv"
    data.to_csv(path, index=False)
    # The file path reaches the base under the name it reads.
    assert service.build_from_file_insights(file_path=path)["chunk_size"] == 1000
    service.build_from_df(data, verbose=0)
    assert len(service.trees[0].tree[0]) == 2


def _insight_sources(data, cwd):
    """The rows of `data` as each kind of input: (insight call, build call)."""
    halves = [data.iloc[:3250], data.iloc[3250:]]
    (cwd / "parts").mkdir()
    for i, half in enumerate(halves):
        half.to_csv(cwd / "parts" / f"p{i}.csv", index=False)
    data.to_csv(cwd / "all.csv", index=False)
    parts = [str(cwd / "parts" / f"p{i}.csv") for i in range(2)]
    arrays = ([h.drop(columns="y").to_numpy(dtype=object) for h in halves],
              [h["y"].to_numpy() for h in halves])
    return {
        "file": ("build_from_file_insights", "build_from_file", (str(cwd / "all.csv"),)),
        "directory": ("build_from_file_insights", "build_from_file", (str(cwd / "parts"),)),
        "files": ("build_from_file_insights", "build_from_file", (parts,)),
        "frame": ("build_from_df_insights", "build_from_df", (data,)),
        "frames": ("build_from_df_insights", "build_from_df", (halves,)),
        "arrays": ("build_insights", "build", arrays),
    }


@pytest.mark.parametrize("chunk_size", [2000, 0])
@pytest.mark.parametrize("source", ["file", "directory", "files", "frame", "frames", "arrays"])
def test_insights_agree_with_the_tree_the_build_makes(isolated, source, chunk_size):
    # A third label only in the second half: every row is counted, not the first item's.
    data = pd.concat([frame(3250), frame(3250, seed=1, labels=(0, 1, 2))], ignore_index=True)
    insight, build, args = _insight_sources(data, isolated["cwd"])[source]
    service = lg(chunk_size=chunk_size)
    insights = getattr(service, insight)(*args)
    # Nothing learnt from the data is left behind for the build.
    assert service.data_manager.data_params.features is None and not service.trees
    getattr(service, build)(*args, verbose=0)
    tree = service.trees[0]
    assert insights["n_instances"] == 6500 and insights["n_classes"] == 3
    assert insights["chunk_size"] == service.params["chunk_size"] == chunk_size
    assert insights["coreset_size"] == tree.node_size
    # Chunks of 2000 rows across the items, or one chunk per item read.
    leaves = 3 if chunk_size else 1 if source in ("file", "frame") else 2
    assert insights["n_leaves"] == len(tree.tree[0]) == leaves
    assert insights["n_levels"] == len(tree.tree)
    assert insights["single_coreset"] is (leaves == 1)
    # Asked again of the built service: the same answer, and the rows a later
    # build reads are numbered on from where the build left off.
    next_index = service.data_manager.data_params_internal.next_index
    assert getattr(service, insight)(*args) == insights
    assert service.data_manager.data_params_internal.next_index == next_index


DAYS = {"column": {"chunk_by": "day"},
        "seq_column": {"seq_column": {"name": "day", "chunk_by": True}},
        "every_build": {"chunk_by": "every_build"},
        "every_build, dates": {"seq_column": {"name": "day", "datetime_format": "%Y-%m-%d",
                                              "chunk_by": "every_build"}}}


# A chunk_by column is a feature too: its text dates build as categories, as
# the warning tells.
@pytest.mark.filterwarnings("ignore:Feature 'day' holds text that reads as times:UserWarning")
@pytest.mark.parametrize("mode", DAYS)
def test_insights_chunk_by_sequence_as_the_build_does(isolated, mode):
    # Runs of 1500, 1200 and 2050 rows of one day each, in chunks of 1000: a
    # leaf also ends where the day changes, or, for every build, the rows left
    # at the end close a leaf instead of waiting in the buffer.
    data = frame(4750)
    data["day"] = np.repeat(["2024-01-01", "2024-01-02", "2024-01-03"], [1500, 1200, 2050])
    settings = dict(DAYS[mode])
    seq_column = settings.pop("seq_column", None)
    service = lg(chunk_size=1000, **settings,
                 data_params={"target": {"name": "y"}, "seq_column": seq_column})
    insights = service.build_from_df_insights(data)
    # No sequence value of a build is recorded by asking.
    assert service.data_manager.data_params_internal.seq_every_build is None
    seq = {"every_build": 1, "every_build, dates": "2024-02-01"}.get(mode)
    service.build_from_df(data, verbose=0, seq=seq)
    leaves = 5 if mode.startswith("every_build") else 7
    assert insights["n_leaves"] == len(service.trees[0].tree[0]) == leaves
    assert insights["n_instances"] == 4750 and insights["n_levels"] == len(service.trees[0].tree)


def test_saved_frames_are_the_returned_ones_and_stay_unchanged(isolated):
    service = lg(chunk_size=1000)
    service.build_from_df(frame(1500), verbose=0)
    path = isolated["cwd"] / "c.csv"
    returned = service.get_coreset(as_df=True, save_path=str(path))
    assert list(returned["X"].columns) == ["f0", "f1", "f2", "f3", "colour"]
    saved = pd.read_csv(path)
    assert list(saved.columns) == ["f0", "f1", "f2", "f3", "colour", "y", "w"]
    np.testing.assert_allclose(saved["f1"], returned["X"]["f1"])
    np.testing.assert_allclose(saved["w"], returned["w"])


def test_results_of_the_base_must_be_dictionaries(monkeypatch):
    monkeypatch.setattr(CoresetTreeService, "_get_tree_coreset",
                        lambda self, **kw: ("not", "a dict"))
    monkeypatch.setattr(CoresetTreeService, "_get_hyperparameter_tuning_data",
                        lambda self, **kw: collections.OrderedDict())
    service = lg(chunk_size=500)
    service.build_from_df(frame(600), verbose=0)
    with pytest.raises(TypeError, match="Expected dict, got tuple"):
        service.get_coreset()
    with pytest.raises(TypeError, match="Expected dict, got collections.OrderedDict"):
        service.get_hyperparameter_tuning_data()


@pytest.mark.parametrize("name, call", [
    ("build_insights", lambda s: s.build_insights(np.zeros((3, 2)), np.zeros(3))),
    ("build_from_df_insights", lambda s: s.build_from_df_insights(frame(3))),
    ("build_from_file_insights", lambda s: s.build_from_file_insights("data.csv")),
])
@pytest.mark.parametrize("result, shown", [
    (["a", "list"], "list"), ((1, 2), "tuple"), (collections.OrderedDict(), "collections.OrderedDict"),
])
def test_insights_of_the_base_must_be_dictionaries(monkeypatch, name, call, result, shown):
    monkeypatch.setattr(CoresetTreeService, name, lambda self, **kw: result)
    with pytest.raises(TypeError, match=rf"^Expected dict, got {shown}$"):
        call(lg())
    monkeypatch.setattr(CoresetTreeService, name, lambda self, **kw: None)
    assert call(lg()) is None


def test_operations_need_a_built_tree():
    service = lg()
    for call in (service.get_coreset, service.get_hyperparameter_tuning_data, service.fit,
                 service.get_max_level):
        with pytest.raises(ValueError, match="Coreset tree is not built"):
            call()
    with pytest.raises(ValueError, match="No trained model"):
        service.predict(frame(3).drop(columns="y"))


@pytest.mark.parametrize("inverse", [True, False])
def test_a_coreset_read_again_for_saving_keeps_the_class_weight_choice(isolated, inverse):
    service = lg(chunk_size=1000, coreset_params={"random_state": 2, "class_weight": {1: 4.0}})
    service.build_from_df(frame(1500), verbose=0)
    path = isolated["cwd"] / "c.csv"
    returned = service.get_coreset(inverse_class_weight=inverse, save_path=str(path))
    np.testing.assert_allclose(pd.read_csv(path)["w"].to_numpy(), returned["w"])
