"""What a user is told when a call of a service goes wrong: the message says
what was wrong and what the call expected (a misspelt keyword names the
class and the parameter meant, rows of the wrong width their count, a load
where it found no save, a damaged save file which one)."""

import json
import pathlib
import re

import numpy as np
import pytest

from nimbrel.data import DataParams
from nimbrel.services.common import CoresetParamsLG, DataTuningParams
from nimbrel.services.coreset import CoresetServiceDTC, CoresetServiceLG
from nimbrel.services.coreset_tree import CoresetTreeServiceKMeans, CoresetTreeServiceLG

from .tree._tree_services import frame, lg

pytestmark = pytest.mark.usefixtures("isolated")

RNG = np.random.default_rng(3)
X2 = RNG.normal(size=(300, 2))
Y2 = (X2[:, 0] + RNG.normal(scale=0.3, size=300) > 0).astype(np.int64)


def _unexpected(function, keyword, meant=None):
    text = f"{function}() got an unexpected keyword argument '{keyword}'"
    return text + (f". Did you mean '{meant}'?" if meant else "")


# -- misspelt keywords ----------------------------------------------------------------


def _tree_lg(**kw):
    return CoresetTreeServiceLG(optimized_for="training", **kw)


@pytest.mark.parametrize("call, message", [
    (lambda: _tree_lg(chunksize=100),
     _unexpected("CoresetTreeServiceLG.__init__", "chunksize", "chunk_size")),
    (lambda: CoresetTreeServiceLG(optimised_for="training"),
     _unexpected("CoresetTreeServiceLG.__init__", "optimised_for", "optimized_for")),
    (lambda: CoresetTreeServiceKMeans(optimized_for="training", n_instance=10),
     _unexpected("CoresetTreeServiceKMeans.__init__", "n_instance", "n_instances")),
    (lambda: CoresetServiceLG(data_tuning_param={"coreset_size": 10}),
     _unexpected("CoresetServiceLG.__init__", "data_tuning_param", "data_tuning_params")),
    (lambda: _tree_lg().build(X2, Y2, verbos=0),
     _unexpected("CoresetTreeServiceSupervisedMixin.build", "verbos", "verbose")),
    # Records, given as records or as the dicts the services take for them.
    (lambda: DataParams(traget={"name": "y"}), _unexpected("DataParams.__init__", "traget", "target")),
    (lambda: _tree_lg(data_params={"traget": {"name": "y"}}),
     _unexpected("DataParams.__init__", "traget", "target")),
    (lambda: _tree_lg(data_params={"target": {"nam": "y"}}),
     _unexpected("TargetField.__init__", "nam", "name")),
    (lambda: _tree_lg(coreset_params={"algorthm": "unified"}),
     _unexpected("CoresetParamsLG.__init__", "algorthm", "algorithm")),
    (lambda: CoresetParamsLG(class_weigth={0: 1.0}),
     _unexpected("CoresetParamsLG.__init__", "class_weigth", "class_weight")),
    (lambda: DataTuningParams(coreset_sizes=[10]),
     _unexpected("DataTuningParams.__init__", "coreset_sizes", "coreset_size")),
    # Nothing close: the text alone. A parameter a class leaves out on purpose
    # is not taken for one that merely shares words with it.
    (lambda: _tree_lg(colour="red"), _unexpected("CoresetTreeServiceLG.__init__", "colour")),
    (lambda: CoresetServiceDTC(data_tuning_params={}),
     _unexpected("CoresetServiceDTC.__init__", "data_tuning_params")),
    (lambda: DataParams(colour="red"), _unexpected("DataParams.__init__", "colour")),
], ids=["chunksize", "optimised_for", "n_instance", "flat-service", "build-verbos",
        "DataParams", "data_params-dict", "nested-target-dict", "coreset_params-dict",
        "coreset-record", "tuning-record", "nothing-close", "left-out-on-purpose",
        "record-nothing-close"])
