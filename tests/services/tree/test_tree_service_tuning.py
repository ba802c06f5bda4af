"""Hyper-parameter tuning data and sequence-bounded coresets: folds of tree
nodes, a splitter scikit-learn takes, and the three sequence chunkings."""

import math

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GridSearchCV

from nimbrel.services.common import FoldIterator
from nimbrel.services.coreset import CoresetServiceLG

from ._tree_services import frame, lg


def _built(**kw):
    kw.setdefault("chunk_size", 500)
    service = lg(chunk_sample_ratio=0.1, **kw)
    service.build_from_df(frame(4200), verbose=0)
    return service


def test_cross_validation_folds_feed_a_grid_search():
    service = _built()
    data = service.get_hyperparameter_tuning_data(preprocessing_stage="auto", as_df=False)
    splitter = data["splitter"]
    assert isinstance(splitter, FoldIterator) and len(splitter) == 5
    n = len(data["ind"])
    assert len(data["X"]) == len(data["y"]) == len(data["w"]) == n
    trains = [train for train, _ in splitter]
    vals = [val for _, val in splitter]
    # Training blocks of every fold first, then the validation blocks.
    assert trains[0][0] == 0 and vals[-1][-1] == n - 1
    assert max(t[-1] for t in trains) < min(v[0] for v in vals)
    # Validation rows are the random samples of the held-out nodes, weight 1,
    # and never rows a fold trains on.
    samples = set(np.concatenate([leaf.random_sample_indexes
                                  for leaf in service.trees[0].tree[0]]).tolist())
    for train, val in splitter:
        assert set(data["ind"][val].tolist()) <= samples
        np.testing.assert_array_equal(data["w"][val], 1.0)
        assert not set(data["ind"][train].tolist()) & set(data["ind"][val].tolist())
    search = GridSearchCV(LogisticRegression(), {"C": [0.1, 1.0]}, cv=splitter, refit=False)
    search.fit(data["X"], data["y"], sample_weight=data["w"])
    assert len(search.cv_results_["mean_test_score"]) == 2
    assert data["model_params"] == {}


def test_hold_out_validates_on_the_last_nodes():
    service = _built()
    tree = service.trees[0]
    level = 3  # 8 leaves and a head: the deepest level with two nodes or more
    nodes = tree.get_all_nodes_at_some_generalised_level(level)[0]
    data = service.get_hyperparameter_tuning_data(level=level, validation_method="hold-out validation",
                                                  validation_size=0.3)
    ((train, val),) = list(data["splitter"])
    n_val = math.ceil(0.3 * len(nodes))
    held = np.concatenate([n.random_sample_indexes for n in nodes[-n_val:]])
    assert sorted(data["ind"][val].tolist()) == sorted(held.tolist())
    assert isinstance(data["X"], pd.DataFrame)


@pytest.mark.parametrize("size", [0.0, 1.0, -0.2, 1.5])
def test_validation_size_outside_the_unit_interval_is_refused(size):
    with pytest.raises(ValueError, match="validation_size"):
        _built().get_hyperparameter_tuning_data(validation_method="hold-out validation",
                                                validation_size=size)


def test_validation_that_leaves_a_side_without_nodes_is_refused():
    service = _built()
    with pytest.raises(ValueError, match="no node"):
        service.get_hyperparameter_tuning_data(level=0, validation_method="hold-out validation",
                                               validation_size=0.9)
    with pytest.raises(ValueError, match="validation_method"):
        service.get_hyperparameter_tuning_data(validation_method="bootstrap")
    with pytest.raises(TypeError, match="Argument 'validation_method'"):
        service.get_hyperparameter_tuning_data(validation_method=None)


def test_class_weights_reach_the_model_parameters():
    service = _built(coreset_params={"random_state": 1, "class_weight": {1: 2.0}})
    data = service.get_hyperparameter_tuning_data()
    assert data["model_params"] == {"class_weight": {1: 2.0}}


def _every_build_service():
    service = lg(chunk_size=0, chunk_by="every_build", chunk_sample_ratio=0.2)
    for seq, seed in ((1, 0), (2, 1), (3, 2)):
        service.partial_build_from_df(frame(800, seed=seed), seq=seq, verbose=0)
    return service


def test_seq_dependent_validation_over_every_build_sequences():
    service = _every_build_service()
    leaves = service.trees[0].tree[0]
    assert [(n.seq_from, n.seq_to) for n in leaves] == [(1, 1), (2, 2), (3, 3)]
    data = service.get_hyperparameter_tuning_data(
        level=1, validation_method="seq-dependent validation", seq_train_from=1, seq_train_to=2,
        seq_validate_from=3, seq_validate_to=3)
    ((train, val),) = list(data["splitter"])
    train_pool = set(np.concatenate([n.coreset_idxs for n in leaves[:2]]).tolist())
    assert set(data["ind"][train].tolist()) <= train_pool
    assert set(data["ind"][val].tolist()) <= set(leaves[2].random_sample_indexes.tolist())
    with pytest.raises(ValueError, match="without a node"):
        service.get_hyperparameter_tuning_data(
            validation_method="seq-dependent validation", seq_train_from=1, seq_train_to=2,
            seq_validate_from=7, seq_validate_to=9)


def _seq_rows(service, seq_from, seq_to):
    return service.get_coreset(level=0, seq_from=seq_from, seq_to=seq_to)["ind"]


