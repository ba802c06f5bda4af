"""The tree service of each algorithm: its class, its constructor (checks,
what it hands the base, the estimation and encoding rules), the decision-tree
service's default model, the k-means cleaning tree and training hook, and each
service end to end (built in chunks, fitted, saved and loaded in a fresh
process)."""

import collections
import contextlib
import inspect
import json
import re
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from lightgbm import LGBMClassifier
from sklearn.cluster import KMeans
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.tree import DecisionTreeClassifier
from sklearn.utils.validation import check_is_fitted
from xgboost import XGBClassifier

import nimbrel.services.coreset_tree as trees
from nimbrel.core.coreset import (
    CoresetDTC,
    CoresetKMeans,
    CoresetLG,
    CoresetPCA,
    CoresetReg,
    CoresetSVD,
)
from nimbrel.core.sklearn_extra import WPCA, WSVD, kmeans_plusplus_w
from nimbrel.core.tree import TreeOptimizedFor
from nimbrel.data import DataParams
from nimbrel.services.common import (
    CoresetParamsDTC,
    CoresetParamsKMeans,
    CoresetParamsLG,
    CoresetParamsLR,
    CoresetParamsPCA,
    CoresetParamsSVD,
    DataTuningParams,
    DataTuningParamsClassification,
)
from nimbrel.services.coreset_tree import (
    CoresetTreeServiceDTC,
    CoresetTreeServiceKMeans,
    CoresetTreeServiceLG,
    CoresetTreeServiceLR,
    CoresetTreeServicePCA,
    CoresetTreeServiceSVD,
)
from nimbrel.services.coreset_tree._base import CoresetTreeService
from nimbrel.services.coreset_tree._dt_mixin import DTMixin
from nimbrel.services.coreset_tree._mixin import (
    CoresetTreeServiceClassifierMixin,
    CoresetTreeServiceSupervisedMixin,
    CoresetTreeServiceUnsupervisedMixin,
    EstimationMixin,
)

from .._round_trip import check_quality, load_elsewhere
from ..conftest import PROBES, FakeCatBoostClassifier
from . import _named_data as named_data
from ._named_data import NAMES, built, data_of, outputs

ESTIMATORS = ["unified", "lightweight", "lightweight_per_feature"]
CLASSIFICATION = [CoresetTreeServiceLG, CoresetTreeServiceDTC]


def no_cache_dir(isolated):
    return not (isolated["cwd"] / ".nimbrel_cache").exists()


# -- classes ---------------------------------------------------------------------------

# class, bases, own attributes in class-body order, attribute values.
CLASSES = [
    (CoresetTreeServiceLG,
     (EstimationMixin, CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin,
      CoresetTreeService),
     ["_coreset_cls", "_coreset_params_cls", "_data_tuning_params_cls", "model_cls",
      "_estimator_types", "__init__", "_fit_internal", "_fit_after", "_predict", "_score"],
     {"_coreset_cls": CoresetLG, "_coreset_params_cls": CoresetParamsLG,
      "_data_tuning_params_cls": DataTuningParamsClassification,
      "model_cls": LogisticRegression, "_estimator_types": ESTIMATORS}),
    # The classification services train, commit, predict and score through
    # label codes for the models that need them.
    (CoresetTreeServiceDTC,
     (DTMixin, CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin,
      EstimationMixin, CoresetTreeService),
     ["_coreset_cls", "_coreset_params_cls", "_estimator_types", "_data_tuning_params_cls",
      "__init__", "_print_model_warning", "_fit_internal", "_fit_after", "_predict", "_score"],
     {"_coreset_cls": CoresetDTC, "_coreset_params_cls": CoresetParamsDTC,
      "_data_tuning_params_cls": DataTuningParamsClassification, "model_cls": None,
      "_estimator_types": ESTIMATORS}),
    (CoresetTreeServiceKMeans, (CoresetTreeServiceUnsupervisedMixin, CoresetTreeService),
     ["_coreset_cls", "_coreset_params_cls", "model_cls", "_data_tuning_params_cls",
      "__init__", "_fit_internal"],
     {"_coreset_cls": CoresetKMeans, "_coreset_params_cls": CoresetParamsKMeans,
      "model_cls": KMeans, "_data_tuning_params_cls": DataTuningParams}),
    (CoresetTreeServiceLR, (CoresetTreeServiceSupervisedMixin, CoresetTreeService),
     ["_coreset_cls", "_coreset_params_cls", "model_cls", "_data_tuning_params_cls", "__init__"],
     {"_coreset_cls": CoresetReg, "_coreset_params_cls": CoresetParamsLR,
      "model_cls": LinearRegression, "_data_tuning_params_cls": DataTuningParams}),
    (CoresetTreeServicePCA, (CoresetTreeServiceUnsupervisedMixin, CoresetTreeService),
     ["_coreset_cls", "_coreset_params_cls", "model_cls", "_data_tuning_params_cls", "__init__"],
     {"_coreset_cls": CoresetPCA, "_coreset_params_cls": CoresetParamsPCA, "model_cls": WPCA,
      "_data_tuning_params_cls": DataTuningParams}),
    (CoresetTreeServiceSVD, (CoresetTreeServiceUnsupervisedMixin, CoresetTreeService),
     ["_coreset_cls", "_coreset_params_cls", "model_cls", "_data_tuning_params_cls"],
     {"_coreset_cls": CoresetSVD, "_coreset_params_cls": CoresetParamsSVD, "model_cls": WSVD,
      "_data_tuning_params_cls": DataTuningParams}),
]