def test_misspelt_keyword_names_the_class_and_the_parameter_meant(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


# -- rows of the wrong width -----------------------------------------------------------


def _fitted(kind):
    if kind == "tree-LG":
        service = _tree_lg(chunk_size=100, coreset_params={"random_state": 1})
        service.build(X2, Y2, verbose=0)
    elif kind == "tree-KMeans":
        service = CoresetTreeServiceKMeans(optimized_for="training", chunk_size=100)
        service.build(X2, verbose=0)
    else:
        service = CoresetServiceLG(data_tuning_params={"coreset_size": 60})
        service.build(X2, Y2)
    service.fit()
    return service


@pytest.fixture(scope="module")
def fitted_services(tmp_path_factory):
    """One fitted service of each kind over the same two feature columns."""
    root = tmp_path_factory.mktemp("width")
    (root / "home").mkdir()
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(root / "home"))
        mp.chdir(root)
        return {kind: _fitted(kind) for kind in ("tree-LG", "tree-KMeans", "flat-LG")}


@pytest.mark.parametrize("kind, method", [
    ("tree-LG", "predict"), ("tree-LG", "predict_proba"), ("tree-KMeans", "predict"),
    ("flat-LG", "predict"), ("flat-LG", "predict_proba"),
])
@pytest.mark.parametrize("width", [1, 3, 5])
def test_rows_of_another_width_are_refused_with_both_counts(fitted_services, kind, method, width):
    service = fitted_services[kind]
    name = type(service).__name__
    with pytest.raises(ValueError, match=re.escape(
            f"X has {width} feature columns, but the model of {name} takes 2 feature columns")):
        getattr(service, method)(RNG.normal(size=(4, width)))
    # One dimension: a single row given flat.
    with pytest.raises(ValueError, match=re.escape(
            f"X has 1 dimension(s), not one row per sample and one column per feature, "
            f"but the model of {name} takes 2 feature columns")):
        getattr(service, method)(np.zeros(2))
    # The right width still predicts, as the model does on the same rows
    # (the service hands the model its own copy of them, laid out by column:
    # a BLAS kernel may sum a row's products in another order over it, so
    # probabilities agree to rounding).
    rows = RNG.normal(size=(4, 2))
    got, expected = getattr(service, method)(rows), getattr(service.model, method)(rows)
    if method == "predict_proba":
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=0)
    else:
        np.testing.assert_array_equal(got, expected)


# -- loading where there is no save ----------------------------------------------------


def _no_save_in(where, name="coresettreeservicelg"):
    return (f"No saved service found in {where}: it holds no service_params.json and no save "
            f"named '{name}' or '{name}_<UTC time>'")


def _empty(tmp):
    return tmp, {}, _no_save_in(tmp)


def _missing(tmp):
    return tmp / "missing", {}, f"No saved service found: {tmp / 'missing'} does not exist"


def _another_name(tmp):
    lg_built().save(tmp, name="other")
    return tmp, {}, _no_save_in(tmp)


def _name_not_saved(tmp):
    lg_built().save(tmp)
    return tmp, {"name": "nightly"}, _no_save_in(tmp, "nightly")


def _unfinished_save(tmp):
    (tmp / "coresettreeservicelg_20240101_000000").mkdir()
    return tmp, {}, (f"No saved service found: {tmp / 'coresettreeservicelg_20240101_000000'} "
                     "holds no service_params.json")


def lg_built():
    service = lg(chunk_size=200)
    service.build_from_df(frame(500), verbose=0)
    return service


@pytest.mark.parametrize("layout", [_empty, _missing, _another_name, _name_not_saved,
                                    _unfinished_save],
                         ids=["empty", "missing", "another-name", "name-not-saved",
                              "unfinished-save"])
def test_load_without_a_save_says_where_it_looked_and_for_what(tmp_path, layout):
    where, kw, message = layout(tmp_path)
    with pytest.raises(FileNotFoundError) as err:
        CoresetTreeServiceLG.load(where, **kw)
    assert str(err.value).startswith(message)


# -- damaged save files ----------------------------------------------------------------


def _cut(path, keep):
    data = pathlib.Path(path).read_bytes()
    pathlib.Path(path).write_bytes(data[:int(len(data) * keep)])