def test_every_build_coreset_bounds():
    service = _every_build_service()
    leaves = service.trees[0].tree[0]
    np.testing.assert_array_equal(_seq_rows(service, 2, 3),
                                  np.sort(np.concatenate([leaves[1].coreset_idxs,
                                                          leaves[2].coreset_idxs])))
    np.testing.assert_array_equal(_seq_rows(service, None, 1), leaves[0].coreset_idxs)


def test_seq_column_chunks_and_bounds():
    data = frame(2400)
    data["day"] = np.repeat([1, 2, 3, 4], 600)
    service = lg(chunk_size=1000, data_params={"target": {"name": "y"},
                                               "seq_column": {"name": "day", "chunk_by": True}})
    service.build_from_df(data, verbose=0)
    leaves = service.trees[0].tree[0]
    assert [(n.seq_from, len(n.build_indexes)) for n in leaves] == [(1, 600), (2, 600), (3, 600),
                                                                    (4, 600)]
    assert service.trees[0].buffer_node is None
    coreset = service.get_coreset(level=1, seq_from=2, seq_to=3)
    np.testing.assert_array_equal(coreset["ind"], np.sort(np.concatenate(
        [leaves[1].coreset_idxs, leaves[2].coreset_idxs])))
    assert sum(coreset["n_represents"].values()) == 1200


def test_key_chunking_and_saved_coreset_with_bounds(isolated):
    data = frame(1800)
    data["shop"] = np.repeat(["n", "s", "w"], 600)
    service = lg(chunk_by="shop", chunk_size=0)
    service.build_from_df(data, verbose=0)
    leaves = service.trees[0].tree[0]
    assert [(n.seq_from, len(n.build_indexes)) for n in leaves] == [("n", 600), ("s", 600),
                                                                    ("w", 600)]
    kept = service.get_coreset(seq_from="s", seq_to="w", inverse_class_weight=False)
    path = isolated["cwd"] / "coreset.csv"
    # Arrays asked for: the saved table is read anew, with the same bounds.
    returned = service.get_coreset(seq_from="s", seq_to="w", save_path=str(path))
    np.testing.assert_array_equal(returned["ind"], kept["ind"])
    saved = pd.read_csv(path)
    assert len(saved) == len(returned["ind"])
    np.testing.assert_allclose(saved["w"].to_numpy(), returned["w"])
    np.testing.assert_array_equal(saved["y"].to_numpy(), returned["y"])


def test_cross_validation_at_a_level_with_fewer_nodes_than_folds_is_refused():
    service = _built()
    # 8 leaves and a buffer: level 1 holds 2 nodes, level 2 4, level 3 8.
    for level, nodes in ((0, 1), (1, 2), (2, 4)):
        with pytest.raises(ValueError) as info:
            service.get_hyperparameter_tuning_data(level=level)
        assert str(info.value) == (
            f"Cross validation with 5 folds needs 5 nodes or more at the level it splits, and "
            f"level {level} has {nodes}; choose a deeper level (or none, for the deepest that "
            "has enough)")
    assert len(service.get_hyperparameter_tuning_data(level=3)["splitter"]) == 5


# -- the stage a scikit-learn model needs ------------------------------------------------

_STAGE_NOTE = ("preprocessing_stage='user' gives the features as the service reads them: "
               "categories as codes, gaps as NaN. A model that takes no gaps, as most of "
               "scikit-learn's, needs preprocessing_stage=\"auto\": categorical features one-hot "
               "encoded, gaps filled.")


def test_tuning_data_of_the_auto_stage_feed_a_search_over_text_with_gaps():
    """The frame's "colour" is text with gaps: the default stage keeps its
    codes and gaps, which a scikit-learn search cannot take; "auto" is what
    fit trains on."""
    service = _built()
    user = service.get_hyperparameter_tuning_data(as_df=False)
    assert np.isnan(user["X"]).any()
    auto = service.get_hyperparameter_tuning_data(preprocessing_stage="auto", as_df=False)
    assert auto["X"].shape == (len(user["X"]), service.data_manager.n_features_expected)
    search = GridSearchCV(LogisticRegression(), {"C": [0.1, 1.0]}, cv=auto["splitter"],
                          refit=False)
    search.fit(auto["X"], auto["y"], sample_weight=auto["w"])
    # Each fold trains on the coreset rows of the leaves outside it: every
    # leaf's rows in all folds but its own, and validates on its samples.
    leaves = service.trees[0].tree[0]
    trained = sum(len(train) for train, _ in auto["splitter"])
    assert trained == 4 * sum(len(leaf.coreset_idxs) for leaf in leaves) + len(
        service.trees[0].buffer_node.coreset_idxs if service.trees[0].buffer_node else []) * 5


@pytest.mark.parametrize("flat", [False, True], ids=["tree", "flat"])
def test_a_fit_on_rows_with_gaps_names_the_stage_the_model_needs(flat):
    params = {"target": {"name": "y"}}
    if flat:
        service = CoresetServiceLG(data_params=params, coreset_params={"random_state": 0})
        service.build_from_df(frame(1200))
    else:
        service = lg(data_params=params, chunk_size=500)
        service.build_from_df(frame(1200), verbose=0)
    with pytest.raises(ValueError) as err:
        service.fit(preprocessing_stage="user")
    # scikit-learn's own error, with a note.
    assert "Input X contains NaN" in str(err.value)
    assert err.value.__notes__ == [_STAGE_NOTE]
    assert service.fit(preprocessing_stage="auto") is not None