FLAGS = {CoresetTreeServiceLG: (True, True), CoresetTreeServiceDTC: (True, True),
         CoresetTreeServiceKMeans: (False, False), CoresetTreeServiceLR: (True, False),
         CoresetTreeServicePCA: (False, False), CoresetTreeServiceSVD: (False, False)}


@pytest.mark.parametrize("cls, bases, body, values", CLASSES, ids=lambda c: getattr(c, "__name__", ""))
def test_classes_bind_their_algorithm(cls, bases, body, values):
    module = {"LG": "lg", "DTC": "dtc", "KMeans": "kmeans", "LR": "lr", "PCA": "pca",
              "SVD": "svd"}[cls.__name__.removeprefix("CoresetTreeService")]
    assert cls.__module__ == f"nimbrel.services.coreset_tree.{module}"
    assert cls.__bases__ == bases
    # (ABCMeta adds its own cache, _abc_impl.)
    assert [k for k in vars(cls) if (not k.startswith("__") or k == "__init__")
            and k != "_abc_impl"] == body
    for name, value in values.items():
        assert getattr(cls, name) == value, name
    assert (cls._is_supervised, cls._is_classification) == FLAGS[cls]
    assert cls.__doc__.startswith("Subclass of CoresetTreeService for ")


def test_svd_service_has_the_base_constructor():
    assert CoresetTreeServiceSVD.__init__ is CoresetTreeService.__init__
    # So optimized_for defaults to training, and the base's checks apply.
    assert CoresetTreeServiceSVD().optimized_for == ["training"]


def test_constructors_are_wrapped_with_a_real_signature():
    for cls in (CoresetTreeServiceLG, CoresetTreeServiceDTC, CoresetTreeServiceKMeans,
                CoresetTreeServiceLR, CoresetTreeServicePCA):
        init = vars(cls)["__init__"]
        assert init.__wrapped__.__signature__ == inspect.signature(init)
        params = inspect.signature(cls).parameters
        assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())


COMMON = ["data_manager", "data_params", "data_tuning_params", "n_instances", "max_memory_gb"]
TAIL = ["coreset_params", "working_directory", "cache_dir", "node_train_function",
        "node_train_function_params", "node_metadata_func", "chunk_sample_ratio", "model_cls"]
REQUIRED = inspect.Parameter.empty


@pytest.mark.parametrize("cls, names, defaults, annotations", [
    (CoresetTreeServiceLG,
     COMMON + ["n_classes", "optimized_for", "chunk_size", "chunk_by"] + TAIL
     + ["build_w_estimation"],
     {"optimized_for": TreeOptimizedFor.training, "build_w_estimation": False},
     {"chunk_size": "Union[dict, int]", "n_classes": "int", "build_w_estimation": "bool",
      "data_tuning_params": "Union[DataTuningParamsClassification, dict]",
      "max_memory_gb": "Union[int, float]"}),
    (CoresetTreeServiceDTC,
     COMMON + ["n_classes", "optimized_for", "chunk_size", "chunk_by"] + TAIL
     + ["build_w_estimation"],
     {"optimized_for": TreeOptimizedFor.training, "build_w_estimation": False},
     {"chunk_size": "int", "coreset_params": "Union[CoresetParams, dict]"}),
    (CoresetTreeServiceKMeans, COMMON + ["optimized_for", "chunk_size", "chunk_by", "k"] + TAIL,
     {"optimized_for": REQUIRED, "k": 8},
     {"k": "int", "data_tuning_params": "Union[DataTuningParams, dict]"}),
    (CoresetTreeServiceLR, COMMON + ["optimized_for", "chunk_size", "chunk_by"] + TAIL,
     {"optimized_for": REQUIRED},
     {"coreset_params": "Union[CoresetParamsLR, dict]", "optimized_for": "Union[list, str]"}),
    (CoresetTreeServicePCA, COMMON + ["optimized_for", "chunk_size", "chunk_by"] + TAIL,
     {"optimized_for": REQUIRED},
     {"coreset_params": "Union[CoresetParams, dict]", "data_manager": "DataManagerT",
      "node_metadata_func": "Callable[[Tuple[np.ndarray], np.ndarray, Union[list, None]], "
                            "Union[list, dict, None]]",
      "node_train_function": "Callable[[np.ndarray, np.ndarray, np.ndarray], Any]",
      "chunk_sample_ratio": "float", "model_cls": "Any"}),
], ids=lambda v: getattr(v, "__name__", ""))
def test_constructor_parameters(cls, names, defaults, annotations):
    params = inspect.signature(cls).parameters
    assert list(params) == names
    for name, p in params.items():
        assert p.default == defaults.get(name, None), name
    for name, text in annotations.items():
        assert params[name].annotation == text, name


