import json
import pickle

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GridSearchCV, cross_val_score

from nimbrel.core.coreset import CoresetKMeans, CoresetLG, CoresetReg
from nimbrel.services.common import (
    CoresetParams,
    CoresetParamsDTC,
    CoresetParamsKMeans,
    CoresetParamsLG,
    CoresetParamsLR,
    CoresetParamsPCA,
    CoresetParamsSVD,
    DataTuningParams,
    DataTuningParamsClassification,
    FoldIterator,
    PreprocessingParams,
    SampleParams,
    SampleParamsClassification,
    TreeOptimizedFor,
)


def _through_json(record):
    return type(record)(**json.loads(json.dumps(record.to_json())))


@pytest.mark.parametrize("record", [
    *(cls() for cls in (CoresetParams, SampleParams, SampleParamsClassification, DataTuningParams,
                        DataTuningParamsClassification, PreprocessingParams)),
    DataTuningParamsClassification(sample_all=[None, [1]]),
    CoresetParamsLG(class_weight={0: 1.0, 1: 2.5}, random_state=np.int64(3)),
    CoresetParamsDTC(class_weight={"a": 1.0, (1, 2): 3.0}, enable_estimation=True),
    CoresetParamsKMeans(algorithm="practical", k=4, dtype="float64"),
    CoresetParamsLR(svd_function="scipy", n_components=2),
    CoresetParamsPCA(n_components=3),
    CoresetParamsSVD(),
    SampleParams(coreset_size=0.2, deterministic_size={1: 0.5, 2: 0.1}),
    SampleParamsClassification(coreset_size=100, sample_all=[3], class_size={0: 10, 1: "all"},
                               minimum_size={0: 2}, fair=False),
    DataTuningParams(coreset_size=[10, np.int64(20)], deterministic_size=[None, {0: 0.5}]),
    DataTuningParamsClassification(coreset_size=50, sample_all=[[0], [1, 2]],
                                   class_size=[{0: 5}, {1: 7}]),
    PreprocessingParams(missing_values_params={"features": {0: 1.5, 2: "b"}, "removed_features": [4]},
                        ohe_used_categories={2: ["a", "b"]}, ohe_cat_features_idxs=[2],
                        features_out=["f0", "f2_a", "f2_b"]),
], ids=lambda r: type(r).__name__)
def test_json_form_rebuilds_an_equal_record(record):
    # Integer and tuple labels must survive JSON, whose object keys are text.
    assert _through_json(record) == record


@pytest.mark.parametrize("record, expected", [
    (CoresetParamsLG(), {"algorithm": "unified", "enable_estimation": False, "dtype": "float32"}),
    (CoresetParamsLG(class_weight={1: 2.0}, random_state=5),
     {"algorithm": "unified", "enable_estimation": False, "dtype": "float32",
      "class_weight": {1: 2.0}, "random_state": 5}),
    (CoresetParamsKMeans(), {"algorithm": "lightweight", "enable_estimation": False, "dtype": "float32"}),
    (CoresetParamsKMeans(algorithm="practical", k=3),
     {"algorithm": "practical", "enable_estimation": False, "dtype": "float32", "k": 3}),
    (CoresetParamsKMeans(algorithm="offline"),
     {"algorithm": "offline", "enable_estimation": False, "dtype": "float32", "k": 8}),
    (CoresetParamsLR(class_weight={0: 1.0}, enable_estimation=True),
     {"algorithm": "svd", "dtype": "float32"}),
    (CoresetParamsPCA(n_components=2), {"algorithm": "svd", "n_components": 2, "dtype": "float32"}),
    (CoresetParamsSVD(), {"algorithm": "svd", "dtype": "float32"}),
])
def test_coreset_kwargs_are_the_set_fields_the_class_takes(record, expected):
    assert record.to_coreset_kwargs() == expected


