"""Training with resampling rounds and leaf refinement on the random samples
kept beside the leaves: which nodes and how many rows each round draws, that
every round's rows carry their own weights, the memory budget of the level
search, and refinement of tree models."""

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.tree import DecisionTreeClassifier
from sklearn.tree._tree import TREE_LEAF

import nimbrel.core.tree.utils as tree_utils
from nimbrel.services.coreset_tree import (
    CoresetTreeServiceDTC,
    CoresetTreeServiceKMeans,
    CoresetTreeServicePCA,
)
from nimbrel.services.coreset_tree._base import CoresetTreeService

from ._tree_services import frame, lg

N_ROWS = 200_000
ROOT_MESSAGE = "Training data for resampling cannot fit in coreset tree root level=0"


def dtc(**kw):
    kw.setdefault("data_params", {"target": {"name": "y"}})
    kw.setdefault("coreset_params", {"random_state": 7})
    kw.setdefault("model_cls", DecisionTreeClassifier)
    return CoresetTreeServiceDTC(**kw)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """Services built once from a generated 200,000-row CSV in leaves of
    10,000 rows, a fifth of each kept as a random sample, HDF5 storage."""
    root = tmp_path_factory.mktemp("resample")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(root))
        mp.chdir(root)
        path = root / "data.csv"
        frame(N_ROWS, seed=11).to_csv(path, index=False)
        services = {}
        for name, make in (("lg", lg), ("dtc", dtc)):
            service = make(chunk_size=10_000, chunk_sample_ratio=0.2,
                           working_directory=str(root / name))
            service.build_from_file(str(path), verbose=0)
            services[name] = service
    return services


@pytest.fixture
def budget(monkeypatch):
    """Force the rows that fit in memory to a number."""
    def force(rows):
        monkeypatch.setattr(tree_utils, "MAX_BATCH_ROWS", rows)
    return force


def test_the_services_are_built_on_hdf5_with_random_samples(built):
    service = built["lg"]
    assert type(service.data_manager).__mro__[1].__name__ == "DataManagerHDF5"
    leaves = service.trees[0][service.get_max_level()]
    assert len(leaves) == N_ROWS // 10_000
    assert all(len(n.random_sample_indexes) == 2_000 for n in leaves)


# ---------------------------------------------------------------------------
# Rounds of a fit with resampling
# ---------------------------------------------------------------------------

def _record_draws(monkeypatch, service):
    """Record every node sample the rounds draw, and the resampling data."""
    draws, data = [], {}
    tree = service.trees[0]
    for node in [n for level in tree.tree for n in level] + [tree.buffer_node]:
        if node is None or node.coreset is None:
            continue
        real = node.coreset.sample

        def sample(*, real=real, node=node, **kw):
            got = real(**kw)
            # A draw with a generator of its own is the check made before
            # training, not a round.
            if kw.get("random_state") is None:
                draws.append((node, got))
            return got
        monkeypatch.setattr(node.coreset, "sample", sample, raising=False)
    real_data = service._get_resample_training_data

    def training_data(*args, **kw):
        data.update(real_data(*args, **kw))
        return data
    monkeypatch.setattr(service, "_get_resample_training_data", training_data)
    return draws, data


@pytest.mark.parametrize("addresses", [None, [(2, 3), (1, 0), (2, 1), (1, 0)]],
                         ids=["level", "out_of_order_and_overlapping"])
