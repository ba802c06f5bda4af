"""Sensitivity estimators of the tree services: built from a tree's coresets
in three stages, the leaves' samples estimated on the shared thread pool in
memory-bounded pieces, saved beside their preprocessing and loaded back.

The large service (200,000 rows from a CSV, HDF5 store, 20 leaves) and the
small one are built once per module; the tests only read them.
"""

import json
import os
import pathlib
import re
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest
from scipy.stats import spearmanr

import nimbrel.common
import nimbrel.core.tree.utils as tree_utils
from nimbrel.core.coreset import CoresetLG
from nimbrel.core.estimator import SensitivityEstimatorLightweight, SensitivityEstimatorUnified
from nimbrel.data.data_auto_processor import preprocess_data_ohe
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from ._tree_services import frame, lg

HERE = pathlib.Path(__file__).resolve().parent
N_ROWS = 200_000
CHUNK = 10_000


@pytest.fixture(scope="module")
def module_dir(tmp_path_factory):
    """A home and working directory for the module's services."""
    root = tmp_path_factory.mktemp("estimation")
    (root / "home").mkdir()
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(root / "home"))
        mp.chdir(root)
        yield root


@pytest.fixture(scope="module")
def big(module_dir):
    """LG with per-node estimation state over a 200,000-row CSV."""
    path = module_dir / "train.csv"
    frame(N_ROWS, seed=1).to_csv(path, index=False)
    service = lg(chunk_size=CHUNK, chunk_sample_ratio=0.2, build_w_estimation=True,
                 working_directory=str(module_dir))
    service.build_from_file(str(path), verbose=0)
    return service


@pytest.fixture(scope="module")
def small(module_dir):
    """20 leaves of 500 rows and a buffer of 300: cheap to estimate again and again."""
    service = lg(chunk_size=500, chunk_sample_ratio=0.2, build_w_estimation=True,
                 working_directory=str(module_dir))
    service.build_from_df(frame(10_300, seed=2), verbose=0)
    return service


@pytest.fixture(scope="module")
def prepared(small):
    """Stage 1 of the small service: (coreset, preprocessing, ohe, te)."""
    return small._get_coreset_for_estimation(0)


def leaf_sensitivities(service, prepared, n_jobs=None, coreset=None):
    coreset_, prep, ohe, te = prepared
    return service._estimate_leaf_sensitivities(
        tree_idx=0, coreset=coreset if coreset is not None else coreset_,
        preprocessing_dict=prep, ohe_used_cat_encoded=ohe, te_used_cat_encoded=te,
        n_jobs=n_jobs)


def encode_new_rows(data, prep):
    """New rows as the saved preprocessing encodes them."""
    missing = prep["missing_values"]
    X = data.drop(columns="y")
    return preprocess_data_ohe(
        X, ohe_used_categories=prep["ohe_used_categories"]["order"], te_used_categories={},
        missing_values=missing["features"], removed_columns=missing.get("removed_features", []),
    ).to_numpy(dtype=np.float32), data["y"].to_numpy()


LOAD_IN_FRESH_PROCESS = """
import sys
import numpy as np
import pandas as pd
sys.path.insert(0, sys.argv[1])
from services.tree._tree_services import lg
from services.tree.test_tree_service_estimation import encode_new_rows

estimator, prep = lg().load_estimator("models/est", "models/est_preprocessing.json")
X, y = encode_new_rows(pd.read_pickle("new_rows.pkl"), prep)
np.save("fresh.npy", estimator.estimate(X, y))
print(type(estimator).__name__, sorted(prep["ohe_used_categories"]["order"]),
      sorted(prep["missing_values"]["features"]))
"""


