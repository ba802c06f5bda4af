"""The single-coreset services: their classes, the default model of the
decision-tree service, the class-weight inversion of the classification
services, the k-means training hook, and each service end to end (build, fit,
save, load in a fresh process)."""

import inspect
import json
import pathlib
import sys
import types

import numpy as np
import pytest
from lightgbm import LGBMClassifier
from sklearn.cluster import KMeans
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression
from xgboost import XGBClassifier

import nimbrel.services.coreset as flat
from nimbrel.core.coreset import (
    CoresetDTC,
    CoresetKMeans,
    CoresetLG,
    CoresetPCA,
    CoresetReg,
    CoresetSVD,
)
from nimbrel.core.sklearn_extra import WPCA, WSVD, kmeans_plusplus_w
from nimbrel.data import DataManagerHDF5, DataManagerSqlite
from nimbrel.services.common import (
    CoresetParams,
    CoresetParamsDTC,
    CoresetParamsKMeans,
    CoresetParamsLG,
    CoresetParamsLR,
    CoresetParamsPCA,
    CoresetParamsSVD,
)
from nimbrel.services.coreset import (
    CoresetService,
    CoresetServiceClassification,
    CoresetServiceDTC,
    CoresetServiceKMeans,
    CoresetServiceLG,
    CoresetServiceLR,
    CoresetServicePCA,
    CoresetServiceSVD,
)

from . import _algs_data as algs_data
from ._algs_data import FIT_PARAMS, blobs, built, data_of, outputs, service_cls
from ._round_trip import check_quality, load_elsewhere
from .conftest import PROBES, FakeCatBoostClassifier

pytestmark = pytest.mark.usefixtures("isolated")

NAMES = ["SVD", "LG", "DTC", "PCA", "KMeans", "LR"]


# -- classes ------------------------------------------------------------------------

# class, base, own attributes in the order of the class body, then the values
# of coreset_cls, coreset_params_cls, model_cls, documentation.
CLASSES = [
    (CoresetServiceSVD, CoresetService,
     ["coreset_cls", "coreset_params_cls", "model_cls", "_is_supervised"],
     CoresetSVD, CoresetParamsSVD, WSVD, None),
    # The classification services train, commit and predict through label
    # codes for the models that need them.
    (CoresetServiceClassification, CoresetService,
     ["is_classification", "_is_supervised", "get_coreset", "_fit_internal", "_fit_after",
      "_predict"],
     None, CoresetParams, None, None),
    (CoresetServiceLG, CoresetServiceClassification,
     ["coreset_cls", "coreset_params_cls", "model_cls"],
     CoresetLG, CoresetParamsLG, LogisticRegression, None),
    (CoresetServiceDTC, CoresetServiceClassification,
     ["coreset_cls", "coreset_params_cls", "__init__"],
     CoresetDTC, CoresetParamsDTC, None, None),
    (CoresetServicePCA, CoresetService,
     ["coreset_cls", "model_cls", "coreset_params_cls", "_is_supervised"],
     CoresetPCA, CoresetParamsPCA, WPCA, "Subclass of CoresetService for PCA"),
    (CoresetServiceKMeans, CoresetService,
     ["coreset_cls", "model_cls", "coreset_params_cls", "_is_supervised", "_fit_internal"],
     CoresetKMeans, CoresetParamsKMeans, KMeans, "Subclass of CoresetService for KMeans"),
    (CoresetServiceLR, CoresetService,
     ["coreset_cls", "model_cls", "coreset_params_cls", "_is_supervised"],
     CoresetReg, CoresetParamsLR, LinearRegression,
     "Subclass of CoresetService for linear regression"),
]


@pytest.mark.parametrize("cls, base, body, coreset_cls, params_cls, model_cls, doc", CLASSES,
                         ids=[c[0].__name__ for c in CLASSES])
def test_classes_bind_their_algorithm(cls, base, body, coreset_cls, params_cls, model_cls, doc):
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "nimbrel.services.coreset.algs"
    # (ABCMeta adds its own cache, _abc_impl.)
    assert [k for k in vars(cls) if (not k.startswith("__") or k == "__init__")
            and k != "_abc_impl"] == body
    assert cls.coreset_cls is coreset_cls and cls.coreset_params_cls is params_cls
    assert cls.model_cls is model_cls
    # The text opens as given here and goes on with the parameters and operations.
    assert (cls.__doc__ or "").startswith(doc or "")
    # The package re-exports the module's classes.
    assert getattr(flat, cls.__name__) is cls