def test_each_round_trains_on_its_own_draws_with_their_own_weights(built, monkeypatch,
                                                                   addresses):
    service = built["lg"]
    fits = []
    real_fit = service._fit_internal

    def counting_fit(X, y, weights, *args, **kw):
        fits.append((X, y, weights))
        return real_fit(X, y, weights, *args, **kw)
    monkeypatch.setattr(service, "_fit_internal", counting_fit)
    draws, data = _record_draws(monkeypatch, service)
    service.fit(resample=True, training_nodes_levels_indexes=addresses)
    assert len(fits) == 10

    # Expected: per round, every node's draws as sample indexes, the weights
    # of a sample drawn by several nodes added up.
    rounds = service._n_resampling_rounds() - 1
    expected = [{} for _ in range(rounds)]
    for node, (idxs, weights) in draws:
        for r in range(rounds):
            for i, w in zip(node.preprocessed_indexes[np.asarray(idxs[r], dtype=np.intp)],
                            weights[r]):
                expected[r][int(i)] = expected[r].get(int(i), 0.0) + w
    if addresses is not None:
        # (1, 0) stands for the leaves' parents (3, 0..3), (2, 1) for (3, 2..3)
        # again, (2, 3) for (3, 6..7): six nodes, each drawn from once.
        assert sorted(service.trees[0].address_of(node) for node, _ in draws) == \
            [(3, q) for q in (0, 1, 2, 3, 6, 7)]
    manager = service.data_manager
    for r in range(rounds):
        X, y, w = service._get_resample_iteration_data(data, r)
        drawn = data["idxs_all"][data["iter_idxs"] == r]
        assert dict(zip(drawn.tolist(), w)) == pytest.approx(expected[r])
        direct = manager.get_by_index(drawn)
        np.testing.assert_array_equal(direct.ind, drawn)
        encoded = service._prepare_encoded_data(
            direct.X, direct.y, params={"preprocessing_stage": "auto"},
            preprocessing_params=service.preprocessing_info)["data"]
        np.testing.assert_array_equal(X, encoded[1])
        np.testing.assert_array_equal(y, encoded[2])
        # The round trained on exactly these rows and weights.
        np.testing.assert_array_equal(fits[r + 1][0], X)
        np.testing.assert_array_equal(fits[r + 1][2], w)


def test_a_sample_drawn_by_two_nodes_in_one_round_appears_once_with_both_weights(built,
                                                                                  monkeypatch):
    service = built["lg"]
    # A node and one of its children, taken at their own levels.
    monkeypatch.setattr(service, "_get_resampling_level", lambda **kw: 0)
    service.fit_params = {"training_nodes_levels_indexes": [(1, 0), (0, 0)]}
    draws, _ = _record_draws(monkeypatch, service)
    data = service._get_resample_training_data(0, 3, 0, None, {}, None)
    (root, (root_idx, root_w)), (child, (child_idx, child_w)) = sorted(
        draws, key=lambda d: service.trees[0].address_of(d[0]))
    for r in range(2):
        a = dict(zip(root.preprocessed_indexes[root_idx[r]].tolist(), root_w[r]))
        b = dict(zip(child.preprocessed_indexes[child_idx[r]].tolist(), child_w[r]))
        assert set(a) & set(b), "the two nodes share no draw in this round"
        drawn = data["idxs_all"][data["iter_idxs"] == r]
        w = data["weights_all"][data["iter_idxs"] == r]
        assert np.all(np.diff(drawn) > 0)
        expected = {i: a.get(i, 0.0) + b.get(i, 0.0) for i in set(a) | set(b)}
        assert dict(zip(drawn.tolist(), w)) == pytest.approx(expected)


def test_the_best_round_on_the_random_samples_is_kept(built, monkeypatch):
    service = built["lg"]
    models = []
    real_fit = service._fit_internal

    def recording_fit(*args, **kw):
        models.append(real_fit(*args, **kw))
        return models[-1]
    monkeypatch.setattr(service, "_fit_internal", recording_fit)
    kept = service.fit(resample=True)
    X, y, w = service._get_refinement_data(0, kept, {"preprocessing_stage": "auto"},
                                           service.preprocessing_info)
    scores = [m.score(X, y) for m in models]
    assert kept is models[int(np.argmax(scores))]
    assert service.model is kept


def test_a_leaf_beside_the_level_keeps_its_sample_and_weight_in_every_round():
    # 5 chunks: at the resampling level, beside the two parents of leaf pairs,
    # stands the fifth leaf, of whose chunk only the sampled rows are stored.
    service = lg(chunk_size=200)
    service.build_from_df(frame(1000), verbose=0)
    nodes, _ = service._get_resample_nodes(10, 0, 0)
    leaf = nodes[-1]
    assert [service.trees[0].address_of(n) for n in nodes] == [(1, 0), (1, 1), (2, 4)]
    data = service._get_resample_training_data(0, 4, 0, None, {}, None)
    for r in range(3):
        drawn = data["idxs_all"][data["iter_idxs"] == r]
        w = data["weights_all"][data["iter_idxs"] == r]
        mine = np.isin(drawn, leaf.build_indexes)
        np.testing.assert_array_equal(drawn[mine], leaf.coreset_idxs)
        np.testing.assert_allclose(w[mine], leaf.coreset_weights)
        # Every round stands for all rows, the leaf's 200 among them.
        assert w.sum() == pytest.approx(1000, rel=0.1)


def test_no_resampled_round_gives_empty_data(built):
    data = built["lg"]._get_resample_training_data(0, 1, 0)
    assert list(data) == ["idxs_unq", "X_unq", "y_unq", "idxs_all", "weights_all", "iter_idxs"]
    assert all(len(v) == 0 for v in data.values())


