import datetime
import importlib
import json
import math
import subprocess
import sys
import threading
from enum import Enum

import numpy as np
import pytest
from joblib import cpu_count

import nimbrel.core.tree.utils as batch_utils
import nimbrel.services.helpers as helpers
from nimbrel.common import calc_blas_limits, class_weight_factors, get_parallel_executor
from nimbrel.core.tree.utils import evaluate_max_batch_size
from nimbrel.data.common import DataParams, TargetField
from nimbrel.services.common import CoresetParamsLG, TreeOptimizedFor
from nimbrel.services.helpers import JSONEncoderExtra, default_classifier_cls

from .conftest import PROBES

# -- executor and BLAS threads ----------------------------------------------------


@pytest.mark.parametrize("n_jobs", [None, 1])
def test_serial_runs_have_no_executor(n_jobs):
    assert get_parallel_executor(n_jobs) == (None, None)


def test_executors_are_shared_per_worker_count_and_run_tasks_together():
    tasks, executor = get_parallel_executor(2)
    tasks_again, same = get_parallel_executor(2)
    assert same is executor and tasks == [] and tasks_again is not tasks
    assert get_parallel_executor(3)[1] is not executor
    assert get_parallel_executor(-1)[1]._max_workers == cpu_count()
    # Each task waits for the other: this only finishes with two workers at once.
    barrier = threading.Barrier(2, timeout=30)
    futures = [executor.submit(barrier.wait) for _ in range(2)]
    assert sorted(f.result() for f in futures) == [0, 1]
    # A caller's use leaves the pool open for the next one.
    assert executor.submit(sum, [1, 2]).result() == 3


@pytest.mark.parametrize("n_jobs, error", [
    (0, ValueError), (-2, ValueError), (2.0, TypeError), (True, TypeError), ("2", TypeError),
])
def test_bad_worker_counts_are_refused(n_jobs, error):
    with pytest.raises(error, match="n_jobs"):
        get_parallel_executor(n_jobs)
    with pytest.raises(error, match="n_jobs"):
        calc_blas_limits(n_jobs)