@pytest.mark.parametrize("name, supervised, classification", [
    ("LG", True, True), ("DTC", True, True), ("SVD", False, False), ("PCA", False, False),
    ("KMeans", False, False), ("LR", True, False),
])
def test_flags(name, supervised, classification):
    service = service_cls(name)()
    assert service.is_supervised is supervised
    assert service.is_classification is classification
    # Each service makes the parameter record of its own class.
    assert type(service.coreset_params) is service_cls(name).coreset_params_cls


def test_unknown_names_are_not_exported():
    with pytest.raises(AttributeError, match="has no attribute 'CoresetServiceXYZ'"):
        flat.CoresetServiceXYZ
    assert {"CoresetServiceDTC", "CoresetServiceKMeans"} <= set(dir(flat))


# -- end to end ----------------------------------------------------------------------


@pytest.mark.parametrize("name, manager", [
    *((name, "hdf5") for name in NAMES), ("LG", "sqlite"),
])
def test_build_fit_save_and_load_in_a_fresh_process(tmp_path, monkeypatch, name, manager):
    if manager == "sqlite":
        monkeypatch.setenv("NIMBREL_DEFAULT_DATA_MANAGER", "sqlite")
    service = built(name)
    expected_manager = DataManagerSqlite if manager == "sqlite" else DataManagerHDF5
    assert isinstance(service.data_manager, expected_manager)
    idxs, w = service.get_coreset()
    assert 0 < len(idxs) <= 120 and (np.asarray(w) > 0).all()
    check_quality(service, name, *data_of(name), accuracy=0.8)

    service.save(tmp_path / "saves")
    loaded = load_elsewhere(tmp_path, algs_data, name, tmp_path / "saves")
    assert loaded["manager"] == type(service.data_manager).__name__
    assert loaded["outputs"] == json.loads(json.dumps(outputs(service, name)))


# -- decision-tree default model ------------------------------------------------------


@pytest.mark.parametrize("answers, expected, probed", [
    ((True, True, True), XGBClassifier, 1),
    ((False, True, False), LGBMClassifier, 2),
    ((False, False, True), FakeCatBoostClassifier, 3),
    ((False, False, False), GradientBoostingClassifier, 3),
])
def test_dtc_model_class_is_chosen_at_every_construction(answer_probes, answers, expected, probed):
    # CatBoost is not installed here: a stand-in module plays it.
    called = answer_probes(answers)
    service = CoresetServiceDTC()
    assert service.model_cls is expected and "model_cls" in vars(service)
    assert called == list(PROBES[:probed])
    assert not hasattr(service, "user_set_model")
    called.clear()
    CoresetServiceDTC()
    assert called == list(PROBES[:probed])


def test_dtc_import_failure_after_a_positive_probe(answer_probes, monkeypatch, isolated):
    answer_probes((False, False, True))
    monkeypatch.setitem(sys.modules, "catboost", None)
    with pytest.raises(ImportError):
        CoresetServiceDTC()
    # The base never ran: no cache directory was made.
    assert not (isolated["cwd"] / ".nimbrel_cache").exists()


@pytest.mark.parametrize("answers, model_cls", [
    ((True, False, False), XGBClassifier),
    ((False, True, False), LGBMClassifier),
    ((False, False, False), GradientBoostingClassifier),
])
def test_dtc_fits_and_predicts_text_labels_under_every_default_model(
        tmp_path, answer_probes, answers, model_cls):
    answer_probes(answers)
    service = built("DTC", coreset_size=200)
    assert type(service.model) is model_cls
    check_quality(service, "DTC", *data_of("DTC"), accuracy=0.8)
    # The model itself sees codes only where it needs them.
    model_classes = service.model.classes_.tolist()
    assert model_classes == ([0, 1, 2] if model_cls is XGBClassifier else ["a", "b", "c"])
    service.save(tmp_path, "dtc", override=True)
    loaded = CoresetServiceDTC.load(tmp_path, "dtc")
    X, _ = data_of("DTC")
    np.testing.assert_array_equal(loaded.predict(X), service.predict(X))
    # Another model trained on the same service drops the codes of the first.
    service.fit(model=LGBMClassifier(n_estimators=5, n_jobs=1, verbose=-1))
    assert set(np.unique(service.predict(X))) <= {"a", "b", "c"}