@pytest.mark.parametrize("fit_params, error, match", [
    ({"training_nodes_levels_indexes": []}, ValueError, "No node of coreset tree 0 holds rows"),
    ({"training_nodes_levels_indexes": [(1, 2)]}, ValueError, r"names node \(1, 2\), which"),
    ({"training_nodes_levels_indexes": [(5, 0)]}, ValueError, r"names node \(5, 0\), which"),
    ({"training_nodes_levels_indexes": [(-1, 0)]}, ValueError, r"names node \(-1, 0\), which"),
    ({"training_nodes_levels_indexes": [(1.5, 0)]}, TypeError, "two ints"),
], ids=["no_node", "no_such_position", "no_such_level", "negative_level", "float_level"])
def test_nodes_that_cannot_be_drawn_from_are_refused(built, fit_params, error, match):
    service = built["lg"]
    service.fit_params = fit_params
    with pytest.raises(error, match=match):
        service._get_resample_training_data(0, 10, 0)


def test_kmeans_resampling_is_refused_before_anything_is_trained():
    service = CoresetTreeServiceKMeans(optimized_for="training", chunk_size=200)
    service.build(frame(1000)[["f0", "f1"]].to_numpy(), verbose=0)
    node = service.trees[0].tree[0][0]
    with pytest.raises(TypeError) as direct:
        node.coreset.sample(coreset_size=(9, 1))
    with pytest.raises(TypeError) as refused:
        service.fit(resample=True, n_clusters=2)
    assert str(refused.value) == str(direct.value)
    assert "(resampling is not yet supported for k-Means)" in str(refused.value)
    assert service.model is None


# ---------------------------------------------------------------------------
# The level the rounds draw from, within the memory budget
# ---------------------------------------------------------------------------

def _prefetch(service, level, n_rounds=10):
    nodes = service.trees[0].get_all_nodes_at_some_generalised_level(level)[0]
    bound = service._get_level_specific_n_samples_upper_bound(0, level)
    return min(bound * (n_rounds - 1), sum(len(n.build_indexes) for n in nodes))


def _levels(built):
    service = built["lg"]
    return [_prefetch(service, level) for level in range(service.get_max_level())]


@pytest.mark.parametrize("rows, expected", [
    (lambda p: p[0], 0),          # the root fits exactly; level 1 does not
    (lambda p: p[1] - 1, 0),
    (lambda p: p[1], 1),          # equal to the bound: fits
    (lambda p: p[2], 2),
    (lambda p: 10 * p[-1], "leaf"),
])
def test_the_resampling_level_is_the_one_above_the_first_over_budget(built, budget, rows,
                                                                     expected):
    service = built["lg"]
    p = _levels(built)
    assert p[0] < p[1] < p[2]
    budget(rows(p))
    level = service._get_resampling_level(10, 0)
    assert level == (service.get_max_level() - 1 if expected == "leaf" else expected)


def test_a_root_over_budget_is_refused(built, budget):
    budget(_levels(built)[0] - 1)
    with pytest.raises(ValueError) as refused:
        built["lg"]._get_resampling_level(10, 0)
    assert str(refused.value) == ROOT_MESSAGE


def test_a_requested_level_deeper_than_the_budget_allows_is_refused(built, budget):
    service = built["lg"]
    p = _levels(built)
    budget(p[1])
    service.fit_params = {}
    with pytest.raises(ValueError) as refused:
        service._get_resample_nodes(10, 0, 2)
    assert str(refused.value) == (
        f"Training data for resampling cannot fit in memory at coreset tree level=2: its 9 "
        f"re-sampled rounds may fetch up to {p[2]} samples, above the budget of {p[1]} "
        f"samples")
    nodes, sizes = service._get_resample_nodes(10, 0, 1)
    assert len(nodes) == len(service.trees[0].get_all_nodes_at_some_generalised_level(1)[0])


