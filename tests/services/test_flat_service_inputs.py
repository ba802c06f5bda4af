"""What a user hands the flat service in a first session: the forms of the data
manager, a scikit-learn Pipeline as the model, a categorical target, and the
mistakes that must be refused with a message naming what is wrong."""

import pathlib

import numpy as np
import pandas as pd
import pytest
from scipy import sparse
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from nimbrel.core.coreset import CoresetUniform
from nimbrel.core.coreset.cluster_coreset import CoresetKMeans
from nimbrel.core.coreset.logit_coreset import CoresetLG
from nimbrel.data import DataManagerHDF5, DataManagerSqlite
from nimbrel.data.manager import DataManagerMemory
from nimbrel.services.coreset import CoresetServiceKMeans, CoresetServiceLG

from ._flat_service import COLUMNS, make_frame, service

pytestmark = pytest.mark.usefixtures("isolated")

FRAME = make_frame()
TARGET = {"target": {"name": "y"}}


def arrays():
    return FRAME[COLUMNS].to_numpy(dtype=object), FRAME["y"].to_numpy()


# -- the data manager -------------------------------------------------------------------


@pytest.mark.parametrize("given, expected", [
    (lambda tmp: DataManagerHDF5(working_directory=tmp), DataManagerHDF5),
    (lambda tmp: DataManagerSqlite(working_directory=tmp), DataManagerSqlite),
    (lambda tmp: DataManagerHDF5, DataManagerHDF5),
    (lambda tmp: DataManagerSqlite, DataManagerSqlite),
    (lambda tmp: DataManagerMemory, DataManagerMemory),
    (lambda tmp: "hdf5", DataManagerHDF5),
    (lambda tmp: "sqlite", DataManagerSqlite),
], ids=["hdf5_instance", "sqlite_instance", "hdf5_class", "sqlite_class", "memory_class",
        "hdf5_name", "sqlite_name"])
def test_each_data_manager_form_builds_fits_saves_and_loads(tmp_path, given, expected):
    s = service(data_manager=given(tmp_path))
    assert type(s.data_manager) is expected
    # A new manager, or a given one, works inside the service's cache directory.
    assert s.data_manager.working_directory == s._cache_dir
    X, y = arrays()
    s.build(X, y)
    s.fit()
    saved = s.save(tmp_path / "saves")
    loaded = CoresetServiceLG.load(tmp_path / "saves")
    assert type(loaded.data_manager) is expected
    assert pathlib.Path(saved).parent == tmp_path / "saves"
    np.testing.assert_array_equal(loaded.predict(X), s.predict(X))
    np.testing.assert_array_equal(loaded.get_coreset()[0], s.get_coreset()[0])
    # The loaded store holds the coreset's rows: training again gives the same model.
    np.testing.assert_allclose(loaded.fit().coef_, s.model.coef_)


@pytest.mark.parametrize("given, found", [
    (42, "found int"),
    ("SQLite", "found 'SQLite'"),
    ("memory", "found 'memory'"),
    (LogisticRegression, "found type"),
    (LogisticRegression(), "found LogisticRegression"),
    (False, "found bool"),
])
def test_other_data_manager_forms_are_refused(given, found):
    with pytest.raises(TypeError) as caught:
        service(data_manager=given)
    text = str(caught.value)
    assert text.startswith("data_manager must be a data manager (a DataManagerBase instance), "
                           "a data-manager class or one of the names 'hdf5' and 'sqlite'")
    assert text.endswith(found)


# -- a Pipeline as the model ---------------------------------------------------------


def numeric_data(n=600):
    """Numbers only, without gaps: the service stores and trains on them as given."""
    rng = np.random.default_rng(3)
    X = rng.normal(loc=[5.0, -2.0], scale=[3.0, 0.5], size=(n, 2))
    y = (X[:, 0] - 5 + 4 * (X[:, 1] + 2) + rng.logistic(size=n) > 0).astype(np.int64)
    return X, y


def test_pipeline_trains_its_last_step_with_the_coreset_weights():
    X, y = numeric_data()
    s = service().build(X, y)
    pipe = s.fit(make_pipeline(StandardScaler(), LogisticRegression()))
    assert s.model is pipe

    # By hand: numeric features are stored as given, so the coreset rows are
    # X[idxs]; the scaler learns from them unweighted, the classifier weighted.
    idxs, w = s.get_coreset()
    assert len(np.unique(np.round(w, 9))) > 1   # the weights differ, so they show
    scaled = StandardScaler().fit_transform(X[idxs])
    weighted = LogisticRegression().fit(scaled, y[idxs], sample_weight=w)
    unweighted = LogisticRegression().fit(scaled, y[idxs])
    final = pipe[-1]
    np.testing.assert_allclose(final.coef_, weighted.coef_, rtol=1e-6)
    np.testing.assert_allclose(final.intercept_, weighted.intercept_, rtol=1e-6)
    assert not np.allclose(final.coef_, unweighted.coef_, rtol=1e-3)
    np.testing.assert_array_equal(s.predict(X), weighted.predict(StandardScaler().fit(X[idxs])
                                                                  .transform(X)))