# -- the package -----------------------------------------------------------------------

LAZY = """
import sys
import nimbrel.services
import nimbrel.services.coreset_tree as trees
loaded = lambda: sorted(m for m in ("nimbrel.services.coreset_tree._mixin",
                                    "nimbrel.core.coreset.dtree_coreset",
                                    "nimbrel.services.coreset_tree.kmeans") if m in sys.modules)
print(loaded())
trees.CoresetTreeServiceKMeans
print(loaded())
"""


def test_package_loads_each_service_on_first_use():
    out = subprocess.run([sys.executable, "-c", LAZY], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    # A service loads the mixins, and with them the decision-tree coreset
    # module they take a helper from; the package alone loads neither.
    assert out == ["[]", "['nimbrel.core.coreset.dtree_coreset', "
                         "'nimbrel.services.coreset_tree._mixin', "
                         "'nimbrel.services.coreset_tree.kmeans']"]
    assert trees.__all__ == [f"CoresetTreeService{n}" for n in NAMES]
    assert set(trees.__all__) <= set(dir(trees))
    with pytest.raises(AttributeError, match="has no attribute 'CoresetTreeServiceXYZ'"):
        trees.CoresetTreeServiceXYZ


# -- constructor checks ----------------------------------------------------------------

WITH_OPTIMIZED_FOR = {"optimized_for": "training"}
CHECKED = [CoresetTreeServiceLG, CoresetTreeServiceDTC, CoresetTreeServiceKMeans,
           CoresetTreeServiceLR, CoresetTreeServicePCA]


def _type_error(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("kw, message", [
    ({"n_instances": True}, _type_error("n_instances", "int", "bool")),
    ({"max_memory_gb": True}, _type_error("max_memory_gb", "int or float", "bool")),
    ({"max_memory_gb": np.True_},
     _type_error("max_memory_gb", "int or float", f"numpy.{type(np.True_).__name__}")),
    ({"max_memory_gb": "1"}, _type_error("max_memory_gb", "int or float", "str")),
    ({"chunk_sample_ratio": 1}, _type_error("chunk_sample_ratio", "float", "int")),
    ({"node_train_function_params": collections.OrderedDict()},
     _type_error("node_train_function_params", "dict", "collections.OrderedDict")),
    # The first refused argument, from left to right, is reported.
    ({"chunk_sample_ratio": 1, "n_instances": True}, _type_error("n_instances", "int", "bool")),
    ({"colour": "red"}, "{cls}.__init__() got an unexpected keyword argument 'colour'"),
], ids=["bool-for-int", "bool-for-memory", "numpy-bool-for-memory", "text-for-memory",
        "int-for-float", "dict-subclass", "first-wins", "unknown-keyword"])
@pytest.mark.parametrize("cls", CHECKED, ids=lambda c: c.__name__)
def test_constructor_refusals(isolated, cls, kw, message):
    with pytest.raises(TypeError) as err:
        cls(**WITH_OPTIMIZED_FOR, **kw)
    assert str(err.value) == message.format(cls=cls.__name__)
    assert no_cache_dir(isolated)


@pytest.mark.parametrize("memory", [0, -1, 0.0, -0.5, float("nan"), np.float64("nan"),
                                    np.int64(0)])
def test_max_memory_gb_must_be_some_memory(isolated, memory):
    with pytest.raises(ValueError) as err:
        CoresetTreeServiceLG(max_memory_gb=memory)
    plain = memory.item() if isinstance(memory, np.generic) else memory
    assert str(err.value) == ("max_memory_gb must be a number of gigabytes greater than 0 (a "
                              f"fraction such as 0.25 is allowed), found {plain!r}")
    assert no_cache_dir(isolated)


@pytest.mark.parametrize("memory, shown", [
    (1e300, "1e+300"), (float("inf"), "inf"), (np.float64("inf"), "inf"),
    (2**34 + 1, "17179869185"), (10**400, "1" + "0" * 400),
])
def test_max_memory_gb_past_any_machine_is_refused_at_construction(isolated, memory, shown):
    # Taken as given, it made the build fail with a raw OverflowError.
    with pytest.raises(ValueError) as err:
        CoresetTreeServiceLG(max_memory_gb=memory)
    assert str(err.value) == (f"max_memory_gb={shown} is more memory than any machine has: a "
                              "64-bit machine addresses at most 17,179,869,184 GB (2**34); give "
                              "the memory the build may use, or None for the machine's")
    assert no_cache_dir(isolated)


@pytest.mark.parametrize("memory", [1, 0.25, np.float64(0.5), np.float32(0.5), np.int64(1),
                                    np.uint8(2), 2**34])
def test_max_memory_gb_takes_whole_and_fractional_gigabytes(isolated, memory):
    X = np.random.default_rng(0).normal(size=(300, 3))
    service = CoresetTreeServiceLG(max_memory_gb=memory)
    service.build(X, (X[:, 0] > 0).astype(int), verbose=0)
    # Numpy numbers are kept as the plain numbers they are (a save writes them).
    assert service.max_memory_gb == memory and service.params["max_memory_gb"] == memory
    assert type(service.max_memory_gb) in (int, float)
    assert len(service.get_coreset()["ind"]) > 0


@pytest.mark.parametrize("cls", CHECKED, ids=lambda c: c.__name__)
def test_constructors_take_keywords_only(isolated, cls):
    with pytest.raises(TypeError) as err:
        cls(None, **WITH_OPTIMIZED_FOR)
    assert str(err.value) == "__init__() takes exactly 1 positional argument (2 given)"
    assert no_cache_dir(isolated)


@pytest.mark.parametrize("cls, kw, message", [
    *((cls, {"n_instances": 1000}, "__init__() needs keyword-only argument optimized_for")
      for cls in (CoresetTreeServiceLR, CoresetTreeServicePCA, CoresetTreeServiceKMeans)),
    (CoresetTreeServiceDTC, {"n_classes": True}, _type_error("n_classes", "int", "bool")),
    (CoresetTreeServiceLG, {"n_classes": True}, _type_error("n_classes", "int", "bool")),
    (CoresetTreeServiceDTC, {"chunk_size": 2.0}, _type_error("chunk_size", "int", "float")),
    (CoresetTreeServiceKMeans, {"optimized_for": "cleaning", "k": None},
     _type_error("k", "int", "NoneType")),
    (CoresetTreeServiceKMeans, {"optimized_for": "cleaning", "k": 5.0},
     _type_error("k", "int", "float")),
])
def test_constructor_refusals_of_one_service(isolated, cls, kw, message):
    with pytest.raises(TypeError) as err:
        cls(**kw)
    assert str(err.value) == message
    assert no_cache_dir(isolated)


@pytest.mark.parametrize("cls, kw", [
    (CoresetTreeServiceDTC, {"chunk_size": -1}),
    (CoresetTreeServiceDTC, {"chunk_size": 0}),
    (CoresetTreeServiceLG, {"n_classes": None, "chunk_sample_ratio": 0.5}),
    (CoresetTreeServiceLR, {"optimized_for": "training", "chunk_sample_ratio": 1.0}),
    (CoresetTreeServicePCA, {"optimized_for": "training", "chunk_sample_ratio": None}),
])
def test_constructor_acceptances(cls, kw):
    assert isinstance(cls(**kw), cls)


ALL = CHECKED + [CoresetTreeServiceSVD]


@pytest.mark.parametrize("kw, message", [
    ({"coreset_params": 5}, "coreset_params must be a CoresetParams or a dict, found int"),
    ({"coreset_params": {"training": "unified"}},
     "coreset_params must be a CoresetParams or a dict, found str"),
    ({"data_tuning_params": [0.1]},
     "data_tuning_params must be a DataTuningParams or a dict, found list"),
])
@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
def test_records_of_another_type_are_refused_before_anything_is_set_up(isolated, cls, kw,
                                                                       message):
    # Found out before by the first build (or by the k-means cleaning set-up).
    with pytest.raises(TypeError) as err:
        cls(**WITH_OPTIMIZED_FOR, **kw)
    assert str(err.value) == message
    assert no_cache_dir(isolated)


# -- what the base receives ------------------------------------------------------------

BASE_ORDER = ["data_manager", "data_params", "n_instances", "max_memory_gb", "optimized_for",
              "chunk_size", "chunk_by", "data_tuning_params", "coreset_params",
              "working_directory", "cache_dir", "node_train_function",
              "node_train_function_params", "node_metadata_func", "chunk_sample_ratio",
              "model_cls"]
WITH_N_CLASSES = BASE_ORDER[:4] + ["n_classes"] + BASE_ORDER[4:]


@pytest.fixture
def base_calls(monkeypatch):
    """The keywords of every call of the tree service base's constructor."""
    calls = []
    original = CoresetTreeService.__init__

    def recording(self, **kw):
        calls.append(kw)
        original(self, **kw)

    monkeypatch.setattr(CoresetTreeService, "__init__", recording)
    return calls


@pytest.mark.parametrize("cls, order", [
    (CoresetTreeServiceLR, BASE_ORDER), (CoresetTreeServicePCA, BASE_ORDER),
    (CoresetTreeServiceKMeans, BASE_ORDER), (CoresetTreeServiceLG, WITH_N_CLASSES),
    (CoresetTreeServiceDTC, [k for k in WITH_N_CLASSES if k != "chunk_by"] + ["chunk_by"]),
], ids=lambda v: getattr(v, "__name__", ""))
def test_base_receives_every_keyword_in_order(base_calls, cls, order):
    coreset_params = {"random_state": 3}
    extra = {"k": 5} if cls is CoresetTreeServiceKMeans else {}
    cls(optimized_for="training", coreset_params=coreset_params, chunk_size=50, **extra)
    (kw,) = base_calls
    assert list(kw) == order
    # Values as the caller gave them.
    assert kw["coreset_params"] is coreset_params and kw["chunk_size"] == 50
    assert kw["optimized_for"] == "training" and kw["model_cls"] is None


def test_svd_base_receives_the_callers_keywords(base_calls):
    CoresetTreeServiceSVD(chunk_size=50, optimized_for="training")
    assert base_calls == [{"chunk_size": 50, "optimized_for": "training"}]


@pytest.mark.parametrize("cls", CLASSIFICATION, ids=lambda c: c.__name__)
def test_no_arguments(base_calls, cls):
    service = cls()
    (kw,) = base_calls
    assert kw["optimized_for"] is TreeOptimizedFor.training
    assert kw["data_params"] is None and kw["model_cls"] is None
    assert service.build_w_estimation is False
    if cls is CoresetTreeServiceLG:
        assert service.model_cls is LogisticRegression


@pytest.mark.parametrize("cls, model_cls", [
    (CoresetTreeServiceLR, None), (CoresetTreeServicePCA, None), (CoresetTreeServiceKMeans, None),
    (CoresetTreeServiceLR, LogisticRegression), (CoresetTreeServiceKMeans, KMeans),
])
def test_model_class_given_replaces_the_default_for_that_instance(cls, model_cls):
    service = cls(optimized_for="training", model_cls=model_cls)
    assert service.model_cls is (model_cls or cls.model_cls)
    assert cls.model_cls is not LogisticRegression


# -- estimation and encoding -----------------------------------------------------------

KEY = "cat_encoding_method"
TARGET = {"target": {"name": "y"}}
WARNED = ("Categorical encoding method 'TE' unsupported in conjunction with estimation "
          "- defaulting to 'OHE'")


def _lg_params(enable):
    return CoresetParamsLG(enable_estimation=enable)


# coreset_params, the caller's data_params, what the base receives (the same
# object when untouched), the warning.
ENCODING_CASES = [
    ("dict-no-data-params", {"enable_estimation": True}, None, {KEY: "OHE"}, None),
    ("record-other-method", _lg_params(True), {**TARGET, KEY: "TE"}, {**TARGET, KEY: "OHE"},
     WARNED),
    ("record-ohe-already", _lg_params(True), {KEY: "OHE"}, {KEY: "OHE"}, None),
    ("dict-none-method", {"enable_estimation": True}, {KEY: None}, {KEY: "OHE"}, None),
    ("dict-no-method", {"enable_estimation": True}, dict(TARGET), {**TARGET, KEY: "OHE"}, None),
    ("dict-false", {"enable_estimation": False}, {KEY: "TE"}, "same", None),
    ("record-false", _lg_params(False), {KEY: "TE"}, "same", None),
    ("dict-without-key", {"algorithm": "unified"}, {KEY: "TE"}, "same", None),
    ("no-coreset-params", None, None, "same", None),
    ("dict-subclass", collections.OrderedDict(enable_estimation=True), None, {KEY: "OHE"}, None),
]


@pytest.mark.parametrize("case, coreset_params, data_params, received, warned", ENCODING_CASES,
                         ids=[c[0] for c in ENCODING_CASES])
@pytest.mark.parametrize("cls", CLASSIFICATION, ids=lambda c: c.__name__)
def test_estimation_forces_one_hot_on_a_copy(base_calls, recwarn, cls, case, coreset_params,
                                             data_params, received, warned):
    given = json.dumps(data_params)
    cls(coreset_params=coreset_params, data_params=data_params)
    (kw,) = base_calls
    if received == "same":
        assert kw["data_params"] is data_params
    else:
        assert kw["data_params"] == received and kw["data_params"] is not data_params
    assert [str(w.message) for w in recwarn] == ([warned] if warned else [])
    assert all(w.category is UserWarning for w in recwarn)
    # The caller's object stays as it was given.
    assert json.dumps(data_params) == given


@pytest.mark.parametrize("cls", CLASSIFICATION, ids=lambda c: c.__name__)
def test_a_data_params_record_is_copied_too(cls):
    record = DataParams(target={"name": "y"}, cat_encoding_method="TE")
    with pytest.warns(UserWarning, match="defaulting to 'OHE'"):
        service = cls(coreset_params={"enable_estimation": True}, data_params=record)
    assert record.cat_encoding_method == "TE"
    assert service.data_manager.data_params.cat_encoding_method == "OHE"
    assert service.data_manager.data_params.target.name == "y"


@pytest.mark.parametrize("cls", CLASSIFICATION, ids=lambda c: c.__name__)
def test_build_w_estimation_switches_on_the_training_coresets_only(base_calls, cls):
    data_params = {KEY: "TE"}
    service = cls(build_w_estimation=True, data_params=data_params,
                  optimized_for=["training", "cleaning"])
    assert base_calls[0]["data_params"] is data_params
    assert "build_w_estimation" not in base_calls[0]
    assert service.coreset_params["training"].enable_estimation is True
    assert service.coreset_params["cleaning"].enable_estimation is False
    assert service.build_w_estimation is True


@pytest.mark.parametrize("kw, message", [
    # No training tree: refused before the base makes its cache directory and
    # data manager (rather than a KeyError once they exist).
    ({"build_w_estimation": True, "optimized_for": "cleaning"},
     "build_w_estimation keeps estimation state in the coresets of the training tree, but "
     "optimized_for=['cleaning'] builds no training tree"),
    # Only a union of the nodes' states gives the estimator: "unified" alone has one.
    ({"build_w_estimation": True, "coreset_params": {"algorithm": "lightweight"}},
     "union for lightweight does not exist yet"),
    # An algorithm that keeps no estimation state at all: refused here, not at
    # the first leaf of a build.
    ({"coreset_params": {"enable_estimation": True, "algorithm": "qda"}},
     "For estimation, `algorithm` must be one of ['unified', 'lightweight', "
     "'lightweight_per_feature'], found qda"),
    ({"build_w_estimation": True, "coreset_params": {"training": {"algorithm": "qda"}}},
     "For estimation, `algorithm` must be one of ['unified', 'lightweight', "
     "'lightweight_per_feature'], found qda"),
])
@pytest.mark.parametrize("cls", CLASSIFICATION, ids=lambda c: c.__name__)
def test_estimation_that_cannot_work_is_refused_before_anything_is_set_up(
        isolated, cls, kw, message):
    data_params = {KEY: "TE"}
    with pytest.raises(ValueError) as err:
        cls(data_params=data_params, **kw)
    assert str(err.value) == message
    assert no_cache_dir(isolated)
    assert data_params == {KEY: "TE"}


@pytest.mark.parametrize("cls", CLASSIFICATION, ids=lambda c: c.__name__)
def test_estimation_with_a_per_usage_algorithm_that_carries_state(cls):
    service = cls(coreset_params={"training": {"algorithm": "lightweight",
                                               "enable_estimation": True}})
    assert service.coreset_params["training"].algorithm == "lightweight"


# -- decision-tree default model -------------------------------------------------------


@pytest.mark.parametrize("answers, expected, probed", [
    ((True, True, True), XGBClassifier, 1),
    ((False, True, False), LGBMClassifier, 2),
    ((False, False, True), FakeCatBoostClassifier, 3),
    ((False, False, False), GradientBoostingClassifier, 3),
])
def test_dtc_model_class_is_chosen_at_every_construction(answer_probes, base_calls, answers,
                                                          expected, probed):
    called = answer_probes(answers)
    service = CoresetTreeServiceDTC()
    assert service.model_cls is expected and vars(service)["model_cls"] is expected
    assert called == list(PROBES[:probed])
    assert service.user_set_model is False
    assert base_calls[0]["model_cls"] is None
    called.clear()
    CoresetTreeServiceDTC()
    assert called == list(PROBES[:probed])


def test_dtc_model_class_given(answer_probes, base_calls):
    called = answer_probes((True, True, True))
    service = CoresetTreeServiceDTC(model_cls=LGBMClassifier)
    assert service.model_cls is LGBMClassifier and service.user_set_model is True
    assert called == [] and base_calls[0]["model_cls"] is None


def test_dtc_import_failure_after_a_positive_probe(answer_probes, monkeypatch, isolated):
    answer_probes((False, False, True))
    monkeypatch.setitem(sys.modules, "catboost", None)
    with pytest.raises(ImportError):
        CoresetTreeServiceDTC()
    assert no_cache_dir(isolated)


def test_dtc_model_warning_is_about_classifiers():
    service = CoresetTreeServiceDTC()
    with pytest.warns(UserWarning) as record:
        service._print_model_warning(LinearRegression)
    assert [str(w.message) for w in record] == [
        "LinearRegression is a regressor, but this service trains classifiers"]


# -- k-means ---------------------------------------------------------------------------


@pytest.mark.parametrize("kw, cleaning, k", [
    ({"optimized_for": "training"}, None, None),
    ({"optimized_for": ["training", "cleaning"], "k": 5,
      "coreset_params": {"algorithm": "lightweight_per_feature"}}, ("practical", 5), 5),
    ({"optimized_for": "cleaning"}, ("practical", 8), 8),
])
def test_kmeans_cleaning_tree_takes_practical_with_k(kw, cleaning, k):
    replaced = cleaning is not None and "coreset_params" in kw
    with (pytest.warns(UserWarning, match="not used for cleaning") if replaced
          else contextlib.nullcontext()):
        service = CoresetTreeServiceKMeans(**kw)
    training = service.coreset_params["training"]
    assert training.algorithm == kw.get("coreset_params", {}).get("algorithm", "lightweight")
    assert training.k == 8
    record = service.coreset_params["cleaning"]
    if cleaning is None:
        assert "k" not in service.params
        assert (record.algorithm, record.k) == ("lightweight", 8)
    else:
        assert (record.algorithm, record.k) == cleaning
        assert service.params["k"] == k


_BOTH = ["training", "cleaning"]


@pytest.mark.parametrize("optimized_for, coreset_params, replaced", [
    (_BOTH, {"algorithm": "lightweight_per_feature"}, "lightweight_per_feature"),
    ("cleaning", {"cleaning": {"algorithm": "offline", "k": 3}}, "offline"),
    (_BOTH, {"training": {"algorithm": "offline"}, "cleaning": {"algorithm": "lightweight"}},
     "lightweight"),
    (_BOTH, CoresetParamsKMeans(algorithm="lightweight_per_feature"), "lightweight_per_feature"),
    ("cleaning", {"cleaning": CoresetParamsKMeans(algorithm="offline")}, "offline"),
    # Nothing the caller asked of the cleaning tree is replaced.
    (_BOTH, None, None),
    (_BOTH, {"random_state": 0}, None),
    (_BOTH, {"algorithm": "practical"}, None),
    (_BOTH, {"training": {"algorithm": "offline"}}, None),
    (_BOTH, CoresetParamsKMeans(random_state=0), None),   # the record's own default
    ("training", {"algorithm": "lightweight_per_feature"}, None),   # no cleaning tree
])
def test_kmeans_cleaning_algorithm_replaced_only_with_a_warning(optimized_for, coreset_params,
                                                                 replaced):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        service = CoresetTreeServiceKMeans(optimized_for=optimized_for, k=5,
                                           coreset_params=coreset_params)
    if "cleaning" in optimized_for:
        assert service.coreset_params["cleaning"].algorithm == "practical"
    if replaced is None:
        assert [str(w.message) for w in caught] == []
        return
    # Parameters for every tree were meant for training: the warning says how
    # to give them to the training tree alone.
    for_every_tree = not (isinstance(coreset_params, dict) and "cleaning" in coreset_params)
    told = (" To name the training tree's algorithm alone, give coreset_params="
            f"{{'training': {{'algorithm': '{replaced}'}}}}." if for_every_tree else "")
    assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, (
        "The cleaning tree of CoresetTreeServiceKMeans computes its coresets with the "
        f"'practical' sensitivity for the service's k=5 clusters; the algorithm '{replaced}' "
        "in coreset_params is not used for cleaning." + told))]
    # Shown at the caller's line.
    assert caught[0].filename == __file__