@pytest.mark.parametrize("record, coreset_cls, supervised", [
    (CoresetParamsLG(class_weight={0: 1.0, 1: 2.0}, random_state=1), CoresetLG, "labels"),
    (CoresetParamsLG(algorithm="lightweight", class_weight={0: 1.0, 1: 2.0}, random_state=1),
     CoresetLG, "labels"),
    (CoresetParamsKMeans(algorithm="practical", k=3, random_state=1), CoresetKMeans, None),
    (CoresetParamsLR(random_state=1), CoresetReg, "values"),
])
def test_coreset_kwargs_build_a_coreset(record, coreset_cls, supervised):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    y = {"labels": (X[:, 0] > 0).astype(int), "values": X @ [1.0, 2.0, 3.0], None: None}[supervised]
    idxs, w = coreset_cls(**record.to_coreset_kwargs()).build(X, y, coreset_size=30)[:2]
    assert 0 < len(idxs) <= 30 and np.all(w > 0)


def test_dict_form_holds_every_field():
    d = CoresetParamsLR().to_dict()
    # The fit reads these two from every coreset record, used or not.
    assert d["class_weight"] is None and d["enable_estimation"] is False
    assert CoresetParamsLR.from_dict(d) == CoresetParamsLR()


@pytest.mark.parametrize("make", [
    lambda: CoresetParamsLG(alpha=1),
    lambda: SampleParams(size=10),
    lambda: DataTuningParams(class_size=[{0: 1}]),
    lambda: PreprocessingParams(stage="auto"),
    lambda: CoresetParams("unified"),
])
def test_unknown_or_positional_arguments_are_refused(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("make, message", [
    (lambda: SampleParams(det_weights_behaviour="drop"), "det_weights_behaviour must be one of"),
    (lambda: SampleParamsClassification(fair="always"), "fair must be True, False or 'training'"),
    (lambda: DataTuningParams(coreset_size=[]), "coreset_size needs at least one candidate"),
    (lambda: DataTuningParams(det_weights_behaviour=["keep", "drop"]).create_sample_params(),
     "det_weights_behaviour must be one of"),
])
def test_bad_values_are_refused_when_the_record_is_made(make, message):
    with pytest.raises(ValueError, match=message):
        make()


@pytest.mark.parametrize("record_cls", [CoresetParams, CoresetParamsLG, CoresetParamsDTC])
@pytest.mark.parametrize("weights, error, message", [
    ({"a": 1.0, "b": 0}, ValueError, "class_weight of label 'b' must be a finite positive number, found 0"),
    ({"a": -2.0}, ValueError, "label 'a' .* found -2.0"),
    ({1: float("nan")}, ValueError, "label 1 .* found nan"),
    ({"a": np.inf}, ValueError, "label 'a' .* found inf"),
    ({"a": True}, ValueError, "label 'a' .* found True"),
    ({"a": "2"}, ValueError, "label 'a' .* found '2'"),
    ([["a", 1.0], ["b", -1.0]], ValueError, "label 'b'"),
    ("balanced", TypeError, "class_weight must be a mapping from class label to weight, found str"),
])
def test_class_weights_must_be_finite_and_positive(record_cls, weights, error, message):
    # Checked where every service (flat or tree) makes its record, also from a dict.
    with pytest.raises(error, match=message):
        record_cls(class_weight=weights)
    with pytest.raises(error, match=message):
        record_cls.from_dict({"class_weight": weights})


def test_accepted_class_weights_keep_their_values():
    record = CoresetParamsLG(class_weight={"a": 0.5, "b": np.float32(2.0), 3: 1})
    assert record.class_weight == {"a": 0.5, "b": 2.0, 3: 1}
    assert CoresetParamsLG(**record.to_json()) == record


def test_tuning_candidates_combine_in_field_order():
    params = DataTuningParamsClassification(coreset_size=[10, 20], sample_all=[0, 1],
                                            class_size=[{0: 1}, {0: 2}])
    # A flat list of labels is one sample_all value; a dict is one class_size value.
    assert params.sample_all == [[0, 1]]
    combos = [(p.coreset_size, p.class_size) for p in params.create_sample_params()]
    assert combos == [(10, {0: 1}), (10, {0: 2}), (20, {0: 1}), (20, {0: 2})]
    assert all(type(p) is SampleParamsClassification for p in params.create_sample_params())
    assert [type(p) for p in DataTuningParams(coreset_size=5).create_sample_params()] == [SampleParams]


def test_preprocessing_from_dict():
    assert PreprocessingParams.from_dict(None) is None
    pp = PreprocessingParams(ohe_used_categories={1: ["x"]}, ohe_cat_features_idxs=[1])
    # A fitted service's description carries the stage it was encoded in as well.
    info = dict(pp.to_dict(), stage="auto")
    assert PreprocessingParams.from_dict(info) == pp
    assert (PreprocessingParams().to_dict()["missing_values_params"]
            == {"features": {}, "removed_features": []})
    # Each record has its own mappings.
    a, b = PreprocessingParams(), PreprocessingParams()
    a.ohe_used_categories[0] = ["z"]
    assert b.ohe_used_categories == {}


def test_fold_iterator_is_a_cv_splitter():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(40, 2))
    y = (X[:, 0] > 0).astype(int)
    folds = FoldIterator([(np.arange(0, 20), np.arange(20, 40)), (np.arange(20, 40), np.arange(0, 20))])
    assert len(folds) == folds.get_n_splits() == 2
    assert [v.tolist() for _, v in folds] == [list(range(20, 40)), list(range(20))]
    scores = cross_val_score(LogisticRegression(), X, y, cv=folds)
    first = LogisticRegression().fit(X[:20], y[:20]).score(X[20:], y[20:])
    assert scores[0] == pytest.approx(first)
    search = GridSearchCV(LogisticRegression(), {"C": [0.1, 1.0]}, cv=folds).fit(X, y)
    assert search.n_splits_ == 2