def test_estimator_saved_and_loaded_in_a_fresh_process(big, module_dir, capsys, monkeypatch):
    monkeypatch.chdir(module_dir)
    (module_dir / "models").mkdir()
    estimator, prep, est_path, prep_path = big.save_estimator(
        "models/est", as_json=True, return_filepaths=True, n_jobs=2, verbose=1)
    out = capsys.readouterr().out.splitlines()

    # The progress lines asked for: the seven of the stages, with the leaves'
    # lines in stage 2, then the two of the save.
    stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
    # The elapsed time in yellow.
    seconds = r"\x1b\[33m\d+\.\d{3} seconds\x1b\[0m"
    stages = [line for line in out if "Estimator build" in line]
    assert [re.sub(stamp, "T", re.sub(seconds, "S", line)) for line in stages] == [
        "T Estimator build started",
        "T Estimator build part 1/3 started", "T Estimator build part 1/3 completed in S",
        "T Estimator build part 2/3 started", "T Estimator build part 2/3 completed in S",
        "T Estimator build part 3/3 started", "T Estimator build part 3/3 completed in S"]
    n_leaves = N_ROWS // CHUNK
    assert [line for line in out if line.startswith("Starting node")] == [
        f"Starting node {i} / {n_leaves}" for i in range(1, n_leaves + 1)]
    completed = [line for line in out if " Completed node " in line]
    assert len(completed) == n_leaves
    assert all(re.fullmatch(rf"{stamp} Completed node \d+ / {n_leaves} in {seconds}", line)
               for line in completed)
    assert out[-2:] == ["Saving estimator and preprocessing parameters...", "Saved"]

    assert isinstance(estimator, SensitivityEstimatorUnified)
    assert (est_path, prep_path) == ("models/est", pathlib.Path("models/est_preprocessing.json"))
    on_disk = json.loads(prep_path.read_text())
    assert list(on_disk) == ["missing_values", "ohe_used_categories", "te_used_categories",
                             "reading"]
    assert on_disk["reading"]["features"] == ["f0", "f1", "f2", "f3", "colour"]
    assert on_disk["ohe_used_categories"]["order"] == {"4": ["blue", "green", "red"]}

    new_rows = frame(20_000, seed=9)
    new_rows.to_pickle("new_rows.pkl")
    X, y = encode_new_rows(new_rows, prep)
    here = estimator.estimate(X, y)
    run = subprocess.run([sys.executable, "-c", LOAD_IN_FRESH_PROCESS, str(HERE.parent.parent)],
                         capture_output=True, text=True, cwd=module_dir)
    assert run.returncode == 0, run.stderr
    # Integer column keys came back, so the rows were encoded as here.
    assert run.stdout.split("\n")[-2] == "SensitivityEstimatorUnified [4] [0, 1, 2, 3, 4]"
    np.testing.assert_array_equal(np.load(module_dir / "fresh.npy"), here)

    # The estimates rank the new rows as their sensitivities computed directly do.
    direct = CoresetLG(algorithm="unified").sensitivity(X, y)
    rho = spearmanr(here, direct).statistic
    assert rho > 0.8, rho


def test_results_do_not_depend_on_the_thread_count_or_the_pieces(small, prepared, monkeypatch):
    serial = leaf_sensitivities(small, prepared, n_jobs=1)
    samples = np.concatenate([leaf.random_sample_indexes for leaf in small.trees[0].tree[0]]
                             + [small.trees[0].buffer_node.build_indexes])
    assert len(serial[0]) == len(serial[1]) == len(samples)
    with monkeypatch.context() as m:
        m.setenv("NIMBREL_NUM_THREADS", "1")
        for n_jobs in (4, -1):
            parallel = leaf_sensitivities(small, prepared, n_jobs=n_jobs)
            np.testing.assert_array_equal(parallel[0], serial[0])
            np.testing.assert_array_equal(parallel[1], serial[1])
        # Leaves cut into pieces give the same values in the same order.
        monkeypatch.setattr(tree_utils, "MAX_BATCH_ROWS", 150)
        pieces = leaf_sensitivities(small, prepared, n_jobs=4)
    np.testing.assert_array_equal(pieces[0], serial[0])
    np.testing.assert_array_equal(pieces[1], serial[1])
    # The targets are those of the samples, leaf by leaf, the buffer last.
    stored = small.data_manager.get_by_index(samples)
    by_index = dict(zip(stored.ind.tolist(), stored.y.tolist()))
    assert serial[1].tolist() == [by_index[i] for i in samples.tolist()]