@pytest.mark.parametrize("labels", [
    lambda y: y,
    lambda y: 3 + 2 * np.searchsorted(["a", "b", "c"], y),
    lambda y: y == "a",
], ids=["text", "integer", "boolean"])
def test_lg_trains_xgboost_on_label_codes_and_predicts_the_labels(tmp_path, labels):
    X, y = data_of("LG")
    y = labels(y)
    service = CoresetServiceLG(coreset_size=200, coreset_params={"random_state": 0})
    service.build(X, y)
    service.fit(model=XGBClassifier(n_estimators=5, max_depth=2, n_jobs=1))
    predicted = service.predict(X)
    assert {type(v) for v in predicted.tolist()} == {type(v) for v in y.tolist()}
    assert (predicted == y).mean() > 0.7
    service.save(tmp_path, "lg", override=True)
    np.testing.assert_array_equal(CoresetServiceLG.load(tmp_path, "lg").predict(X), predicted)


def test_dtc_constructor():
    sig = inspect.signature(CoresetServiceDTC)
    assert [(p.name, p.kind, p.default, p.annotation) for p in sig.parameters.values()] == [
        ("data_manager", inspect.Parameter.KEYWORD_ONLY, None, "DataManagerT"),
        ("data_params", inspect.Parameter.KEYWORD_ONLY, None, "Union[DataParams, dict]"),
        ("coreset_size", inspect.Parameter.KEYWORD_ONLY, 0.05, "Union[int, dict, float]"),
        ("coreset_params", inspect.Parameter.KEYWORD_ONLY, None, "Union[CoresetParams, dict]"),
        ("sample_all", inspect.Parameter.KEYWORD_ONLY, None, "Iterable"),
        ("working_directory", inspect.Parameter.KEYWORD_ONLY, None, "Union[str, os.PathLike]"),
        ("cache_dir", inspect.Parameter.KEYWORD_ONLY, None, "Union[str, os.PathLike]"),
    ]
    # Wrapped by telemetry, which keeps the compiled function's signature
    # reachable (the loader filters saved parameters by it).
    assert CoresetServiceDTC.__init__.__telemetry__ is True
    assert inspect.signature(CoresetServiceDTC.__init__.__wrapped__) == \
        inspect.signature(CoresetServiceDTC.__init__)
    get_coreset = CoresetServiceClassification.get_coreset
    assert get_coreset.__telemetry__ is True
    assert str(inspect.signature(get_coreset)) == \
        "(self, inverse_class_weight: 'bool' = True) -> 'Tuple[Iterable, Iterable]'"
    assert CoresetServiceDTC().params["coreset_size"] == 0.05