def test_tree_optimized_for_reads_as_its_value():
    assert str(TreeOptimizedFor("cleaning")) == "cleaning"
    assert TreeOptimizedFor.training == "training"
    with pytest.raises(ValueError):
        TreeOptimizedFor("serving")


# Pickles made before the records moved to nimbrel.records name the module
# each record was defined in then; they must still load, as the same record.
@pytest.mark.parametrize("record, former_module", [
    (CoresetParamsLG(class_weight={0: 1.0, 1: 2.5}, random_state=3), "nimbrel.services.common"),
    (DataTuningParamsClassification(coreset_size=[50], class_size=[{0: 5}]),
     "nimbrel.services.common"),
    (PreprocessingParams(ohe_cat_features_idxs=[2]), "nimbrel.services.common"),
    (TreeOptimizedFor.cleaning, "nimbrel.core.tree.common"),
], ids=["CoresetParamsLG", "DataTuningParamsClassification", "PreprocessingParams",
        "TreeOptimizedFor"])
def test_pickles_naming_the_former_module_load(record, former_module):
    # Protocol 0 writes each global as "c<module>\n<name>\n".
    data = pickle.dumps(record, protocol=0)
    assert b"cnimbrel.records\n" + type(record).__name__.encode() + b"\n" in data
    old = data.replace(b"cnimbrel.records\n", b"c" + former_module.encode() + b"\n")
    back = pickle.loads(old)
    assert type(back) is type(record) and back == record


@pytest.mark.parametrize("make", [
    lambda: np.random.default_rng(3),
    lambda: np.random.Generator(np.random.PCG64DXSM(2)),
    lambda: np.random.Generator(np.random.MT19937(5)),
    lambda: np.random.Generator(np.random.Philox(4)),
    lambda: np.random.Generator(np.random.SFC64(1)),
    lambda: np.random.RandomState(7),
], ids=["PCG64", "PCG64DXSM", "MT19937", "Philox", "SFC64", "RandomState"])
def test_random_state_objects_go_on_drawing_after_json(make):
    rng = make()
    rng.random(3)  # mid-stream, and Philox holds a part-used buffer
    rng.integers(10, size=1) if hasattr(rng, "integers") else rng.randint(10)
    back = _through_json(CoresetParamsLG(random_state=rng)).random_state
    assert type(back) is type(rng)
    np.testing.assert_array_equal(back.random(6), rng.random(6))


def test_saved_random_state_names_only_numpy_bit_generators():
    saved = CoresetParamsLG(random_state=np.random.default_rng(0)).to_json()
    saved["random_state"]["generator"]["bit_generator"] = "os.system"
    with pytest.raises(ValueError, match="Unknown bit generator"):
        CoresetParamsLG(**saved)