class RecordingExecutor(ThreadPoolExecutor):
    """Records, at every submission, the pieces submitted and not finished
    and the rows of the piece."""

    def __init__(self, workers):
        super().__init__(max_workers=workers)
        self.futures, self.in_flight, self.rows = [], [], []

    def submit(self, fn, *args, **kwargs):
        self.in_flight.append(1 + sum(not f.done() for f in self.futures))
        self.rows.append(len(args[0]))
        future = super().submit(fn, *args, **kwargs)
        self.futures.append(future)
        return future


def test_pieces_in_flight_and_their_size_are_bounded(small, prepared, monkeypatch):
    serial = leaf_sensitivities(small, prepared)
    recording = RecordingExecutor(3)
    monkeypatch.setitem(nimbrel.common._executors, 3, recording)
    monkeypatch.setattr(tree_utils, "MAX_BATCH_ROWS", 200)
    try:
        # The first three pieces wait for one another, so all three are in
        # flight however slowly the next piece is read.
        probe = ProbeCoreset(prepared[0], together=threading.Barrier(3))
        got = leaf_sensitivities(small, prepared, n_jobs=3, coreset=probe)
    finally:
        recording.shutdown()
    # 200 rows fit: 50 for each of the three pieces in flight and the one prepared.
    assert max(recording.rows) <= 50 and sum(recording.rows) == len(serial[0])
    assert max(recording.in_flight) == 3
    np.testing.assert_array_equal(got[0], serial[0])


class ProbeCoreset(CoresetLG):
    """A copy of a coreset whose estimations take a moment, counted; the
    estimation numbered `fail_on` fails; the first estimations, as many as
    the barrier `together` has parties, wait at it for one another."""

    def __init__(self, coreset, fail_on=None, together=None):
        super().__init__()
        self.__dict__.update(coreset.__dict__)
        self.calls, self.fail_on, self.lock = 0, fail_on, threading.Lock()
        self.together = together

    def sensitivity(self, X, y=None, w=None, estimate=False):
        with self.lock:
            self.calls += 1
            call = self.calls
        if call == self.fail_on:
            raise RuntimeError("the third piece fails")
        if self.together is not None and call <= self.together.parties:
            # Fewer pieces in flight than the barrier's parties break it.
            self.together.wait(timeout=60)
        time.sleep(0.02)
        return super().sensitivity(X, y, w, estimate=estimate)


def test_first_failure_is_raised_and_later_pieces_never_start(small, prepared):
    failing = ProbeCoreset(prepared[0], fail_on=3)
    with pytest.raises(RuntimeError, match="^the third piece fails$"):
        leaf_sensitivities(small, prepared, n_jobs=2, coreset=failing)
    assert failing.calls == 3
    # The shared pool was left running and serves the next call.
    _, executor = nimbrel.common.get_parallel_executor(2)
    assert not executor._shutdown
    np.testing.assert_array_equal(leaf_sensitivities(small, prepared, n_jobs=2)[0],
                                  leaf_sensitivities(small, prepared)[0])


@pytest.mark.parametrize("repeat", range(5))
def test_stress_many_leaves_many_pieces_four_threads(small, prepared, monkeypatch, repeat):
    monkeypatch.setattr(tree_utils, "MAX_BATCH_ROWS", 60 + 7 * repeat)
    serial = leaf_sensitivities(small, prepared)
    for _ in range(3):
        got = leaf_sensitivities(small, prepared, n_jobs=4)
        np.testing.assert_array_equal(got[0], serial[0])
        np.testing.assert_array_equal(got[1], serial[1])