def test_a_loaded_kmeans_service_does_not_warn_again(isolated):
    X = data_of("KMeans")[0][:600]
    with pytest.warns(UserWarning, match="not used for cleaning"):
        service = CoresetTreeServiceKMeans(optimized_for=_BOTH, chunk_size=200,
                                           coreset_params={"algorithm": "offline"})
    service.build(X, verbose=0)
    saved = service.save(isolated["tmp"] / "saves")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        loaded = CoresetTreeServiceKMeans.load(saved)
    assert loaded.coreset_params["training"].algorithm == "offline"
    assert loaded.coreset_params["cleaning"].algorithm == "practical"


@pytest.fixture
def kmeans_service():
    return CoresetTreeServiceKMeans(optimized_for="training")


def test_kmeans_hook_seeds_by_weighted_kmeans_plusplus(kmeans_service):
    X = data_of("KMeans")[0][:200]
    w = np.random.default_rng(1).uniform(0.5, 3.0, size=len(X))
    model = kmeans_service._fit_internal(X, None, w, n_clusters=3, random_state=7,
                                         params={"preprocessing_stage": "user"})
    seeds, _ = kmeans_plusplus_w(X=X, n_clusters=3, w=w, random_state=7)
    np.testing.assert_array_equal(model.init, seeds)
    assert isinstance(model, KMeans)
    assert (model.n_clusters, model.n_init, model.random_state) == (3, 1, 7)
    np.testing.assert_allclose(model.cluster_centers_, KMeans(
        n_clusters=3, n_init=1, init=seeds, random_state=7).fit(X, sample_weight=w)
        .cluster_centers_)
    assert kmeans_service.data_manager.data_params_internal.last_fit_preprocessing_stage == "user"