def test_the_level_calculation_is_printed(built, budget, capsys):
    service = built["lg"]
    p = _levels(built)
    budget(p[1] - 1)
    assert service._get_resampling_level(10, 0, verbose=True) == 0
    lines = capsys.readouterr().out.splitlines()
    nodes = service.trees[0].get_all_nodes_at_some_generalised_level(0)[0]
    bound = service._get_level_specific_n_samples_upper_bound(0, 0)
    total = np.sum([len(n.build_indexes) for n in nodes])
    manager = service.data_manager
    assert lines[0] == (
        f"Resampling level calculation: [level 0 of {service.get_max_level()}], n_rounds=10, "
        f"n_samples_upper_bound={bound!r}, n_features={manager.n_features!r}, "
        f"n_features_expected={manager.n_features_expected!r}, max_in_mem_samples={p[1] - 1!r}, "
        f"max_sampled_idxs={bound * 9!r}, sum_build_indexes={total!r} [buffer EXCLUDED], "
        f"len_buffer_build_indexes=0 [buffer EXCLUDED], max_tree_level_prefetch_samples="
        f"{p[0]!r}=min({bound * 9}, {total}), max_tree_level_prefetch_samples > "
        f"max_in_mem_samples=False")
    assert lines[1].endswith("max_tree_level_prefetch_samples > max_in_mem_samples=True")
    assert lines[2] == "Resampling level calculation: returning level 0 (tree traversal)"
    budget(10 * p[-1])
    service._get_resampling_level(10, 0, verbose=True)
    assert capsys.readouterr().out.splitlines()[-1] == (
        f"Resampling level calculation: returning level {service.get_max_level() - 1} "
        f"(default maximum)")


_TREES = {}


def _tree(chunks, chunk_size, coreset_size):
    """A service of `chunks` chunks of `chunk_size` rows, nodes of
    `coreset_size` draws, built once per module."""
    key = (chunks, chunk_size, str(coreset_size))
    if key not in _TREES:
        service = lg(chunk_size=chunk_size, chunk_sample_ratio=0.2,
                     data_tuning_params={"coreset_size": coreset_size})
        service.build_from_df(frame(chunks * chunk_size), verbose=0)
        _TREES[key] = service
    service = _TREES[key]
    service.fit_params = {}
    return service