def test_estimators_share_one_estimation_and_follow_their_parameters(small, capsys):
    estimators, prep = small.get_estimators([{}, {"percent": 0.5}], return_preprocessing=True,
                                            verbose=1)
    assert [type(e) for e in estimators] == [SensitivityEstimatorUnified] * 2
    assert sorted(estimators[0].sampling_ratios[0]) == pytest.approx(
        [0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4, 1.5])
    assert min(estimators[1].sampling_ratios[0]) == pytest.approx(0.1)
    assert capsys.readouterr().out.count("Estimator build started") == 1
    assert small.get_estimators([]) == []
    one = small.get_estimator(percent_step=1, percent_n_steps=0, random_state=3)
    assert list(one.sampling_ratios[0]) == [1.0] and one.random_state == 3
    assert isinstance(prep, dict) and set(prep) == {"missing_values", "ohe_used_categories",
                                                     "reading", "te_used_categories"}


@pytest.mark.parametrize("call", [
    lambda s, _: s.get_estimator(),
    lambda s, _: s.get_estimator(verbose=0, n_jobs=2),
    lambda s, _: s.get_estimators([{}, {"percent": 0.5}], verbose=0),
    lambda s, d: s.save_estimator(d / "est.json"),
    lambda s, d: s.save_estimator(d / "est.json", verbose=0, percent=0.5),
], ids=["get_estimator", "get_estimator-verbose0", "get_estimators", "save_estimator",
        "save_estimator-verbose0"])
def test_estimation_prints_nothing_unless_asked(small, capfd, tmp_path, call):
    # Progress lines are asked for with verbose, as for a build; without it
    # an estimator is made, and saved, in silence.
    call(small, tmp_path)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("params, message", [
    ([None], "estimators_params[0] must be a dict of keyword arguments of "
             "SensitivityEstimatorUnified.from_coreset, found NoneType"),
    ([{}, {"y": np.zeros(3)}], "estimators_params[1] must not hold 'y': the coreset, its "
                               "sensitivities and their targets come from the tree"),
    ([{"percnt": 1}], "estimators_params[0] has the key 'percnt', which "
                      "SensitivityEstimatorUnified.from_coreset does not take; it takes "
                      "['percent', 'percent_step', 'percent_n_steps', 'sliding_window_size', "
                      "'adjust_threshold', 'auto_adjust', 'adjustment_strength', 'random_state']"),
    ([{1: 2}], "estimators_params[0] has the key 1: keywords must be strings"),
    ((({}),), "Argument 'estimators_params' has incorrect type (expected list, got tuple)"),
])
def test_estimator_parameters_are_checked_before_any_stage(small, capsys, params, message):
    with pytest.raises(TypeError) as caught:
        small.get_estimators(params)
    assert str(caught.value) == message
    assert capsys.readouterr().out == ""


def test_united_coreset_is_built_from_the_tree_parameters(module_dir, monkeypatch):
    monkeypatch.chdir(module_dir)
    # The lightweight states cannot be united: refused before anything is made.
    before = set(os.listdir(module_dir))
    with pytest.raises(ValueError, match=r"^union for lightweight does not exist yet$"):
        lg(build_w_estimation=True, coreset_params={"algorithm": "lightweight"})
    assert set(os.listdir(module_dir)) == before
    service = lg(chunk_size=400, chunk_sample_ratio=0.2, build_w_estimation=True,
                 coreset_params={"random_state": 5, "class_weight": {0: 1.0, 1: 3.0}})
    service.build_from_df(frame(1600, seed=3), verbose=0)
    coreset = service._get_coreset_for_estimation(0)[0]
    assert (coreset.algorithm, coreset.sensitivity_kwargs) == (
        "unified", {"dtype": "float32", "class_weight": {0: 1.0, 1: 3.0}})
    # Sequence bounds that select no node: a clear refusal, not an empty union.
    with pytest.raises(ValueError, match=re.escape(
            "No node of tree 0 at level 0 (seq_from=5, seq_to=None) holds a coreset")):
        service._get_coreset_for_estimation(0, seq_from=5)