def test_kmeans_hook_keeps_a_given_models_settings_but_init(kmeans_service):
    X = data_of("KMeans")[0][:200]
    w = np.ones(len(X))
    given = KMeans(n_clusters=3, max_iter=7, tol=0.5, n_init="auto", random_state=1)
    model = kmeans_service._fit_internal(X, None, w, model=given, n_clusters=3, max_iter=99,
                                         random_state=4)
    assert model is given
    params = model.get_params()
    assert (params["max_iter"], params["tol"], params["n_init"], params["random_state"]) == \
        (7, 0.5, "auto", 1)
    np.testing.assert_array_equal(
        params["init"], kmeans_plusplus_w(X=X, n_clusters=3, w=w, random_state=4)[0])
    # No params: no stage.
    assert kmeans_service.data_manager.data_params_internal.last_fit_preprocessing_stage is None


@pytest.mark.parametrize("kw, error, message", [
    ({"n_init": 3}, TypeError, "got multiple values for keyword argument 'n_init'"),
    ({"model_fit_params": {"sample_weight": None}}, TypeError,
     "got multiple values for keyword argument 'sample_weight'"),
    ({"model_fit_params": collections.OrderedDict()}, TypeError,
     _type_error("model_fit_params", "dict", "collections.OrderedDict")),
    ({"preprocessing_info": []}, TypeError, _type_error("preprocessing_info", "dict", "list")),
    ({"sparse_threshold": "x"}, TypeError, "must be real number, not str"),
    # Refused before any work, not once the model is trained.
    ({"params": "user"}, TypeError, "params must be a mapping or None, found str"),
])
def test_kmeans_hook_refusals(kmeans_service, kw, error, message):
    X = data_of("KMeans")[0][:50]
    with pytest.raises(error, match=re.escape(message)):
        kmeans_service._fit_internal(X, None, np.ones(len(X)), n_clusters=2, **kw)