@pytest.mark.parametrize("keep", [0.5, 0.0, 0.999], ids=["half", "empty", "last-byte"])
def test_damaged_service_parameters_name_the_file(tmp_path, keep):
    saved = pathlib.Path(lg_built().save(tmp_path))
    params = saved / "service_params.json"
    _cut(params, keep)
    with pytest.raises(ValueError) as err:
        CoresetTreeServiceLG.load(tmp_path)
    assert str(err.value).startswith(f"The saved service parameters file {params} is damaged: "
                                     "it holds no valid JSON (")
    assert "load another save, or save the service again" in str(err.value)
    assert isinstance(err.value.__cause__, json.JSONDecodeError)


@pytest.fixture
def estimator_files(tmp_path, monkeypatch):
    """(service, estimator file, preprocessing file) of an LG tree service
    with estimation state, saved in the test's directory."""
    monkeypatch.chdir(tmp_path)
    service = lg(chunk_size=300, chunk_sample_ratio=0.2, build_w_estimation=True)
    service.build_from_df(frame(1_500, seed=4), verbose=0)
    service.save_estimator("est", as_json=True)
    return service, tmp_path / "est", tmp_path / "est_preprocessing.json"


@pytest.mark.parametrize("keep", [0.5, 0.0], ids=["half", "empty"])
def test_damaged_estimator_file_is_named(estimator_files, keep):
    service, est, prep = estimator_files
    _cut(est, keep)
    with pytest.raises(ValueError) as err:
        service.load_estimator(est, prep)
    assert str(err.value).startswith(f"The estimator file {est} is damaged: it holds no valid JSON")
    assert str(err.value).endswith("; save the estimator again")
    assert isinstance(err.value.__cause__, json.JSONDecodeError)


def test_damaged_preprocessing_file_is_named(estimator_files):
    service, est, prep = estimator_files
    # An estimator file written without the digest of its preprocessing file
    # (as earlier versions wrote it) has the preprocessing file parsed as it is.
    estimator, _ = service.load_estimator(est, prep)
    estimator.save(est)
    _cut(prep, 0.5)
    with pytest.raises(ValueError) as err:
        service.load_estimator(est, prep)
    assert str(err.value).startswith(
        f"The preprocessing file {prep} is damaged: it holds no valid JSON")
    assert isinstance(err.value.__cause__, json.JSONDecodeError)


# -- a model asked for before it exists -------------------------------------------------


TREE_BUILDS = "build(), build_from_df(), build_from_file(), build_from_databricks(), " \
              "build_from_tensor()"
FLAT_BUILDS = "build(), build_from_df(), build_from_file()"
FIT_FIRST = "No trained model. Call fit() first."


def _built_tree():
    service = _tree_lg(chunk_size=100)
    service.build(X2, Y2, verbose=0)
    return service


def _built_flat():
    service = CoresetServiceLG(coreset_size=50)
    service.build(X2, Y2)
    return service


def _loaded_unfitted():
    return CoresetTreeServiceLG.load(_built_tree().save("saves"))


@pytest.mark.parametrize("method", ["predict", "predict_proba"])
@pytest.mark.parametrize("make, message", [
    (_tree_lg, "No trained model, and CoresetTreeServiceLG holds no data yet: build it first "
               f"with one of {TREE_BUILDS}, then call fit() (or load a fitted save with "
               "CoresetTreeServiceLG.load(path))"),
    (CoresetServiceLG, "No trained model, and CoresetServiceLG holds no data yet: build it "
                       f"first with one of {FLAT_BUILDS}, then call fit() (or load a fitted "
                       "save with CoresetServiceLG.load(path))"),
    (_built_tree, FIT_FIRST),
    (_built_flat, FIT_FIRST),
    (_loaded_unfitted, FIT_FIRST),
], ids=["tree-unbuilt", "flat-unbuilt", "tree-built", "flat-built", "tree-loaded-unfitted"])
def test_a_missing_model_names_what_to_call_first(make, message, method):
    # Without data, fit would only refuse in turn: the build is named first.
    with pytest.raises(ValueError) as refused:
        getattr(make(), method)(X2)
    assert str(refused.value) == message