@pytest.mark.parametrize("dtype, rtol", [("float64", 1e-6), ("float32", 1e-3)])
def test_a_rare_class_is_estimated_by_every_direction_of_the_heads(module_dir, monkeypatch,
                                                                   dtype, rtol):
    """12 numbers and a class of 0.5% of the rows, fewer of them in a chunk
    than columns: the heads' states of that class differ in rank, and the
    estimator scores new rows of it by every direction the heads' rows span,
    x^T G^+ x with G the Gram matrix of all of them (the sum of their
    D^T D), as a state of those rows at once would."""
    monkeypatch.chdir(module_dir)
    rng = np.random.default_rng(12)
    n, d = 5_000, 12
    scale = np.linspace(2.0, 0.3, d)
    X = rng.normal(size=(n, d)) * scale
    y = np.zeros(n, dtype=np.int64)
    y[rng.choice(n, n // 200, replace=False)] = 1
    names = [f"x{i}" for i in range(d)]
    df = pd.DataFrame(X, columns=names).assign(y=y)
    service = lg(chunk_size=1_000, chunk_sample_ratio=0.2, build_w_estimation=True,
                 coreset_params={"random_state": 5, "dtype": dtype},
                 working_directory=str(module_dir))
    service.build_from_df(df, verbose=0)
    heads = service.trees[0].get_all_nodes_at_some_generalised_level(0)[0]
    states = [h.coreset.estimation_params_[1] for h in heads]
    assert len({s["n_components"] for s in states}) > 1
    estimator = service.get_estimator()
    new = pd.DataFrame(rng.normal(size=(300, d)) * scale, columns=names)
    y_new = np.ones(len(new), dtype=np.int64)
    got = estimator.estimate(new, y_new)
    rows = np.hstack([estimator._numeric_rows(new), np.ones((len(new), 1))])
    D = [np.asarray(s["D"], dtype=np.float64) for s in states]
    G = sum(b.T @ b for b in D)
    W = sum(float(s["w_sum"]) for s in states)
    leverage = np.einsum("ij,ij->i", rows @ np.linalg.pinv(G, rcond=1e-10, hermitian=True), rows)
    np.testing.assert_allclose(got, 32 / estimator.reg_lambda * (2 / W + leverage) * W,
                               rtol=rtol)


def test_computed_coreset_without_node_states(module_dir, monkeypatch):
    monkeypatch.chdir(module_dir)
    service = lg(chunk_size=400, chunk_sample_ratio=0.2,
                 coreset_params={"random_state": 5, "enable_estimation": True,
                                 "algorithm": "lightweight"})
    service.build_from_df(frame(1600, seed=3), verbose=0)
    with pytest.warns(UserWarning, match="y will be ignored in lightweight estimator"):
        estimator = service.get_estimator()
    assert isinstance(estimator, SensitivityEstimatorLightweight)


def test_leaves_without_random_samples_are_refused_before_any_work(module_dir, monkeypatch,
                                                                   capsys):
    monkeypatch.chdir(module_dir)
    service = lg(chunk_size=400, build_w_estimation=True)
    service.build_from_df(frame(1000, seed=3), verbose=0)
    capsys.readouterr()
    with pytest.raises(ValueError, match=re.escape(
            "The leaves of tree 0 keep no random samples, and an estimator learns from them: "
            "build the service with chunk_sample_ratio above 0 (it is None)")):
        service.get_estimator()
    assert capsys.readouterr().out == ""


def test_save_all_reads_samples_of_gapped_indexes(module_dir, monkeypatch):
    """Indexes 0, 3, 6, ...: a sample's row is found by index, not by its
    distance from the node's first index."""
    monkeypatch.chdir(module_dir)
    data = frame(2300, seed=4)
    service = lg(chunk_size=500, chunk_sample_ratio=0.2, build_w_estimation=True,
                 data_params={"target": {"name": "y"}, "save_all": True})
    X = data.drop(columns="y").to_numpy(dtype=object)
    service.build(X, data["y"].to_numpy(), indices=3 * np.arange(len(data)), verbose=0)
    prepared_ = service._get_coreset_for_estimation(0)
    sens, y = leaf_sensitivities(service, prepared_)
    tree = service.trees[0]
    samples = np.concatenate([leaf.random_sample_indexes for leaf in tree.tree[0]]
                             + [tree.buffer_node.build_indexes])
    assert np.all(samples % 3 == 0)
    rows = data.iloc[samples // 3]
    np.testing.assert_array_equal(y, rows["y"].to_numpy())
    stored = service.data_manager.get_by_index(samples)
    np.testing.assert_array_equal(stored.ind, samples)
    X_enc = service._encode(stored.X).astype(np.float32)
    np.testing.assert_array_equal(sens, prepared_[0].sensitivity(X_enc, y, estimate=True))


def test_removed_columns_leave_the_encoded_width(module_dir, monkeypatch):
    monkeypatch.chdir(module_dir)
    data = frame(1200, seed=5)
    data.insert(2, "empty", np.nan)
    service = lg(chunk_size=400, chunk_sample_ratio=0.2, build_w_estimation=True)
    service.build_from_df(data, verbose=0)
    estimator, prep = service.get_estimator(return_preprocessing=True)
    assert prep["missing_values"]["removed_features"] == [2]
    X, y = encode_new_rows(data.drop(columns="empty").iloc[:50].assign(empty=np.nan)[
        list(data.columns)], prep)
    assert X.shape == (50, 7) and np.isfinite(estimator.estimate(X, y)).all()


@pytest.mark.parametrize("file, preprocessing", [
    ("models/est", "models/est_preprocessing.json"),
    ("est.json", "est_preprocessing.json"),
    (pathlib.Path("models/est.best.json"), "models/est.best_preprocessing.json"),
])
def test_saved_names_never_collide_and_both_files_load(small, isolated, file, preprocessing):
    pathlib.Path("models").mkdir()
    estimator, prep, est_path, prep_path = small.save_estimator(file, as_json=True,
                                                                return_filepaths=True)
    assert prep_path == pathlib.Path(preprocessing) and est_path == file
    loaded, loaded_prep = lg().load_estimator(file, preprocessing)
    assert loaded.to_dict() == estimator.to_dict()
    assert loaded_prep["ohe_used_categories"]["order"] == prep["ohe_used_categories"]["order"]
    assert loaded_prep["missing_values"]["features"] == prep["missing_values"]["features"]


def test_a_failed_preprocessing_write_leaves_no_partial_file(small, isolated, monkeypatch):
    small.save_estimator("est", as_json=True)
    earlier = pathlib.Path("est_preprocessing.json").read_bytes()
    real = small._get_coreset_for_estimation

    def with_a_value_json_cannot_hold(**kw):
        coreset, prep, ohe, te = real(**kw)
        prep["te_used_categories"]["note"] = object()
        return coreset, prep, ohe, te

    monkeypatch.setattr(small, "_get_coreset_for_estimation", with_a_value_json_cannot_hold)
    with pytest.raises(TypeError, match="not JSON serializable"):
        small.save_estimator("est", as_json=True)
    assert pathlib.Path("est_preprocessing.json").read_bytes() == earlier
    # Beside the pair, only the lock file through which its saves take turns.
    assert sorted(os.listdir(".")) == ["est", "est_preprocessing.json",
                                       "est_preprocessing.json.lock"]
    with pytest.raises(TypeError):
        small.save_estimator("other", as_json=True)
    assert not pathlib.Path("other_preprocessing.json").exists()


def test_preprocessing_file_never_replaces_the_estimator(small, isolated, monkeypatch):
    def save_elsewhere(self, filepath, as_json=True, return_filepath=False, **kw):
        pathlib.Path("est_preprocessing.json").write_text("{}")
        return "est_preprocessing.json"

    monkeypatch.setattr(SensitivityEstimatorUnified, "save", save_elsewhere)
    with pytest.raises(ValueError, match="would replace the estimator file"):
        small.save_estimator("est", as_json=True)
    assert pathlib.Path("est_preprocessing.json").read_text() == "{}"


def test_load_takes_the_tree_of_the_last_save(small, isolated):
    small.save_estimator("est", as_json=True, tree_idx=0)
    assert small._EstimationMixin__last_saved_estimator_tree_idx == 0
    # A service that saved nothing reads tree 0.
    fresh = lg()
    assert not hasattr(fresh, "_EstimationMixin__last_saved_estimator_tree_idx")
    estimator, prep = fresh.load_estimator("est", "est_preprocessing.json")
    assert isinstance(estimator, SensitivityEstimatorUnified)
    assert all(isinstance(k, int) for k in prep["missing_values"]["features"])
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'tree_idx' has incorrect type (expected int, got bool)")):
        fresh.load_estimator("est", "est_preprocessing.json", True)
    pathlib.Path("bad.json").write_text(json.dumps({
        "missing_values": {"features": {}}, "ohe_used_categories": {"order": {"a": []}},
        "te_used_categories": {"order": {}}}))
    # An estimator file without the record of its preprocessing file, so that
    # the keys of this one are read.
    estimator.save("est")
    with pytest.raises(ValueError, match="invalid literal for int"):
        fresh.load_estimator("est", "bad.json")


def test_estimator_types_of_a_tree(small, monkeypatch):
    assert small._get_estimator_cls(0) is SensitivityEstimatorUnified
    offering = lg()
    monkeypatch.setattr(offering, "_estimator_types", ["lightweight"])
    with pytest.raises(ValueError, match=re.escape(
            "estimator type must be one of ['lightweight'], found unified")):
        offering._get_estimator_cls(0)
    per_feature = lg(coreset_params={"algorithm": "lightweight_per_feature"})
    assert per_feature._get_estimator_cls(0) is SensitivityEstimatorLightweight
    with pytest.raises(NotImplementedError, match="TE/MIXED encoding support not implemented"):
        small._estimate_leaf_sensitivities(0, None, {}, {}, {4: [0]})


def test_a_loaded_service_keeps_the_nodes_estimation_states(small, isolated, capsys):
    """The unified states are keyed by label: a label 0 must come back as 0,
    not as the text JSON makes of it."""
    loaded = CoresetTreeServiceLG.load(small.save())
    assert loaded.build_w_estimation is True
    states = [leaf.coreset.estimation_params_ for leaf in loaded.trees[0].tree[0]]
    assert all(sorted(state) == [0, 1] for state in states)
    X, y = encode_new_rows(frame(500, seed=11), small.get_estimator(return_preprocessing=True)[1])
    # Saved as lists, the states come back as float64: equal up to float32 rounding.
    np.testing.assert_allclose(loaded.get_estimator().estimate(X, y),
                               small.get_estimator().estimate(X, y), rtol=1e-5)


def test_create_estimator_takes_one_dictionary_or_a_sequence(small, prepared):
    coreset = prepared[0]
    sens, y = leaf_sensitivities(small, prepared)
    assert isinstance(small._create_estimator(0, {}, coreset, sens, y), SensitivityEstimatorUnified)
    made = small._create_estimator(0, ({}, {"percent": 2}), coreset, sens, y)
    assert isinstance(made, list) and [min(e.sampling_ratios[0]) for e in made] == [0.5, 1.5]
    with pytest.raises(TypeError, match=r"^argument after \*\* must be a mapping, not NoneType$"):
        small._create_estimator(0, [None], coreset, sens, y)
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'y'"):
        small._create_estimator(0, [{"y": y}], coreset, sens, y)


@pytest.mark.parametrize("kw, refused", [
    ({"tree_idx": "0", "percent_step": None}, "NoneType"),
    ({"level": 1.5, "adjustment_strength": [1]}, "list"),
    ({"tree_idx": None, "percent_step": [1], "adjustment_strength": None}, "list"),
], ids=["percent_step-before-tree_idx", "adjustment_strength-before-level",
        "percent_step-before-adjustment_strength"])
def test_get_estimator_converts_its_floats_before_testing_the_other_arguments(kw, refused):
    with pytest.raises(TypeError) as info:
        CoresetTreeServiceLG().get_estimator(**kw)
    assert str(info.value) == f"must be real number, not {refused}"


@pytest.mark.parametrize("verbose", [True, False, 1, 0])
@pytest.mark.parametrize("operation", ["get_estimator", "get_estimators"])
def test_verbose_is_a_flag_or_a_level(small, capsys, operation, verbose):
    """As scikit-learn's `verbose`: a bool or an int, progress lines when true."""
    args = ([{}],) if operation == "get_estimators" else ()
    getattr(small, operation)(*args, verbose=verbose)
    assert ("Estimator build started" in capsys.readouterr().out) is bool(verbose)


def test_verbose_of_the_estimator_calls_is_no_text(small):
    with pytest.raises(TypeError, match=r"^Argument 'verbose' has incorrect type "
                                        r"\(expected bool or int, got str\)$"):
        small.get_estimator(verbose="1")


def _raw_rows(seed):
    rows = frame(60, seed=seed)
    # Gaps are read as the service reads them, not as `encode_new_rows` does
    # (test_estimator_reads_rows checks them against the service's coreset).
    rows["colour"] = rows["colour"].fillna("blue")
    rows.loc[2, "colour"] = "purple"       # a category the service never saw: all zeros
    return rows


def test_estimate_encodes_rows_as_the_service_does(small, module_dir, monkeypatch):
    """Rows as the user's data holds them (text categories, gaps) score as the
    service's encoding of them does, from get_estimator and load_estimator."""
    monkeypatch.chdir(module_dir)
    estimator, prep = small.get_estimator(return_preprocessing=True)
    rows = _raw_rows(13)
    X, y = encode_new_rows(rows, prep)
    raw = rows.drop(columns="y")
    expected = estimator.estimate(X, y)
    np.testing.assert_array_equal(estimator.estimate(raw, y), expected)
    np.testing.assert_array_equal(estimator.estimate(raw.to_numpy(dtype=object), y), expected)
    assert estimator.estimate_one(raw.iloc[2], y[2]) == estimator.estimate_one(X[2], y[2])
    k = next(i for i, colour in enumerate(raw["colour"]) if colour in ("red", "green", "blue"))
    assert estimator.estimate_one(list(raw.iloc[k]), y[k]) == estimator.estimate_one(X[k], y[k])
    small.save_estimator("raw_rows_est.json")
    loaded, _ = lg().load_estimator("raw_rows_est.json", "raw_rows_est_preprocessing.json")
    np.testing.assert_allclose(loaded.estimate(raw, y), expected, rtol=1e-6)


def test_estimate_without_the_service_encoding_says_what_to_give(small):
    """An estimator made from its dictionary knows no encoding: rows holding
    text are refused with what to give instead; numbers are taken as encoded."""
    estimator, prep = small.get_estimator(return_preprocessing=True)
    bare = SensitivityEstimatorUnified.from_dict(estimator.to_dict())
    rows = _raw_rows(14)
    X, y = encode_new_rows(rows, prep)
    for raw in (rows.drop(columns="y"), rows.drop(columns="y").iloc[0]):
        with pytest.raises(ValueError, match=r"^X holds text \('(red|green|blue)'\), and this "
                                             r"estimator scores rows encoded as numbers: .*"
                                             r"get_estimator\(return_preprocessing=True\)"):
            bare.estimate(raw, y) if raw.ndim == 2 else bare.estimate_one(raw, y[0])
    np.testing.assert_array_equal(bare.estimate(X, y), estimator.estimate(X, y))