@pytest.mark.parametrize("make, level, drawn_at, addresses, expected", [
    # The leaf keeps its 100 draws; the root of 4 leaves and the head of 2
    # share the other 200 of the level's 300 by their rows, 2:1.
    (lambda b: _tree(7, 200, 100), 0, 0, [(0, 0), (1, 2), (2, 6)], [133, 67, 100]),
    # Heads of 64, 32 and 4 leaves and a leaf: the level's 40 draws, less the
    # leaf's 10, shared 32:32:32:4 by the nodes below the heads (9.6 each and
    # 1.2, the largest remainders rounded up first).
    (lambda b: _tree(101, 100, 10), 0, 1, [(1, 0), (1, 1), (1, 2), (4, 24), (6, 100)],
     [10, 10, 9, 1, 10]),
    # The same heads drawn at their own level: the largest wants more draws
    # than its pool holds, and the others take the rest.
    (lambda b: _tree(101, 100, 10), 0, 0, [(0, 0), (1, 2), (4, 24), (6, 100)], None),
    # Ten nodes of two leaves each, below a level of three nodes: equal shares.
    (lambda b: b["lg"], 1, 3, [(3, q) for q in range(10)], "equal"),
], ids=["root_head_and_leaf", "below_heads_of_64_32_4", "heads_of_64_32_4", "equal_nodes"])
def test_each_node_draws_its_share_of_the_level_budget(built, monkeypatch, make, level,
                                                       drawn_at, addresses, expected):
    service = make(built)
    service.fit_params = {}
    monkeypatch.setattr(service, "_get_resampling_level", lambda **kw: drawn_at)
    nodes, sizes = service._get_resample_nodes(10, 0, level)
    tree = service.trees[0]
    assert [tree.address_of(n) for n in nodes] == addresses
    assert all(type(s) is int for s in sizes)
    budget = service._get_level_specific_n_samples_upper_bound(0, level)
    if expected == "equal":
        assert budget % 10 == 0
        expected = [budget // 10] * 10
    if expected is not None:
        assert sizes == expected
    # A round draws the level's budget: every leaf its own sample, every
    # other node at least one draw and no more than its pool holds.
    assert sum(sizes) == budget
    for node, size in zip(nodes, sizes):
        if node.height == 0:
            assert size == node.sample_size
        else:
            assert 1 <= size <= len(node.preprocessed_indexes)


@pytest.mark.parametrize("coreset_size", [100, {0: 40, 1: 60}], ids=["size", "class_sizes"])
def test_every_round_weighs_the_rows_of_its_level_and_draws_afresh(coreset_size):
    # 7 chunks: the rounds draw from three nodes of two leaves and the last
    # leaf; the three share the 200 draws the leaf leaves of the level's 300.
    service = _tree(7, 200, coreset_size)
    nodes, sizes = service._get_resample_nodes(10, 0, 0)
    assert sizes == [67, 67, 66, 100]
    counts = service.get_coreset(level=0)["n_represents"]
    data = service._get_resample_training_data(0, 10, 0)
    seen = []
    for r in range(9):
        _, y, w = service._get_resample_iteration_data(data, r)
        drawn = data["idxs_all"][data["iter_idxs"] == r]
        assert w.sum() == pytest.approx(1400, rel=0.1)
        for label, count in counts.items():
            assert w[y == label].sum() == pytest.approx(count, rel=0.1)
        for node, size in zip(nodes, sizes):
            mine = np.isin(drawn, node.build_indexes)
            if node.height == 0:
                np.testing.assert_array_equal(drawn[mine], node.coreset_idxs)
                np.testing.assert_allclose(w[mine], node.coreset_weights)
            else:
                assert np.isin(drawn[mine], node.preprocessed_indexes).all()
                assert 0 < mine.sum() <= size
                assert w[mine].sum() == pytest.approx(node.n_represents_total, rel=0.25)
        seen.append(drawn.tolist())
    # Every round draws anew.
    assert len({tuple(d) for d in seen}) == 9


def _seeded_service(n_jobs=None):
    service = lg(chunk_size=500, chunk_sample_ratio=0.2, coreset_params={"random_state": 4})
    service.build_from_df(frame(3700, seed=6), verbose=0, n_jobs=n_jobs)
    return service


@pytest.mark.parametrize("twin", [
    lambda a, tmp: _seeded_service(),
    lambda a, tmp: _seeded_service(n_jobs=4),
    lambda a, tmp: type(a).load(a.save(tmp / "saves")),
], ids=["seeded_twin", "built_with_4_jobs", "saved_and_loaded"])
def test_resampled_fits_are_reproduced(isolated, twin):
    first = _seeded_service()
    second = twin(first, isolated["tmp"])
    a, b = (s._get_resample_training_data(0, 10, 0) for s in (first, second))
    for key in ("idxs_all", "weights_all", "iter_idxs"):
        np.testing.assert_array_equal(a[key], b[key])
    X = frame(300, seed=9).drop(columns="y")
    probas = [s.fit(resample=True) and s.predict_proba(X) for s in (first, second)]
    np.testing.assert_array_equal(probas[0], probas[1])


# ---------------------------------------------------------------------------
# Refinement
# ---------------------------------------------------------------------------

def test_refine_sets_the_leaves_of_a_decision_tree_classifier_from_the_random_samples(
        built, monkeypatch):
    service = built["dtc"]
    trained = {}
    real_refine = service._refine_model

    def refine(model, *args):
        trained.update(value=model.tree_.value.copy(), threshold=model.tree_.threshold.copy())
        return real_refine(model, *args)
    monkeypatch.setattr(service, "_refine_model", refine)
    model = service.fit(model=DecisionTreeClassifier(max_depth=5, random_state=0), refine=True)
    assert service.model is model
    np.testing.assert_array_equal(model.tree_.threshold, trained["threshold"])
    assert not np.allclose(model.tree_.value, trained["value"])
    X, y, w = service._get_refinement_data(0, model, {"preprocessing_stage": "auto"},
                                           service.preprocessing_info)
    assert len(y) == N_ROWS * 0.2
    leaves = model.apply(X)
    for leaf in np.unique(leaves)[:5]:
        assert model.tree_.children_left[leaf] == TREE_LEAF
        labels = y[leaves == leaf]
        shares = [np.mean(labels == c) for c in model.classes_]
        np.testing.assert_allclose(model.tree_.value[leaf, 0], shares)
    proba = service.predict_proba(frame(500, seed=3).drop(columns="y"))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)


def test_lightgbm_refits_on_its_coreset_through_the_refinement_callback(built, monkeypatch):
    lgb = pytest.importorskip("lightgbm")
    import nimbrel.core.training.refinement.lgb as refinement  # noqa: PLC0415 - needs LightGBM

    service = built["dtc"]
    epochs = []
    real = refinement.RefinementCallbackLGB

    def counting(X, y, w, rounds, is_classification):
        callback = real(X, y, w, rounds, is_classification=is_classification)

        def call(env):
            epochs.append(env.iteration)
            return callback(env)
        return call
    monkeypatch.setattr(refinement, "RefinementCallbackLGB", counting)
    params = dict(n_estimators=6, num_leaves=8, verbose=-1, random_state=0, n_jobs=1)
    plain = service.fit(model=lgb.LGBMClassifier(**params))
    X_new = frame(400, seed=4).drop(columns="y")
    plain_proba = service.predict_proba(X_new)
    refined = service.fit(model=lgb.LGBMClassifier(**params), refine=True)
    assert epochs == list(range(6))
    assert refined.booster_.num_trees() == plain.booster_.num_trees() == 6
    proba = service.predict_proba(X_new)
    assert not np.allclose(proba, plain_proba)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)