def test_kmeans_fit_records_the_stage_and_seeds_through_the_service():
    service = built("KMeans")
    assert service.data_manager.data_params_internal.last_fit_preprocessing_stage == "auto"
    assert service.model.n_init == 1 and service.model.n_clusters == 4
    coreset = service.get_coreset()
    X = np.asarray(coreset["X"])
    np.testing.assert_array_equal(service.model.init, kmeans_plusplus_w(
        X=X, n_clusters=4, w=np.asarray(coreset["w"]), random_state=0)[0])


# -- end to end ------------------------------------------------------------------------

@pytest.mark.parametrize("name, kw", [
    *((name, {}) for name in NAMES),
    ("KMeans", {"optimized_for": ["training", "cleaning"], "k": 5}),
    ("LG", {"build_w_estimation": True}),
    ("DTC", {"build_w_estimation": True}),
], ids=lambda v: v if isinstance(v, str) else "-".join(map(str, v)) or "defaults")
def test_build_fit_save_and_load_in_a_fresh_process(isolated, name, kw):
    service = built(name, **kw)
    assert service.get_max_level() >= 2
    check_quality(service, name, *data_of(name), accuracy=0.75)
    if "cleaning" in kw.get("optimized_for", ()):
        cleaning = service.coreset_params["cleaning"]
        assert (cleaning.algorithm, cleaning.k) == ("practical", 5)
        samples = service.get_cleaning_samples(size=10)
        assert len(samples["idx"]) == 10 and np.all(np.diff(samples["importance"]) <= 0)
    saved = service.save(isolated["tmp"] / "saves")
    loaded = load_elsewhere(isolated["tmp"], named_data, name, saved)
    assert loaded["outputs"] == json.loads(json.dumps(outputs(service, name)))
    if "cleaning" in kw.get("optimized_for", ()):
        assert loaded["k"] == 5 and loaded["cleaning"] == ["practical", 5]