@pytest.mark.parametrize("args, kwargs, message", [
    ((None,), {}, r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$"),
    ((), {"model_cls": LogisticRegression},
     r"^CoresetServiceDTC\.__init__\(\) got an unexpected keyword argument 'model_cls'$"),
    ((), {"data_tuning_params": {}},
     r"^CoresetServiceDTC\.__init__\(\) got an unexpected keyword argument 'data_tuning_params'$"),
])
def test_dtc_constructor_refusals(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        CoresetServiceDTC(*args, **kwargs)


# -- class weights ---------------------------------------------------------------------


def with_rows_of_each_label(coreset_params):
    """An LG service built on text labels whose coreset is set to one row of
    each of "a", "b", "c", each with weight 3.0."""
    X, y = data_of("LG")
    service = CoresetServiceLG(coreset_size=60, coreset_params=coreset_params)
    service.build(X, y)
    service._idxs = np.array([np.flatnonzero(y == label)[0] for label in "abc"])
    service._w = np.array([3.0, 3.0, 3.0])
    return service


WEIGHTS = {"random_state": 0, "class_weight": {"a": 0.5, "b": 2.0}}


@pytest.mark.parametrize("coreset_params, call, expected", [
    (WEIGHTS, lambda s: s.get_coreset(), [6.0, 1.5, 3.0]),
    (WEIGHTS, lambda s: s.get_coreset(True), [6.0, 1.5, 3.0]),
    (WEIGHTS, lambda s: s.get_coreset(inverse_class_weight=False), [3.0, 3.0, 3.0]),
    (WEIGHTS, lambda s: s.get_coreset(0), [3.0, 3.0, 3.0]),
    ({"random_state": 0}, lambda s: s.get_coreset(), [3.0, 3.0, 3.0]),
    ({"random_state": 0, "class_weight": None}, lambda s: s.get_coreset(), [3.0, 3.0, 3.0]),
])
def test_class_weight_inversion(coreset_params, call, expected):
    service = with_rows_of_each_label(coreset_params)
    idxs_before = service._idxs.copy()
    idxs, w = call(service)
    assert idxs is service._idxs
    np.testing.assert_array_equal(idxs, idxs_before)
    np.testing.assert_array_equal(w, expected)
    # The service keeps its own weights.
    np.testing.assert_array_equal(service._w, [3.0, 3.0, 3.0])


def test_a_record_without_class_weights_leaves_the_weights():
    service = with_rows_of_each_label({"random_state": 0})
    service.coreset_params = types.SimpleNamespace(to_dict=lambda: {"algorithm": "unified"})
    np.testing.assert_array_equal(service.get_coreset()[1], [3.0, 3.0, 3.0])


@pytest.mark.parametrize("name", ["LG", "DTC"])
def test_class_weights_of_the_build_come_back_out(name):
    # A size as large as the data takes every row once with its own weight,
    # which the build multiplied by its class weight.
    X, y = data_of(name)
    service = service_cls(name)(coreset_size=len(y), coreset_params=WEIGHTS)
    service.build(X, y)
    idxs, w = service.get_coreset()
    assert len(idxs) == len(y)
    np.testing.assert_allclose(w, 1.0)
    _, carried = service.get_coreset(inverse_class_weight=False)
    np.testing.assert_allclose(carried, np.select([y[idxs] == "a", y[idxs] == "b"], [0.5, 2.0], 1.0))


@pytest.mark.parametrize("name", ["LG", "DTC"])
def test_a_loaded_service_divides_by_its_class_weights(tmp_path, name):
    # A loaded service has no coreset object: the labels come from its
    # stored coreset rows.
    X, y = data_of(name)
    service = service_cls(name)(coreset_size=60, coreset_params=WEIGHTS)
    service.build(X, y)
    service.save(tmp_path)
    loaded = service_cls(name).load(tmp_path)
    assert loaded.coreset is None
    for inverse in (True, False):
        idxs, w = loaded.get_coreset(inverse)
        expected_idxs, expected_w = service.get_coreset(inverse)
        np.testing.assert_array_equal(idxs, expected_idxs)
        np.testing.assert_allclose(w, expected_w, rtol=1e-12)


@pytest.mark.parametrize("result, message", [
    ((1, 2, 3), r"^too many values to unpack \(expected 2\)$"),
    ((1,), r"^need more than 1 value to unpack$"),
    ((), r"^need more than 0 values to unpack$"),
])
def test_base_result_must_be_a_pair(monkeypatch, result, message):
    service = CoresetServiceLG()
    monkeypatch.setattr(CoresetService, "get_coreset", lambda self: result)
    with pytest.raises(ValueError, match=message):
        service.get_coreset()


# -- k-means training hook ----------------------------------------------------------


class RecordingKMeans(KMeans):
    def fit(self, X, y=None, sample_weight=None, **kwargs):
        self.fit_call = {"y": y, "sample_weight": sample_weight, **kwargs}
        return super().fit(X, y, sample_weight=sample_weight)


@pytest.fixture
def rows():
    X = blobs(200)
    w = np.random.default_rng(0).uniform(0.5, 2.0, size=len(X))
    return X, w


def test_kmeans_hook_seeds_and_builds_the_model(rows):
    X, w = rows
    model = CoresetServiceKMeans()._fit_internal(X, None, w, n_clusters=5, random_state=7)
    seeds = kmeans_plusplus_w(X=X, n_clusters=5, w=w, random_state=7)[0]
    assert type(model) is KMeans
    params = model.get_params()
    assert (params["n_clusters"], params["n_init"], params["random_state"]) == (5, 1, 7)
    np.testing.assert_array_equal(params["init"], seeds)
    expected = KMeans(n_clusters=5, n_init=1, random_state=7, init=seeds).fit(X, sample_weight=w)
    np.testing.assert_array_equal(model.cluster_centers_, expected.cluster_centers_)


@pytest.mark.parametrize("given, fit_n_clusters, seeds", [
    (None, None, 8),            # the model class's default
    (KMeans(n_clusters=3, max_iter=50, tol=0.5, random_state=1), None, 3),
    (KMeans(n_clusters=3, max_iter=50, tol=0.5, random_state=1), 3, 3),
])
def test_kmeans_hook_counts_seeds_as_the_model_clusters(rows, given, fit_n_clusters, seeds):
    X, w = rows
    before = None if given is None else given.get_params()
    model = CoresetServiceKMeans()._fit_internal(X, None, w, model=given,
                                                 n_clusters=fit_n_clusters, random_state=4)
    assert model.init.shape == (seeds, X.shape[1])
    np.testing.assert_array_equal(
        model.init, kmeans_plusplus_w(X=X, n_clusters=seeds, w=w, random_state=4)[0])
    if given is not None:
        # A given model keeps its settings, except the centres it starts from.
        assert model is given
        after = model.get_params()
        assert {k: v for k, v in after.items() if k != "init"} == \
            {k: v for k, v in before.items() if k != "init"}
    assert model.cluster_centers_.shape == (seeds, X.shape[1])


@pytest.mark.parametrize("model_fit_params, extra", [
    (None, {}), ({}, {}), ({"note": 1}, {"note": 1}),
])
def test_kmeans_hook_fit_keywords(rows, model_fit_params, extra):
    X, w = rows
    model = CoresetServiceKMeans()._fit_internal(
        X, None, w, RecordingKMeans(n_clusters=2, n_init=1), model_fit_params=model_fit_params,
        random_state=0)
    assert model.fit_call.keys() == {"y", "sample_weight", *extra}
    assert model.fit_call["sample_weight"] is w


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {"sparse_threshold": 0},
     TypeError, r"^Argument 'sparse_threshold' has incorrect type \(expected float, got int\)$"),
    ((), {"preprocessing_info": type("D", (dict,), {})()},
     TypeError, r"^Argument 'preprocessing_info' has incorrect type \(expected dict, got D\)$"),
    ((), {"n_clusters": 2, "n_init": 3},
     TypeError, r"^function\(\) got multiple values for keyword argument 'n_init'$"),
    ((None,) * 7, {}, TypeError,
     r"^_fit_internal\(\) takes at most 10 positional arguments \(11 given\)$"),
    ((), {"model_fit_params": {"sample_weight": 1}},
     TypeError, r"got multiple values for keyword argument 'sample_weight'$"),
])
def test_kmeans_hook_refusals(rows, args, kwargs, error, message):
    X, w = rows
    with pytest.raises(error, match=message):
        CoresetServiceKMeans()._fit_internal(X, None, w, *args, **kwargs)