def _small_dtc(seed):
    service = dtc(chunk_size=1_000, chunk_sample_ratio=0.3, coreset_params={"random_state": seed})
    service.build_from_df(frame(8_000, seed=5), verbose=0)
    return service


def test_a_seeded_service_refines_the_same_way_and_leaves_numpys_stream_alone(budget):
    services = [_small_dtc(3), _small_dtc(3)]
    budget(700)   # fewer than the 2,400 random samples: refinement subsamples
    state = np.random.get_state()
    models = [s.fit(model=DecisionTreeClassifier(max_depth=4, random_state=0), refine=True)
              for s in services]
    after = np.random.get_state()
    assert state[0] == after[0] and state[2:] == after[2:]
    np.testing.assert_array_equal(state[1], after[1])
    np.testing.assert_array_equal(models[0].tree_.value, models[1].tree_.value)


def test_the_subsample_takes_each_nodes_share_and_never_more_than_it_kept(budget):
    service = _small_dtc(3)
    service.fit_params = {}
    leaves = service.trees[0][service.get_max_level()]
    leaves[0].random_sample_indexes = leaves[0].random_sample_indexes[:3]
    budget(1_000)
    X, _, _ = service._get_refinement_data(0)
    nodes = service.trees[0].get_all_nodes_at_some_generalised_level(service.get_max_level())[0]
    rows = np.array([n.n_represents_total for n in nodes])
    expected = [min(round(1_000 * r / rows.sum()), len(n.random_sample_indexes))
                for n, r in zip(nodes, rows)]
    assert expected[0] == 3
    assert X.shape[0] == sum(expected)


@pytest.mark.parametrize("call, rows", [
    (lambda s: s._get_resample_nodes(10, 0, 0), 10**9),
    (lambda s: s._get_refinement_data(0), 100),   # subsamples
], ids=["resample_nodes", "refinement_data"])
def test_nodes_that_represent_no_rows_cannot_share_a_budget(budget, call, rows):
    service = _small_dtc(3)
    service.fit_params = {}
    for level in service.trees[0].tree:
        for node in level:
            node.n_represents = {}
    budget(rows)
    with pytest.raises(ValueError, match="represent no rows"):
        call(service)


@pytest.mark.parametrize("coreset_size, n_instances, rounds", [
    (0, 100, 10), (1, 100, 9), (5, 100, 5), (99, 10_000, 10), (9, 100, 1), (50, 100, 1),
])
def test_refinement_rounds_shrink_as_the_coreset_grows(coreset_size, n_instances, rounds):
    assert CoresetTreeService._n_refinement_rounds(coreset_size, n_instances) == rounds


def test_refinement_rounds_of_no_instances_are_refused():
    with pytest.raises(ValueError, match="n_instances must not be 0"):
        CoresetTreeService._n_refinement_rounds(5, 0)


@pytest.mark.parametrize("call, flag", [
    (lambda s: s._get_resample_training_data(0, 1, 0), "_ResampleMixin__resample_called"),
    (lambda s: s._get_refinement_data(0), "_RefinementMixin__refine_called"),
], ids=["resample", "refinement"])
def test_the_operations_mark_the_service(call, flag):
    service = _small_dtc(1)
    service.fit_params = {}
    assert not hasattr(service, flag)
    call(service)
    assert getattr(service, flag) is True


@pytest.mark.parametrize("model_weights_classes", [False, True])
def test_resampled_rounds_weigh_classes_as_the_first_round_does(monkeypatch,
                                                                model_weights_classes):
    class_weight = {0: 3.0, 1: 0.5}
    service = lg(chunk_size=500, chunk_sample_ratio=0.2,
                 coreset_params={"random_state": 2, "class_weight": class_weight})
    service.build_from_df(frame(3000), verbose=0)
    rounds, fitted = [], []
    real_round, real_fit = service._get_resample_iteration_data, service._fit_internal

    def round_data(*args):
        rounds.append(real_round(*args))
        return rounds[-1]

    def fit(X, y, weights, *args, **kw):
        fitted.append(weights)
        return real_fit(X, y, weights, *args, **kw)
    monkeypatch.setattr(service, "_get_resample_iteration_data", round_data)
    monkeypatch.setattr(service, "_fit_internal", fit)
    model = LogisticRegression(class_weight=class_weight if model_weights_classes else None)
    service.fit(model=model, resample=True)
    assert len(fitted) == 1 + len(rounds) == 10
    for (_, y, w), got in zip(rounds, fitted[1:]):
        # A model that weighs classes itself gets the weights without the
        # class weights the tree's weights carry, in every round.
        factor = np.where(y == 0, 3.0, 0.5) if model_weights_classes else 1.0
        np.testing.assert_allclose(got, w / factor)