def _many_valued_text_frame(n=1500, values=300, target=True):
    """A number and a text column of `values` values: one-hot encoded, its
    coreset rows come back as a sparse matrix at the default threshold."""
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"a": rng.normal(size=n),
                          "t": [f"v{i}" for i in rng.integers(0, values, size=n)]})
    if target:
        frame["y"] = rng.integers(0, 2, size=n)
    return frame


@pytest.mark.parametrize("cls", [CoresetTreeServiceLG, CoresetTreeServiceDTC,
                                 CoresetTreeServiceLR, CoresetTreeServicePCA,
                                 CoresetTreeServiceSVD, CoresetTreeServiceKMeans],
                         ids=lambda c: c.__name__)
def test_fit_on_a_sparse_encoded_coreset(isolated, cls):
    supervised = FLAGS[cls][0]
    kw = {"data_params": {"target": {"name": "y"}}} if supervised else {}
    if cls is CoresetTreeServiceDTC:
        kw["model_cls"] = DecisionTreeClassifier
    service = cls(optimized_for="training", chunk_size=500, **kw)
    service.build_from_df(_many_valued_text_frame(target=supervised), verbose=0)
    encoded = service.get_coreset(preprocessing_stage="auto")["X"]
    assert scipy.sparse.issparse(encoded)
    model = service.fit()
    if cls is CoresetTreeServiceSVD:
        # The weighted SVD keeps its basis, one column per encoded feature.
        assert model.model.shape[1] == encoded.shape[1]
    else:
        check_is_fitted(model)
        assert model.n_features_in_ == encoded.shape[1]