def test_blas_limits_share_the_cpus_between_tasks():
    cpus = cpu_count()
    assert calc_blas_limits(None) == calc_blas_limits(1) == cpus
    assert calc_blas_limits(-1) == 1
    assert calc_blas_limits(2) == max(1, cpus // 2)
    assert calc_blas_limits(10 * cpus) == 1


def test_process_with_busy_pool_exits_cleanly():
    code = ("from nimbrel.common import get_parallel_executor\n"
            "_, ex = get_parallel_executor(2)\n"
            "f = ex.submit(lambda: print('ran', flush=True))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ran\n"


# -- rows per batch ---------------------------------------------------------------


def test_batch_rows_from_a_memory_budget():
    # 80% of 1 GiB over four copies of rows of 9 float64 values.
    assert evaluate_max_batch_size(9, dtype="float64", max_memory_gb=1) == \
        math.floor(0.8 * 2**30 / 4 / 72)
    assert evaluate_max_batch_size(0, max_memory_gb=1) == evaluate_max_batch_size(1, max_memory_gb=1)
    assert evaluate_max_batch_size(10**12, max_memory_gb=0.001) == 1


def test_batch_rows_from_system_memory():
    total = evaluate_max_batch_size(20)
    available = evaluate_max_batch_size(20, available=True)
    assert 1 <= available <= total
    assert evaluate_max_batch_size(20, dtype="float64") in (total // 2, total // 2 + 1)


def test_forced_batch_rows_reach_callers_holding_the_function(monkeypatch):
    held = evaluate_max_batch_size
    monkeypatch.setenv("NIMBREL_MAX_BATCH_ROWS", "123")
    assert held(5) == 123
    monkeypatch.setattr(batch_utils, "MAX_BATCH_ROWS", 7)
    # The module setting wins over the environment.
    assert held(5, max_memory_gb=100) == 7
    monkeypatch.setattr(batch_utils, "MAX_BATCH_ROWS", None)
    monkeypatch.setenv("NIMBREL_MAX_BATCH_ROWS", "many")
    with pytest.raises(ValueError, match="NIMBREL_MAX_BATCH_ROWS must be a whole number"):
        held(5)


# -- class weights per row --------------------------------------------------------


@pytest.mark.parametrize("y, class_weight, expected", [
    # A label the weights do not name weighs 1.
    (np.array([2, 0, 1, 2, 7]), {0: 0.5, 2: 3.0}, [3.0, 0.5, 1.0, 3.0, 1.0]),
    (["b", "a", "c", "b"], {"a": 2.0, "b": 0.25}, [0.25, 2.0, 1.0, 0.25]),
    # Float labels find integer keys, as a dict look-up does.
    (np.array([1.0, 0.0, 1.0]), {1: 4.0}, [4.0, 1.0, 4.0]),
    (np.array([True, False, True]), {True: 2.0}, [2.0, 1.0, 2.0]),
    # Labels without an order among them are still looked up one by one.
    (np.array(["a", None, 3, "a"], dtype=object), {"a": 2.0, None: 5.0}, [2.0, 5.0, 1.0, 2.0]),
    (np.array([], dtype=np.int64), {0: 2.0}, []),
], ids=["int-unseen", "text", "float-vs-int-keys", "bool", "unordered-object", "empty"])
def test_class_weight_factors_give_each_row_its_label_weight(y, class_weight, expected):
    factors = class_weight_factors(y, class_weight)
    assert factors.dtype == np.float64 and factors.shape == (len(expected),)
    np.testing.assert_array_equal(factors, expected)


def test_class_weight_factors_agree_with_a_per_row_look_up_on_many_rows():
    rng = np.random.default_rng(0)
    y = rng.integers(0, 12, size=5000)
    class_weight = {label: float(label) + 0.5 for label in range(0, 12, 2)}
    expected = np.array([class_weight.get(label, 1.0) for label in y.tolist()])
    np.testing.assert_array_equal(class_weight_factors(y, class_weight), expected)


# -- JSON of service parameters ---------------------------------------------------


class _Colour(Enum):
    red = 1


def test_json_encoder_writes_what_services_hold(tmp_path):
    value = {
        "int": np.int32(3), "float": np.float32(0.5), "bool": np.bool_(True),
        "array": np.arange(4).reshape(2, 2), "dtype": np.dtype("float32"),
        "record": CoresetParamsLG(class_weight={1: 2.0}),
        "data_params": DataParams(target=TargetField(name="y")),
        "path": tmp_path / "a", "enum": _Colour.red, "optimized": TreeOptimizedFor.cleaning,
        "set": {"b", "a"}, "when": datetime.datetime(2024, 5, 6, 7, 8, 9),
        "func": np.mean,
    }
    back = json.loads(json.dumps(value, cls=JSONEncoderExtra))
    assert back["int"] == 3 and back["float"] == 0.5 and back["bool"] is True
    assert back["array"] == [[0, 1], [2, 3]] and back["dtype"] == "<f4"
    assert CoresetParamsLG(**back["record"]) == value["record"]
    assert DataParams(**back["data_params"]).target.name == "y"
    assert back["path"] == str(tmp_path / "a") and back["enum"] == 1 and back["optimized"] == "cleaning"
    assert back["set"] == ["a", "b"] and back["when"] == "2024-05-06T07:08:09"
    assert back["func"] == {"module": np.mean.__module__, "qualname": "mean"}


@pytest.mark.parametrize("value, error", [
    (lambda x: x, ValueError),
    (object(), TypeError),
])
def test_json_encoder_refuses_what_cannot_be_read_back(value, error):
    with pytest.raises(error):
        json.dumps({"v": value}, cls=JSONEncoderExtra)


# -- optional library probes ------------------------------------------------------


@pytest.mark.parametrize("probe, module", [
    ("is_lgb_installed", "lightgbm"),
    ("is_xgb_installed", "xgboost"),
    ("is_catboost_installed", "catboost"),
])
def test_probes_are_true_only_when_the_library_imports(monkeypatch, probe, module):
    try:
        importlib.import_module(module)
        importable = True
    except ImportError:
        importable = False
    assert getattr(helpers, probe)() is importable
    # An installed package whose import fails must not count as installed.
    monkeypatch.setitem(sys.modules, module, None)
    assert getattr(helpers, probe)() is False


# -- default classifier -------------------------------------------------------------


@pytest.mark.parametrize("answers, expected, probed", [
    ((True, True, True), ("xgboost", "XGBClassifier"), 1),
    ((False, True, True), ("lightgbm", "LGBMClassifier"), 2),
    ((False, False, True), ("catboost", "CatBoostClassifier"), 3),
    ((False, False, False), ("sklearn.ensemble", "GradientBoostingClassifier"), 3),
])
def test_default_classifier_follows_the_probes_in_order(answer_probes, answers, expected, probed):
    # CatBoost is not among the test dependencies: a stand-in module plays it.
    called = answer_probes(answers)
    module, name = expected
    assert default_classifier_cls() is getattr(sys.modules[module], name)
    assert called == list(PROBES[:probed])
    # Chosen anew at every call.
    called.clear()
    default_classifier_cls()
    assert called == list(PROBES[:probed])


@pytest.mark.parametrize("answers, module", [
    ((True, False, False), "xgboost"),
    ((False, False, True), "catboost"),
])
def test_default_classifier_lets_a_failing_import_through(answer_probes, monkeypatch, answers,
                                                          module):
    answer_probes(answers)
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError):
        default_classifier_cls()


def test_importing_the_services_loads_no_model_library():
    code = ("import sys, nimbrel.services, nimbrel.services.helpers, nimbrel.services.coreset;"
            "print(sorted(m for m in ('xgboost', 'lightgbm', 'catboost', 'sklearn.ensemble',"
            " 'nimbrel.services.coreset.algs') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