def test_a_service_that_cannot_refine_refuses_before_training():
    service = lg(chunk_size=500, chunk_sample_ratio=0.2)
    service.build_from_df(frame(1200), verbose=0)
    with pytest.raises(NotImplementedError, match="CoresetTreeServiceLG does not refine models"):
        service.fit(refine=True)
    assert service.model is None


@pytest.mark.parametrize("ratio", [None, 0.0])
def test_refine_without_random_samples_is_refused_before_training(ratio):
    service = dtc(chunk_size=500, chunk_sample_ratio=ratio)
    service.build_from_df(frame(1200), verbose=0)
    with pytest.raises(ValueError, match=r"chunk_sample_ratio above 0 \(found "):
        service.fit(refine=True)
    assert service.model is None


@pytest.mark.parametrize("mode", ["resample", "refine"])
def test_a_fit_on_no_named_node_is_refused_before_anything_is_trained(mode):
    service = lg(chunk_size=200, chunk_sample_ratio=0.3)
    service.build_from_df(frame(1000), verbose=0)
    with pytest.raises(ValueError) as info:
        service.fit(training_nodes_levels_indexes=[], **{mode: True})
    assert str(info.value) == ("training_nodes_levels_indexes names no node: give the (level, "
                               "position) of at least one node, or leave it None")
    assert service.model is None


@pytest.mark.parametrize("columns, n_components", [
    ("numeric", 2), ("numeric", None), ("with a categorical column", 2),
    ("with a categorical column", None)])
def test_pca_rounds_are_scored_by_how_well_they_rebuild_the_random_samples(monkeypatch, columns,
                                                                          n_components):
    # The PCA log-likelihood needs an invertible covariance, which one-hot
    # encoded categories (or every component kept) do not give: every round
    # of a PCA fit is scored by its reconstruction error instead.

    data = frame(2000).drop(columns="y")
    if columns == "numeric":
        data = data.drop(columns="colour")
    service = CoresetTreeServicePCA(optimized_for="training", chunk_size=500,
                                    chunk_sample_ratio=0.2, coreset_params={"random_state": 3})
    service.build_from_df(data, verbose=0)
    models = []
    real_fit = service._fit_internal

    def recording_fit(*args, **kw):
        models.append(real_fit(*args, **kw))
        return models[-1]
    monkeypatch.setattr(service, "_fit_internal", recording_fit)
    params = {} if n_components is None else {"n_components": n_components}
    kept = service.fit(resample=True, **params)
    X, _, w = service._get_refinement_data(0, kept, {"preprocessing_stage": "auto"},
                                           service.preprocessing_info)
    X = np.asarray(X.toarray() if hasattr(X, "toarray") else X)
    errors = [np.average(((X - m.inverse_transform(m.transform(X))) ** 2).sum(axis=1), weights=w)
              for m in models]
    assert len(models) > 1
    assert kept is models[int(np.argmin(errors))]


# ---------------------------------------------------------------------------
# Labels of every kind, every model
# ---------------------------------------------------------------------------

def _xgb(**kw):
    return pytest.importorskip("xgboost").XGBClassifier(n_estimators=10, n_jobs=1, **kw)


def _lgbm():
    return pytest.importorskip("lightgbm").LGBMClassifier(n_estimators=5, num_leaves=8, n_jobs=1,
                                                         verbose=-1)


LABELS = {
    "text": ("no", "yes"),
    "integer": (3, 7),
    "boolean": (False, True),
    "three_texts": ("b", "c", "a"),
}


def _labels_of(model, y_trained, predicted):
    """`model`'s predictions as the data's labels: an XGBoost classifier
    learns the positions of its training labels, sorted."""
    if type(model).__module__.split(".")[0] == "xgboost":
        return np.unique(y_trained)[predicted]
    return predicted