@pytest.mark.parametrize("where", ["estimator", "model_params"])
def test_pipeline_estimator_that_weights_classes_gets_weights_without_them(where):
    # The coreset weights carry the class weights; an estimator that applies
    # them itself must get the weights without them, or classes weigh twice.
    X, y = numeric_data()
    s = service(data_tuning_params={"coreset_size": 200},
                coreset_params={"random_state": 0, "class_weight": {1: 3.0}}).build(X, y)
    if where == "estimator":
        pipe = s.fit(make_pipeline(StandardScaler(), LogisticRegression(class_weight={1: 3.0})))
    else:
        pipe = s.fit(make_pipeline(StandardScaler(), LogisticRegression()),
                     logisticregression__class_weight={1: 3.0})
    idxs, w = s.get_coreset(inverse_class_weight=False)
    plain = w / np.where(y[idxs] == 1, 3.0, 1.0)
    np.testing.assert_allclose(s.get_coreset()[1], plain)
    scaled = StandardScaler().fit_transform(X[idxs])
    by_hand = LogisticRegression(class_weight={1: 3.0}).fit(scaled, y[idxs], sample_weight=plain)
    twice = LogisticRegression(class_weight={1: 3.0}).fit(scaled, y[idxs], sample_weight=w)
    np.testing.assert_allclose(pipe[-1].coef_, by_hand.coef_, rtol=1e-6)
    assert not np.allclose(pipe[-1].coef_, twice.coef_, rtol=1e-3)


def test_pipeline_weights_go_with_other_fit_parameters():
    X, y = arrays()
    s = service().build(X, y)
    pipe = make_pipeline(StandardScaler(), LogisticRegression())
    # A fit parameter for a step travels beside the routed weights ...
    s.fit(pipe, model_fit_params={"standardscaler__sample_weight": None})
    assert hasattr(pipe[-1], "coef_")
    # ... and weights given twice are the interpreter's duplicate-keyword error.
    with pytest.raises(TypeError, match="got multiple values for keyword argument "
                                        "'logisticregression__sample_weight'"):
        s.fit(pipe, model_fit_params={"logisticregression__sample_weight": np.ones(60)})


# -- a categorical target --------------------------------------------------------------


@pytest.mark.parametrize("labels", [{0: 0, 1: 1}, {0: False, 1: True}, {0: 3, 1: 2**63 + 5}],
                         ids=["ints", "booleans", "past_int64"])
def test_labels_held_as_objects_train_and_predict_as_their_values(labels):
    # An object column of integers or booleans: scikit-learn takes such an
    # array for no kind of target at all.
    given = FRAME.assign(y=FRAME["y"].map(labels).astype(object))
    built = service(data_params=TARGET).build_from_df(given)
    built.fit()
    predicted = built.predict(FRAME[COLUMNS])
    assert set(predicted.tolist()) == set(labels.values())
    as_codes = service(data_params=TARGET).build_from_df(FRAME)
    as_codes.fit()
    np.testing.assert_array_equal(predicted.tolist(),
                                  [labels[v] for v in as_codes.predict(FRAME[COLUMNS])])


def test_categorical_target_trains_as_its_values():
    labels = FRAME["y"].map({0: "no", 1: "yes"})
    as_text = FRAME.assign(y=labels)
    as_category = FRAME.assign(y=labels.astype("category"))
    plain = service(data_params=TARGET).build_from_df(as_text)
    categorical = service(data_params=TARGET).build_from_df(as_category)
    # The caller's frame keeps its categorical column.
    assert isinstance(as_category["y"].dtype, pd.CategoricalDtype)
    for s in (plain, categorical):
        s.fit()
    np.testing.assert_array_equal(categorical.get_coreset()[0], plain.get_coreset()[0])
    predicted = categorical.predict(FRAME[COLUMNS])
    assert set(predicted) <= {"no", "yes"}
    np.testing.assert_array_equal(predicted, plain.predict(FRAME[COLUMNS]))


# -- mistakes ------------------------------------------------------------------------------