def test_kmeans_hook_argument_counts():
    with pytest.raises(TypeError,
                       match=r"^_fit_internal\(\) takes at least 4 positional arguments \(3 given\)$"):
        CoresetServiceKMeans()._fit_internal(1, 2)


def test_kmeans_hook_takes_a_float_threshold_and_ignores_it(rows):
    X, w = rows
    for threshold in (None, 0.01):
        model = CoresetServiceKMeans()._fit_internal(X, None, w, sparse_threshold=threshold,
                                                     preprocessing_info={}, n_clusters=2,
                                                     random_state=0)
        assert model.cluster_centers_.shape == (2, 3)


def test_kmeans_service_seeds_on_its_coreset():
    service = built("KMeans")
    rows = service._get_coreset_internal()
    seeds = kmeans_plusplus_w(X=service._encode(rows["X"]), n_clusters=4, w=rows["w"],
                              random_state=0)[0]
    np.testing.assert_allclose(service.model.init, seeds)
    assert service.model.n_init == 1 and service.model.n_clusters == 4
    assert FIT_PARAMS["KMeans"] == {"n_clusters": 4, "random_state": 0}
    # Without a count the model's default of 8 clusters is seeded.
    service.fit(random_state=0)
    assert service.model.init.shape == (8, 3) and service.model.n_clusters == 8


def test_loading_passes_only_the_keywords_a_constructor_takes(tmp_path):
    # The DTC constructor takes fewer keywords than the save records: the
    # loader reads them from its real signature through the telemetry wrapper.
    service = built("DTC")
    saved = json.loads((pathlib.Path(service.save(tmp_path)) / "service_params.json").read_text())
    assert "data_tuning_params" in saved["class_params"]
    loaded = CoresetServiceDTC.load(tmp_path)
    assert type(loaded) is CoresetServiceDTC and loaded.params["coreset_size"] == 120
    X, _ = data_of("DTC")
    np.testing.assert_array_equal(loaded.predict(X), service.predict(X))