def _recorded_fit(monkeypatch, service, **fit):
    """service.fit(**fit), recording every model trained with the labels it
    was trained on, and every score given with the accuracy of the model's
    predictions, as the data's labels, on the same rows."""
    trained, scored = [], []
    real_fit, real_score = service._fit_internal, service._score

    def fit_internal(X, y, *args, **kw):
        trained.append((real_fit(X, y, *args, **kw), np.asarray(y)))
        return trained[-1][0]

    def score(model, selection):
        X, y, w = selection
        y_model = next(y_m for m, y_m in trained if m is model)
        scored.append((real_score(model, selection),
                       np.average(_labels_of(model, y_model, model.predict(X)) == y, weights=w)))
        return scored[-1][0]
    monkeypatch.setattr(service, "_fit_internal", fit_internal)
    monkeypatch.setattr(service, "_score", score)
    return service.fit(**fit), trained, scored


# XGBoost's models are kept as trained by a refinement, with this warning.
@pytest.mark.filterwarnings("ignore:Refinement is not supported for XGBClassifier")
@pytest.mark.parametrize("labels", list(LABELS), ids=list(LABELS))
@pytest.mark.parametrize("make, model, params, modes", [
    # The service's own model, XGBoost where installed, made by the service.
    (dtc, lambda: pytest.importorskip("xgboost") and None, {"n_estimators": 10, "n_jobs": 1},
     ("resample", "refine")),
    (dtc, lambda: DecisionTreeClassifier(max_depth=4, random_state=0), {},
     ("resample", "refine")),
    (dtc, _lgbm, {}, ("resample", "refine")),
    (lg, lambda: None, {}, ("resample",)),          # LogisticRegression; it does not refine
    (lg, _xgb, {}, ("resample",)),
], ids=["dtc_default", "dtc_tree", "dtc_lightgbm", "lg_default", "lg_xgboost"])
def test_rounds_are_scored_and_predictions_given_in_the_datas_labels(monkeypatch, labels,
                                                                     make, model, params, modes):
    values = LABELS[labels]
    data = frame(2000, seed=1, labels=values)
    rows = frame(300, seed=2, labels=values).drop(columns="y")
    for mode in modes:
        service = make(chunk_size=500, chunk_sample_ratio=0.1,
                       coreset_params={"random_state": 3},
                       **({"model_cls": None} if make is dtc else {}))
        service.build_from_df(data, verbose=0)
        kept, trained, scored = _recorded_fit(monkeypatch, service, model=model(), resample=True,
                                              refine=mode == "refine", **params)
        assert len(trained) == len(scored) == 10
        # Every round is scored as the user would score its predictions.
        got, accuracy = zip(*scored)
        assert got == pytest.approx(accuracy)
        best = int(np.argmax(accuracy))
        assert kept is service.model is trained[best][0]
        predicted = service.predict(rows)
        assert set(predicted.tolist()) <= set(values)
        assert predicted.dtype.kind == np.asarray(values).dtype.kind
        np.testing.assert_array_equal(
            predicted, _labels_of(kept, trained[best][1],
                                  kept.predict(service._encode_input(rows))))


def test_the_kept_round_brings_its_own_labels_to_predict(monkeypatch):
    # The last round draws no row of label 3: its XGBoost model is trained on
    # the codes of (5, 7, 9) alone. The first round is kept, and predict reads
    # its codes as the labels of the first round, (3, 5, 7, 9).
    pytest.importorskip("xgboost")
    values = (3, 5, 7, 9)
    service = dtc(chunk_size=500, chunk_sample_ratio=0.1, model_cls=None)
    service.build_from_df(frame(2000, seed=1, labels=values), verbose=0)
    real_round = service._get_resample_iteration_data

    def round_data(data, iteration):
        X, y, w = real_round(data, iteration)
        if iteration == service._n_resampling_rounds() - 2:
            rows = np.flatnonzero(y != 3)
            X, y, w = X[rows], y[rows], w[rows]
        return X, y, w
    models = []
    monkeypatch.setattr(service, "_get_resample_iteration_data", round_data)
    monkeypatch.setattr(service, "_score", lambda model, data: -len(models.append(model) or models))
    kept = service.fit(resample=True, n_estimators=10, n_jobs=1)
    assert kept is models[0] and len(models) == 10
    rows = frame(300, seed=2, labels=values).drop(columns="y")
    predicted = service.predict(rows)
    np.testing.assert_array_equal(predicted,
                                  np.asarray(values)[kept.predict(service._encode_input(rows))])
    assert set(predicted.tolist()) == set(values)