def _with_inf(frame=FRAME):
    X = frame[["num", "gap"]].to_numpy().copy()
    X[7, 1] = np.inf
    return X


def _text_matrix():
    X = np.random.default_rng(0).normal(size=(50, 3)).astype(object)
    X[:, 2] = "red"
    return X


MISTAKES = {
    "misspelled_target": (
        lambda tmp: service(data_params={"target": {"name": "yy"}}).build_from_df(FRAME),
        ValueError,
        "The target column 'yy' is not in the data; its columns are "
        "['num', 'gap', 'colour', 'y']"),
    "misspelled_target_in_file": (
        lambda tmp: service(data_params={"target": {"name": "label"}})
        .build_from_file(tmp / "data.csv"),
        ValueError,
        "/data.csv; its columns are ['num', 'gap', 'colour', 'y']"),
    "one_dimensional_X": (
        lambda tmp: service().build(FRAME["num"].to_numpy(), FRAME["y"].to_numpy()),
        ValueError, "X must be two-dimensional (one row per sample, one column per feature), "
                    "found an array of shape (400,)"),
    "one_dimensional_X_to_a_coreset": (
        lambda tmp: CoresetKMeans(k=2).build(FRAME["num"].to_numpy(), coreset_size=10),
        ValueError, "found an array of shape (400,): reshape a single feature"),
    "three_dimensional_X_to_a_coreset": (
        lambda tmp: CoresetLG().build(np.zeros((4, 3, 2)), np.arange(4) % 2, coreset_size=2),
        ValueError, "found an array of shape (4, 3, 2)"),
    "text_column_to_a_coreset": (
        lambda tmp: CoresetLG().build(_text_matrix(), np.arange(50) % 2, coreset_size=10),
        ValueError, "Features must be numeric: column 2 of X holds values that are not "
                    "numbers (such as 'red')"),
    "text_columns_of_a_frame_to_a_coreset": (
        lambda tmp: CoresetKMeans(k=2).build(FRAME[COLUMNS].assign(when=pd.Timestamp(0)),
                                         coreset_size=10),
        ValueError, "Features must be numeric: columns ['colour', 'when'] of X hold"),
    "inf_to_the_kmeans_service": (
        lambda tmp: CoresetServiceKMeans().build(_with_inf()),
        ValueError, "The data holds infinite values (in column 'f1')"),
    "inf_to_the_practical_kmeans_service": (
        lambda tmp: CoresetServiceKMeans(coreset_params={"algorithm": "practical", "k": 2})
        .build_from_df(FRAME.assign(gap=_with_inf()[:, 1])),
        ValueError, "The data holds infinite values (in column 'gap')"),
    "inf_to_a_kmeans_coreset": (
        lambda tmp: CoresetKMeans(k=2).build(_with_inf(), coreset_size=10),
        ValueError, "X holds infinite values (in column 1)"),
    "inf_in_a_sparse_matrix_to_a_coreset": (
        lambda tmp: CoresetUniform().build(sparse.csr_matrix(_with_inf()), coreset_size=10),
        ValueError, "X holds infinite values (in column 1)"),
    "save_before_build": (
        lambda tmp: service().save(tmp / "saves"),
        ValueError, "The coreset is not built. Call one of the build methods first."),
    "build_from_no_rows": (
        lambda tmp: service().build(np.zeros((0, 3)), np.zeros(0)),
        ValueError, "No data to build from: the input holds no rows."),
    "coreset_of_no_rows": (
        lambda tmp: service(coreset_size=0).build(*arrays()),
        ValueError, "The coreset drew no rows (coreset size 0)"),
    "duplicate_columns": (
        lambda tmp: service(data_params=TARGET).build_from_df(FRAME[["num", "gap", "num", "y"]]),
        ValueError, "The data has duplicate column names: ['num']"),
    "target_frame_repeats_a_column": (
        lambda tmp: service(data_params={}).build_from_df(FRAME, FRAME[["y"]]),
        ValueError, "The data has duplicate column names: ['y']"),
}


@pytest.mark.parametrize("make, error, fragment", MISTAKES.values(), ids=MISTAKES.keys())
def test_mistakes_are_named(tmp_path, make, error, fragment):
    FRAME.to_csv(tmp_path / "data.csv", index=False)
    with pytest.raises(error) as caught:
        make(tmp_path)
    assert fragment in str(caught.value)


def test_save_before_build_leaves_no_directory(tmp_path):
    where = tmp_path / "out"
    with pytest.raises(ValueError, match="not built"):
        service().save(where / "saves")
    assert not where.exists()
